// The station's measuring parameters on their way to the plugin: the four
// ROI ratios for calibration and measurement, the switches that draw those
// regions on the preview, and the Calibrate command. The fields remember the
// last value asked for; the plugin keeps the values in force. The ratios are
// kept in the station file (kRatioKeys) and given to the plugin again at
// start, so a region set once holds across restarts.
//
// Thread: the loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

#include "managed_controller.h"

namespace orva_ruler_flow {
class OrvaRulerFlow;
}

namespace orva {

class AppContext;

class ParameterController : public ManagedController,
                            public std::enable_shared_from_this<ParameterController> {
 public:
  // Uses the context in force.
  explicit ParameterController(AppContext& context);

  // Station file keys of the four ratios, in the order of the fields below.
  static constexpr const char* kCalWidthKey = "CalibrationRoiWidth";
  static constexpr const char* kCalHeightKey = "CalibrationRoiHeight";
  static constexpr const char* kMeasWidthKey = "MeasureRoiWidth";
  static constexpr const char* kMeasHeightKey = "MeasureRoiHeight";

  // Gives the plugin the ratios kept in the station file (without waiting
  // for it), and starts a 100 ms one-shot timer that looks the
  // MeasurementController up if one is registered.
  boost::asio::awaitable<void> onInit() override;

  // The ratio setters store the value first and never fail outward: a
  // refused or failed send is logged and the field keeps the new value. A
  // ratio the plugin took is written to the station file (off the loop);
  // a file that cannot take it is logged and left as it was.
  boost::asio::awaitable<void> setCalWidthRatio(double ratio);
  boost::asio::awaitable<void> setCalHeightRatio(double ratio);
  boost::asio::awaitable<void> setMeasWidthRatio(double ratio);
  boost::asio::awaitable<void> setMeasHeightRatio(double ratio);

  // type "calibrate" switches the calibration overlay, "measure" the
  // measurement overlay; any other type sends nothing. Failures are logged
  // and rethrown.
  boost::asio::awaitable<void> setDrawROI(bool enable, const std::string& type);

  // Completes when the plugin has taken the command; the height arrives
  // later as a calibration event. Failures are logged and rethrown.
  boost::asio::awaitable<void> calibrate();

  double calWidthRatio = 0.15;
  double calHeightRatio = 0.15;
  double measWidthRatio = 0.15;
  double measHeightRatio = 0.15;
  // The overlays as last switched (both off in the plugin at its start).
  bool calDrawRoi = false;
  bool measDrawRoi = false;
  // Cleared only by a failed send; a completed calibration leaves it set.
  bool isCalibrating = false;

 private:
  using RatioSender = boost::asio::awaitable<void> (orva_ruler_flow::OrvaRulerFlow::*)(double);
  boost::asio::awaitable<void> _setRatio(double& field, double ratio, RatioSender send,
                                         const char* failureLine, const char* key);
  boost::asio::awaitable<void> _saveConfig(const char* key, double ratio);
  boost::asio::awaitable<void> _restoreRatios();

  AppContext& _context;
  boost::asio::steady_timer _lookupTimer;
};

}  // namespace orva
