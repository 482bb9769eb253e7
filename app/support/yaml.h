// Reading the station file "test_type.yml" and spelling its values. The
// plugin writes the file with a "%YAML:1.0" directive line, which the reader
// ignores as an unknown directive before parsing the document after "---".
#pragma once

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace orva {

// A station file that exists but cannot be used: unreadable, not UTF-8, or
// not YAML. The message names the file and the problem.
class StationFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// std::nullopt when no file exists at `path`; otherwise the parsed document
// (an empty file parses to a null node). Throws StationFileError.
std::optional<YAML::Node> loadYamlFile(const std::filesystem::path& path);

// Text form of a node, the way the station reads its plain scalars: null
// (~, null, empty), true/false, integers (decimal, 0x hex, 0o octal) in
// decimal, reals through numberText, anything else and every quoted scalar
// as its plain text; a mapping as "{key: value, ...}", a sequence as
// "[a, b]".
std::string yamlText(const YAML::Node& node);

}  // namespace orva
