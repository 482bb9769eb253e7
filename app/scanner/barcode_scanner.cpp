/*
 * Turns a serial byte stream into scans handed out one at a time. Chunks from the line go through
 * receive(), which gathers bytes up to CR or LF, then endLine(), which checks the text and stores
 * it with its time in a single slot. takeScan() empties that slot, and a newer scan overwrites an
 * unused one. Alongside this, the timer armed by start() calls reopen() at each tick until stop(),
 * so a lost line comes back without the caller's help.
 */
#include "scanner/barcode_scanner.h"

#include <exception>
#include <utility>

#include "orva_log/logging.h"
#include "support/utf8.h"

namespace orva {

namespace {

constexpr const char* kLog = "[BarcodeScanner] ";

// Scanners send 8 data bits, no parity; the speed of a pseudo-terminal or
// a USB serial adapter in its virtual-port mode does not matter.
const SerialSettings kScannerLine{9600, 8, SerialSettings::Parity::kNone, 1};

// C0 and C1 controls and DEL: no code printed on a label holds them.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

BarcodeScanner::BarcodeScanner(boost::asio::io_context& loop, std::string portName,
                               std::chrono::milliseconds healthPeriod, Clock clock)
    : portName_(std::move(portName)),
      healthPeriod_(healthPeriod),
      clock_(std::move(clock)),
      timer_(loop),
      line_(
          loop, [this](std::span<const uint8_t> chunk) { receive(chunk); },
          [this](const std::string& reason) {
            // The rest of a broken-off line will not come. scan_ is kept, so a code completed
            // before the loss can still be taken.
            pending_.clear();
            overlong_ = false;
            lineDown_ = true;
            logLine(std::string(kLog) + "Line to " + portName_ + " lost: " + reason);
          }) {}

void BarcodeScanner::start() {
  // Must precede reopen(), which returns at once while stopped_ is set.
  stopped_ = false;
  reopen();
  scheduleCheck();
}

void BarcodeScanner::stop() {
  stopped_ = true;
  timer_.cancel();
  line_.close();
}

std::optional<std::string> BarcodeScanner::takeScan() {
  if (!scan_) return std::nullopt;
  Scan scan = std::move(*scan_);
  // Emptied before the age is checked, so a stale scan is used up too; an age of exactly 60 s
  // still passes.
  scan_.reset();
  const auto age = clock_() - scan.at;
  if (age > kFreshFor) {
    logLine(std::string(kLog) + "Scan " + scan.code + " not used: scanned " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
            " s ago, more than " + std::to_string(kFreshFor.count()) + " s");
    return std::nullopt;
  }
  return scan.code;
}

void BarcodeScanner::receive(std::span<const uint8_t> chunk) {
  for (const uint8_t byte : chunk) {
    if (byte == '\r' || byte == '\n') {
      endLine();
    } else if (overlong_) {
      // Dropped up to the line's end, however long it runs.
    } else if (pending_.size() == kMaxLine) {
      // Reached by byte 257: a line of exactly 256 bytes is kept if its end comes next. pending_
      // is full here, so the 32 bytes shown exist.
      logLine(std::string(kLog) + "Dropped a line longer than " + std::to_string(kMaxLine) +
              " bytes, starting " +
              showBytes(reinterpret_cast<const uint8_t*>(pending_.data()), 32));
      pending_.clear();
      overlong_ = true;
    } else {
      pending_.push_back(static_cast<char>(byte));
    }
  }
}

void BarcodeScanner::endLine() {
  std::string line = std::move(pending_);
  pending_.clear();
  // receive() emptied pending_ when the line grew too long, so only the flag is left to reset.
  if (overlong_) {
    overlong_ = false;
    return;
  }
  // CR LF ends a line once; the empty line between them is no scan.
  if (line.empty()) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  const Utf8Decoded decoded = decodeUtf8(bytes, line.size());
  if (!decoded.error.empty()) {
    logLine(std::string(kLog) + "Dropped a scan that is not UTF-8 (" + decoded.error +
            "): " + showBytes(bytes, line.size()));
    return;
  }
  for (const char32_t c : decoded.text) {
    if (isControl(c)) {
      logLine(std::string(kLog) + "Dropped a scan with control characters: " +
              showBytes(bytes, line.size()));
      return;
    }
  }
  if (scan_) logLine(std::string(kLog) + "Scan " + scan_->code + " replaced before it was used");
  scan_ = Scan{line, clock_()};
  logLine(std::string(kLog) + "Scanned: " + line);
}

void BarcodeScanner::reopen() {
  if (stopped_ || line_.isOpen()) return;
  // Half a line from the lost line would spoil the first scan of the new one.
  pending_.clear();
  overlong_ = false;
  std::string failure;
  try {
    if (line_.open(portName_, kScannerLine)) {
      logLine(std::string(kLog) + "✓ Barcode scanner connected on " + portName_);
      lineDown_ = false;
      lastFailure_.clear();
      return;
    }
    failure = "opened without a usable handle";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Logs the first failure, then only a changed reason. A successful open clears lastFailure_, so
  // the first failed retry after a loss is logged although lineDown_ is already set.
  if (!lineDown_ || failure != lastFailure_) {
    logLine(std::string(kLog) + "Barcode scanner not connected on " + portName_ + ": " + failure +
            "; trying again every " + std::to_string(healthPeriod_.count()) + " ms");
  }
  lineDown_ = true;
  lastFailure_ = failure;
}

void BarcodeScanner::scheduleCheck() {
  timer_.expires_after(healthPeriod_);
  timer_.async_wait([this](const boost::system::error_code& error) {
    // The error is tested first, so a wait aborted by the timer's destruction never touches this
    // object. stopped_ catches an expiry already queued when stop() cancelled, which arrives
    // without an error.
    if (error || stopped_) return;
    reopen();
    scheduleCheck();
  });
}

}  // namespace orva
