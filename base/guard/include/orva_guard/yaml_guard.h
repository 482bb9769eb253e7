// Guard in front of the image library's YAML reader (cv::FileStorage).
//
// That reader descends one level of recursion per nested collection, with no
// limit: a station file with tens of thousands of nested brackets, dashes or
// "key:" chains exhausts the stack and kills the process. Its JSON and XML
// readers, which it picks by the first bytes of the content whatever the
// file's name, do the same. The station's files ("test_type.yml",
// "reference_<serial>.yml", an offline case's "camera.yml" and "truth.yml")
// are YAML by definition, a few levels deep at most.
//
// So a file is read once, whole, and refused unless
//   - it is at most kMaxBytes long,
//   - it is YAML as that reader recognises it (content starting "%YAML"),
//   - its collections nest at most kMaxDepth deep, as that reader would nest
//     them, and it uses no construct whose nesting the scan below does not
//     follow exactly (tags, numeric string escapes, several documents);
// and only then handed to the reader, from memory, so the bytes checked are
// the bytes parsed.
//
// The depth scan follows the reader's own grammar, which differs from YAML's
// in ways that matter here: a plain scalar in block context ends at the first
// ':' ("a:b:c" nests three maps), '-' followed by anything but a digit opens a
// block sequence ("---x" nests three), a flow map's key runs to the next ':'
// whatever brackets or quotes it holds, comments start wherever the reader
// skips blanks, and '\r' or NUL end what the reader sees of a line. Where the
// reader would report a syntax error the scan stops: the reader stops there
// too, and the file fails to load on its own.
//
// Thread: any; everything here works on the caller's own objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "orva_guard/yaml_limits.h"

