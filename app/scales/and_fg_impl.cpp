#include "scales/and_fg_impl.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "metrics/station_metrics.h"
#include "orva_log/logging.h"
#include "support/utf8.h"

namespace orva {

namespace {

// The white space a text trim removes: ASCII controls 9-13 and space plus
// the Unicode space characters and the byte-order mark.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// After trimming only ASCII can still be a number, so anything else is
// carried as a marker character that no number contains.
std::string trimmedAscii(const std::u32string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i)
    out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  return out;
}

bool allDigits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A unit the scale names, as an exact decimal factor to kilograms:
// numerator / 10^shift (a pound is 0.45359237 kg by definition).
struct Unit {
  uint64_t numerator;
  int shift;
};

std::optional<Unit> unitOf(const uint8_t* field) {
  std::string_view text(reinterpret_cast<const char*>(field), 3);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text == "kg") return Unit{1, 0};
  if (text == "g") return Unit{1, 3};
  if (text == "lb") return Unit{45359237, 8};
  return std::nullopt;
}

// A checked number (see _isValidNumber) in `unit`, as kilograms. Computed
// on the decimal digits and rounded once, so that 500.00 g is exactly 0.5
// and 5 lb is the double nearest to 2.26796185.
double kilogramsOf(std::string_view number, Unit unit) {
  uint64_t digits = 0;
  int fraction = 0;
  bool afterPoint = false;
  for (const char c : number) {
    if (c == '.') {
      afterPoint = true;
    } else if (c >= '0' && c <= '9') {
      // At most 8 characters: below 10^8, times the factor below 2^63.
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      if (afterPoint) ++fraction;
    }
  }
  const std::string text = std::to_string(digits * unit.numerator) + "e-" +
                           std::to_string(fraction + unit.shift);
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The reading a decodable frame gives; `text` is its trimmed weight text.
ScaleReading readingOf(const uint8_t* frame, const std::string& text) {
  using Status = ScaleReading::Status;
  const std::string_view state(reinterpret_cast<const char*>(frame), 3);
  const char sign = static_cast<char>(frame[3]);
  if (sign != '+' && sign != '-') return {Status::Unreadable, 0.0};
  // What the scale says of its own state comes before what it prints: an
  // overloaded or moving scale may print anything, or a number.
  if (state == "OL,") return {Status::Overload, 0.0};
  if (state == "US,") return {Status::Unstable, 0.0};
  if (state != "ST,") return {Status::Unreadable, 0.0};
  const std::optional<Unit> unit = unitOf(frame + 12);
  if (!unit || !AndFgImpl::_isValidNumber(text)) return {Status::Unreadable, 0.0};
  std::string_view number = text;
  const bool minus = number.front() == '-' || sign == '-';
  if (number.front() == '+' || number.front() == '-') number.remove_prefix(1);
  const double kilograms = kilogramsOf(number, *unit);
  // "-0.00" is an empty platform, not a tare below zero.
  if (minus && kilograms != 0.0) return {Status::Negative, 0.0};
  return {Status::Ok, kilograms};
}

}  // namespace

int64_t AndFgImpl::systemMillis() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
}

AndFgImpl::AndFgImpl(boost::asio::io_context& loop, Clock clock)
    : clock_(std::move(clock)),
      line_(
          loop, [this](std::span<const uint8_t> chunk) { receive(chunk); },
          [this](const std::string& reason) {
            // Until the owner connects again there is no reading; posted
            // behind the chunks read before, so none of them can bring the
            // line's last reading back.
            lastReading_ = {};
            logLine("Scale reader ended: " + reason);
          }) {
  buffer_.reserve(2 * kFrameSize);
}

AndFgImpl::~AndFgImpl() = default;

bool AndFgImpl::_isValidNumber(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  // ^[0-9]*\.?[0-9]+$ : digits, at most one point, at least one digit last.
  const size_t point = text.find('.');
  if (point == std::string_view::npos) return !text.empty() && allDigits(text);
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = text.substr(point + 1);
  return !fraction.empty() && allDigits(whole) && allDigits(fraction);
}

bool AndFgImpl::hc() const { return clock_() - lastFrameMillis_ < kHealthyForMs; }

void AndFgImpl::receive(std::span<const uint8_t> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  // Sliding search: step over bytes until the end marker sits at 15 and 16,
  // take that frame and go on behind it. An index instead of erasing byte
  // by byte keeps a long run of noise linear; each frame replaces the
  // reading, so the newest one in the chunk is what remains.
  size_t start = 0;
  while (buffer_.size() - start >= kFrameSize) {
    const uint8_t* frame = buffer_.data() + start;
    if (frame[15] == 13 && frame[16] == 10) {
      handleFrame(frame);
      metrics::station().scaleFrames.with({weightStatusText(lastReading_.status)}).inc();
      start += kFrameSize;
    } else {
      ++start;
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
}

void AndFgImpl::handleFrame(const uint8_t* frame) {
  const Utf8Decoded decoded = decodeUtf8(frame + 4, 8);
  if (!decoded.error.empty()) {
    // Bytes that are not even text are no sign of a working scale (a line
    // at the wrong speed looks like this); they still end the last reading.
    logLine("Error occurred while parsing weight data: " + decoded.error);
    logLine("Error data: " + showBytes(frame + 4, 8));
    lastReading_ = {ScaleReading::Status::Unreadable, 0.0};
    return;
  }
  lastReading_ = readingOf(frame, trimmedAscii(decoded.text));
  lastFrameMillis_ = clock_();
}

bool AndFgImpl::connect(const std::string& portName) {
  // Nothing of an earlier line carries over: half a frame from it would
  // spoil the first frame of the new one, its reading is not the new
  // line's, and what its reader posted but the loop has not run yet is
  // dropped by the line.
  line_.close();
  buffer_.clear();
  lastReading_ = {};
  // The scale's line: 9600 baud, 7 data bits, even parity, 1 stop bit.
  const SerialSettings settings{9600, 7, SerialSettings::Parity::kEven, 1};
  if (line_.open(portName, settings)) return true;
  logLine("電子秤連接失敗");
  return false;
}

}  // namespace orva
