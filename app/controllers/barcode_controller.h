// The barcode of the box being measured, stored as each record's serial
// text. With a "BarcodeScanner" port in the station file, a scan is the
// barcode of the next measurement (once, and only while it is fresh);
// otherwise, and when no fresh scan waits, every record carries the fixed
// text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "managed_controller.h"

namespace orva {

class AppContext;
class BarcodeScanner;

class BarcodeController : public ManagedController {
 public:
  static constexpr const char* kTestBarcode = "TEST_BARCODE_001";

  // Without a context there is never a scanner.
  BarcodeController();
  explicit BarcodeController(AppContext& context);
  ~BarcodeController() override;

  // Sets the fixed text; opens the scanner the station file names.
  boost::asio::awaitable<void> onInit() override;
  boost::asio::awaitable<void> onClose() override;

  // The barcode for the measurement being stored now: a fresh scan, which
  // is then used up, else `barcode`.
  std::string takeBarcode();

  // The fixed text; empty until onInit. The loop thread reads it.
  std::string barcode;
  // Null without a "BarcodeScanner" key.
  std::unique_ptr<BarcodeScanner> scanner;

 private:
  AppContext* context_ = nullptr;
};

}  // namespace orva
