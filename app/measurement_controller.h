// The station's last measurement and the scale. Measure and Clear go to the
// plugin as commands; the results come back as measure events through the
// event hub, where this controller turns millimetres into centimetres and
// attaches the scale's weight.
//
// Thread: the loop thread only. Fields are plain values that the measure
// endpoint and the event hub read directly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "managed_controller.h"
#include "orva_host/value.h"
#include "support/publisher.h"

namespace orva {

class AppContext;
class ScalesRepository;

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
  // arrives: callers that need the result subscribe to the hub's
  // measurementStream first. A failure is kept in statusMessage and rethrown.
  boost::asio::awaitable<void> measure();
  // Zeroes the values even when sending Clear fails (then rethrows).
  boost::asio::awaitable<void> clear();
  // Logs the last measurement as a label request; nothing is printed.
  boost::asio::awaitable<void> printLabel();

  // The measure stream's handler: accepts a "measure" event with 8 vertices
  // that is not outside the region, and keeps the previous values otherwise.
  void _onMeasureEvent(const host::ValueMap& event);
  // One tick of the scale health check.
  void _checkScaleHealth();

  std::shared_ptr<ScalesRepository> scales;
  double width = 0.0;   // cm
  double length = 0.0;  // cm
  double height = 0.0;  // cm
  double weight = 0.0;  // kg
  bool isMeasured = false;
  std::string statusMessage;
  bool isScaleConnected = false;

 private:
  void _initEventSubscription();
  void _initScales();
  // The scale's port: "SerialPort" of the station file, or the default.
  std::string _serialPort();
  // Sends a command; a failure is kept in statusMessage and rethrown.
  boost::asio::awaitable<void> _sendCommand(const char* command, const char* failurePrefix);
  void _scheduleHealthCheck();
  std::string _summary() const;

  AppContext& _context;
  std::optional<Subscription> _measureSubscription;
  boost::asio::steady_timer _healthTimer;
};

}  // namespace orva
