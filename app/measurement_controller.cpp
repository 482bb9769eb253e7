#include "measurement_controller.h"

#include <exception>
#include <stdexcept>

#include "app_context.h"
#include "event_manager.h"
#include "orva_ruler_flow.h"
#include "scales/and_fg_impl.h"
#include "scales/scales_repository.h"
#include "support/logging.h"
#include "support/text_form.h"
#include "support/yaml.h"

namespace orva {

namespace {

namespace asio = boost::asio;
using host::Value;
using host::ValueMap;

void log(const std::string& text) { logLine("[MeasurementController] " + text); }

bool numericallyEquals(const Value* value, double expected) {
  if (!value) return false;
  auto number = numericValue(*value);
  return number && *number == expected;
}

}  // namespace

MeasurementController::MeasurementController(AppContext& context)
    : _context(context), _healthTimer(context.executor()) {}

MeasurementController::~MeasurementController() {
  if (_measureSubscription) _measureSubscription->cancel();
}

asio::awaitable<void> MeasurementController::onInit() {
  _initEventSubscription();
  _initScales();
  co_return;
}

asio::awaitable<void> MeasurementController::onClose() {
  if (_measureSubscription) _measureSubscription->cancel();
  co_return;
}

void MeasurementController::_initEventSubscription() {
  std::weak_ptr<MeasurementController> weak = weak_from_this();
  _measureSubscription =
      _context.eventManager()->measurementStream().subscribe([weak](const ValueMap& event) {
        if (auto self = weak.lock()) self->_onMeasureEvent(event);
      });
}

void MeasurementController::_onMeasureEvent(const ValueMap& event) {
  const Value* type = event.find("type");
  if (!type || valueText(*type) != "measure") return;

  // A missing or null "InROI" is not 0, so such an event is accepted.
  const bool accepted =
      numericallyEquals(event.find("Vertex"), 8.0) && !numericallyEquals(event.find("InROI"), 0.0);
  if (!accepted) {
    statusMessage = "Measure Fail";
    return;
  }

  double newWidth, newLength, newHeight;
  try {
    // Products with 0.1, not quotients by 10: clients compare the exact values.
    newWidth = toNumber(event.at("Width")) * 0.1;
    newLength = toNumber(event.at("Length")) * 0.1;
    newHeight = toNumber(event.at("Height")) * 0.1;
  } catch (const std::exception& e) {
    // An accepted event without its dimensions changes nothing rather than
    // leaving half of the values from the new box.
    log(std::string("Invalid measure event: ") + e.what());
    statusMessage = "Measure Fail";
    return;
  }

  statusMessage = "";
  width = newWidth;
  length = newLength;
  height = newHeight;
  if (isScaleConnected && scales) {
    weight = scales->weight();
    log("Weight from scale: " + numberText(weight) + " kg");
  } else {
    weight = 0.0;
    log("Scale not connected, weight set to 0.0 kg");
  }
  isMeasured = true;
  log("Measurement completed: " + _summary());
}

std::string MeasurementController::_summary() const {
  return numberText(width) + " x " + numberText(length) + " x " + numberText(height) +
         " cm, Weight: " + numberText(weight) + " kg";
}

asio::awaitable<void> MeasurementController::measure() {
  isMeasured = false;
  statusMessage = "";
  co_await _sendCommand("Measure", "Measure failed: ");
}

asio::awaitable<void> MeasurementController::clear() {
  width = length = height = weight = 0.0;
  isMeasured = false;
  statusMessage = "";
  co_await _sendCommand("Clear", "Clear failed: ");
}

asio::awaitable<void> MeasurementController::_sendCommand(const char* command,
                                                          const char* failurePrefix) {
  try {
    co_await _context.rulerFlow().setCommand(command);
  } catch (const std::exception& e) {
    statusMessage = failurePrefix + std::string(e.what());
    throw;
  }
}

asio::awaitable<void> MeasurementController::printLabel() {
  log("Print label requested for: " + _summary());
  co_return;
}

std::string MeasurementController::_serialPort() {
  std::string port = kDefaultSerialPort;
  try {
    std::optional<YAML::Node> document = loadYamlFile(_context.stationFile());
    if (!document) return port;
    if (!document->IsMap()) throw std::runtime_error("the top level of the file is not a mapping");
    const YAML::Node entry = (*document)["SerialPort"];
    if (!entry || entry.IsNull()) return port;
    port = yamlText(entry);
    log("Using serial port from config: " + port);
  } catch (const std::exception& e) {
    log(std::string("Could not read test_type.yml, using default ") + kDefaultSerialPort + ": " +
        e.what());
    port = kDefaultSerialPort;
  }
  return port;
}

void MeasurementController::_initScales() {
  try {
    scales =
        _context.makeScale ? _context.makeScale() : std::make_shared<AndFgImpl>(_context.loop());
    const std::string port = _serialPort();
    isScaleConnected = scales->connect(port);
    if (isScaleConnected) {
      log("✓ Weight Scale connected successfully on " + port);
      _scheduleHealthCheck();
    } else {
      log("✗ Weight Scale connection failed on " + port);
    }
  } catch (const std::exception& e) {
    log(std::string("Error initializing scales: ") + e.what());
    isScaleConnected = false;
  }
}

void MeasurementController::_scheduleHealthCheck() {
  _healthTimer.expires_after(_context.scaleHealthPeriod);
  _healthTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->_checkScaleHealth();
    self->_scheduleHealthCheck();
  });
}

void MeasurementController::_checkScaleHealth() {
  if (!scales) return;
  if (!scales->hc()) {
    // Repeats at every tick while the scale stays silent.
    log("⚠ Weight Scale health check failed");
    isScaleConnected = false;
  } else if (!isScaleConnected) {
    // A scale that starts sending late, or a cable put back, weighs again.
    isScaleConnected = true;
    log("✓ Weight Scale health check passed");
  }
}

}  // namespace orva
