#include "support/yaml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string_view>

#include "orva_guard/yaml_limits.h"
#include "support/text_form.h"

namespace orva {

namespace fs = std::filesystem;

bool FileIdentity::operator==(const FileIdentity& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

namespace {

FileIdentity identityOf(const struct stat& s) {
  return {s.st_dev, s.st_ino, s.st_size, s.st_mtim, s.st_ctim};
}

std::string tooLargeText(const fs::path& path) {
  return path.string() + " is larger than " + std::to_string(guard::kMaxYamlBytes) + " bytes";
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<StationText> readStationText(const fs::path& path) {
  Descriptor file;
  // Non-blocking, so that a FIFO put in the file's place is refused below
  // instead of holding the reader until someone writes to it.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw StationFileError("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0)
    throw StationFileError("cannot read " + path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw StationFileError(path.string() + " is not a file");
  // Refused by its size before any of it is read: such a file costs no
  // more than the stat() that found it.
  if (static_cast<uint64_t>(info.st_size) > guard::kMaxYamlBytes)
    throw StationFileError(tooLargeText(path));

  StationText result;
  result.identity = identityOf(info);
  // One byte more than the limit tells a file that grew since the fstat().
  result.text.resize(guard::kMaxYamlBytes + 1);
  size_t got = 0;
  while (got < result.text.size()) {
    const ssize_t n = ::read(file.fd, result.text.data() + got, result.text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StationFileError("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > guard::kMaxYamlBytes) throw StationFileError(tooLargeText(path));
  result.text.resize(got);
  result.text.shrink_to_fit();
  if (!isValidUtf8(result.text)) throw StationFileError(path.string() + " is not valid UTF-8 text");
  return result;
}

YAML::Node parseStationText(const std::string& text, const fs::path& path) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw StationFileError(path.string() + ": " + e.what());
  }
}

StationSettings::StationSettings(const YAML::Node& document) : _isMapping(document.IsMap()) {
  if (!_isMapping) return;
  for (const auto& entry : document) {
    if (!entry.first.IsScalar()) continue;
    StationValue value;
    value.type = entry.second.Type();
    if (entry.second.IsScalar()) value.scalar = entry.second.Scalar();
    value.text = yamlText(entry.second);
    _entries.emplace_back(entry.first.Scalar(), std::move(value));
  }
}

const StationValue* StationSettings::find(std::string_view key) const {
  for (const auto& [name, value] : _entries)
    if (name == key) return &value;
  return nullptr;
}

namespace {

// A file's times tell changes apart only at the file system's clock's
// granularity (a few milliseconds on Linux, two seconds on a FAT stick): a
// file modified that recently may be written again with the same size and
// times, so what was read from it is used once and the file read again
// next time.
constexpr int64_t kSettledNanoseconds = 2'000'000'000;

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool settled(const FileIdentity& id) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t latest = std::max(nanoseconds(id.modified), nanoseconds(id.changed));
  return nanoseconds(now) - latest > kSettledNanoseconds;
}

struct CachedRead {
  fs::path path;
  FileIdentity identity;
  bool settled = false;
  std::shared_ptr<const StationSettings> settings;
  std::string failure;  // non-empty: reading failed with this message
};

// A station has one station file; tests have one per test folder. A few
// entries are plenty, and a bound keeps the cache from growing with them.
constexpr size_t kCachedFiles = 4;

std::mutex cacheMutex;
std::vector<CachedRead> cache;

}  // namespace

std::shared_ptr<const StationSettings> readStationFile(const fs::path& path) {
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  const bool missing = !exists && (errno == ENOENT || errno == ENOTDIR);
  {
    std::lock_guard lock(cacheMutex);
    auto it = std::find_if(cache.begin(), cache.end(),
                           [&](const CachedRead& c) { return c.path == path; });
    if (it != cache.end()) {
      if (exists && it->settled && it->identity == identityOf(info)) {
        if (!it->failure.empty()) throw StationFileError(it->failure);
        return it->settings;
      }
      cache.erase(it);
    }
  }
  if (missing) return nullptr;

  // Read and parsed outside the lock: a slow file holds up no other reader.
  CachedRead entry;
  entry.path = path;
  try {
    std::optional<StationText> text = readStationText(path);
    if (!text) return nullptr;
    entry.identity = text->identity;
    entry.settings = std::make_shared<const StationSettings>(parseStationText(text->text, path));
  } catch (const StationFileError& e) {
    entry.failure = e.what();
    if (exists) entry.identity = identityOf(info);
  }
  entry.settled = settled(entry.identity);
  std::shared_ptr<const StationSettings> settings = entry.settings;
  const std::string failure = entry.failure;
  {
    std::lock_guard lock(cacheMutex);
    std::erase_if(cache, [&](const CachedRead& c) { return c.path == path; });
    if (cache.size() >= kCachedFiles) cache.erase(cache.begin());
    cache.push_back(std::move(entry));
  }
  if (!failure.empty()) throw StationFileError(failure);
  return settings;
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
