/*
 * Turns script text into a list of steps and plays them back one frame period per call. Each line
 * passes through splitWords and then parseLine, which builds complete frames in advance, so
 * playback mostly copies bytes. The two share a convention: a quoted word keeps a leading '"' as a
 * mark, which the parser tests and strips. ScalePlayer holds the current step and its remaining
 * ticks; load() restarts it, and tick() produces one period's output before moving on, wrapping
 * after the last step. Timing and writing to the line are left to the caller.
 */
#include "scale_script.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orva::sim {

namespace {

// One line split into words; a word in double quotes keeps its spaces and
// has its escapes resolved. Everything from an unquoted '#' is a comment.
bool splitWords(std::string_view line, std::vector<std::string>& words, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Counting '\r' as a blank lets files with CR LF line ends parse like the others.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // The loop for unquoted words stops at '#' without consuming it, so "6s#note" yields the word
    // 6s and the next pass ends here.
    if (c == '#') break;
    std::string word;
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        if (q != '\\') {
          word.push_back(q);
          continue;
        }
        // A backslash at the very end of the line leaves closed false, so it is reported as
        // unterminated text.
        if (i >= line.size()) break;
        const char e = line[i++];
        if (e == '\\' || e == '"') {
          word.push_back(e);
        } else if (e == 'x' && i + 2 <= line.size()) {
          unsigned value = 0;
          // The window is exactly two characters, and the end check catches a partial match:
          // "\x4g" reads the 4 and stops early. "\x41" becomes the byte 'A'.
          const auto [end, ec] = std::from_chars(line.data() + i, line.data() + i + 2, value, 16);
          if (ec != std::errc() || end != line.data() + i + 2) {
            error = "\\x needs two hex digits";
            return false;
          }
          word.push_back(static_cast<char>(value));
          i += 2;
        } else {
          error = std::string("unknown escape \\") + e;
          return false;
        }
      }
      if (!closed) {
        error = "unterminated quoted text";
        return false;
      }
      // A quoted word may be empty; mark it so it is not mistaken for none.
      words.push_back("\"" + word);
      continue;
    }
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
           line[i] != '#') {
      word.push_back(line[i++]);
    }
    words.push_back(word);
  }
  return true;
}

// The whole word must be a number, so "12kg" fails the end check, and a quoted word is refused by
// its mark. from_chars takes no leading '+', hence the skip, but does accept "inf" and "nan",
// hence isfinite.
bool parseNumber(const std::string& word, double& value) {
  if (word.empty() || word[0] == '"') return false;
  const char* begin = word.data();
  if (*begin == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, word.data() + word.size(), value);
  return ec == std::errc() && end == word.data() + word.size() && std::isfinite(value);
}

// Both limits are inclusive. An out-of-range number is still stored in value when this returns
// false, so callers must go by the result.
bool parseCount(const std::string& word, int low, int high, int& value) {
  if (word.empty() || word[0] == '"') return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && end == word.data() + word.size() && value >= low && value <= high;
}

// "2s", "1.5s", "500ms" -> whole frame periods, at least one.
bool parseDuration(const std::string& word, int& ticks) {
  double amount = 0.0;
  std::string number;
  double scale = 0.0;
  // "ms" has to be tested before "s": "500ms" also ends in 's', and the rest, "500m", is no
  // number.
  if (word.size() > 2 && word.compare(word.size() - 2, 2, "ms") == 0) {
    number = word.substr(0, word.size() - 2);
    scale = 1.0;
  } else if (word.size() > 1 && word.back() == 's') {
    number = word.substr(0, word.size() - 1);
    scale = 1000.0;
  } else {
    return false;
  }
  // The 24-hour cap keeps the tick count at 864000 or less, well inside an int.
  if (!parseNumber(number, amount) || amount <= 0.0 || amount * scale > 24.0 * 3600 * 1000)
    return false;
  // 1.5s gives 1500 / 100 = 15 ticks, and 250ms gives 2.5, rounded to 3. 40ms would round to 0,
  // which means "until the file changes", so the result is raised to 1.
  ticks = std::max(1, static_cast<int>(std::lround(amount * scale / kFramePeriodMs)));
  return true;
}

// Reads an optional "for DURATION" tail; 0 ticks when there is none.
bool parseFor(const std::vector<std::string>& words, size_t from, int& ticks, std::string& error) {
  ticks = 0;
  if (words.size() == from) return true;
  // The tail is exactly two words starting at from. In "weight 5 kg for 2s" from is 3 and there
  // are 5 words.
  if (words.size() != from + 2 || words[from] != "for") {
    error = "expected nothing or \"for DURATION\" after the value";
    return false;
  }
  if (!parseDuration(words[from + 1], ticks)) {
    error = "bad duration '" + words[from + 1] + "' (use e.g. 2s or 500ms)";
    return false;
  }
  return true;
}

