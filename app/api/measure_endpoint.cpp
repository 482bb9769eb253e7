/*
 * Answers a request to measure a box: waits for one reading, turns it into a flat JSON result,
 * stores that as a database record and maps the ending to an HTTP answer. handleMeasure screens
 * the request and picks the status, runMeasurement counts how the run ended, and measureOnce does
 * the work. Control passes from the wait, raced against the client leaving, through
 * measureOutcomeOf, which accepts or refuses the reading, to storeRecord. The image file and the
 * record are tied by a timestamp parsed from the image name, which is also how the image of an
 * unstored measurement is found and deleted.
 */
#include "api/measure_endpoint.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "api/api_server.h"
#include "api/client_presence.h"
#include "api/station_identity.h"
#include "api/v2_query.h"
#include "app_context.h"
#include "controllers/barcode_controller.h"
#include "controllers/database_controller.h"
#include "measurement_controller.h"
#include "metrics/station_metrics.h"
#include "orva_log/logging.h"
#include "support/publisher.h"
#include "support/result_slot.h"
#include "support/text_form.h"
#include "support/yaml.h"

namespace orva::api {

namespace asio = boost::asio;

namespace {

// An absent value is written as the integer 0, so the key is present in the result either way.
ordered_json realOrZero(const std::optional<double>& value) {
  return value ? ordered_json(*value) : ordered_json(0);
}

}  // namespace

// Strips the folder and everything from the first dot, then requires the rest to be one whole
// number: "Images/1700000000123.jpg" gives 1700000000123. An empty name, other characters or a
// number too large for int64_t give 0.
int64_t timestampOfImageName(const std::string& imageFilename) {
  std::string name = imageFilename;
  static constexpr std::string_view kFolder = "Images/";
  // The search resumes at the same position after an erase, because the text behind the folder has
  // moved there; "Images/Images/5.jpg" becomes "5.jpg".
  for (size_t at = name.find(kFolder); at != std::string::npos; at = name.find(kFolder, at)) {
    name.erase(at, kFolder.size());
  }
  name = name.substr(0, name.find('.'));
  int64_t value = 0;
  const char* end = name.data() + name.size();
  const auto [stop, error] = std::from_chars(name.data(), end, value);
  // from_chars accepts a leading number and stops, so "12_3" would pass as 12 without the
  // comparison of stop with end.
  if (name.empty() || error != std::errc() || stop != end) return 0;
  return value;
}

// Gives either the JSON result or a string saying why the reading is refused. The checks run
// before any key is written, so a refused reading yields no partial result.
MeasureOutcome measureOutcomeOf(const MeasurementReading& reading, const std::string& barcode) {
  if (const auto* error = std::get_if<orva_ruler_flow::DecodeError>(&reading)) {
    return error->message;
  }
  const Measurement& measurement = std::get<Measurement>(reading);
  const orva_ruler_flow::MeasureEvent& event = measurement.event;
  // The count and the list are separate fields of the event and both must say 8, since the loop
  // below writes one pair of keys for each list entry.
  if (event.vertexCount != 8) return std::string("Vertex count is not 8");
  if (event.vertices.size() != 8) return std::string("VertexList length is not 8");
  // The plugin rejected it: a box not wholly inside the region would be
  // billed by the part of it the camera could see.
  if (event.inRoi && *event.inRoi == 0) return std::string(kOutsideRegionText);
  ordered_json result = ordered_json::object();
  result["width"] = realOrZero(event.width);
  result["length"] = realOrZero(event.length);
  result["height"] = realOrZero(event.height);
  // Keys count from 1 while the list counts from 0: entry 0 becomes px1 and py1, entry 7 becomes
  // px8 and py8.
  for (size_t i = 0; i < event.vertices.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    result["px" + n] = realOrZero(event.vertices[i].x);
    result["py" + n] = realOrZero(event.vertices[i].y);
  }
  result["sn"] = barcode;
  result["success"] = true;
  result["temperature"] = 0.0;
  // Stays 0 without an image name. storeRecord reads this key back as int64_t to build the
  // record's tag, so it must remain an integer.
  result["timestamp"] = event.imageFilename ? timestampOfImageName(*event.imageFilename) : 0;
  result["weight"] = measurement.weight;
  result["image"] = "";
  // Last, after every v1 key: why the weight is what it is.
  result["weight_status"] = measurement.weightStatus;
  return result;
}

// Does not fail towards its caller: a problem with the file is logged and answered with "KIOSK". A
// null result from readStationFile gives the same answer without a log line, and a missing
// ProductType leaves 0, which also ends there.
std::string measurementTypeOfStationFile(const std::filesystem::path& file) {
  try {
    // Read again only after the file changed: a measure costs a stat().
    const std::shared_ptr<const StationSettings> settings = readStationFile(file);
    if (!settings) return "KIOSK";
    if (!settings->isMapping()) throw std::runtime_error("the top level is not a mapping");
    int64_t productType = 0;
    if (const StationValue* value = settings->find("ProductType")) {
      if (value->type != YAML::NodeType::Scalar)
        throw std::runtime_error("ProductType is not an integer");
      try {
        // The stored scalar is text, so it is wrapped in a node to let yaml-cpp convert it: "2"
        // gives 2, while "abc" throws and is reported with the offending text.
        productType = YAML::Node(value->scalar).as<int64_t>();
      } catch (const YAML::Exception&) {
        throw std::runtime_error("ProductType is not an integer: " + value->scalar);
      }
    }
    logLine("[ApiServer] ProductType from YAML: " + std::to_string(productType));
    if (productType == 1) return "HANDHOLD";
    if (productType == 2) return "DYNAMIC";
    return "KIOSK";
  } catch (const std::exception& e) {
    logLine(std::string("[ApiServer] Error reading ProductType from test_type.yml: ") + e.what());
    return "KIOSK";
  }
}

std::string ApiServer::_getMeasurementTypeFromYaml(const AppContext& context) {
  return measurementTypeOfStationFile(context.stationFile());
}

namespace {

// Stores a record of `result`; its id, or why it could not be stored.
asio::awaitable<std::variant<int64_t, std::string>> storeRecord(AppContext& context,
                                                                const ordered_json& result) {
  // An error caught below is returned as the string alternative instead of thrown, so measureOnce
  // can still hand the measured result to the client.
  std::optional<std::string> failure;
  int64_t id = 0;
  try {
    auto database = co_await context.registry().lookupController<DatabaseController>();
    const ordered_json cameraInfo = co_await ApiServer::_getCameraInfo(context);
    // On a const JSON object operator[] cannot add a missing key, so both keys must be there; the
    // checks further down handle a null or non-string value, not an absent key.
    const ordered_json& name = cameraInfo["cameraName"];
    const ordered_json& serial = cameraInfo["cameraSerial"];
    DatabaseController::Record record = ordered_json::object();
    // These keys must all have been written by measureOutcomeOf, because result is const here too.
    for (const char* key : {"length", "width", "height", "weight", "temperature", "sn"}) {
      record[key] = result[key];
    }
    record["device_id"] = name.is_null() ? ordered_json("ORVA Camera") : name;
    record["measurement_type"] = ApiServer::_getMeasurementTypeFromYaml(context);
    // forgetImage builds the same tag from the image name to find the file, so the prefix and
    // number format must change in both places together.
    record["calibration_data"] =
        "measurement_" + std::to_string(result["timestamp"].get<int64_t>());
    record["image"] = result["image"];
    const std::string cameraSerial = serial.is_string() ? serial.get<std::string>() : "";
    std::string stationId = co_await stationIdentity(context, cameraSerial);
    record["station_id"] = std::move(stationId);
    id = co_await database->addMeasurement(std::move(record));
    logLine("[API Server] Measurement data saved to database successfully");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    logLine("[API Server] Warning: Failed to save measurement to database: " + *failure);
    co_return *failure;
  }
  co_return id;
}

// An image lives as long as its record: the image of a measurement that
// was not stored (refused, its client gone, the store failing) goes at once
// rather than piling up where nothing refers to it.
void forgetImage(AppContext& context, const std::optional<MeasurementReading>& reading) {
  // Null for an empty reading as well as for a decode error; neither has an image to delete.
  const auto* measurement = reading ? std::get_if<Measurement>(&*reading) : nullptr;
  if (measurement == nullptr || !measurement->event.imageFilename) return;
  // The path is rebuilt from the parsed number and the image folder rather than taken from the
  // event's file name.
  const int64_t timestamp = timestampOfImageName(*measurement->event.imageFilename);
  const auto name = DatabaseController::imageNameOfTag("measurement_" + std::to_string(timestamp));
  if (!name) return;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing into the caller, whose answer
  // does not depend on it.
  std::filesystem::remove(DatabaseController::imageFolder(context.programDir()) / *name, ignored);
}

// Takes the slot by value because it runs detached and outlives the measureOnce call that started
// it; context is a reference and must outlive the measurement.
asio::awaitable<void> forgetImageWhenMeasured(AppContext& context,
                                              ResultSlot<RequestMeasurement> measurement) {
  forgetImage(context, (co_await measurement.wait()).reading);
}

}  // namespace

std::string recordSnOf(AppContext& context, const std::optional<std::string>& barcode) {
  // A barcode named by the request wins even when it is an empty string, and then the scan is left
  // untouched.
  if (barcode) return *barcode;
  // A fresh scan is taken (and used up) only when the request names none.
  auto barcodes = context.registry().findController<BarcodeController>();
  return barcodes ? barcodes->takeBarcode() : "";
}

namespace {

// Every exception ends as Unavailable, so callers read the ending from run.ended. The request must
// be the same object the connection registered, since clientGone looks it up by address.
asio::awaitable<MeasureRun> measureOnce(AppContext& context, const HttpRequest& request,
                                        std::chrono::steady_clock::duration limit,
                                        std::optional<std::string> barcode) {
  using namespace asio::experimental::awaitable_operators;
  MeasureRun run;
  try {
    ControllerRegistry& registry = context.registry();
    auto controller = co_await registry.lookupController<MeasurementController>();
    ResultSlot<RequestMeasurement> measurement = controller->startMeasurement(limit);
    // The first wait to finish cancels the other: index 0 holds the measurement, index 1 means the
    // client left.
    auto waited = co_await (measurement.wait() || clientGone(request));
    // Looked at once more when the result came first: a client that left
    // since the last look gets nothing stored either.
    if (waited.index() == 1 || clientHasGone(request)) {
      // The client hung up: nothing is stored. The measurement itself runs
      // to its end and lets the preview run live again; its image goes when
      // it ends.
      if (waited.index() == 0) {
        forgetImage(context, std::get<0>(waited).reading);
      } else {
        // No reading exists yet, so a detached coroutine waits on a copy of the slot and deletes
        // the image later.
        asio::co_spawn(co_await asio::this_coro::executor,
                       forgetImageWhenMeasured(context, measurement), asio::detached);
      }
      run.ended = MeasureRun::Ended::ClientGone;
      run.failure = "client gone";
      logLine("[API Server] Measure failed: " + run.failure);
      co_return run;
    }
    RequestMeasurement ended = std::move(std::get<0>(waited));
    if (!ended.reading) {
      // The ending is told from the start of the failure text, so rewording the timeout message
      // without kTimeoutText would turn timeouts into Unavailable.
      run.ended = ended.failure.starts_with(kTimeoutText) ? MeasureRun::Ended::TimedOut
                                                           : MeasureRun::Ended::Unavailable;
      run.failure = ended.failure;
      logLine("[API Server] Measure failed: " + run.failure);
      co_return run;
    }
    const MeasurementReading& reading = *ended.reading;
    // The scan is taken only after the wait, so a timeout or a departed client does not use it up.
    MeasureOutcome outcome = measureOutcomeOf(reading, recordSnOf(context, barcode));
    if (auto* text = std::get_if<std::string>(&outcome)) {
      forgetImage(context, ended.reading);
      run.ended = MeasureRun::Ended::Refused;
      run.failure = *text;
      logLine("[API Server] Measure failed: " + run.failure);
      co_return run;
    }
    logLine("[API Server] Weight from MeasurementController: " +
            numberText(std::get<Measurement>(reading).weight));
    run.result = std::move(std::get<ordered_json>(outcome));
    auto stored = co_await storeRecord(context, run.result);
    if (auto* lost = std::get_if<std::string>(&stored)) {
      forgetImage(context, ended.reading);
      run.ended = MeasureRun::Ended::NotStored;
      run.failure = *lost;
      co_return run;
    }
    run.ended = MeasureRun::Ended::Stored;
    run.id = std::get<int64_t>(stored);
    co_return run;
  } catch (const std::exception& e) {
    run.failure = e.what();
  } catch (...) {
    run.failure = "unknown error";
  }
  // A part of the station missing or failing: no measurement was taken.
  run.ended = MeasureRun::Ended::Unavailable;
  // The exception may have come after the result was filled in, and an Unavailable run must not
  // carry one.
  run.result = nullptr;
  logLine("[API Server] Measure failed: " + run.failure);
  co_return run;
}

// Without a default case, compilers can warn when a new ending has no label.
std::string_view outcomeLabel(MeasureRun::Ended ended) {
  switch (ended) {
    case MeasureRun::Ended::Stored: return "stored";
    case MeasureRun::Ended::NotStored: return "not_stored";
    case MeasureRun::Ended::Refused: return "refused";
    case MeasureRun::Ended::Unavailable: return "unavailable";
    case MeasureRun::Ended::TimedOut: return "timed_out";
    case MeasureRun::Ended::ClientGone: return "client_gone";
  }
  return "unavailable";
}

}  // namespace

// measureOnce reports failures as endings, so failed runs are counted here as well as stored ones.
asio::awaitable<MeasureRun> runMeasurement(AppContext& context, const HttpRequest& request,
                                           std::chrono::steady_clock::duration limit,
                                           std::optional<std::string> barcode) {
  MeasureRun run = co_await measureOnce(context, request, limit, std::move(barcode));
  metrics::station().measurements.with({outcomeLabel(run.ended)}).inc();
  co_return run;
}

asio::awaitable<HttpResponse> handleMeasure(AppContext& context, const HttpRequest& request,
                                            std::chrono::steady_clock::duration limit) {
  // A probe or a link checker must not measure and store a box.
  if (request.method() == boost::beast::http::verb::head) co_return headWithoutSideEffects();
  BarcodeParam barcode = barcodeOfTarget(request.target());
  if (barcode.refusal) co_return envelopeResponse(400, 400, nullptr, *barcode.refusal);
  // Created after the early answers, so HEAD requests and refused barcodes stay out of the
  // measured times.
  const metrics::ScopedTimer timer(metrics::station().measureSeconds);
  MeasureRun run = co_await runMeasurement(context, request, limit, std::move(barcode.barcode));
  switch (run.ended) {
    case MeasureRun::Ended::Stored:
      co_return envelopeResponse(200, 200, std::move(run.result), "Measurement successful");
    case MeasureRun::Ended::NotStored:
      // The box was measured, so the client gets the measurement; the code
      // tells it that no record of it exists.
      co_return envelopeResponse(500, 500, std::move(run.result),
                                 std::string(kNotStoredText) + run.failure);
    case MeasureRun::Ended::ClientGone: {
      HttpResponse gone =
          ApiServer::_createResponse(413, std::nullopt, "Measure failed: client gone");
      gone.keep_alive(false);
      co_return gone;
    }
    default: break;
  }
  // Refused, TimedOut and Unavailable share this status; only the text differs, as in "Measure
  // failed: Vertex count is not 8".
  co_return ApiServer::_createResponse(413, std::nullopt, "Measure failed: " + run.failure);
}

}  // namespace orva::api
