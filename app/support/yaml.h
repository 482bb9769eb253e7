// Reading the station file "test_type.yml" and spelling its values. The
// plugin writes the file with a "%YAML:1.0" directive line, which the reader
// ignores as an unknown directive before parsing the document after "---".
//
// The file is outside input of any size, read on the loop at every measure:
// a file larger than the plugin's limit (orva_guard/yaml_limits.h) is
// refused before a byte of it is read, and a parsed file is kept until the
// file changes, so a measure costs one stat() of it.
//
// Thread: any; the cache of readStationFile is shared under a lock.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva {

// A station file that exists but cannot be used: not a regular file, too
// large, unreadable, not UTF-8, or not YAML. The message names the file and
// the problem.
class StationFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which version of a file a text was read from: another file put in its
// place (a new inode), or the same file written again (its size or times),
// reads as a different identity.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileIdentity& other) const;
};

struct StationText {
  std::string text;
  FileIdentity identity;
};

// The whole text of the file at `path` (through a symbolic link), checked to
// be a regular file of at most guard::kMaxYamlBytes of UTF-8 text.
// std::nullopt when no file exists there. Throws StationFileError.
std::optional<StationText> readStationText(const std::filesystem::path& path);

// Parses a station file's text. Throws StationFileError naming `path`.
YAML::Node parseStationText(const std::string& text, const std::filesystem::path& path);

// One top-level value of the station file, kept small: its node kind, the
// scalar's own text (for a scalar) and its text form (yamlText).
struct StationValue {
  YAML::NodeType::value type = YAML::NodeType::Null;
  std::string scalar;
  std::string text;
};

// The top level of a station file as the application reads it.
class StationSettings {
 public:
  explicit StationSettings(const YAML::Node& document);

  // False when the top level is not a mapping; the file has no values then.
  bool isMapping() const { return _isMapping; }
  // The value of the first entry whose key is `key`; nullptr when none.
  const StationValue* find(std::string_view key) const;

 private:
  bool _isMapping = false;
  std::vector<std::pair<std::string, StationValue>> _entries;
};

// The settings of the station file at `path`; nullptr when no file exists.
// Read again only when the file's identity changed since the last read (or
// it was modified too recently for its times to tell a later change apart);
// a failure is remembered the same way. Throws StationFileError.
std::shared_ptr<const StationSettings> readStationFile(const std::filesystem::path& path);

// Text form of a node, the way the station reads its plain scalars: null
// (~, null, empty), true/false, integers (decimal, 0x hex, 0o octal) in
// decimal, reals through numberText, anything else and every quoted scalar
// as its plain text; a mapping as "{key: value, ...}", a sequence as
// "[a, b]".
std::string yamlText(const YAML::Node& node);

}  // namespace orva
