/*
 * Turns camera events and scale readings into measurements, and carries a request from its Measure
 * command to the closing Clear. A measure event from the hub updates the public dimensions, is
 * joined with the weight the scale shows at that moment and is published on `_measurements`, where
 * a waiting request picks it up. Camera status events set `_cameraDown` and feed `_cameraLost`,
 * which refuse a new request or end a waiting one. Beside this a repeating timer checks the scale
 * and reopens its line. onInit must run first, as it makes the subscriptions and opens the scale.
 */
#include "measurement_controller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <stdexcept>

#include "app_context.h"
#include "event_manager.h"
#include "orva_log/logging.h"
#include "orva_ruler_flow.h"
#include "scales/and_fg_impl.h"
#include "scales/scales_repository.h"
#include "support/text_form.h"
#include "support/yaml.h"

namespace orva {

namespace {

namespace asio = boost::asio;

void log(const std::string& text) { logLine("[MeasurementController] " + text); }

// Why a connect that returned false failed.
constexpr const char* kNoHandle = "the port opened without a usable handle";

}  // namespace

// Subscribing and opening the scale are left to onInit: both use weak_from_this(), which is empty
// until a shared_ptr owns the object.
MeasurementController::MeasurementController(AppContext& context)
    : _context(context),
      _cameraLost(context.executor()),
      _healthTimer(context.executor()),
      _measurements(context.executor()) {}

// The checks cover an instance whose onInit never ran. After onClose the subscriptions are
// cancelled a second time here, so cancel() has to tolerate that.
MeasurementController::~MeasurementController() {
  if (_measureSubscription) _measureSubscription->cancel();
  if (_cameraSubscription) _cameraSubscription->cancel();
}

asio::awaitable<void> MeasurementController::onInit() {
  _initEventSubscription();
  // A missing scale does not fail onInit: _initScales logs standard exceptions and carries on, so
  // the station can still measure dimensions.
  _initScales();
  co_return;
}

asio::awaitable<void> MeasurementController::onClose() {
  if (_measureSubscription) _measureSubscription->cancel();
  if (_cameraSubscription) _cameraSubscription->cancel();
  co_return;
}

void MeasurementController::_initEventSubscription() {
  // Weak, because the streams store the callbacks: a strong pointer there would keep the
  // controller alive, and the destructor that cancels them would not run.
  std::weak_ptr<MeasurementController> weak = weak_from_this();
  _measureSubscription = _context.eventManager()->measurementStream().subscribe(
      [weak](const MeasureEventReading& reading) {
        if (auto self = weak.lock()) self->_onMeasureEvent(reading);
      });
  _cameraSubscription =
      _context.eventManager()->cameraStatusStream().subscribe([weak](const host::ValueMap& event) {
        if (auto self = weak.lock()) self->_onCameraStatus(event);
      });
}

void MeasurementController::_onCameraStatus(const host::ValueMap& event) {
  const auto decoded = orva_ruler_flow::decodeCameraStatus(event);
  const auto* status = std::get_if<orva_ruler_flow::CameraStatus>(&decoded);
  if (!status) return;  // unreadable: what was known stays known
  const bool wasUp = _cameraKnown && !_cameraDown;
  // A status that does not say whether the camera is connected counts as not connected.
  const bool isUp = status->connected.value_or(false);
  // Marks the last change, not the last event: two down reports a minute apart keep the first
  // time, although the message below is renewed. The very first report counts as a change.
  if (!_cameraKnown || wasUp != isUp) _cameraSince = std::chrono::system_clock::now();
  _cameraKnown = true;
  if (isUp) {
    _cameraDown.reset();
    if (status->serialNumber && !status->serialNumber->empty()) {
      // The last known serial number survives a loss and any status that brings none.
      _cameraSerial = *status->serialNumber;
    }
    return;
  }
  const std::string message = status->message.value_or("");
  // Kept non-empty, since this text becomes the error of a measurement refused or cut short.
  _cameraDown = message.empty() ? std::string("Camera not connected") : message;
  _cameraLost.publish(*_cameraDown);
}

// Returns at once. The slot is filled when the spawned coroutine ends, with either a reading or
// the text of the failure.
ResultSlot<RequestMeasurement> MeasurementController::startMeasurement(
    std::chrono::steady_clock::duration limit) {
  ResultSlot<RequestMeasurement> slot(_context.executor());
  // Detached from the request: a client that leaves must not cut the
  // measurement short before its Clear.
  asio::co_spawn(_context.executor(), _measureInTurn(limit),
                 [slot, self = shared_from_this()](std::exception_ptr error,
                                                   MeasurementReading reading) mutable {
                   // `self` in this handler keeps the controller alive while the coroutine uses
                   // it. After an error `reading` is only default-constructed, so it is taken
                   // solely when there was none.
                   RequestMeasurement ended;
                   if (!error) {
                     ended.reading = std::move(reading);
                   } else {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       ended.failure = e.what();
                     } catch (...) {
                       ended.failure = "unknown error";
                     }
                   }
                   slot.set(std::move(ended));
                 });
  return slot;
}

