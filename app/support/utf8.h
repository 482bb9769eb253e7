// Bytes from a device as text: strict UTF-8 decoding, and a form of any
// bytes a log line can show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orva {

struct Utf8Decoded {
  std::u32string text;
  std::string error;  // empty when the bytes were valid
};

// RFC 3629 only: no overlong forms, no surrogates, nothing above U+10FFFF,
// no sequence cut short. A malformed byte is an error, never a replacement.
Utf8Decoded decodeUtf8(const uint8_t* p, size_t n);

// Printable ASCII as is, the rest as \xHH, so undecodable bytes can be read
// back from the console.
std::string showBytes(const uint8_t* p, size_t n);

}  // namespace orva