// Needs at least one word, which parseScaleScript ensures. On false the step may be half filled
// and must be dropped.
bool parseLine(const std::vector<std::string>& w, ScaleStep& step, std::string& error) {
  const std::string& op = w[0];
  if (op == "weight") {
    double value = 0.0;
    if (w.size() < 2 || !parseNumber(w[1], value)) {
      error = "weight needs a number";
      return false;
    }
    const auto field = weightField(value);
    if (!field) {
      error = "weight " + w[1] + " does not fit the scale's 8 characters";
      return false;
    }
    size_t next = 2;
    std::string unit = "kg";
    // The unit is skipped only when recognised. "weight 5 for 2s" therefore leaves "for" to
    // parseFor, and an unknown unit such as "oz" is refused there.
    if (w.size() > next && (w[next] == "kg" || w[next] == "g" || w[next] == "lb")) {
      unit = w[next++];
    }
    step.kind = ScaleStep::Kind::Frames;
    step.frame = scaleFrame(*field, unit);
    return parseFor(w, next, step.ticks, error);
  }
  if (op == "text") {
    if (w.size() < 2 || w[1].empty() || w[1][0] != '"') {
      error = "text needs a quoted text";
      return false;
    }
    const std::string text = w[1].substr(1);
    if (text.size() > kWeightFieldSize) {
      error = "text longer than 8 bytes";
      return false;
    }
    WeightField field;
    // Shorter text is padded on the right: "12\xFF34" is 5 bytes, followed by 3 spaces.
    field.fill(' ');
    std::memcpy(field.data(), text.data(), text.size());
    step.kind = ScaleStep::Kind::Frames;
    step.frame = scaleFrame(field);
    return parseFor(w, 2, step.ticks, error);
  }
  if (op == "frame") {
    constexpr size_t kBody = kScaleFrameSize - 2;
    // The size includes the quote mark, so 1 comes off before comparing with 17 - 2 = 15. Unlike
    // "text", nothing is padded.
    if (w.size() < 2 || w[1].empty() || w[1][0] != '"' || w[1].size() - 1 != kBody) {
      error = "frame needs the 15 bytes before CR LF in quotes, e.g. \"US,+0009.99  kg\"";
      return false;
    }
    step.kind = ScaleStep::Kind::Frames;
    std::memcpy(step.frame.data(), w[1].data() + 1, kBody);
    step.frame[15] = 13;
    step.frame[16] = 10;
    return parseFor(w, 2, step.ticks, error);
  }
  if (op == "scan") {
    constexpr size_t kLongestScan = 64 * 1024;
    // A size of 1 is the mark alone, meaning an empty code.
    if (w.size() != 2 || w[1].empty() || w[1][0] != '"' || w[1].size() == 1 ||
        w[1].size() - 1 > kLongestScan) {
      error = "scan needs a quoted code of 1 to 65536 bytes";
      return false;
    }
    step.kind = ScaleStep::Kind::Scan;
    step.scan = w[1].substr(1);
    return true;
  }
  if (op == "pause" || op == "unplug") {
    step.kind = op == "pause" ? ScaleStep::Kind::Pause : ScaleStep::Kind::Unplug;
    // Overrides the default of 1 tick, so that a step without a duration lasts until the file
    // changes.
    step.ticks = 0;
    if (w.size() == 1) return true;
    if (w.size() != 2 || !parseDuration(w[1], step.ticks)) {
      error = op + " takes one duration (e.g. 6s), or none to last until the file changes";
      return false;
    }
    return true;
  }
  if (op == "garbage") {
    step.kind = ScaleStep::Kind::Garbage;
    if (w.size() != 2 || !parseCount(w[1], 1, 4096, step.count)) {
      error = "garbage takes a byte count from 1 to 4096";
      return false;
    }
    return true;
  }
  if (op == "cut") {
    step.kind = ScaleStep::Kind::Cut;
    // The limit is one byte short of a frame, so a cut can never send a whole one.
    if (w.size() != 2 || !parseCount(w[1], 1, static_cast<int>(kScaleFrameSize) - 1, step.count)) {
      error = "cut takes a byte count from 1 to 16";
      return false;
    }
    return true;
  }
  if (op == "hangup") {
    step.kind = ScaleStep::Kind::Hangup;
    if (w.size() != 1) {
      error = "hangup takes nothing";
      return false;
    }
    return true;
  }
  error = "unknown step '" + op + "'";
  return false;
}

}  // namespace

// All or nothing: one bad line discards the script. Blank and comment lines add no step but are
// counted, so the reported number matches the file. Empty text is valid and gives a script without
// steps.
std::optional<ScaleScript> parseScaleScript(std::string_view text, std::string& error) {
  ScaleScript script;
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack a newline. npos + 1 wraps to 0, which would hand back the same text
    // and loop forever, so that case ends the text explicitly.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    std::vector<std::string> words;
    std::string why;
    ScaleStep step;
    if (!splitWords(line, words, why) || (!words.empty() && !parseLine(words, step, why))) {
      error = "line " + std::to_string(lineNumber) + ": " + why;
      return std::nullopt;
    }
    if (!words.empty()) script.steps.push_back(step);
  }
  return script;
}