asio::awaitable<MeasurementReading> MeasurementController::_measureInTurn(
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers queuing and waiting for the result: of a 10 second limit, 4 spent in the
  // queue leave 6 for the camera. Sending Measure and the closing Clear are not cut short by it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string timeout = "Measurement timeout after " + secondsText(limit) + " seconds";
  if (_cameraDown) throw std::runtime_error(*_cameraDown);
  // Held as a local of the whole coroutine, so the turn lasts through the Clear below.
  std::optional<CameraTurns::Turn> turn = co_await _context.cameraTurns().take(deadline);
  if (!turn || std::chrono::steady_clock::now() >= deadline) throw std::runtime_error(timeout);
  // Asked again, because the camera may have gone while this request queued, and `_cameraLost` has
  // no listener here yet to tell it.
  if (_cameraDown) throw std::runtime_error(*_cameraDown);

  const auto executor = co_await asio::this_coro::executor;
  // Both listen before Measure goes out: the answer may follow at once.
  // A struct, since the race below would merge a bare variant's
  // alternatives into its own.
  struct Taken {
    MeasurementReading reading;
  };
  ResultSlot<Taken> result(executor);
  Subscription resultSubscription = _measurements.subscribe(
      [result](const MeasurementReading& reading) mutable { result.set(Taken{reading}); });
  ResultSlot<std::string> lost(executor);
  Subscription lostSubscription =
      _cameraLost.subscribe([lost](const std::string& why) mutable { lost.set(why); });

  // Stays false when measure() throws. A Clear would then also wipe the failure text that
  // measure() left in statusMessage.
  bool sent = false;
  std::exception_ptr failure;
  std::optional<MeasurementReading> reading;
  try {
    co_await measure();
    sent = true;
    asio::steady_timer timer(executor, deadline);
    // The first to finish wins and the others are cancelled; the index follows the order of the
    // operands. An undecodable measure event also arrives as index 0 and is returned as a reading,
    // not thrown.
    auto waited = co_await (result.wait() || lost.wait() || timer.async_wait(asio::use_awaitable));
    if (waited.index() == 0) {
      reading = std::move(std::get<0>(waited).reading);
    } else if (waited.index() == 1) {
      throw std::runtime_error(std::get<1>(waited));
    } else {
      log(timeout);
      throw std::runtime_error(timeout);
    }
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and the Clear has to
    // be awaited first.
    failure = std::current_exception();
  }
  resultSubscription.cancel();
  lostSubscription.cancel();
  if (sent) {
    // The outcome's, not the client's: the camera goes back to live preview
    // before the next request's turn.
    try {
      co_await clear();
    } catch (const std::exception& e) {
      // Only logged, so that a failed Clear does not replace the reading or the failure already in
      // hand.
      log(std::string("Clear after a measurement failed: ") + e.what());
    }
  }
  if (failure) std::rethrow_exception(failure);
  // Without a failure the result won the race, so `reading` holds a value here.
  co_return std::move(*reading);
}

