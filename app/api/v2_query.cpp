/*
 * Turns raw request text into checked values and reports bad input by return value instead of
 * throwing. Both query readers cut the target at its first "?" and then at "&", and decode percent
 * escapes only after the cutting, so an escaped "&" or "=" stays part of a value. A decoded
 * barcode then goes through a UTF-8, length and control character check. Date-times are parsed
 * strictly from left to right and become UTC milliseconds by calendar arithmetic alone.
 */
#include "api/v2_query.h"

#include <array>

namespace orva::api {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%" and two hex digits into one byte: "%2B" gives 2 * 16 + 11 = 43, a plus sign. The
// result is raw bytes that may hold zeros or broken UTF-8, so barcodeRefusal has to run after it.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Code points of `text`, or none when it is not well-formed UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::vector<char32_t>> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    char32_t value = 0;
    // The smallest value that needs this many bytes; a smaller result is an overlong form. C0 80
    // decodes to 0, below 0x80, and is refused.
    char32_t least = 0;
    if (lead < 0x80) {
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, value = lead & 0x07, least = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + extra >= text.size() && extra > 0) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(value);
    i += extra + 1;
  }
  return out;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is taken to begin in March, so the
// leap day falls at its end and January and February count with the year before. 1970-01-01
// becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468
// = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted by 399 to round down:
  // year -1 lands in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::variant<std::vector<QueryParam>, std::string> queryParams(std::string_view target) {
  std::vector<QueryParam> params;
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return params;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c".
    const size_t eq = piece.find('=');
    const std::string_view rawName = piece.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto name = percentDecoded(rawName);
    auto value = percentDecoded(rawValue);
    if (!name || !value) {
      return "Malformed percent escape in query parameter \"" + std::string(rawName) + "\"";
    }
    params.push_back({std::move(*name), std::move(*value)});
  }
  return params;
}

std::optional<std::string> barcodeRefusal(std::string_view barcode) {
  if (barcode.empty()) return std::string("barcode is empty");
  const auto points = codePoints(barcode);
  if (!points) return std::string("barcode is not valid UTF-8");
  // Counted in code points, not bytes: 128 two-byte letters pass with 256 bytes.
  if (points->size() > kBarcodeCharacters) {
    return "barcode is longer than " + std::to_string(kBarcodeCharacters) + " characters";
  }
  for (const char32_t c : *points) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      return std::string("barcode holds a control character");
    }
  }
  return std::nullopt;
}

BarcodeParam barcodeOfTarget(std::string_view target) {
  BarcodeParam out;
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  // Only the barcode's own pieces are decoded: a malformed parameter the
  // route never read must not start failing requests that worked before.
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = piece.find('=');
    if (piece.substr(0, eq) != "barcode") continue;
    // A second barcode is refused even when it equals the first. The first one stays set beside
    // the refusal, so a caller must look at refusal before barcode.
    if (out.barcode) {
      out.refusal = "Invalid barcode: barcode is given more than once";
      return out;
    }
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto value = percentDecoded(raw);
    if (!value) {
      out.refusal = "Invalid barcode: malformed percent escape";
      return out;
    }
    if (auto why = barcodeRefusal(*value)) {
      out.refusal = "Invalid barcode: " + *why;
      return out;
    }
    out.barcode = std::move(*value);
  }
  return out;
}

std::variant<int64_t, std::string> zonedTimeMillis(std::string_view text) {
  const std::string refusal = "\"" + std::string(text) +
                              "\" is not an ISO 8601 date-time with a zone "
                              "(e.g. 2026-12-16T07:00:00Z or 2026-12-16T08:00:00+01:00)";
  size_t at = 0;
  // Reads exactly count digits and moves at past them; on failure at stays where it was, though
  // value may already have changed.
  auto digits = [&](size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t k = 0; k < count; ++k) {
      const char c = text[at + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at += count;
    return true;
  };
  // Consumes c only on a match, so alternatives such as T or t can be tried one after the other.
  auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') ||
      !digits(2, day) || !(literal('T') || literal('t')) || !digits(2, hour) || !literal(':') ||
      !digits(2, minute)) {
    return refusal;
  }
  int64_t millis = 0;
  if (literal(':')) {
    if (!digits(2, second)) return refusal;
    if (literal('.') || literal(',')) {
      size_t count = 0;
      int64_t scale = 100;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // The scale runs 100, 10, 1, then 0: ".25" adds 200 + 50 = 250 ms, and digits past the
        // third are accepted but dropped, not rounded.
        millis += (text[at] - '0') * scale;
        scale /= 10;
        ++at;
        ++count;
      }
      if (count == 0 || count > 9) return refusal;
    }
  }
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month's range is tested first because it indexes kDays. A leap second (:60) is refused.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 59) {
    return refusal;
  }
  int offsetMinutes = 0;
  // Has to come before the sign is read from text[at], which needs a character left.
  if (at == text.size()) {
    return "\"" + std::string(text) + "\" names no zone: add Z or an offset such as +01:00";
  }
  if (literal('Z') || literal('z')) {
    offsetMinutes = 0;
  } else {
    const char sign = text[at];
    if (sign != '+' && sign != '-') return refusal;
    ++at;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !literal(':') || !digits(2, om) || oh > 23 || om > 59) return refusal;
    offsetMinutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (at != text.size()) return refusal;
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus the offset is UTC: 08:00 at +01:00 gives 07:00, and a negative offset adds
  // time.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace orva::api
