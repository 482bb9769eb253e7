/*
 * Answers the version 2 requests for calibration, settings and health. The handlers are coroutines
 * that find their controllers through the AppContext on each request and report a missing one
 * instead of failing on it. Calibration and settings refuse what they can before they act. Health
 * runs in two steps: checkStationHealth gathers the present state of the parts, and handleHealthV2
 * compares it with the HealthBook, which lives on between requests, to tell since when each state
 * holds.
 */
#include "api/v2_endpoints.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "ParameterComponent/parameter_controller.h"
#include "api/api_response.h"
#include "api/calibrate_endpoint.h"
#include "api/problem.h"
#include "api/station_identity.h"
#include "app_context.h"
#include "controllers/database_controller.h"
#include "measurement_controller.h"
#include "orva_log/logging.h"
#include "support/text_form.h"
#include "support/yaml.h"

namespace orva::api {

namespace asio = boost::asio;

// The time is cut to whole milliseconds and then split, so both parts come from one number: 1500
// ms after the epoch gives 1 s and 500, written 1970-01-01T00:00:01.500Z.
std::string isoTimeText(std::chrono::system_clock::time_point when) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis % 1000));
  return text;
}

namespace {

// A frame older than this means the camera is not delivering, whatever the
// plugin has said so far; the preview runs at 30 frames a second.
constexpr std::chrono::milliseconds kFrameSilenceLimit{2000};

std::shared_ptr<MeasurementController> measurementOf(AppContext& context) {
  return context.registry().findController<MeasurementController>();
}

// The camera is known to be gone: the reason, else nullopt.
std::optional<std::string> cameraGone(AppContext& context) {
  // Does not ask cameraKnown(), so a status that has not come yet is no reason here to refuse a
  // calibration; the health check is stricter and calls that camera failing.
  auto measurement = measurementOf(context);
  if (!measurement) return std::string("the measurement controller is not running");
  if (measurement->cameraDown()) return *measurement->cameraDown();
  return std::nullopt;
}

ordered_json regionJson(double width, double height, bool overlay) {
  ordered_json region = ordered_json::object();
  region["width"] = width;
  region["height"] = height;
  region["overlay"] = overlay;
  return region;
}

ordered_json settingsJson(const ParameterController& parameters) {
  ordered_json body = ordered_json::object();
  body["measuring_region"] =
      regionJson(parameters.measWidthRatio, parameters.measHeightRatio, parameters.measDrawRoi);
  body["calibration_region"] =
      regionJson(parameters.calWidthRatio, parameters.calHeightRatio, parameters.calDrawRoi);
  return body;
}

// One region of a PUT, checked.
struct RegionChange {
  std::optional<double> width;
  std::optional<double> height;
  std::optional<bool> overlay;
};

// The reason `value` is not a region change, or "" when it is one.
std::string readRegion(const std::string& name, const ordered_json& value, RegionChange& change) {
  // Stops at the first fault, and by then `change` may hold members read before it, so the caller
  // uses it only after an empty answer. An empty object passes and changes nothing.
  if (!value.is_object()) return "\"" + name + "\" must be an object";
  for (const auto& [key, item] : value.items()) {
    if (key == "width" || key == "height") {
      if (!item.is_number()) return "\"" + name + "." + key + "\" must be a number";
      const double fraction = item.get<double>();
      // Written as a negated range test so that a NaN, which fails both comparisons, is refused
      // too. 0 and 1 pass, 1.01 does not.
      if (!(fraction >= 0.0 && fraction <= 1.0)) {
        return "\"" + name + "." + key + "\" must be between 0 and 1 (inclusive)";
      }
      (key == "width" ? change.width : change.height) = fraction;
    } else if (key == "overlay") {
      if (!item.is_boolean()) return "\"" + name + ".overlay\" must be true or false";
      change.overlay = item.get<bool>();
    } else {
      return "\"" + name + "\" has no member \"" + key + "\"";
    }
  }
  return "";
}

HttpResponse noParameters() {
  return problemResponse(503, "Settings unavailable",
                         "The parameter controller is not running");
}

}  // namespace

