/*
 * Answers the settings and info requests by checking the input, finding a controller in the
 * context's registry and wrapping the outcome in an envelope. Input that fails an explicit check
 * is answered before any controller is looked up, and a standard exception thrown later becomes a
 * 500 whose text carries the failure. The two ROI handlers differ in waiting: the ratio setters
 * are started and left to run, while the overlay setting is awaited. Camera facts take another
 * path, where a failure yields default values instead of an error.
 */
#include "api/settings_endpoints.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "ParameterComponent/parameter_controller.h"
#include "api/api_server.h"
#include "app_context.h"
#include "controllers/database_controller.h"
#include "event_manager.h"
#include "measurement_controller.h"
#include "orva_ruler_flow.h"
#include "orva_log/logging.h"
#include "support/stack_trace.h"
#include "support/text_form.h"

namespace orva::api {

namespace asio = boost::asio;
using host::Value;
using host::ValueMap;

namespace {

constexpr const char* kInvalidTypeValue =
    "Invalid type value. Must be \"measure\" or \"calibrate\"";

// The comparison is exact, so "Measure" is refused. handleSetRoi relies on this check when it
// treats whatever is not "calibrate" as "measure".
bool isRoiType(const std::string& type) { return type == "measure" || type == "calibrate"; }

std::string kindName(const Value& value) { return host::kindName(value.kind()); }

// Holds all four camera keys, because _getCameraInfo lays the reported values over this object and
// handleSystemInfo reads each key without checking that it exists.
ordered_json defaultCameraInfo() {
  ordered_json info = ordered_json::object();
  info["cameraName"] = "ORVA Camera";
  info["cameraSerial"] = "ORVA_CAM_001";
  info["cameraWidth"] = 1920;
  info["cameraHeight"] = 1200;
  return info;
}

// A setter of the parameter controller started and not waited for; it
// logs its own failures, so the completion has nothing left to report.
void startSetter(asio::any_io_executor loop, std::shared_ptr<ParameterController> controller,
                 asio::awaitable<void> (ParameterController::*setter)(double), double ratio) {
  // The lambda owns a share of the controller and copies of the setter and ratio, since
  // startSetter has returned long before the setter may finish.
  asio::co_spawn(
      std::move(loop),
      [controller = std::move(controller), setter, ratio]() -> asio::awaitable<void> {
        co_await ((*controller).*setter)(ratio);
      },
      [](std::exception_ptr failure) {
        // A null pointer means the setter ended normally. Otherwise the exception has to be
        // rethrown to get at its text, and it stops here instead of leaving through the loop.
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          logLine(std::string("ParameterController error: ") + e.what());
        } catch (...) {
          logLine("ParameterController error: unknown error");
        }
      });
}

}  // namespace

// Tries the kinds one after another and calls itself for the elements of lists and maps, so
// nesting is kept: a map holding a list of 1 and 2.5 under "a" becomes {"a":[1,2.5]}.
ordered_json jsonOfValue(const Value& value) {
  if (const auto* b = value.getIf<bool>()) return *b;
  if (const auto* i = value.getIf<int32_t>()) return *i;
  if (const auto* l = value.getIf<int64_t>()) return *l;
  if (const auto* d = value.getIf<double>()) return *d;
  if (const auto* s = value.getIf<std::string>()) return *s;
  if (const auto* list = value.getIf<host::ValueList>()) {
    // Made an array explicitly, so that an empty list gives [] and not null; the map and byte
    // branches start from a typed container for the same reason.
    ordered_json out = ordered_json::array();
    for (const Value& v : *list) out.push_back(jsonOfValue(v));
    return out;
  }
  if (const auto* map = value.getIf<ValueMap>()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, v] : *map) out[key] = jsonOfValue(v);
    return out;
  }
  if (const auto* bytes = value.getIf<host::Bytes>()) {
    ordered_json out = ordered_json::array();
    for (auto byte : *bytes) out.push_back(static_cast<int>(byte));
    return out;
  }
  // A null value, or one of a kind not tried above, becomes JSON null.
  return nullptr;
}

