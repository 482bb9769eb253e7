// A hand barcode scanner in its serial mode: each scan arrives as the code
// followed by CR, LF or both. A scan is kept for the next measurement for
// kFreshFor and is handed out once.
//
// What is not a code is dropped with a log line: a line that is not strict
// UTF-8 or holds control characters, and a line longer than kMaxLine bytes
// (cut there; the rest up to its end goes too, however long). A line that
// is lost or never opened is opened again at every health check, so an
// unplugged scanner works again once it is plugged back.
//
// Thread: the loop thread only (the line's reader posts its chunks there).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "serial/serial_line.h"

namespace orva {

class BarcodeScanner {
 public:
  static constexpr size_t kMaxLine = 256;
  static constexpr std::chrono::seconds kFreshFor{60};

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Opens nothing until start().
  BarcodeScanner(boost::asio::io_context& loop, std::string portName,
                 std::chrono::milliseconds healthPeriod = std::chrono::milliseconds(2000),
                 Clock clock = [] { return std::chrono::steady_clock::now(); });
  BarcodeScanner(const BarcodeScanner&) = delete;
  BarcodeScanner& operator=(const BarcodeScanner&) = delete;

  // Opens the port (a failure is logged, never thrown) and starts the
  // health check.
  void start();
  void stop();

  // The last scan if it is fresh, which is then used up.
  std::optional<std::string> takeScan();

  // The receive step for one chunk as read from the port. Public so that
  // the line splitting can be driven without a port.
  void receive(std::span<const uint8_t> chunk);

  bool lineOpen() const { return line_.isOpen(); }
  const std::string& portName() const { return portName_; }

 private:
  void endLine();
  void reopen();
  void scheduleCheck();

  std::string portName_;
  std::chrono::milliseconds healthPeriod_;
  Clock clock_;
  boost::asio::steady_timer timer_;
  bool stopped_ = true;
  std::string pending_;
  // The line in progress passed kMaxLine: the rest of it is dropped.
  bool overlong_ = false;
  struct Scan {
    std::string code;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Scan> scan_;
  // The line is known to be down and that was logged; the last reason an
  // open failed, so a repeat is not logged again at every check.
  bool lineDown_ = false;
  std::string lastFailure_;
  // Last, so that it stops its reader before the rest goes.
  SerialLine line_;
};

}  // namespace orva