asio::awaitable<HttpResponse> handleCalibrationV2(AppContext& context, const HttpRequest& request,
                                                  std::chrono::steady_clock::duration limit) {
  using Kind = CalibrationOutcome::Kind;
  // Asked before the calibration starts, so that a camera known to be down is answered at once
  // with its reason.
  if (auto gone = cameraGone(context)) {
    co_return problemResponse(503, "Camera unavailable", *gone);
  }
  const CalibrationOutcome outcome = co_await calibrateStation(context, request, limit);
  switch (outcome.kind) {
    case Kind::kHeight: {
      ordered_json body = ordered_json::object();
      if (!outcome.notSaved.empty()) {
        // Calibrated, but the station file did not take the height: a
        // problem that still carries the height the camera now uses.
        body["type"] = "about:blank";
        body["title"] = "Height not saved";
        body["status"] = 500;
        body["detail"] = std::string(kHeightNotSavedText) + outcome.notSaved;
        body["camera_height_mm"] = outcome.height;
        // Built by hand because problemResponse is given no more than a status, a title and a
        // detail. The content type is then set to the one for problem details.
        HttpResponse response = jsonTextResponse(500, dumpJson(body));
        response.set(boost::beast::http::field::content_type, kProblemType);
        co_return response;
      }
      body["camera_height_mm"] = outcome.height;
      co_return jsonResponse(200, body);
    }
    case Kind::kNegative:
      co_return problemResponse(
          409, "Calibration area not empty",
          "The camera found no empty floor in the calibration region (height " +
              numberText(outcome.height) + "); clear the area and calibrate again");
    case Kind::kTimeout:
      co_return problemResponse(504, "Calibration timeout", outcome.text);
    case Kind::kUnavailable:
      co_return problemResponse(503, "Calibration unavailable", outcome.text);
    // Nobody is left to read this answer, but the coroutine must still return one;
    // keep_alive(false) keeps the connection from being used again.
    case Kind::kClientGone: {
      HttpResponse gone = problemResponse(500, "Calibration failed", "client gone");
      gone.keep_alive(false);
      co_return gone;
    }
    case Kind::kFailed:
      break;
  }
  // The camera may have gone while calibrateStation was awaited. A failure with the camera down is
  // then reported as 503 with the camera's reason, not as a 500.
  if (auto gone = cameraGone(context)) {
    co_return problemResponse(503, "Camera unavailable", *gone);
  }
  co_return problemResponse(500, "Calibration failed", outcome.text);
}

asio::awaitable<HttpResponse> handleSettingsGetV2(AppContext& context, const HttpRequest&) {
  auto parameters = context.registry().findController<ParameterController>();
  if (!parameters) co_return noParameters();
  co_return jsonResponse(200, settingsJson(*parameters));
}

// Works in two passes: the loop only fills `measuring` and `calibration`, and the setters run
// after the whole body has passed. A fault in the second region therefore leaves the first one
// unapplied.
asio::awaitable<HttpResponse> handleSettingsPutV2(AppContext& context, const HttpRequest& request) {
  auto body = readJsonObjectBody(request, "Received settings body: ");
  if (auto* refusal = std::get_if<BodyRefusal>(&body)) {
    co_return problemResponse(static_cast<unsigned>(refusal->code), "Settings not read",
                              refusal->info);
  }
  const ordered_json& json = std::get<ordered_json>(body);
  std::optional<RegionChange> measuring;
  std::optional<RegionChange> calibration;
  for (const auto& [key, value] : json.items()) {
    std::optional<RegionChange>* slot = key == "measuring_region"     ? &measuring
                                        : key == "calibration_region" ? &calibration
                                                                      : nullptr;
    if (!slot) {
      co_return problemResponse(400, "Invalid settings",
                                "Unknown member \"" + key +
                                    "\"; the settings are \"measuring_region\" and "
                                    "\"calibration_region\"");
    }
    RegionChange change;
    const std::string wrong = readRegion(key, value, change);
    if (!wrong.empty()) co_return problemResponse(400, "Invalid settings", wrong);
    *slot = change;
  }
  // Looked up after the checks, so a faulty body gets its 400 even while the controller is not
  // running. An empty object gets this far, changes nothing and is answered with the current
  // settings.
  auto parameters = context.registry().findController<ParameterController>();
  if (!parameters) co_return noParameters();
  // The calls are awaited one after the other, and a throw ends the sequence: when the measuring
  // overlay is refused, the calibration region is not sent at all.
  try {
    // The ratio setters keep the value and log a failed send themselves.
    if (measuring) {
      if (measuring->width) co_await parameters->setMeasWidthRatio(*measuring->width);
      if (measuring->height) co_await parameters->setMeasHeightRatio(*measuring->height);
      if (measuring->overlay) co_await parameters->setDrawROI(*measuring->overlay, "measure");
    }
    if (calibration) {
      if (calibration->width) co_await parameters->setCalWidthRatio(*calibration->width);
      if (calibration->height) co_await parameters->setCalHeightRatio(*calibration->height);
      if (calibration->overlay) {
        co_await parameters->setDrawROI(*calibration->overlay, "calibrate");
      }
    }
  } catch (const std::exception& e) {
    co_return problemResponse(502, "Settings not applied",
                              std::string("The camera plugin refused an overlay: ") + e.what());
  }
  logLine("[API Server] Settings updated: " + dumpJson(settingsJson(*parameters)));
  co_return jsonResponse(200, settingsJson(*parameters));
}