namespace orva::guard {

namespace yaml_detail {

inline bool isPrint(char c) { return static_cast<unsigned char>(c) >= 0x20; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

class NestingScan {
 public:
  NestingScan(std::string_view text, int maxDepth) : maxDepth_(maxDepth) {
    std::size_t begin = 0;
    while (begin <= text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(begin, end - begin);
      line = line.substr(0, line.find_first_of(std::string_view("\r\0", 2)));
      lines_.push_back(line);
      begin = end + 1;
    }
  }

  // Empty when the file may be parsed, else why not.
  std::string verdict() {
    if (!root()) return why_;
    Step step = Step::kValue;
    while (step != Step::kDone) {
      switch (step) {
        case Step::kValue: step = value(); break;
        case Step::kAfter: step = after(); break;
        case Step::kFirstElement: step = flowElement(false); break;
        case Step::kDone: break;
      }
      deepest_ = std::max(deepest_, static_cast<int>(stack_.size()));
      if (deepest_ > maxDepth_)
        return "collections nested deeper than " + std::to_string(maxDepth_);
    }
    return why_;
  }

  // The deepest nesting met, up to where the scan stopped.
  int deepest() const { return deepest_; }

 private:
  enum class Kind { kBlockMap, kBlockSeq, kFlowMap, kFlowSeq };
  struct Frame {
    Kind kind;
    int indent;  // block: the collection's column; flow: the least column of its content
  };
  enum class Step { kValue, kAfter, kFirstElement, kDone };
  enum class Skip { kOk, kEnd, kError };

  char at(std::size_t ahead = 0) const {
    const std::string_view line = lines_[line_];
    return col_ + ahead < line.size() ? line[col_ + ahead] : '\0';
  }
  bool startsWith(std::string_view s) const {
    const std::string_view line = lines_[line_];
    return col_ <= line.size() && line.substr(col_, s.size()) == s;
  }
  bool atLineEnd() const { return col_ >= lines_[line_].size(); }
  int column() const { return static_cast<int>(col_); }

  // Blanks, comments and line ends up to the next content, which must not
  // lie left of minColumn. kEnd at the end of the text; kError where the
  // reader fails (a tab or control character, content too far left).
  Skip skip(int minColumn) {
    for (;;) {
      while (at() == ' ') ++col_;
      const char c = at();
      if (c == '#' || atLineEnd()) {
        if (line_ + 1 >= lines_.size()) return Skip::kEnd;
        ++line_;
        col_ = 0;
        continue;
      }
      if (!isPrint(c)) return Skip::kError;
      return column() < minColumn ? Skip::kError : Skip::kOk;
    }
  }

  // Index just past the plain text from the cursor: block text ends at ':',
  // flow text at ',', '}' or ']', both at a control character or line end.
  std::size_t plainEnd(bool flow) const {
    const std::string_view line = lines_[line_];
    std::size_t e = col_;
    while (e < line.size() && isPrint(line[e]) &&
           (flow ? line[e] != ',' && line[e] != '}' && line[e] != ']' : line[e] != ':'))
      ++e;
    return e;
  }

  // A map key at the cursor, up to and past its ':'. False where the reader
  // fails.
  bool key() {
    if (at() == '-') return false;
    const std::string_view line = lines_[line_];
    std::size_t e = col_;
    while (e < line.size() && isPrint(line[e]) && line[e] != ':') ++e;
    if (e >= line.size() || line[e] != ':' || e == col_) return false;
    col_ = e + 1;
    return true;
  }

  Step stop() { return Step::kDone; }
  Step refuse(const char* why) {
    why_ = why;
    return Step::kDone;
  }

  // The document start: directives, "---", then the root value.
  bool root() {
    for (;;) {
      if (skip(0) != Skip::kOk) return false;
      if (at() == '%') {
        if (startsWith("%YAML") && !startsWith("%YAML:1.") && !startsWith("%YAML 1.")) return false;
        col_ = lines_[line_].size();
        continue;
      }
      if (startsWith("---")) {
        col_ += 3;
        break;
      }
      if (at() == '-' || isAlnum(at()) || at() == '_') break;
      return false;
    }
    if (skip(0) != Skip::kOk) return false;
    if (startsWith("...")) {
      after();
      return false;
    }
    valueColumn_ = 0;
    valueInFlow_ = false;
    return true;
  }

  // Moves to the next value, which must not lie left of minColumn.
  Step toValue(int minColumn, bool flow) {
    if (skip(minColumn) != Skip::kOk) return stop();
    valueColumn_ = minColumn;
    valueInFlow_ = flow;
    return Step::kValue;
  }

  // One value at the cursor (the reader's parseValue).
  Step value() {
    const char c = at(), d = at(1);
    const int minColumn = valueColumn_;
    const bool flow = valueInFlow_;
    if (c == '!') return refuse("type tags are not accepted");
    if (isDigit(c) || ((c == '-' || c == '+') && (isDigit(d) || d == '.')) ||
        (c == '.' && isAlnum(d))) {
      // A number ends where strtod / strtoll stop, always inside this run;
      // whatever the reader leaves of the run is a syntax error for it.
      while (isAlnum(at()) || at() == '.' || at() == '+' || at() == '-') ++col_;
      return Step::kAfter;
    }
    if (c == '\'' || c == '"') return quoted(c) ? Step::kAfter : Step::kDone;
    if (c == '[' || c == '{') {
      stack_.push_back({c == '{' ? Kind::kFlowMap : Kind::kFlowSeq, minColumn + (flow ? 0 : 1)});
      ++col_;
      return Step::kFirstElement;
    }
    if (flow || c != '-') {
      if (!flow && (c == '?' || c == '|' || c == '>')) return stop();
      const std::size_t e = plainEnd(flow);
      if (e == col_) return stop();
      if (flow || at(e - col_) != ':') {
        col_ = e;
        return Step::kAfter;
      }
      stack_.push_back({Kind::kBlockMap, column()});
      if (!key()) return stop();
      return toValue(stack_.back().indent + 1, false);
    }
    stack_.push_back({Kind::kBlockSeq, column()});
    ++col_;
    return toValue(stack_.back().indent + 1, false);
  }

  // A quoted scalar, which the reader keeps on one line.
  bool quoted(char quote) {
    ++col_;
    for (;;) {
      const char c = at();
      if (c == quote) {
        if (quote == '\'' && at(1) == '\'') {
          col_ += 2;
          continue;
        }
        ++col_;
        return true;
      }
      if (quote == '"' && c == '\\') {
        const char d = at(1);
        // The reader's numeric escapes move its cursor by rules of their own.
        if (d == 'x' || (d >= '0' && d < '8') || d == '\0') {
          refuse("numeric or unfinished escapes are not accepted");
          return false;
        }
        col_ += 2;
        continue;
      }
      if (!isPrint(c)) return false;
      ++col_;
    }
  }

  // After a value: the next element of the innermost collection, or its end.
  Step after() {
    if (stack_.empty()) return endOfDocument();
    const Frame top = stack_.back();
    if (top.kind == Kind::kFlowMap || top.kind == Kind::kFlowSeq) return flowElement(true);
    if (skip(0) != Skip::kOk) return stop();
    if (column() < top.indent || (column() == top.indent && startsWith("..."))) {
      stack_.pop_back();
      return Step::kAfter;
    }
    if (column() > top.indent) return stop();
    if (top.kind == Kind::kBlockMap) {
      if (!key()) return stop();
    } else {
      if (at() != '-') return stop();
      ++col_;
    }
    return toValue(top.indent + 1, false);
  }

  // The reader's flow loop: a closing bracket, or (after a ',' when an
  // element came before) the next element.
  Step flowElement(bool hadElement) {
    const Frame top = stack_.back();
    if (skip(top.indent) != Skip::kOk) return stop();
    const char c = at();
    if (c == '}' || c == ']') {
      if (c != (top.kind == Kind::kFlowMap ? '}' : ']')) return stop();
      ++col_;
      stack_.pop_back();
      return Step::kAfter;
    }
    if (hadElement) {
      if (c != ',') return stop();
      ++col_;
      if (skip(top.indent) != Skip::kOk) return stop();
    }
    if (top.kind == Kind::kFlowMap) {
      if (!key()) return stop();
      if (skip(top.indent) != Skip::kOk) return stop();
    } else if (at() == ']') {
      // A trailing ',' ends the sequence without taking the ']', which the
      // enclosing collection then sees.
      stack_.pop_back();
      return Step::kAfter;
    }
    valueColumn_ = top.indent;
    valueInFlow_ = true;
    return Step::kValue;
  }

  // The root collection is complete: only "..." and blanks may follow.
  Step endOfDocument() {
    if (skip(0) != Skip::kOk) return stop();
    if (startsWith("...")) {
      col_ += 3;
      if (skip(0) == Skip::kEnd) return stop();
    }
    return refuse("more than one document");
  }

  const int maxDepth_;
  std::vector<std::string_view> lines_;
  std::size_t line_ = 0, col_ = 0;
  std::vector<Frame> stack_;
  int deepest_ = 0;
  int valueColumn_ = 0;
  bool valueInFlow_ = false;
  std::string why_;
};

}  // namespace yaml_detail

// Empty when text may be handed to the reader, else why not.
inline std::string yamlRefusal(std::string_view text, int maxDepth = kMaxYamlDepth,
                               std::size_t maxBytes = kMaxYamlBytes) {
  if (text.size() > maxBytes) return "larger than " + std::to_string(maxBytes) + " bytes";
  if (text.substr(0, 5) != "%YAML") return "not a YAML file (no %YAML first line)";
  return yaml_detail::NestingScan(text, maxDepth).verdict();
}

// Reads path whole and checks it. False with the reason in why when the file
// cannot be read or is refused.
inline bool readCheckedYaml(const std::string& path, std::string& text, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot open";
    return false;
  }
  // Read in pieces up to one byte over the limit, which is enough to know
  // the file is too large.
  text.clear();
  char piece[16384];
  while (text.size() <= kMaxYamlBytes) {
    in.read(piece, sizeof piece);
    if (in.gcount() <= 0) break;
    text.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    why = "cannot read";
    return false;
  }
  why = yamlRefusal(text);
  return why.empty();
}

// Opens fs on path for reading through the guard. False (fs not open, the
// reason in *why) for a file that is missing, refused or that the reader
// cannot parse.
inline bool openCheckedYaml(const std::string& path, cv::FileStorage& fs,
                            std::string* why = nullptr) {
  std::string text, reason;
  if (readCheckedYaml(path, text, reason)) {
    try {
      if (fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY)) return true;
      reason = "cannot parse";
    } catch (const std::exception& e) {
      // Not only cv::Exception: some malformed flow maps make the reader
      // throw std::length_error.
      reason = e.what();
    }
  }
  if (why) *why = path + ": " + reason;
  return false;
}

}  // namespace orva::guard
