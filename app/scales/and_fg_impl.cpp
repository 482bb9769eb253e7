#include "scales/and_fg_impl.h"

#include <libserialport.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "orva_log/logging.h"

namespace orva {

namespace {

constexpr unsigned kReaderWaitMs = 500;

// libserialport only has an OS message after SP_ERR_FAIL; its other codes
// say what went wrong by themselves. Call on the thread that saw `rc`.
std::string describe(sp_return rc, int& code) {
  switch (rc) {
    case SP_ERR_FAIL: {
      code = sp_last_error_code();
      char* message = sp_last_error_message();
      std::string text = message != nullptr ? message : "unknown failure";
      sp_free_error_message(message);
      return text;
    }
    case SP_ERR_ARG: code = rc; return "invalid argument";
    case SP_ERR_MEM: code = rc; return "out of memory";
    case SP_ERR_SUPP: code = rc; return "not supported";
    default: code = rc; return "unexpected result";
  }
}

[[noreturn]] void throwSerial(const std::string& what, sp_return rc) {
  int code = 0;
  const std::string message = describe(rc, code);
  throw SerialPortError(what + ": " + message, code);
}

// ----------------------------------------------------------- strict UTF-8

struct Decoded {
  std::u32string text;
  std::string error;  // empty when the bytes were valid
};

// RFC 3629 only: no overlong forms, no surrogates, nothing above U+10FFFF,
// no sequence cut short. A malformed byte is an error, never a replacement.
Decoded decodeUtf8(const uint8_t* p, size_t n) {
  Decoded out;
  char message[80];
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    size_t length;
    char32_t cp;
    char32_t min;
    if (b < 0x80) {
      out.text.push_back(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, cp = b & 0x07, min = 0x10000;
    } else {
      std::snprintf(message, sizeof message, "invalid UTF-8 byte 0x%02X at offset %zu", b, i);
      out.error = message;
      return out;
    }
    if (i + length > n) {
      std::snprintf(message, sizeof message, "unfinished UTF-8 sequence at offset %zu", i);
      out.error = message;
      return out;
    }
    for (size_t k = 1; k < length; ++k) {
      const uint8_t c = p[i + k];
      if ((c & 0xC0) != 0x80) {
        std::snprintf(message, sizeof message,
                      "invalid UTF-8 continuation byte 0x%02X at offset %zu", c, i + k);
        out.error = message;
        return out;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      std::snprintf(message, sizeof message, "invalid UTF-8 sequence at offset %zu", i);
      out.error = message;
      return out;
    }
    out.text.push_back(cp);
    i += length;
  }
  return out;
}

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

// Bytes of a frame as a log can show them: printable ASCII as is, the rest
// as \xHH, so an undecodable reading can be read back from the console.
std::string showBytes(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      out.push_back(static_cast<char>(p[i]));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
      out += hex;
    }
  }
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
    : loop_(loop), clock_(std::move(clock)) {
  buffer_.reserve(2 * kFrameSize);
}

AndFgImpl::~AndFgImpl() {
  alive_.reset();
  stopReader();
}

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
      start += kFrameSize;
    } else {
      ++start;
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
}

void AndFgImpl::handleFrame(const uint8_t* frame) {
  const Decoded decoded = decodeUtf8(frame + 4, 8);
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
  stopReader();
  // Nothing of an earlier line carries over: half a frame from it would
  // spoil the first frame of the new one, its reading is not the new
  // line's, and what its reader posted but the loop has not run yet is
  // dropped with the token it holds.
  alive_ = std::make_shared<bool>(true);
  buffer_.clear();
  lastReading_ = {};

  sp_port* port = nullptr;
  sp_return rc = sp_get_port_by_name(portName.c_str(), &port);
  if (rc != SP_OK) throwSerial("cannot find serial port " + portName, rc);

  // The port is configured whether or not it opened: a port that did not
  // open fails there, and the open's own reason is the one worth telling.
  const sp_return opened = sp_open(port, SP_MODE_READ_WRITE);
  int openCode = 0;
  const std::string openFailure = opened == SP_OK ? std::string() : describe(opened, openCode);

  sp_port_config* config = nullptr;
  auto fail = [&](const char* step, sp_return result) {
    if (config != nullptr) sp_free_config(config);
    if (opened == SP_OK) sp_close(port);
    sp_free_port(port);
    if (opened != SP_OK)
      throw SerialPortError("cannot open " + portName + ": " + openFailure, openCode);
    throwSerial(std::string("cannot configure ") + portName + " (" + step + ")", result);
  };
  if ((rc = sp_new_config(&config)) != SP_OK) fail("new config", rc);
  // The scale's line: 9600 baud, 7 data bits, even parity, 1 stop bit, no
  // flow control of any kind. Set in this order on a fresh configuration.
  if ((rc = sp_set_config_baudrate(config, 9600)) != SP_OK) fail("baud rate", rc);
  if ((rc = sp_set_config_parity(config, SP_PARITY_EVEN)) != SP_OK) fail("parity", rc);
  if ((rc = sp_set_config_bits(config, 7)) != SP_OK) fail("data bits", rc);
  if ((rc = sp_set_config_cts(config, SP_CTS_IGNORE)) != SP_OK) fail("CTS", rc);
  if ((rc = sp_set_config_rts(config, SP_RTS_OFF)) != SP_OK) fail("RTS", rc);
  if ((rc = sp_set_config_stopbits(config, 1)) != SP_OK) fail("stop bits", rc);
  if ((rc = sp_set_config_xon_xoff(config, SP_XONXOFF_DISABLED)) != SP_OK) fail("XON/XOFF", rc);
  if ((rc = sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE)) != SP_OK)
    fail("flow control", rc);
  if ((rc = sp_set_config(port, config)) != SP_OK) fail("apply", rc);
  sp_free_config(config);
  config = nullptr;