asio::awaitable<StationHealth> checkStationHealth(AppContext& context) {
  StationHealth health;
  // Adds one finished part; the order of the calls below is the order in the answer. Without a
  // `since` the part knows no moment of its own, and handleHealthV2 supplies one.
  auto put = [&](std::string name, std::string state, std::string detail,
                 std::optional<std::chrono::system_clock::time_point> since = std::nullopt) {
    health.parts.push_back({std::move(name), std::move(state), std::move(detail), since});
  };

  auto measurement = measurementOf(context);
  // The first test that holds is the one reported. The frame age is asked only for a camera that
  // counts as connected, since otherwise the status already explains the silence.
  if (!measurement) {
    put("camera", "failing", "the measurement controller is not running");
  } else if (!measurement->cameraKnown()) {
    put("camera", "failing", "no camera status has come yet");
  } else if (measurement->cameraDown()) {
    put("camera", "failing", *measurement->cameraDown(), measurement->cameraSince());
  } else {
    // The plugin gives a camera up only after its 5 s frame wait; a camera
    // that sends nothing for a fraction of that is already failing to a
    // client that is about to measure.
    const std::optional<int64_t> age = co_await context.rulerFlow().getFrameAge();
    if (!age) {
      put("camera", "failing", "connected, but no preview frame has come");
    } else if (*age >= kFrameSilenceLimit.count()) {
      // The limit itself already fails: an age of 1999 ms is ok, 2000 ms is not. No `since` is
      // passed, because cameraSince() belongs to the camera's status and not to its frames.
      put("camera", "failing", "connected, but no frame for " + std::to_string(*age) + " ms");
    } else {
      put("camera", "ok", "connected, serial " + measurement->cameraSerial(),
          measurement->cameraSince());
    }
  }

  // Empty means that no scale is configured. An unreadable file is a different case: the catch
  // adds the failing entry and sets scaleKnown, so that no second scale entry follows below.
  std::optional<std::string> scalePort;
  bool scaleKnown = false;
  try {
    const auto settings = readStationFile(context.stationFile());
    const StationValue* port = settings ? settings->find("SerialPort") : nullptr;
    // A SerialPort key with nothing after it is a YAML null and counts as not configured, the same
    // as a missing key or no settings at all.
    if (port != nullptr && port->type != YAML::NodeType::Null) scalePort = port->text;
  } catch (const std::exception& e) {
    put("scale", "failing", std::string("station file unreadable: ") + e.what());
    scaleKnown = true;
  }
  if (!scaleKnown) {
    if (!scalePort) {
      put("scale", "not configured", "no SerialPort in the station file");
    } else if (measurement && measurement->isScaleConnected) {
      put("scale", "ok", "connected on " + *scalePort);
    } else {
      put("scale", "failing", "not connected on " + *scalePort);
    }
  }

  auto store = context.registry().findController<DatabaseController>();
  if (!store) {
    put("record_store", "failing", "the record store is not running");
  } else {
    std::string failure;
    try {
      // Counting the records doubles as the test that the store can be read. The count and the
      // path are set only after it succeeds, so both stay empty on a failure.
      const int64_t count = co_await store->getRecordCount();
      health.records = count;
      health.storeFile = store->path();
      put("record_store", "ok", std::to_string(count) + " records");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) put("record_store", "failing", failure);
  }

  put("api", "ok", "answering");
  co_return health;
}

asio::awaitable<HttpResponse> handleHealthV2(AppContext& context, const HttpRequest&,
                                             HealthBook& book) {
  const auto now = std::chrono::system_clock::now();
  const StationHealth health = co_await checkStationHealth(context);
  // From here on nothing is awaited, so on the loop thread no other health request can change the
  // book between finding an entry and replacing it.
  ordered_json parts = ordered_json::object();
  bool healthy = true;
  for (const StationHealth::Part& checked : health.parts) {
    auto found = book.parts.find(checked.name);
    bool changedNow = false;
    auto before = book.started;
    if (found == book.parts.end()) {
      found =
          book.parts.emplace(checked.name, HealthBook::Entry{checked.state, book.started}).first;
    } else if (found->second.state != checked.state) {
      before = found->second.since;
      found->second = HealthBook::Entry{checked.state, now};
      changedNow = true;
    }
    // The moment of the last change: the part's own when it knows one that
    // this route has not seen yet, else when this route saw the change (a
    // camera whose frames stopped and came back has no event of its own).
    auto since = found->second.since;
    // Example: the frames stop and the route notes failing at 10:00, while the camera's own event
    // dates from 09:00. When it is ok again at 10:05, 09:00 is not later than 10:00, so 10:05 is
    // given. Later requests see no change and take the later of 09:00 and 10:05.
    if (checked.since) {
      if (changedNow) {
        since = *checked.since > before ? *checked.since : now;
      } else {
        since = std::max(*checked.since, found->second.since);
      }
    }
    // A part that is not configured does not count against the station, so one without a scale can
    // still answer 200.
    if (checked.state == "failing") healthy = false;
    ordered_json part = ordered_json::object();
    part["state"] = checked.state;
    part["since"] = isoTimeText(since);
    part["detail"] = checked.detail;
    parts[checked.name] = std::move(part);
  }

  ordered_json body = ordered_json::object();
  body["status"] = healthy ? "ok" : "failing";
  body["station_id"] = stationIdOf(context);
  body["parts"] = std::move(parts);
  co_return jsonResponse(healthy ? 200 : 503, body);
}

}  // namespace orva::api
