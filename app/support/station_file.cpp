#include "support/station_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include "support/atomic_file.h"
#include "support/text_form.h"
#include "support/yaml.h"

namespace orva {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& why) { throw StationFileError(why); }

std::string quotedKey(const std::string& key) { return "\"" + key + "\""; }

// A line of the text: its content, without the line break after it.
struct Line {
  size_t begin;
  size_t end;
};

std::vector<Line> linesOf(std::string_view text) {
  std::vector<Line> lines;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    const size_t next = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (end == std::string_view::npos) end = text.size();
    if (end > begin && text[end - 1] == '\r') --end;
    lines.push_back({begin, end});
    begin = next;
  }
  return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Past a quoted scalar opening at `at`, on the same line; npos when it does
// not close there.
size_t pastQuoted(std::string_view text, size_t at, size_t end) {
  const char quote = text[at];
  for (size_t i = at + 1; i < end; ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < end && text[i + 1] == '\'') {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return std::string_view::npos;
}

bool isNullWord(std::string_view s) {
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// One edit of the text: [begin, end) becomes `text`.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

// Where the value of `key` (an entry of the top-level mapping) is written
// on the key's own line, to be replaced by `value`.
Edit valueEdit(std::string_view text, const std::vector<Line>& lines, const YAML::Node& keyNode,
               const YAML::Node& valueNode, const std::string& key, const std::string& value) {
  const std::string notScalar =
      "the value of " + quotedKey(key) + " is not a plain or quoted scalar on the key's own line";
  const YAML::Mark mark = keyNode.Mark();
  if (mark.line < 0 || static_cast<size_t>(mark.line) >= lines.size()) refuse(notScalar);
  const Line line = lines[static_cast<size_t>(mark.line)];
  size_t at = line.begin + static_cast<size_t>(std::max(mark.column, 0));
  // The reader counts columns after a byte-order mark.
  if (mark.line == 0 && text.starts_with("\xEF\xBB\xBF")) at += 3;
  if (at >= line.end) refuse(notScalar);

  // The key as written: quoted, or plain.
  if (text[at] == '"' || text[at] == '\'') {
    at = pastQuoted(text, at, line.end);
    if (at == std::string_view::npos) refuse(notScalar);
  } else {
    if (text.substr(at, key.size()) != key) refuse(notScalar);
    at += key.size();
  }
  while (at < line.end && isBlank(text[at])) ++at;
  if (at >= line.end || text[at] != ':') refuse(notScalar);
  const size_t afterColon = at + 1;
  at = afterColon;
  while (at < line.end && isBlank(text[at])) ++at;

  if (at >= line.end || text[at] == '#') {
    // Nothing on the line: the value is null, or lies on the lines below.
    if (!valueNode.IsNull()) refuse(notScalar);
    return {afterColon, afterColon, " " + value};
  }
  if (valueNode.Mark().line != mark.line || !(valueNode.IsScalar() || valueNode.IsNull()))
    refuse(notScalar);

  const char first = text[at];
  const char second = at + 1 < line.end ? text[at + 1] : ' ';
  size_t end;
  if (first == '"' || first == '\'') {
    end = pastQuoted(text, at, line.end);
    if (end == std::string_view::npos) refuse(notScalar);
    size_t rest = end;
    while (rest < line.end && isBlank(text[rest])) ++rest;
    if (rest < line.end && text[rest] != '#') refuse(notScalar);
  } else {
    // Anchors, aliases, tags, block scalars, flow collections and the
    // indicators no plain scalar starts with.
    if (std::string_view("&*!|>[]{}%@`,#").find(first) != std::string_view::npos) refuse(notScalar);
    if (std::string_view("-?:").find(first) != std::string_view::npos && isBlank(second))
      refuse(notScalar);
    end = at;
    while (end < line.end && !(text[end] == '#' && isBlank(text[end - 1]))) ++end;
    while (end > at && isBlank(text[end - 1])) --end;
    // A plain scalar that goes on below reads as more than this line.
    const std::string_view written = text.substr(at, end - at);
    const bool same = valueNode.IsNull() ? isNullWord(written) : written == valueNode.Scalar();
    if (!same) refuse(notScalar);
  }
  return {at, end, value};
}

bool sameNode(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar: return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!sameNode(a[i], b[i])) return false;
      return true;
    }
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      auto x = a.begin();
      auto y = b.begin();
      for (; x != a.end() && y != b.end(); ++x, ++y)
        if (!sameNode(x->first, y->first) || !sameNode(x->second, y->second)) return false;
      return true;
    }
    default: return true;
  }
}

