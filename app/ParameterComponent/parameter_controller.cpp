#include "ParameterComponent/parameter_controller.h"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>

#include "app_context.h"
#include "measurement_controller.h"
#include "orva_ruler_flow.h"
#include "orva_log/logging.h"

namespace orva {

namespace asio = boost::asio;
using orva_ruler_flow::OrvaRulerFlow;


ParameterController::ParameterController(AppContext& context)
    : _context(context), _lookupTimer(context.executor()) {}

asio::awaitable<void> ParameterController::onInit() {
  _lookupTimer.expires_after(std::chrono::milliseconds(100));
  _lookupTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    ControllerRegistry& registry = self->_context.registry();
    if (!registry.hasController<MeasurementController>()) return;
    // The lookup only makes sure the controller has started; nothing here
    // keeps it.
    asio::co_spawn(
        self->_context.executor(),
        [&registry]() -> asio::awaitable<void> {
          co_await registry.lookupController<MeasurementController>();
        },
        [](std::exception_ptr error) {
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            logLine(std::string("[ParameterController] MeasurementController lookup failed: ") +
                    e.what());
          }
        });
  });
  co_return;
}

asio::awaitable<void> ParameterController::_setRatio(double& field, double ratio, RatioSender send,
                                                     const char* failureLine) {
  field = ratio;
  try {
    co_await (_context.rulerFlow().*send)(ratio);
    _saveConfig();
  } catch (const std::exception& e) {
    logLine(failureLine + std::string(e.what()));
  }
}

asio::awaitable<void> ParameterController::setCalWidthRatio(double ratio) {
  return _setRatio(calWidthRatio, ratio, &OrvaRulerFlow::SetROIratioWidth,
                   "Failed to set calibration width ratio: ");
}

asio::awaitable<void> ParameterController::setCalHeightRatio(double ratio) {
  return _setRatio(calHeightRatio, ratio, &OrvaRulerFlow::SetROIratioHeight,
                   "Failed to set calibration height ratio: ");
}

asio::awaitable<void> ParameterController::setMeasWidthRatio(double ratio) {
  return _setRatio(measWidthRatio, ratio, &OrvaRulerFlow::SetMeasROIratioWidth,
                   "Failed to set measurement width ratio: ");
}

asio::awaitable<void> ParameterController::setMeasHeightRatio(double ratio) {
  return _setRatio(measHeightRatio, ratio, &OrvaRulerFlow::SetMeasROIratioHeight,
                   "Failed to set measurement height ratio: ");
}

void ParameterController::_saveConfig() { logLine("Config would be saved here"); }

asio::awaitable<void> ParameterController::setDrawROI(bool enable, const std::string& type) {
  try {
    if (type == "calibrate") {
      co_await _context.rulerFlow().setShowROI(enable);
      calDrawRoi = enable;
    } else if (type == "measure") {
      co_await _context.rulerFlow().setMeasShow(enable);
      measDrawRoi = enable;
    }
  } catch (const std::exception& e) {
    logLine(std::string("Failed to set draw ROI: ") + e.what());
    throw;
  }
}

asio::awaitable<void> ParameterController::calibrate() {
  logLine("[ParameterController] Starting calibration...");
  isCalibrating = true;
  try {
    co_await _context.rulerFlow().setCommand("Calibrate");
    logLine("[ParameterController] Calibration command sent successfully");
  } catch (const std::exception& e) {
    logLine(std::string("[ParameterController] Calibration failed: ") + e.what());
    isCalibrating = false;
    throw;
  }
}

}  // namespace orva
