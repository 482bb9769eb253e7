/*
 * Decodes bytes to code points, stopping at the first malformed sequence with its offset in the
 * error, and spells raw bytes for display. After an error, text still holds what was decoded
 * before it, so callers must check error first.
 */
#include "support/utf8.h"

#include <cstdio>

namespace orva {

Utf8Decoded decodeUtf8(const uint8_t* p, size_t n) {
  Utf8Decoded out;
  char message[80];
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    size_t length;
    char32_t cp;
    char32_t min;
    if (b < 0x80) {
      out.text.push_back(b);
      ++i;
      // C0 and C1 could only start overlong forms, and F5 upwards only values above U+10FFFF, so
      // neither is accepted as a lead byte.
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
    // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below 0x800, and ED A0 80 to
    // the surrogate D800.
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

std::string showBytes(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The backslash is escaped too, so a literal one cannot be mistaken for the start of an
    // escape.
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

}  // namespace orva
