// Every curl example of the README and of docs/api.md, run against the real
// station on the virtual camera and the virtual scale, its answer compared
// with the one the document shows, so that the documents cannot drift from
// what the station says.
//
// How a shown answer is read: "…" stands for any text; a 13-digit number
// (a measurement's timestamp, also inside names) and a local date-time
// stand for any such value; an integer must be equal; a real number may
// differ by up to 3 (the camera's noise) but must be a real, and must not
// be shown rounded when the station answers more digits. In a command, a
// 13-digit number is replaced by the timestamp of the last measurement.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "station_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Example {
  std::string where;  // file:line
  std::string command;
  std::optional<std::string> shown;  // the answer the document shows
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

bool isStationCurl(const std::string& command) {
  return command.rfind("curl ", 0) == 0 && command.find("127.0.0.1:8080") != std::string::npos;
}

// docs/api.md: a fenced block whose first line is "$ curl …"; the lines up
// to the closing fence are the answer.
std::vector<Example> apiExamples(const std::string& path) {
  std::vector<Example> out;
  const auto lines = linesOf(readText(path));
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != "```" || lines[i + 1].rfind("$ ", 0) != 0) continue;
    Example e{"docs/api.md:" + std::to_string(i + 2), lines[i + 1].substr(2), std::nullopt};
    std::string shown;
    size_t j = i + 2;
    for (; j < lines.size() && lines[j] != "```"; ++j) shown += (shown.empty() ? "" : "\n") + lines[j];
    if (!shown.empty()) e.shown = shown;
    if (isStationCurl(e.command)) out.push_back(e);
    i = j;
  }
  return out;
}

// README: an indented "curl …" line; the answer is the "# …" line under it.
std::vector<Example> readmeExamples(const std::string& path) {
  std::vector<Example> out;
  const auto lines = linesOf(readText(path));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("    curl ", 0) != 0) continue;
    Example e{"README.md:" + std::to_string(i + 1), lines[i].substr(4), std::nullopt};
    if (i + 1 < lines.size() && lines[i + 1].rfind("    # ", 0) == 0) e.shown = lines[i + 1].substr(6);
    if (isStationCurl(e.command)) out.push_back(e);
  }
  return out;
}

bool isReal(const std::string& number) { return number.find_first_of(".eE") != std::string::npos; }
size_t decimals(const std::string& number) {
  const size_t point = number.find('.');
  if (point == std::string::npos) return 0;
  const size_t end = number.find_first_of("eE", point);
  return (end == std::string::npos ? number.size() : end) - point - 1;
}

// Empty when `actual` is an answer the document may show as `shown`, else why not.
std::string mismatch(std::string shown, const std::string& actual) {
  shown = std::regex_replace(shown, std::regex("\\s*…\\s*"), "…");
  static const std::regex dateTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?)");
  static const std::regex number(R"(^-?\d+(\.\d+)?([eE][-+]?\d+)?)");
  std::string pattern;
  std::vector<std::string> numbers;
  bool inString = false;
  for (size_t i = 0; i < shown.size();) {
    const std::string rest = shown.substr(i);
    std::smatch m;
    if (rest.rfind("…", 0) == 0) {
      pattern += "[\\s\\S]*?";
      i += std::string("…").size();
    } else if (std::regex_search(rest, m, dateTime)) {
      pattern += R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:\d{3})?)";
      i += m.length(0);
    } else if (std::isdigit(static_cast<unsigned char>(shown[i])) &&
               (i == 0 || !std::isdigit(static_cast<unsigned char>(shown[i - 1]))) &&
               std::regex_search(rest, m, std::regex(R"(^\d{13}(?!\d))"))) {
      pattern += R"(\d{13})";
      i += 13;
    } else if (!inString && std::regex_search(rest, m, number) &&
               (i == 0 || !std::isalnum(static_cast<unsigned char>(shown[i - 1])))) {
      numbers.push_back(m.str(0));
      pattern += R"((-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?))";
      i += m.length(0);
    } else {
      const char c = shown[i];
      if (c == '"' && (i == 0 || shown[i - 1] != '\\')) inString = !inString;
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
      pattern += c;
      ++i;
    }
  }
  std::smatch m;
  if (!std::regex_match(actual, m, std::regex(pattern))) return "the text differs";
  for (size_t k = 0; k < numbers.size(); ++k) {
    const std::string& doc = numbers[k];
    const std::string got = m[k + 1].str();
    if (isReal(doc) != isReal(got)) return doc + " and " + got + " are not the same kind of number";
    if (!isReal(doc)) {
      if (doc != got) return "the integer " + doc + " is " + got;
      continue;
    }
    if (std::fabs(std::stod(doc) - std::stod(got)) > 3.0) return doc + " is far from " + got;
    if (decimals(got) > 4 && decimals(doc) < 5) return doc + " is shown rounded (" + got + ")";
  }
  return "";
}