void MeasurementController::_onMeasureEvent(const MeasureEventReading& reading) {
  if (const auto* error = std::get_if<orva_ruler_flow::DecodeError>(&reading)) {
    log("Invalid measure event: " + error->message);
    statusMessage = "Measure Fail";
    _measurements.publish(*error);
    return;
  }
  const orva_ruler_flow::MeasureEvent& event = std::get<orva_ruler_flow::MeasureEvent>(reading);
  // Applied before publishing, because the published Measurement takes weight and weightStatus,
  // which an accepted event refreshes. A rejected event is published too, with both as they stood,
  // so the waiting request ends rather than running into its timeout.
  _applyEvent(event);
  _measurements.publish(Measurement{event, weight, weightStatus});
}

void MeasurementController::_applyEvent(const orva_ruler_flow::MeasureEvent& event) {
  // Only an explicit 0 means outside. With 8 vertices an event without `inRoi` passes and one with
  // 0 is rejected; with 7 vertices it is rejected either way. A rejection changes statusMessage
  // and leaves the earlier values alone.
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
  // For a raw 3 the product is 0.30000000000000004, where 3 / 10.0 would give 0.3.
  length = *event.length * 0.1;
  height = *event.height * 0.1;
  // Before the summary, which prints the weight, and before isMeasured announces a complete set of
  // values.
  _weigh();
  isMeasured = true;
  log("Measurement completed: " + _summary());
}

void MeasurementController::_weigh() {
  // Health as of now, not as of the last tick: a line lost or silent since
  // then weighs nothing.
  const bool healthy = isScaleConnected && scales && scales->lineOpen() && scales->hc();
  // The driver is asked only when healthy, so a reading left over from before a loss is not used.
  const ScaleReading reading = healthy ? scales->lastReading() : ScaleReading{};
  weightStatus = weightStatusText(reading.status);
  // A weight of 0.0 can mean an empty scale or no usable reading; weightStatus, set just above,
  // tells them apart.
  if (reading.status == ScaleReading::Status::Ok) {
    weight = reading.kilograms;
    log("Weight from scale: " + numberText(weight) + " kg");
  } else if (reading.status == ScaleReading::Status::None) {
    weight = 0.0;
    log("Scale not connected, weight set to 0.0 kg");
  } else {
    weight = 0.0;
    log("Scale reading not usable (" + weightStatus + "), weight set to 0.0 kg");
  }
}

std::string MeasurementController::_summary() const {
  return numberText(width) + " x " + numberText(length) + " x " + numberText(height) +
         " cm, Weight: " + numberText(weight) + " kg";
}

asio::awaitable<void> MeasurementController::measure() {
  // Reset before the command goes out, since the measure event may set these again while the send
  // is still awaited. The old dimensions stay until a new event or a Clear.
  isMeasured = false;
  statusMessage = "";
  co_await _sendCommand("Measure", "Measure failed: ");
}

asio::awaitable<void> MeasurementController::clear() {
  // Zeroed even if the command then fails. Every request whose Measure went out ends here, so its
  // numbers must come from the returned reading, not from these fields.
  width = length = height = weight = 0.0;
  weightStatus = weightStatusText(ScaleReading::Status::None);
  isMeasured = false;
  statusMessage = "";
  co_await _sendCommand("Clear", "Clear failed: ");
}

asio::awaitable<void> MeasurementController::_sendCommand(const char* command,
                                                          const char* failurePrefix) {
  try {
    co_await _context.rulerFlow().setCommand(command);
  } catch (const std::exception& e) {
    // Recorded for those who read the status and rethrown for the caller; the prefix is only in
    // statusMessage, while the exception keeps its own text.
    statusMessage = failurePrefix + std::string(e.what());
    throw;
  }
}

