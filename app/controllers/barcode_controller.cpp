/*
 * Chooses the text stored as a measurement's barcode. onInit() decides once whether there is a
 * scanner, and takeBarcode() asks it first on each call, so without a context or a port the fixed
 * text is used.
 */
#include "controllers/barcode_controller.h"

#include <exception>

#include "app_context.h"
#include "orva_log/logging.h"
#include "scanner/barcode_scanner.h"
#include "support/yaml.h"

namespace orva {

BarcodeController::BarcodeController() = default;
BarcodeController::BarcodeController(AppContext& context) : context_(&context) {}
// Defined here, where BarcodeScanner is a complete type, as the unique_ptr needs to delete it.
BarcodeController::~BarcodeController() = default;

boost::asio::awaitable<void> BarcodeController::onInit() {
  // Set before the early returns, so the fallback exists even without a scanner.
  barcode = kTestBarcode;
  if (!context_) co_return;
  std::string port;
  try {
    const auto settings = readStationFile(context_->stationFile());
    const StationValue* entry = settings ? settings->find("BarcodeScanner") : nullptr;
    if (entry != nullptr && entry->type != YAML::NodeType::Null) port = entry->text;
  } catch (const std::exception& e) {
    // Not rethrown: an unreadable file costs the scanner, not the controller's start.
    logLine(std::string("[BarcodeScanner] Station file not read, no scanner: ") + e.what());
  }
  if (port.empty()) co_return;
  logLine("[BarcodeScanner] Using the scanner on " + port);
  scanner = std::make_unique<BarcodeScanner>(context_->loop(), port, context_->scaleHealthPeriod);
  scanner->start();
}

boost::asio::awaitable<void> BarcodeController::onClose() {
  if (scanner) scanner->stop();
  co_return;
}

std::string BarcodeController::takeBarcode() {
  if (scanner) {
    if (std::optional<std::string> scan = scanner->takeScan()) return *scan;
  }
  return barcode;
}

}  // namespace orva
