#include "support/yaml.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <initializer_list>
#include <string_view>

#include "support/text_form.h"

namespace orva {

namespace fs = std::filesystem;

std::optional<YAML::Node> loadYamlFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  if (!fs::is_regular_file(path, ec)) throw StationFileError(path.string() + " is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StationFileError("cannot open " + path.string() + ": " + std::strerror(errno));
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    throw StationFileError("cannot read " + path.string() + ": " + std::strerror(errno));
  if (!isValidUtf8(content)) throw StationFileError(path.string() + " is not valid UTF-8 text");
  try {
    return YAML::Load(content);
  } catch (const YAML::Exception& e) {
    throw StationFileError(path.string() + ": " + e.what());
  }
}

namespace {

bool allOf(std::string_view s, size_t from, bool (*accept)(char)) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (!accept(s[i])) return false;
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }
size_t signLength(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// [-+]? ( \.[0-9]+ | [0-9]+ (\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool isReal(std::string_view s) {
  size_t i = signLength(s);
  const size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  const bool intDigits = i > intStart;
  bool fracDigits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t fracStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    fracDigits = i > fracStart;
  }
  if (!intDigits && !fracDigits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return allOf(s, i, isDigit);
  }
  return i == s.size();
}

std::optional<std::string> integerText(std::string_view digits, bool negative, int base) {
  int64_t v = 0;
  std::string text = (negative ? "-" : "") + std::string(digits);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return numberText(v);
}

// Independent of the process locale (the UI toolkit sets one), unlike strtod.
double realValue(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  s.remove_prefix(signLength(s));
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    const bool tiny =
        s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -v : v;
}

// Plain scalars resolve the way a YAML 1.2 core-schema reader does.
std::string plainScalarText(const std::string& s) {
  if (oneOf(s, {"", "~", "null", "Null", "NULL"})) return "null";
  if (oneOf(s, {"true", "True", "TRUE"})) return "true";
  if (oneOf(s, {"false", "False", "FALSE"})) return "false";
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && allOf(s, 2, isHexDigit)) {
    if (auto t = integerText(std::string_view(s).substr(2), false, 16)) return *t;
    return s;
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && allOf(s, 2, isOctalDigit)) {
    if (auto t = integerText(std::string_view(s).substr(2), false, 8)) return *t;
    return s;
  }
  const size_t sign = signLength(s);
  if (allOf(s, sign, isDigit)) {
    if (auto t = integerText(std::string_view(s).substr(sign), s[0] == '-', 10)) return *t;
    // Too large for 64 bits: read as a real, like the reader does.
    return numberText(realValue(s));
  }
  if (isReal(s)) return numberText(realValue(s));
  const std::string_view unsignedPart = std::string_view(s).substr(sign);
  if (oneOf(unsignedPart, {".inf", ".Inf", ".INF"})) {
    return numberText(s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity());
  }
  if (oneOf(s, {".nan", ".NaN", ".NAN"}))
    return numberText(std::numeric_limits<double>::quiet_NaN());
  return s;
}

}  // namespace

std::string yamlText(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Scalar:
      // "?" marks a plain scalar; a quoted one ("!") or an explicit tag keeps its text.
      return node.Tag() == "?" ? plainScalarText(node.Scalar()) : node.Scalar();
    case YAML::NodeType::Sequence: {
      std::string out = "[";
      for (size_t i = 0; i < node.size(); ++i) {
        if (i) out += ", ";
        out += yamlText(node[i]);
      }
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& entry : node) {
        if (!first) out += ", ";
        first = false;
        out += yamlText(entry.first) + ": " + yamlText(entry.second);
      }
      return out + "}";
    }
  }
  return "null";
}

}  // namespace orva