  int handle = -1;
  if (opened == SP_OK && sp_get_port_handle(port, &handle) == SP_OK && handle > 0) {
    port_ = port;
    if ((rc = sp_new_event_set(&events_)) != SP_OK ||
        (rc = sp_add_port_events(
             events_, port_, static_cast<sp_event>(SP_EVENT_RX_READY | SP_EVENT_ERROR))) != SP_OK) {
      int code = 0;
      const std::string message = describe(rc, code);
      stopReader();
      throw SerialPortError("cannot watch " + portName + ": " + message, code);
    }
    startReader();
    return true;
  }
  logLine("電子秤連接失敗");
  if (opened == SP_OK) sp_close(port);
  sp_free_port(port);
  return false;
}

void AndFgImpl::startReader() {
  stopReading_ = false;
  reading_ = true;
  reader_ = std::thread([this, alive = std::weak_ptr<bool>(alive_)] { readLoop(alive); });
}

void AndFgImpl::stopReader() {
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  if (events_ != nullptr) {
    sp_free_event_set(events_);
    events_ = nullptr;
  }
  if (port_ != nullptr) {
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
  }
}

void AndFgImpl::readLoop(const std::weak_ptr<bool>& alive) {
  std::optional<std::string> failure;
  while (!stopReading_ && !failure) {
    sp_return rc = sp_wait(events_, kReaderWaitMs);
    int waiting = rc == SP_OK ? sp_input_waiting(port_) : rc;
    if (waiting > 0) {
      std::vector<uint8_t> chunk(static_cast<size_t>(waiting));
      const int got = sp_nonblocking_read(port_, chunk.data(), chunk.size());
      if (got > 0) {
        chunk.resize(static_cast<size_t>(got));
        boost::asio::post(loop_, [this, alive, chunk = std::move(chunk)] {
          if (alive.lock()) receive(chunk);
        });
        continue;
      }
      waiting = got;
    }
    if (waiting < 0) {
      int code = 0;
      failure =
          describe(static_cast<sp_return>(waiting), code) + " (code " + std::to_string(code) + ")";
    }
  }
  reading_ = false;
  if (failure) {
    // A hung-up line (an adapter pulled out) ends here. The owner sees
    // lineOpen() turn false and connects again; until then there is no
    // reading. Posted behind the chunks read before, so none of them can
    // bring the line's last reading back.
    boost::asio::post(loop_, [this, alive, message = *failure] {
      if (!alive.lock()) return;
      lastReading_ = {};
      logLine("Scale reader ended: " + message);
    });
  }
}

}  // namespace orva