// Starts from the defaults and replaces only what the camera reports as non-null. A report with
// just the name "Cam A" therefore gives "Cam A" with serial "ORVA_CAM_001" and 1920 by 1200.
// Whatever is thrown inside the try ends in the plain defaults, so callers get the same four keys
// on each path.
asio::awaitable<ordered_json> ApiServer::_getCameraInfo(AppContext& context) {
  std::string failure;
  try {
    logLine("[ApiServer] ===== Starting _getCameraInfo() =====");
    logLine("[ApiServer] Calling OrvaRulerFlow.getCameraInfo()...");
    const std::optional<ValueMap> plugin =
        co_await context.rulerFlow().getCameraInfo();
    // An absent report is turned into a null Value so that the log lines below can print both
    // cases the same way.
    const Value shown = plugin ? Value(*plugin) : Value();
    logLine("[ApiServer] Camera info from OrvaRulerFlow: " + valueText(shown));
    logLine("[ApiServer] Camera info type: " + kindName(shown));
    logLine(std::string("[ApiServer] Camera info is null: ") + (plugin ? "false" : "true"));
    if (!plugin) {
      logLine("[ApiServer] Camera info is null, using defaults");
      co_return defaultCameraInfo();
    }
    logLine("[ApiServer] Processing non-null camera info...");
    std::string keys;
    for (const auto& [key, v] : *plugin) keys += (keys.empty() ? "" : ", ") + key;
    logLine("[ApiServer] Available keys: [" + keys + "]");

    ordered_json info = defaultCameraInfo();
    const Value* name = plugin->find("name");
    if (name && !name->isNull()) {
      if (!name->is<std::string>()) {
        // Leaves for the catch below, which discards the whole report: with a name of the wrong
        // kind, even a good serial number and size are replaced by the defaults.
        throw std::invalid_argument("camera name is a " + kindName(*name) + ", not text");
      }
      info["cameraName"] = name->get<std::string>();
    }
    const Value* serial = plugin->find("serialNumber");
    // Unlike the name, the serial may be of another kind: valueText turns a number into text.
    // Width and height below keep the kind they came with and are not checked to be numbers.
    if (serial && !serial->isNull()) info["cameraSerial"] = valueText(*serial);
    const Value* width = plugin->find("width");
    if (width && !width->isNull()) info["cameraWidth"] = jsonOfValue(*width);
    const Value* height = plugin->find("height");
    if (height && !height->isNull()) info["cameraHeight"] = jsonOfValue(*height);

    // A key missing from the report is logged as "null", which shows beside the arrow that the
    // default was used.
    auto shownOf = [](const Value* v) { return v ? valueText(*v) : std::string("null"); };
    logLine("[ApiServer] Extracted camera info:");
    logLine("[ApiServer] - name: " + shownOf(name) + " -> " + dumpJson(info["cameraName"]));
    logLine("[ApiServer] - serialNumber: " + shownOf(serial) + " -> " +
            dumpJson(info["cameraSerial"]));
    logLine("[ApiServer] - width: " + shownOf(width) + " -> " + dumpJson(info["cameraWidth"]));
    logLine("[ApiServer] - height: " + shownOf(height) + " -> " + dumpJson(info["cameraHeight"]));
    co_return info;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  logLine("[ApiServer] ===== ERROR in _getCameraInfo() =====");
  logLine("[ApiServer] Error: " + failure);
  logLine("[ApiServer] Stack trace: " + currentStackTrace());
  logLine("[ApiServer] Using default camera info due to error");
  co_return defaultCameraInfo();
}

asio::awaitable<HttpResponse> handleTestEventManager(AppContext& context, const HttpRequest&) {
  std::string failure;
  try {
    ControllerRegistry& registry = context.registry();
    const bool events = registry.hasController<EventManager>();
    const bool parameters = registry.hasController<ParameterController>();
    // The instance itself is not used. The lookup is awaited so that a registered EventManager
    // that cannot be obtained ends in the 500 answer; the parameter controller is only checked for
    // registration.
    if (events) co_await registry.lookupController<EventManager>();
    ordered_json data = ordered_json::object();
    data["eventManagerRegistered"] = events;
    data["parameterControllerRegistered"] = parameters;
    data["timestamp"] = DatabaseController::createdAtText(std::chrono::system_clock::now());
    data["eventManagerInstance"] = events ? "Available" : "Not Available";
    co_return envelopeResponse(200, 200, std::move(data), "EventManager status check completed");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return envelopeResponse(500, 500, nullptr, "Error checking EventManager status: " + failure);
}

// Checks the body, then the presence, kinds and range of the fields, then the type word; the first
// failure decides the answer, and no ratio has been touched by then.
asio::awaitable<HttpResponse> handleSetRoi(AppContext& context, const HttpRequest& request) {
  auto body = readJsonObjectBody(request, "Received ROI request body: ");
  if (auto* refusal = std::get_if<BodyRefusal>(&body)) {
    co_return envelopeResponse(refusal->code, refusal->code, nullptr, refusal->info);
  }
  const ordered_json& json = std::get<ordered_json>(body);
  auto refuse = [](std::string info) {
    return envelopeResponse(400, 400, nullptr, std::move(info));
  };
  // Presence comes first because json is const, and reading an absent key of a const object with
  // [] is not allowed.
  if (!json.contains("width") || !json.contains("height") || !json.contains("type")) {
    co_return refuse("Missing required fields: width, height, and type");
  }
  const ordered_json& w = json["width"];
  const ordered_json& h = json["height"];
  const ordered_json& t = json["type"];
  // A field given as null passes the presence test and is caught here. Without this check the get
  // calls below, which stand outside the try, would throw out of the handler.
  if (!w.is_number() || !h.is_number() || !t.is_string()) {
    co_return refuse(
        "Invalid parameter types: width and height must be numbers, type must be string");
  }
  const double width = w.get<double>();
  const double height = h.get<double>();
  // Written as the negation of the valid range so that NaN, which fails every comparison, would be
  // refused too. Both ends are valid: 1.0 passes and 1.01 does not.
  if (!(width >= 0.0 && width <= 1.0 && height >= 0.0 && height <= 1.0)) {
    co_return refuse("Width and height must be between 0 and 1 (inclusive)");
  }
  const std::string type = t.get<std::string>();
  if (!isRoiType(type)) co_return refuse(kInvalidTypeValue);

  std::string failure;
  try {
    auto controller =
        co_await context.registry().lookupController<ParameterController>();
    const std::string ratios = "width=" + numberText(width) + ", height=" + numberText(height);
    if (type == "calibrate") {
      // The answer waits for neither setter. A failed lookup above still gives a 500, but a
      // failure inside a setter reaches only the log.
      startSetter(context.executor(), controller, &ParameterController::setCalWidthRatio, width);
      startSetter(context.executor(), controller, &ParameterController::setCalHeightRatio, height);
      logLine("Calibration ROI ratios set: " + ratios);
    } else {
      startSetter(context.executor(), controller, &ParameterController::setMeasWidthRatio, width);
      startSetter(context.executor(), controller, &ParameterController::setMeasHeightRatio, height);
      logLine("Measurement ROI ratios set: " + ratios);
    }
    ordered_json data = ordered_json::object();
    data["width"] = width;
    data["height"] = height;
    data["type"] = type;
    co_return envelopeResponse(200, 200, std::move(data), "ROI ratios updated successfully");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logLine("ParameterController error: " + failure);
  co_return envelopeResponse(500, 500, nullptr, internalErrorInfo(failure));
}

asio::awaitable<HttpResponse> handleSetDrawRoi(AppContext& context, const HttpRequest& request) {
  // Each answer of this handler carries a data object with a success flag, refusals included,
  // whereas handleSetRoi sends null data when it refuses.
  auto answer = [](unsigned code, bool success, std::string info) {
    ordered_json data = ordered_json::object();
    data["success"] = success;
    data["type"] = "string";
    return envelopeResponse(code, static_cast<int>(code), std::move(data), std::move(info));
  };
  auto body = readJsonObjectBody(request, "Received request body: ");
  if (auto* refusal = std::get_if<BodyRefusal>(&body)) {
    co_return answer(static_cast<unsigned>(refusal->code), false, refusal->info);
  }
  const ordered_json& json = std::get<ordered_json>(body);
  if (!json.contains("enable") || !json.contains("type")) {
    co_return answer(400, false, "Missing required fields: enable and type");
  }
  std::string failure;
  bool controllerFailed = false;
  try {
    // A value of another kind throws here and takes the general failure path.
    const bool enable = json["enable"].get<bool>();
    const std::string type = json["type"].get<std::string>();
    if (!isRoiType(type)) co_return answer(400, false, kInvalidTypeValue);
    // Set just before the controller is first needed, so the log line after the try blames it only
    // for its own failures. With "enable" given as "yes", get<bool> throws earlier, the flag is
    // still false and the 500 goes out without that line.
    controllerFailed = true;
    auto controller =
        co_await context.registry().lookupController<ParameterController>();
    // Awaited, so a failure here turns into the 500 answer instead of a success.
    co_await controller->setDrawROI(enable, type);
    co_return answer(200, true, "ROI display setting updated successfully");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (controllerFailed) logLine("ParameterController error: " + failure);
  co_return answer(500, false, internalErrorInfo(failure));
}

asio::awaitable<HttpResponse> handleSystemInfo(AppContext& context, const HttpRequest&) {
  std::string failure;
  try {
    const ordered_json camera = co_await ApiServer::_getCameraInfo(context);
    ordered_json data = ordered_json::object();
    data["apiVersion"] = "1.3.5";
    // camera is const, so each of these keys must exist; _getCameraInfo builds every result on the
    // defaults, which contain all four.
    data["cameraHeight"] = camera["cameraHeight"];
    data["cameraName"] = camera["cameraName"];
    data["cameraSerial"] = camera["cameraSerial"];
    data["cameraWidth"] = camera["cameraWidth"];
    data["product"] = "ORVA Dozev Aruv System";
    data["rulerDebug"] = false;
    co_return envelopeResponse(200, 200, std::move(data),
                               "System information retrieved successfully");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return envelopeResponse(500, 500, nullptr, "Failed to get system information: " + failure);
}

// Waits until the measurement controller has finished printLabel, so a lookup or print that throws
// is reported to the client as a 500 with its text. Success carries no data.
asio::awaitable<HttpResponse> handlePrintLabel(AppContext& context, const HttpRequest&) {
  std::string failure;
  try {
    auto controller =
        co_await context.registry().lookupController<MeasurementController>();
    co_await controller->printLabel();
    co_return envelopeResponse(200, 200, nullptr, "Print label successful");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return envelopeResponse(500, 500, nullptr, "Failed to print label: " + failure);
}

}  // namespace orva::api
