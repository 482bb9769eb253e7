// One serial port opened with libserialport and read on a thread of its own:
// the thread only waits on the port (500 ms at a time, so a close never
// waits longer), reads what came and posts each chunk to the loop. What a
// device's bytes mean is its owner's business; this is what the scale and
// the barcode scanner share.
//
// Threads: open, close and the handlers run on the loop; the reader thread
// touches nothing but the port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

struct sp_port;
struct sp_event_set;

namespace orva {

// libserialport reported a failure while the port was created or configured.
class SerialPortError : public std::runtime_error {
 public:
  SerialPortError(const std::string& message, int code)
      : std::runtime_error(message + " (code " + std::to_string(code) + ")"), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct SerialSettings {
  enum class Parity { kNone, kEven, kOdd };
  int baudRate = 9600;
  int dataBits = 8;
  Parity parity = Parity::kNone;
  int stopBits = 1;
};

class SerialLine {
 public:
  // A chunk as read; never empty.
  using ChunkHandler = std::function<void(std::span<const uint8_t>)>;
  // The reader ended on a read error (a hung-up line); posted behind every
  // chunk read before it.
  using EndHandler = std::function<void(const std::string& reason)>;

  SerialLine(boost::asio::io_context& loop, ChunkHandler onChunk, EndHandler onEnd);
  // Stops the reader and closes the port; chunks already posted are dropped.
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Closes what was open (dropping its posted chunks), then opens and
  // configures `portName` (no flow control of any kind) and starts reading.
  // True when the reader runs; false when the port opened without a usable
  // handle. Throws SerialPortError when the port cannot be found, opened,
  // configured or watched.
  bool open(const std::string& portName, const SerialSettings& settings);
  void close();

  bool isOpen() const { return port_ != nullptr && reading_.load(); }
  // True while the reader thread runs (it ends on a read error).
  bool reading() const { return reading_.load(); }

 private:
  void readLoop(const std::weak_ptr<bool>& alive);

  boost::asio::io_context& loop_;
  ChunkHandler onChunk_;
  EndHandler onEnd_;
  sp_port* port_ = nullptr;
  sp_event_set* events_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> reading_{false};
  // Posted chunks check this before touching the owner (loop thread only);
  // renewed at each open, so an earlier line's chunks are dropped too.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orva