TEST(DocsExampleMatching, ReadsAShownAnswerAsDocumented) {
  const std::string answer =
      R"({"code":200,"data":{"width":199.90858459472656,"px1":262.1,"px2":9.0,"sn":"A","timestamp":1797360488349,"createdAt":"2026-12-16T07:01:02.123456","weight":2.5},"info":"ok"})";
  struct Case {
    const char* shown;
    bool matches;
  } cases[] = {
      {R"({"code":200,"data":{"width":199.9085845947,"px1":262.1,"px2":9.0,"sn":"A","timestamp":1765800000123,"createdAt":"2026-12-15T14:07:09.123","weight":2.5},"info":"ok"})",
       true},
      {R"({"code":200,"data":{"width":199.9085845947, … ,"weight":2.5},"info":"ok"})", true},
      {R"({"code":200,"data":{"width":200.4, … ,"weight":2.5},"info":"ok"})", false},  // rounded
      {R"({"code":200,"data":{"width":210.90858, … ,"weight":2.5},"info":"ok"})", false},  // far
      {R"({"code":201,"data":{ … },"info":"ok"})", false},                      // other integer
      {R"({"code":200,"data":{ … "weight":2},"info":"ok"})", false},          // kind
      {R"({"code":200,"data":{ … },"info":"OK"})", false},                      // text
  };
  for (const auto& c : cases) EXPECT_EQ(mismatch(c.shown, answer).empty(), c.matches) << c.shown;
}

class DocsExamplesTest : public orva::testing::StationTest {
 protected:
  // Runs the examples in their order on a fresh, calibrated station with the
  // box in place and the measuring region wide enough for it.
  void runAll(const std::vector<Example>& examples) {
    ASSERT_FALSE(examples.empty());
    auto app = startStation();
    ASSERT_EQ(curl("GET", "/v1/calibrate").status, 200) << app->text();
    widenMeasuringRegion();
    bool box = false;
    std::string timestamp;
    for (const Example& e : examples) {
      SCOPED_TRACE(e.where + ": " + e.command);
      // A calibration needs the empty floor; everything else sees the box.
      const bool wantBox = e.command.find("/v1/calibrate") == std::string::npos;
      if (wantBox != box) {
        setScene(wantBox);
        box = wantBox;
        std::this_thread::sleep_for(1500ms);
      }
      std::string command = e.command;
      if (!timestamp.empty()) command = std::regex_replace(command, std::regex(R"(\d{13})"), timestamp);
      std::string actual = orva::testing::shellOutput("cd '" + station.path() + "' && " + command);
      while (!actual.empty() && actual.back() == '\n') actual.pop_back();
      std::smatch m;
      if (std::regex_search(actual, m, std::regex(R"("timestamp":(\d{13}))"))) timestamp = m[1];
      ASSERT_TRUE(e.shown.has_value()) << "no answer shown; the station answers:\n" << actual;
      EXPECT_EQ(mismatch(*e.shown, actual), "") << "shown:\n" << *e.shown << "\nanswered:\n" << actual;
    }
  }
};

TEST_F(DocsExamplesTest, TheApiDocumentAnswersAsTheStationDoes) {
  runAll(apiExamples(ORVA_SOURCE_DIR "/docs/api.md"));
}

TEST_F(DocsExamplesTest, TheReadmeAnswersAsTheStationDoes) {
  runAll(readmeExamples(ORVA_SOURCE_DIR "/README.md"));
}

}  // namespace