const std::string* valueFor(const PlainValues& values, const YAML::Node& key) {
  if (!key.IsScalar()) return nullptr;
  for (const auto& [name, value] : values)
    if (name == key.Scalar()) return &value;
  return nullptr;
}

bool holdsPlain(const YAML::Node& node, const std::string& value) {
  return node.IsScalar() && node.Tag() == "?" && node.Scalar() == value;
}

// Empty when `candidate` reads as `before` with `values` set (the missing
// ones, `appended`, as its last entries in order), else why not.
std::string verdict(const std::string& candidate, const YAML::Node& before,
                    const PlainValues& values, const std::vector<std::string>& appended) {
  YAML::Node after;
  try {
    after = YAML::Load(candidate);
  } catch (const YAML::Exception& e) {
    return std::string("the changed file would not parse: ") + e.what();
  }
  const std::string differs = "the changed file would not read back the same";
  if (!after.IsMap() || after.size() != before.size() + appended.size()) return differs;
  auto it = after.begin();
  for (const auto& entry : before) {
    if (!sameNode(entry.first, it->first)) return differs;
    const std::string* value = valueFor(values, entry.first);
    if (value ? !holdsPlain(it->second, *value) : !sameNode(entry.second, it->second)) {
      return differs + " (" + quotedKey(entry.first.IsScalar() ? entry.first.Scalar() : "?") + ")";
    }
    ++it;
  }
  for (const std::string& key : appended) {
    if (!it->first.IsScalar() || it->first.Scalar() != key) return differs;
    if (!holdsPlain(it->second, *valueFor(values, it->first)))
      return differs + " (" + quotedKey(key) + ")";
    ++it;
  }
  return "";
}

// The lines the plugin's reader needs in front of a text that has none: it
// reads no file whose first line is not "%YAML". Nothing when the text has
// a directive of its own (or a byte-order mark before its first line).
std::string missingHeader(std::string_view text, const std::vector<Line>& lines,
                          const std::string& lineBreak) {
  if (text.starts_with("%") || text.starts_with("\xEF\xBB\xBF")) return "";
  for (const Line& line : lines) {
    size_t at = line.begin;
    while (at < line.end && isBlank(text[at])) ++at;
    if (at == line.end || text[at] == '#') continue;
    const std::string_view content = text.substr(line.begin, line.end - line.begin);
    if (content.starts_with("%")) return "";
    if (content.substr(0, 3) == "---" && (content.size() == 3 || isBlank(content[3])))
      return "%YAML:1.0" + lineBreak;
    break;
  }
  return "%YAML:1.0" + lineBreak + "---" + lineBreak;
}

}  // namespace

