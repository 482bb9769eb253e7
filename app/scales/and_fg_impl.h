// The platform scale on a serial line (9600 baud, 7E1). It sends its reading
// continuously as 17-byte text frames; we never send it anything.
//
// Frame:  bytes 0-2   state             "ST," stable, "US," unstable, "OL," overload
//         byte  3     sign              '+' or '-'
//         bytes 4-11  weight text       (strict UTF-8, trimmed, a decimal number,
//                                        which may carry a sign of its own)
//         bytes 12-14 unit              "kg", "g" or "lb", padded with spaces
//         bytes 15-16 13, 10            (the end marker the search aligns on)
//
// Only a stable, readable, non-negative weight in a known unit is a weight
// (in kilograms); every other frame makes the reading unusable until the
// next good one, and is still a sign of life for the health check. When a
// chunk brings several frames, the newest one is the reading.
//
// Threads: connect, receive, hc and weight run on the loop; the line's
// reader thread (serial_line.h) only waits on the port, reads and posts
// each chunk to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "scales/scales_repository.h"
#include "serial/serial_line.h"

namespace orva {

class AndFgImpl final : public ScalesRepository {
 public:
  static constexpr size_t kFrameSize = 17;
  static constexpr int64_t kHealthyForMs = 5000;

  // Wall-clock milliseconds since 1970; injectable so the health check can
  // be tested at its exact edges.
  using Clock = std::function<int64_t()>;
  static int64_t systemMillis();

  explicit AndFgImpl(boost::asio::io_context& loop, Clock clock = systemMillis);
  // Stops the reader (within its 500 ms wait) and closes the port. Chunks
  // already posted to the loop are dropped, not delivered to a dead object.
  ~AndFgImpl() override;
  AndFgImpl(const AndFgImpl&) = delete;
  AndFgImpl& operator=(const AndFgImpl&) = delete;

  bool connect(const std::string& portName) override;
  bool lineOpen() const override { return line_.isOpen(); }
  bool hc() const override;
  ScaleReading lastReading() const override { return lastReading_; }
  // The usable weight in kilograms, 0.0 while there is none.
  double weight() const { return lastReading_.kilograms; }

  // The receive step for one chunk as read from the port: appends it and
  // takes every complete frame in turn, realigning on the end marker, so the
  // newest one decides the reading. Public so the frame search can be
  // driven without a port.
  void receive(std::span<const uint8_t> chunk);

  // "0012.34", ".5" and "-3" are numbers; "12.", "+", "1,5" and "12 kg" are not.
  static bool _isValidNumber(std::string_view text);

  int64_t lastFrameMillis() const { return lastFrameMillis_; }
  // Bytes kept between chunks; never more than kFrameSize - 1.
  size_t bufferedBytes() const { return buffer_.size(); }
  // True while the reader thread runs (it ends on a read error).
  bool reading() const { return line_.reading(); }

 private:
  void handleFrame(const uint8_t* frame);

  Clock clock_;
  std::vector<uint8_t> buffer_;
  int64_t lastFrameMillis_ = 0;
  ScaleReading lastReading_;
  // Last, so that it stops its reader before the rest goes.
  SerialLine line_;
};

}  // namespace orva
