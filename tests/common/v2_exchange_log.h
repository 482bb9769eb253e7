// Keeps every version 2 answer the tests receive, so that one test at the
// end can hold each of them against docs/openapi.json: the document then
// cannot drift from what the station answers without a test failing.
//
// Off unless ORVA_V2_EXCHANGES names a folder (CTest sets it for the test
// programs that talk to the station). Each exchange becomes one JSON file
// there: method, target, status, response headers and, for text, the body.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orva::testing {

using ExchangeHeaders = std::vector<std::pair<std::string, std::string>>;

// Header lines ("Name: value", one to a line, CRLF or LF) of the last
// response in `text`, as curl's -D file holds them; an interim 100 Continue
// before the real answer is skipped.
inline ExchangeHeaders headersOfLastResponse(const std::string& text) {
  size_t start = 0;
  for (size_t at = text.find("\nHTTP/"); at != std::string::npos; at = text.find("\nHTTP/", at + 1)) {
    start = at + 1;
  }
  ExchangeHeaders headers;
  size_t line = text.find('\n', start);
  while (line != std::string::npos && line + 1 < text.size()) {
    const size_t end = text.find('\n', line + 1);
    std::string row = text.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
    if (!row.empty() && row.back() == '\r') row.pop_back();
    if (row.empty()) break;
    const size_t colon = row.find(':');
    if (colon != std::string::npos) {
      size_t value = colon + 1;
      while (value < row.size() && (row[value] == ' ' || row[value] == '\t')) ++value;
      headers.emplace_back(row.substr(0, colon), row.substr(value));
    }
    line = end;
  }
  return headers;
}

// The folder exchanges are recorded in, or null when recording is off.
inline const char* v2ExchangeFolder() {
  const char* folder = std::getenv("ORVA_V2_EXCHANGES");
  return folder != nullptr && *folder != '\0' ? folder : nullptr;
}

// Records one exchange when recording is on, `target` is under /v2/ and an
// answer came.
// Bodies of a text or JSON type are kept whole; others (images) only by
// their size.
inline void recordV2Exchange(std::string_view method, std::string_view target, int status,
                             const ExchangeHeaders& headers, std::string_view body) {
  const char* folder = v2ExchangeFolder();
  if (folder == nullptr || target.rfind("/v2/", 0) != 0) return;
  if (status <= 0) return;  // no answer came: nothing to hold against the document
  nlohmann::json record;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  record["test"] = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
  record["method"] = method;
  record["target"] = target;
  record["status"] = status;
  nlohmann::json fields = nlohmann::json::object();
  std::string type;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields[lower] = value;
    if (lower == "content-type") type = value;
  }
  record["headers"] = std::move(fields);
  record["body_size"] = body.size();
  const bool text = type.rfind("text/", 0) == 0 || type.find("json") != std::string::npos;
  record["body"] = text ? nlohmann::json(std::string(body)) : nlohmann::json(nullptr);

  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::filesystem::path dir(folder);
  std::filesystem::create_directories(dir);
  const std::string name = std::to_string(getpid()) + "-" + std::to_string(now) + "-" +
                           std::to_string(counter++) + ".json";
  {
    std::ofstream out(dir / (name + ".tmp"), std::ios::binary);
    out << record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  // Whole files only: the checking test never reads half a record.
  std::filesystem::rename(dir / (name + ".tmp"), dir / name);
}

}  // namespace orva::testing
