/*
 * Spells numbers and channel values as text, reads numeric values as doubles and checks UTF-8.
 * valueText chooses by the value's kind: numbers go to the numberText overloads, while bytes,
 * lists and maps go through joined, which comes back to valueText for nested items. secondsText
 * borrows the double spelling for fractions. No state is kept between calls.
 */
#include "support/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace orva {

std::string numberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Negative zero compares equal to 0.0, so only signbit can keep its sign.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest round-trip digits come from the scientific form; the layout
  // below places the decimal point the way the rest of the station reads it.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string sci(buf, end);
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t ePos = sci.find('e');
  std::string digits = sci.substr(0, ePos);
  const int exponent = std::atoi(sci.c_str() + ePos + 1);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point: d.ddd -> dddd
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // For 12.5 the scientific form is 1.25e+01, which gives digits 125, k = 3 and n = 2.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point after the first digit
  std::string text;
  // Every digit lies before the point: 30 has digit 3, k = 1 and n = 2, so one zero is padded to
  // give 30.0.
  if (k <= n && n <= 21) {
    text = digits + std::string(n - k, '0') + ".0";
  } else if (0 < n && n <= 21) {
    // Here k exceeds n, so the fraction is never empty: 125 with n = 2 gives 12.5.
    text = digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // For 0.0001, n is -3, so three zeros go between the point and the digit 1.
    text = "0." + std::string(-n, '0') + digits;
  } else {
    text = digits.substr(0, 1);
    if (k > 1) text += "." + digits.substr(1);
    text += (n - 1 < 0 ? "e-" : "e+") + std::to_string(std::abs(n - 1));
  }
  return sign + text;
}

std::string numberText(int64_t value) { return std::to_string(value); }

namespace {

// The separator precedes each item but the first, so an empty range gives just the two brackets.
template <class Range, class Each>
std::string joined(const Range& items, char open, char close, Each each) {
  std::string out(1, open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += each(item);
  }
  out += close;
  return out;
}

}  // namespace

std::string valueText(const host::Value& value) {
  using host::ValueKind;
  switch (value.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return value.get<bool>() ? "true" : "false";
    // Without the cast the call is ambiguous: int32_t converts equally well to double and int64_t.
    case ValueKind::Int32: return numberText(static_cast<int64_t>(value.get<int32_t>()));
    case ValueKind::Int64: return numberText(value.get<int64_t>());
    case ValueKind::Double: return numberText(value.get<double>());
    case ValueKind::String: return value.get<std::string>();
    case ValueKind::Bytes:
      return joined(value.get<host::Bytes>(), '[', ']',
                    [](uint8_t b) { return std::to_string(b); });
    case ValueKind::List:
      return joined(value.get<host::ValueList>(), '[', ']',
                    [](const host::Value& v) { return valueText(v); });
    case ValueKind::Map:
      return joined(value.get<host::ValueMap>(), '{', '}', [](const host::ValueMap::Entry& e) {
        return e.first + ": " + valueText(e.second);
      });
  }
  return "";
}

// Bools and numeric-looking strings are not converted. An int64_t beyond 2^53 may be rounded to a
// nearby double.
std::optional<double> numericValue(const host::Value& value) {
  if (const auto* d = value.getIf<double>()) return *d;
  if (const auto* i = value.getIf<int32_t>()) return static_cast<double>(*i);
  if (const auto* l = value.getIf<int64_t>()) return static_cast<double>(*l);
  return std::nullopt;
}

double toNumber(const host::Value& value) {
  if (auto number = numericValue(value)) return *number;
  throw std::invalid_argument(std::string("a value of kind ") + host::kindName(value.kind()) +
                              " is not a number");
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps the continuation reads below inside the text.
    if (text.size() - i < static_cast<size_t>(length)) return false;
    for (int k = 1; k < length; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min is the smallest code point that needs this length, so overlong forms fail here: C0 80
    // decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string secondsText(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // Anything below a millisecond is already cut off. 30000 ms gives 30, without the .0 of
  // numberText; 300 ms gives 0.3.
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : numberText(static_cast<double>(ms) / 1000.0);
}

}  // namespace orva
