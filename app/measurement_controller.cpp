#include "measurement_controller.h"

#include <exception>
#include <stdexcept>

#include "app_context.h"
#include "event_manager.h"
#include "orva_ruler_flow.h"
#include "scales/and_fg_impl.h"
#include "scales/scales_repository.h"
#include "orva_log/logging.h"
#include "support/text_form.h"
#include "support/yaml.h"

namespace orva {

namespace {

namespace asio = boost::asio;

void log(const std::string& text) { logLine("[MeasurementController] " + text); }

}  // namespace

MeasurementController::MeasurementController(AppContext& context)
    : _context(context), _healthTimer(context.executor()), _measurements(context.executor()) {}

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
  _measureSubscription = _context.eventManager()->measurementStream().subscribe(
      [weak](const MeasureEventReading& reading) {
        if (auto self = weak.lock()) self->_onMeasureEvent(reading);
      });
}

void MeasurementController::_onMeasureEvent(const MeasureEventReading& reading) {
  if (const auto* error = std::get_if<orva_ruler_flow::DecodeError>(&reading)) {
    log("Invalid measure event: " + error->message);
    statusMessage = "Measure Fail";
    _measurements.publish(*error);
    return;
  }
  const orva_ruler_flow::MeasureEvent& event = std::get<orva_ruler_flow::MeasureEvent>(reading);
  _applyEvent(event);
  _measurements.publish(Measurement{event, weight});
}

void MeasurementController::_applyEvent(const orva_ruler_flow::MeasureEvent& event) {
  const bool outside = event.inRoi && *event.inRoi == 0;
  if (event.vertexCount != 8 || outside) {
    statusMessage = "Measure Fail";
    return;
  }
  if (!event.width || !event.length || !event.height) {
    // An accepted event without its dimensions changes nothing rather than
    // leaving half of the values from the new box.
    log("Invalid measure event: a dimension is missing");
    statusMessage = "Measure Fail";
    return;
  }

  statusMessage = "";
  // Products with 0.1, not quotients by 10: clients compare the exact values.
  width = *event.width * 0.1;
  length = *event.length * 0.1;
  height = *event.height * 0.1;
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
