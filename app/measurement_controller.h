// The station's last measurement and the scale. Measure and Clear go to the
// plugin as commands; the results come back as measure events through the
// event hub, where this controller turns millimetres into centimetres and
// attaches the scale's weight.
//
// Every measure event the hub passes on leaves here as one complete
// Measurement on `measurements()`, weighed when the event arrived: whoever
// needs the result (the measure endpoint, and through it the record store)
// takes that value rather than reading the fields below, which the next
// event or a clear overwrite.
//
// A request's measurement runs as a whole here (startMeasurement): its turn
// at the camera, Measure, the one measurement that follows, and Clear
// whatever happened, so the preview runs live again even when the request's
// client has left.
//
// Thread: the loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "event_manager.h"
#include "events.h"
#include "managed_controller.h"
#include "support/publisher.h"
#include "support/result_slot.h"

namespace orva {

class AppContext;
class ScalesRepository;

// One measure event as the station takes it.
struct Measurement {
  // The plugin's values as decoded: millimetres, outline, image name.
  orva_ruler_flow::MeasureEvent event;
  // Kilograms: the scale's weight when the controller accepted the event,
  // 0.0 without a usable reading, and the weight it already held when it
  // did not accept the event (0.0 after a clear).
  double weight = 0.0;
  // Why the weight is what it is: "ok" (a usable reading from a healthy
  // scale), "no scale" (no healthy scale), or what the scale's newest frame
  // said instead of a weight: "unstable", "overload", "unreadable",
  // "negative". The weight is 0.0 whenever this is not "ok".
  std::string weightStatus = "no scale";
};

// A Measurement, or why its event could not be read.
using MeasurementReading = std::variant<Measurement, orva_ruler_flow::DecodeError>;

// How a request's measurement ended: its reading, or why it has none. A
// value rather than an exception, so that it can win a race against the
// request's client leaving.
struct RequestMeasurement {
  std::optional<MeasurementReading> reading;
  std::string failure;
};

class MeasurementController : public ManagedController,
                              public std::enable_shared_from_this<MeasurementController> {
 public:
  // The port when the station file names none. The other platform's
  // default "COM5" names no device on Linux.
  static constexpr const char* kDefaultSerialPort = "/dev/ttyUSB0";

  // Uses the context in force.
  explicit MeasurementController(AppContext& context);
  ~MeasurementController() override;

  // Subscribes to the hub's measure stream, then connects the scale.
  boost::asio::awaitable<void> onInit() override;
  // Ends the measure subscription; the scale and its health check stay.
  boost::asio::awaitable<void> onClose() override;

  // Completes when the plugin has taken the command, not when the result
  // arrives: callers that need the result subscribe to measurements()
  // first. A failure is kept in statusMessage and rethrown.
  boost::asio::awaitable<void> measure();
  // One request's measurement, started now and ended within `limit`
  // whatever becomes of the request: it waits for the camera's turn, sends
  // Measure, takes the first measurement that follows and sends Clear. The
  // slot holds no reading but the reason (at once) while the camera is
  // known to be disconnected, and when the camera is lost meanwhile,
  // sending Measure fails, or the limit passes first.
  ResultSlot<RequestMeasurement> startMeasurement(std::chrono::steady_clock::duration limit);

  // What the camera's last status said when it said the camera is not
  // connected; std::nullopt while it is, or before any status came.
  const std::optional<std::string>& cameraDown() const { return _cameraDown; }
  // Whether any camera status came yet, when the camera last went up or
  // down (or the first status came), and the serial number the last
  // status of a connected camera named ("" before one did).
  bool cameraKnown() const { return _cameraKnown; }
  std::chrono::system_clock::time_point cameraSince() const { return _cameraSince; }
  const std::string& cameraSerial() const { return _cameraSerial; }

  // Zeroes the values even when sending Clear fails (then rethrows).
  boost::asio::awaitable<void> clear();
  // Logs the last measurement as a label request; nothing is printed.
  boost::asio::awaitable<void> printLabel();

  // One Measurement per measure event of the hub, published once the
  // controller has handled the event. Loop thread only.
  Publisher<MeasurementReading>& measurements() { return _measurements; }

  // The measure stream's handler: accepts an event with 8 vertices that is
  // not outside the region (no InROI is not outside) and keeps the previous
  // values otherwise; then publishes the event with its weight.
  void _onMeasureEvent(const MeasureEventReading& reading);
  // One tick of the scale health check, every scaleHealthPeriod from the
  // start whatever became of the first connect: a line that is not open
  // (never opened, hung up, failed a read) is opened again on the same
  // port, then the scale counts as connected while its line is open and
  // its frames arrive. Each change is logged once, not at every tick.
  void _checkScaleHealth();

  std::shared_ptr<ScalesRepository> scales;
  double width = 0.0;   // cm
  double length = 0.0;  // cm
  double height = 0.0;  // cm
  double weight = 0.0;  // kg
  std::string weightStatus = "no scale";  // see Measurement::weightStatus
  bool isMeasured = false;
  std::string statusMessage;
  bool isScaleConnected = false;

 private:
  void _initEventSubscription();
  void _onCameraStatus(const host::ValueMap& event);
  boost::asio::awaitable<MeasurementReading> _measureInTurn(
      std::chrono::steady_clock::duration limit);
  // Sets the values and the weight from an event it accepts, or
  // "Measure Fail".
  void _applyEvent(const orva_ruler_flow::MeasureEvent& event);
  void _initScales();
  // The scale's port: "SerialPort" of the station file, or the default.
  std::string _serialPort();
  // Sets weight and weightStatus from the scale as it is now.
  void _weigh();
  // One attempt to open the scale's line again; logs what changed.
  void _reopenScale();
  // Sends a command; a failure is kept in statusMessage and rethrown.
  boost::asio::awaitable<void> _sendCommand(const char* command, const char* failurePrefix);
  void _scheduleHealthCheck();
  std::string _summary() const;

  AppContext& _context;
  std::optional<Subscription> _measureSubscription;
  std::optional<Subscription> _cameraSubscription;
  std::optional<std::string> _cameraDown;
  bool _cameraKnown = false;
  std::chrono::system_clock::time_point _cameraSince{};
  std::string _cameraSerial;
  // Fired with the reason when a status says the camera is gone.
  Publisher<std::string> _cameraLost;
  boost::asio::steady_timer _healthTimer;
  // The port read from the station file at start; reopened under this name.
  std::string _scalePort;
  // The line is known to be lost or never opened, and that was logged.
  bool _scaleLineDown = false;
  // Why the last attempt to open the line failed, as logged; a repeat of
  // the same reason is not logged again.
  std::string _scaleFailure;
  Publisher<MeasurementReading> _measurements;
};

}  // namespace orva