std::optional<WeightField> weightField(double weight) {
  if (!std::isfinite(weight)) return std::nullopt;
  char text[64];
  // Zero-padded to at least 7 characters, sign included: 12.34 gives "0012.34" plus one space, and
  // 12345.67 fills all 8. 123456.78 needs 9 and is refused. snprintf returns the full length even
  // when it truncates, so huge values are caught too.
  const int n = std::snprintf(text, sizeof text, "%07.2f", weight);
  if (n < 0 || static_cast<size_t>(n) > kWeightFieldSize) return std::nullopt;
  WeightField field;
  field.fill(' ');
  std::memcpy(field.data(), text, static_cast<size_t>(n));
  return field;
}

ScaleFrame scaleFrame(const WeightField& field, std::string_view unit) {
  ScaleFrame frame;
  // The sign stays in the field as well, so -3.5 in kg reads "ST,--003.50  kg" before CR LF.
  const bool negative = field[0] == '-';
  std::memcpy(frame.data(), negative ? "ST,-" : "ST,+", 4);
  std::memcpy(frame.data() + 4, field.data(), kWeightFieldSize);
  // Without this cut, a unit longer than 3 bytes would start before offset 12 and overwrite the
  // weight field.
  unit = unit.substr(0, 3);
  std::memset(frame.data() + 12, ' ', 3);
  std::memcpy(frame.data() + 15 - unit.size(), unit.data(), unit.size());
  frame[15] = 13;
  frame[16] = 10;
  return frame;
}

void ScalePlayer::load(ScaleScript script) {
  script_ = std::move(script);
  index_ = 0;
  ticksLeft_ = script_.steps.empty() ? 0 : script_.steps[0].ticks;
  // Gives a "cut" that comes before any frame something to cut: a zero weight in kg. The noise
  // state is not reset, so garbage continues its sequence across reloads.
  lastFrame_ = scaleFrame(*weightField(0.0));
}

bool ScalePlayer::unplugged() const {
  return !script_.steps.empty() && script_.steps[index_].kind == ScaleStep::Kind::Unplug;
}

void ScalePlayer::advance() {
  // Needs a non-empty script, as the modulo would otherwise divide by zero. A script of one step
  // wraps onto itself and gets its ticks back.
  index_ = (index_ + 1) % script_.steps.size();
  ticksLeft_ = script_.steps[index_].ticks;
}

ScalePlayer::Output ScalePlayer::tick() {
  Output out;
  if (script_.steps.empty()) return out;
  const ScaleStep& step = script_.steps[index_];
  // Steps with a duration count it down; the rest take one period each.
  const bool timed = step.kind == ScaleStep::Kind::Frames || step.kind == ScaleStep::Kind::Pause ||
                     step.kind == ScaleStep::Kind::Unplug;
  switch (step.kind) {
    case ScaleStep::Kind::Frames:
      out.bytes.assign(step.frame.begin(), step.frame.end());
      // The weight field names the frame in the log (the latency bench
      // matches frames by it).
      out.what = "frame " + std::string(step.frame.begin() + 4, step.frame.begin() + 12);
      lastFrame_ = step.frame;
      break;
    case ScaleStep::Kind::Pause: break;
    case ScaleStep::Kind::Unplug:
      out.unplugged = true;
      break;
    case ScaleStep::Kind::Garbage:
      for (int i = 0; i < step.count; ++i) {
        uint8_t b;
        // Draws again on CR or LF, so noise cannot look like the end of a frame. The generator
        // starts from a fixed value, which makes the bytes repeatable from run to run.
        do {
          noise_ ^= noise_ << 13;
          noise_ ^= noise_ >> 17;
          noise_ ^= noise_ << 5;
          b = static_cast<uint8_t>(noise_);
        } while (b == 13 || b == 10);
        out.bytes.push_back(b);
      }
      out.what = "garbage " + std::to_string(step.count);
      break;
    case ScaleStep::Kind::Cut:
      // parseLine limits count to 1..16, which keeps this range inside the 17-byte frame.
      out.bytes.assign(lastFrame_.begin(), lastFrame_.begin() + step.count);
      out.what = "cut " + std::to_string(step.count);
      break;
    case ScaleStep::Kind::Scan:
      out.bytes.assign(step.scan.begin(), step.scan.end());
      out.bytes.push_back(13);
      out.what = "scan " + std::to_string(step.scan.size());
      break;
    case ScaleStep::Kind::Hangup:
      out.hangup = true;
      out.what = "hangup";
      break;
  }
  // With 2 ticks the first call leaves 1 and stays, the second reaches 0 and advances, so two
  // periods are played. Zero ticks fails the first test, and the step holds until load() replaces
  // the script.
  if (!timed || (step.ticks > 0 && --ticksLeft_ <= 0)) advance();
  return out;
}

}  // namespace orva::sim
