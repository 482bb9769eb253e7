// The barcode of the box being measured, stored as each record's serial
// text. No reader is attached yet, so every record carries a fixed value.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "managed_controller.h"

namespace orva {

class BarcodeController : public ManagedController {
 public:
  static constexpr const char* kTestBarcode = "TEST_BARCODE_001";

  boost::asio::awaitable<void> onInit() override {
    barcode = kTestBarcode;
    co_return;
  }

  // Empty until onInit; the loop thread reads it.
  std::string barcode;
};

}  // namespace orva