asio::awaitable<void> MeasurementController::printLabel() {
  log("Print label requested for: " + _summary());
  co_return;
}

// No settings, or a missing or null entry, gives the default quietly. A file that cannot be read
// or is not a mapping gives it with a log line, so the scale is still tried.
std::string MeasurementController::_serialPort() {
  std::string port = kDefaultSerialPort;
  try {
    const std::shared_ptr<const StationSettings> settings = readStationFile(_context.stationFile());
    if (!settings) return port;
    if (!settings->isMapping())
      throw std::runtime_error("the top level of the file is not a mapping");
    const StationValue* entry = settings->find("SerialPort");
    if (!entry || entry->type == YAML::NodeType::Null) return port;
    port = entry->text;
    log("Using serial port from config: " + port);
  } catch (const std::exception& e) {
    log(std::string("Could not read test_type.yml, using default ") + kDefaultSerialPort + ": " +
        e.what());
    port = kDefaultSerialPort;
  }
  return port;
}

void MeasurementController::_initScales() {
  // Taken as down until connect succeeds; otherwise the first health check would report the loss
  // of a line that was never up.
  _scaleLineDown = true;
  _scaleFailure.clear();
  try {
    scales =
        _context.makeScale ? _context.makeScale() : std::make_shared<AndFgImpl>(_context.loop());
    _scalePort = _serialPort();
    isScaleConnected = scales->connect(_scalePort);
    if (isScaleConnected) {
      _scaleLineDown = false;
      log("✓ Weight Scale connected successfully on " + _scalePort);
    } else {
      _scaleFailure = kNoHandle;
      log("✗ Weight Scale connection failed on " + _scalePort);
    }
  } catch (const std::exception& e) {
    _scaleFailure = e.what();
    log(std::string("Error initializing scales: ") + e.what());
    isScaleConnected = false;
  }
  // Also after a failure: a scale plugged in later is found by the check.
  _scheduleHealthCheck();
}

// Armed once per round and again only after the check, so checks do not overlap. The weak pointer
// keeps a pending wait from holding the controller alive.
void MeasurementController::_scheduleHealthCheck() {
  _healthTimer.expires_after(_context.scaleHealthPeriod);
  _healthTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->_checkScaleHealth();
    self->_scheduleHealthCheck();
  });
}

// Needs `scales` set, which the caller checks. Leaves isScaleConnected alone, because an open line
// does not yet mean a scale that passes its health check.
void MeasurementController::_reopenScale() {
  if (!_scaleLineDown) {
    _scaleLineDown = true;
    _scaleFailure.clear();
    log("⚠ Weight Scale line lost on " + _scalePort + ", reopening it at each health check");
  }
  std::string failure;
  try {
    // Fast whatever the port: a missing device fails at once, and a line
    // that opens is read by the driver's own thread.
    if (scales->connect(_scalePort)) {
      _scaleLineDown = false;
      _scaleFailure.clear();
      log("✓ Weight Scale connected successfully on " + _scalePort);
      return;
    }
    failure = kNoHandle;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Logs only a changed reason: ten checks failing with the same text give one line. A success or
  // a new loss clears the text, so the next failure is reported again.
  if (failure != _scaleFailure) {
    _scaleFailure = failure;
    log("✗ Weight Scale connection failed on " + _scalePort + ": " + failure);
  }
}

void MeasurementController::_checkScaleHealth() {
  if (!scales) return;
  if (!scales->lineOpen()) _reopenScale();
  // The line is asked about again because _reopenScale may just have opened it; such a scale can
  // pass in the same round.
  if (!scales->lineOpen() || !scales->hc()) {
    // Once per loss: a scale silent for an hour is not reported 1800 times.
    if (isScaleConnected) log("⚠ Weight Scale health check failed");
    isScaleConnected = false;
  } else if (!isScaleConnected) {
    // A scale that starts sending late, or a line reopened, weighs again.
    isScaleConnected = true;
    log("✓ Weight Scale health check passed");
  }
}

}  // namespace orva
