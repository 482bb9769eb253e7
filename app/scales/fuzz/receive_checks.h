// What must hold after every chunk, whatever arrives on the scale's line.
// Shared by the libFuzzer target and the test suite's seeded run of it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "scales/and_fg_impl.h"

namespace orva {

// Feeds `data` to `scale` as a run of chunks: each chunk is one length byte
// followed by up to that many bytes. Returns what broke, or "" when nothing.
inline std::string feedChecked(AndFgImpl& scale, const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    const int64_t frameTimeBefore = scale.lastFrameMillis();
    scale.receive(std::span<const uint8_t>(data + at + 1, length));
    at += 1 + length;
    if (scale.bufferedBytes() >= AndFgImpl::kFrameSize) {
      return "buffer holds " + std::to_string(scale.bufferedBytes()) + " bytes between chunks";
    }
    const ScaleReading reading = scale.lastReading();
    if (!std::isfinite(reading.kilograms) || reading.kilograms < 0.0)
      return "weight is not a finite number of zero or more";
    if (reading.status != ScaleReading::Status::Ok && reading.kilograms != 0.0)
      return "a reading that is not usable carries a weight";
    if (scale.lastFrameMillis() < frameTimeBefore) return "frame time went backwards";
  }
  return {};
}

}  // namespace orva
