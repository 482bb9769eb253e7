/*
 * Carries four ratios, two overlay switches and the calibrate command to the plugin behind
 * rulerFlow(), and mirrors the last values in plain fields. A ratio set by a caller passes through
 * _setRatio, which stores it, sends it and, once the plugin has taken it, has _saveConfig write it
 * to the station file. At start _restoreRatios goes the other way, from file to field to plugin,
 * and writes nothing back. The fields have no lock, so callers must stay on one thread.
 */
#include "ParameterComponent/parameter_controller.h"

#include <boost/asio/co_spawn.hpp>

#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "app_context.h"
#include "measurement_controller.h"
#include "orva_ruler_flow.h"
#include "orva_log/logging.h"
#include "support/off_loop.h"
#include "support/station_file.h"
#include "support/text_form.h"
#include "support/yaml.h"

namespace orva {

namespace asio = boost::asio;
using orva_ruler_flow::OrvaRulerFlow;


ParameterController::ParameterController(AppContext& context)
    : _context(context), _lookupTimer(context.executor()) {}

asio::awaitable<void> ParameterController::onInit() {
  asio::co_spawn(_context.executor(), _restoreRatios(), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logLine(std::string("[ParameterController] Restoring the regions failed: ") + e.what());
    }
  });
  _lookupTimer.expires_after(std::chrono::milliseconds(100));
  // The wait holds a weak pointer so that a pending timer does not keep the controller alive.
  // weak_from_this needs the controller to be owned by a shared_ptr by now; otherwise lock() gives
  // null and the lookup never runs.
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

// The four setters differ just in the member, plugin method, log text and file key they pass in.
// Both strings are held as bare pointers across the awaits, so they must be literals or constants
// that outlive the call.
asio::awaitable<void> ParameterController::_setRatio(double& field, double ratio, RatioSender send,
                                                     const char* failureLine, const char* key) {
  field = ratio;
  bool taken = false;
  try {
    co_await (_context.rulerFlow().*send)(ratio);
    taken = true;
  } catch (const std::exception& e) {
    logLine(failureLine + std::string(e.what()));
  }
  // Saving waits for the plugin to accept, so a refused ratio does not reach the file and return
  // at the next start. It stands outside the try so that a fault in saving is not logged as a
  // failed send.
  if (taken) co_await _saveConfig(key, ratio);
}

asio::awaitable<void> ParameterController::_saveConfig(const char* key, double ratio) {
  logLine("Config would be saved here");
  // One worker thread does every station file write, so two ratios of one
  // request never rewrite the file at the same time.
  std::function<StationFileWrite()> write = [file = _context.stationFile(), key = std::string(key),
                                             text = numberText(ratio)] {
    // Runs on the worker thread, so it touches just its own copies of path, key and text, made
    // before leaving the loop.
    return setStationFileValues(file, {{key, text}});
  };
  const StationFileWrite saved = co_await offLoop(std::move(write));
  switch (saved.result) {
    case StationFileWrite::Result::kWritten:
      logLine(std::string("[ParameterController] Saved ") + key + ": " + numberText(ratio));
      break;
    case StationFileWrite::Result::kNoFile:
      logLine(std::string("[ParameterController] No test_type.yml: ") + key +
              " holds until the station stops");
      break;
    case StationFileWrite::Result::kFailed:
      logLine(std::string("[ParameterController] Could not save ") + key + ": " + saved.failure);
      break;
  }
}

asio::awaitable<void> ParameterController::_restoreRatios() {
  std::shared_ptr<const StationSettings> settings;
  try {
    settings = readStationFile(_context.stationFile());
  } catch (const std::exception& e) {
    logLine(std::string("[ParameterController] Could not read the regions from test_type.yml: ") +
            e.what());
    co_return;
  }
  if (!settings) co_return;
  struct Kept {
    const char* key;
    double ParameterController::*field;
    RatioSender send;
  };
  // A row must pair the same key, member and plugin method as the matching setter below; a
  // mixed-up row would restore one region's ratio into another.
  static constexpr Kept kKept[] = {
      {kCalWidthKey, &ParameterController::calWidthRatio, &OrvaRulerFlow::SetROIratioWidth},
      {kCalHeightKey, &ParameterController::calHeightRatio, &OrvaRulerFlow::SetROIratioHeight},
      {kMeasWidthKey, &ParameterController::measWidthRatio, &OrvaRulerFlow::SetMeasROIratioWidth},
      {kMeasHeightKey, &ParameterController::measHeightRatio,
       &OrvaRulerFlow::SetMeasROIratioHeight},
  };
  for (const Kept& kept : kKept) {
    const StationValue* value = settings->find(kept.key);
    // A missing key, or one holding a map or list, is passed over without a log line, and the
    // field keeps what it had.
    if (value == nullptr || value->type != YAML::NodeType::Scalar) continue;
    // The same rule as the API's: a fraction of the image, 0 to 1.
    // from_chars, not stod: the UI toolkit sets a locale that may use a comma.
    std::optional<double> ratio;
    const std::string& text = value->text;
    double parsed = 0.0;
    // from_chars stops at the first character it cannot use, so the end check turns down trailing
    // text: "0,5" parses as 0 and stops at the comma, and is ignored, while "0.15" is consumed
    // whole and kept. A nan parses but fails the range comparisons.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && parsed >= 0.0 &&
        parsed <= 1.0) {
      ratio = parsed;
    }
    if (!ratio) {
      logLine(std::string("[ParameterController] Ignoring ") + kept.key + " in test_type.yml: " +
              value->text + " is not a ratio between 0 and 1");
      continue;
    }
    // Set before the send, as in _setRatio, so a failed send leaves the file's value in the field
    // and the loop goes on to the next key.
    this->*kept.field = *ratio;
    try {
      co_await (_context.rulerFlow().*kept.send)(*ratio);
      logLine(std::string("[ParameterController] ") + kept.key + " from test_type.yml: " +
              numberText(*ratio));
    } catch (const std::exception& e) {
      logLine(std::string("[ParameterController] Could not restore ") + kept.key + ": " +
              e.what());
    }
  }
}

// A plain function that hands back _setRatio's awaitable. That starts lazily, so not even the
// field changes until the caller awaits the result.
asio::awaitable<void> ParameterController::setCalWidthRatio(double ratio) {
  return _setRatio(calWidthRatio, ratio, &OrvaRulerFlow::SetROIratioWidth,
                   "Failed to set calibration width ratio: ", kCalWidthKey);
}

asio::awaitable<void> ParameterController::setCalHeightRatio(double ratio) {
  return _setRatio(calHeightRatio, ratio, &OrvaRulerFlow::SetROIratioHeight,
                   "Failed to set calibration height ratio: ", kCalHeightKey);
}

asio::awaitable<void> ParameterController::setMeasWidthRatio(double ratio) {
  return _setRatio(measWidthRatio, ratio, &OrvaRulerFlow::SetMeasROIratioWidth,
                   "Failed to set measurement width ratio: ", kMeasWidthKey);
}

asio::awaitable<void> ParameterController::setMeasHeightRatio(double ratio) {
  return _setRatio(measHeightRatio, ratio, &OrvaRulerFlow::SetMeasROIratioHeight,
                   "Failed to set measurement height ratio: ", kMeasHeightKey);
}

// Here the flag follows the send, the reverse of the ratios: if the plugin refuses, the flag still
// shows the previous state. type is a reference, so the caller's string must live until the await
// has ended.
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
  // Set before the await so that other work on the loop sees it while the command is still on its
  // way.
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