std::string withTopLevelValues(std::string_view text, const PlainValues& values) {
  if (!isValidUtf8(text)) refuse("not valid UTF-8 text");
  for (const auto& [key, value] : values) {
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos)
      refuse("the value for " + quotedKey(key) + " is not one line of text");
  }
  YAML::Node before;
  try {
    before = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    refuse(e.what());
  }
  if (!before.IsMap()) refuse("the top level of the file is not a mapping");
  if (before.Style() == YAML::EmitterStyle::Flow)
    refuse("the top level of the file is a mapping in brackets, not one entry per line");

  const std::vector<Line> lines = linesOf(text);
  const bool crlf = !lines.empty() && lines[0].end < text.size() && text[lines[0].end] == '\r';
  const std::string lineBreak = crlf ? "\r\n" : "\n";

  std::vector<Edit> edits;
  std::vector<std::string> appended;
  int firstKeyColumn = 0;
  bool firstKey = true;
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [key, value] = values[i];
    // A key given twice is set once, to its first text.
    if (std::any_of(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const auto& earlier) { return earlier.first == key; }))
      continue;
    std::optional<std::pair<YAML::Node, YAML::Node>> found;
    for (const auto& entry : before) {
      if (firstKey) {
        firstKeyColumn = std::max(entry.first.Mark().column, 0);
        firstKey = false;
      }
      if (!entry.first.IsScalar() || entry.first.Scalar() != key) continue;
      if (found) refuse(quotedKey(key) + " appears more than once");
      found.emplace(entry.first, entry.second);
    }
    if (found) {
      edits.push_back(valueEdit(text, lines, found->first, found->second, key, value));
    } else {
      appended.push_back(key);
    }
  }

  // The edits, from the last to the first, so that positions stay valid.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string body(text);
  for (const Edit& edit : edits) body.replace(edit.begin, edit.end - edit.begin, edit.text);

  std::string newLines;
  for (const std::string& key : appended) {
    if (!newLines.empty()) newLines += lineBreak;
    newLines += std::string(static_cast<size_t>(firstKeyColumn), ' ') + key + ": ";
    for (const auto& [name, value] : values)
      if (name == key) {
        newLines += value;
        break;
      }
  }

  const std::string header = missingHeader(text, lines, lineBreak);

  const bool endsWithBreak = body.ends_with('\n');
  std::string withoutEnd = body;
  if (endsWithBreak) withoutEnd.resize(withoutEnd.size() - (body.ends_with("\r\n") ? 2 : 1));

  // The layout the station writes: no line break at the end.
  std::string layout = header + withoutEnd;
  if (!newLines.empty()) layout += (withoutEnd.empty() ? "" : lineBreak) + newLines;
  const std::string why = verdict(layout, before, values, appended);
  if (why.empty()) return layout;

  // The end as it was, for a last value that needs its line break.
  if (endsWithBreak) {
    std::string kept = header + body;
    if (!newLines.empty()) kept += newLines + lineBreak;
    if (verdict(kept, before, values, appended).empty()) return kept;
  }
  refuse(why);
}

StationFileWrite setStationFileValues(const fs::path& path, const PlainValues& values) {
  StationFileWrite outcome;
  const auto failed = [&](std::string why) {
    outcome.result = StationFileWrite::Result::kFailed;
    outcome.failure = std::move(why);
    return outcome;
  };
  const auto noFile = [&] {
    outcome.result = StationFileWrite::Result::kNoFile;
    return outcome;
  };
  try {
    // A link to a shared file is followed: the shared file gets the values,
    // and the link stays a link.
    fs::path target = path;
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return noFile();
      return failed("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    if (S_ISLNK(link.st_mode)) {
      std::error_code error;
      target = fs::canonical(path, error);
      if (error == std::errc::no_such_file_or_directory) return noFile();
      if (error) return failed("cannot follow the link " + path.string() + ": " + error.message());
    }

    const std::optional<StationText> old = readStationText(target);
    if (!old) return noFile();
    // Root may write anywhere; a file without any write permission was made
    // read-only on purpose, and the station respects that too.
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::access(target.c_str(), W_OK) != 0) {
      return failed(target.string() + " is read-only");
    }
    std::string text;
    try {
      text = withTopLevelValues(old->text, values);
    } catch (const StationFileError& e) {
      return failed(target.string() + ": " + e.what());
    }
    if (text != old->text) replaceFileAtomically(target, text);
    outcome.result = StationFileWrite::Result::kWritten;
    return outcome;
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace orva
