#include "api/measure_endpoint.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "api/api_server.h"
#include "api/client_presence.h"
#include "app_context.h"
#include "controllers/barcode_controller.h"
#include "controllers/database_controller.h"
#include "event_manager.h"
#include "measurement_controller.h"
#include "support/logging.h"
#include "support/publisher.h"
#include "support/result_slot.h"
#include "support/text_form.h"
#include "support/yaml.h"

namespace orva::api {

namespace asio = boost::asio;
using host::Value;
using host::ValueList;
using host::ValueMap;

namespace {

// A number of the event as a real, or the integer 0 when the key is absent.
// A present value that is not a number fails the measurement.
ordered_json realOrZero(const ValueMap& map, std::string_view key) {
  const Value* v = map.find(key);
  if (!v || v->isNull()) return 0;
  return toNumber(*v);
}

bool isEight(const Value* v) {
  if (!v) return false;
  const std::optional<double> n = numericValue(*v);
  return n && *n == 8.0;
}

}  // namespace

int64_t timestampOfImageName(const std::string& imageFilename) {
  std::string name = imageFilename;
  static constexpr std::string_view kFolder = "Images/";
  for (size_t at = name.find(kFolder); at != std::string::npos; at = name.find(kFolder, at)) {
    name.erase(at, kFolder.size());
  }
  name = name.substr(0, name.find('.'));
  int64_t value = 0;
  const char* end = name.data() + name.size();
  const auto [stop, error] = std::from_chars(name.data(), end, value);
  if (name.empty() || error != std::errc() || stop != end) return 0;
  return value;
}

MeasureOutcome measureOutcomeOf(const ValueMap& event, const std::string& barcode, double weight) {
  const Value* type = event.find("type");
  if (!type || !type->is<std::string>() || type->get<std::string>() != "measure") {
    return std::monostate{};
  }
  if (!isEight(event.find("Vertex"))) return std::string("Vertex count is not 8");
  const Value* list = event.find("VertexList");
  if (!list || !list->is<ValueList>() || list->get<ValueList>().size() != 8) {
    return std::string("VertexList length is not 8");
  }
  try {
    ordered_json result = ordered_json::object();
    result["width"] = realOrZero(event, "Width");
    result["length"] = realOrZero(event, "Length");
    result["height"] = realOrZero(event, "Height");
    const ValueList& vertices = list->get<ValueList>();
    for (size_t i = 0; i < vertices.size(); ++i) {
      const ValueMap* point = vertices[i].getIf<ValueMap>();
      const std::string n = std::to_string(i + 1);
      result["px" + n] = point ? realOrZero(*point, "x") : ordered_json(0);
      result["py" + n] = point ? realOrZero(*point, "y") : ordered_json(0);
    }
    std::string sn = barcode;
    if (sn.empty()) {
      const Value* eventSn = event.find("sn");
      if (eventSn && !eventSn->isNull()) sn = valueText(*eventSn);
    }
    result["sn"] = sn;
    result["success"] = true;
    const ordered_json temperature = realOrZero(event, "temperature");
    result["temperature"] = temperature.get<double>();
    const Value* image = event.find("ImageFilename");
    result["timestamp"] =
        image && image->is<std::string>() ? timestampOfImageName(image->get<std::string>()) : 0;
    result["weight"] = weight;
    result["image"] = "";
    return result;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string measurementTypeOfStationFile(const std::filesystem::path& file) {
  try {
    const std::optional<YAML::Node> document = loadYamlFile(file);
    if (!document) return "KIOSK";
    if (!document->IsMap()) throw std::runtime_error("the top level is not a mapping");
    int64_t productType = 0;
    if (const YAML::Node node = (*document)["ProductType"]; node) {
      if (!node.IsScalar()) throw std::runtime_error("ProductType is not an integer");
      try {
        productType = node.as<int64_t>();
      } catch (const YAML::Exception&) {
        throw std::runtime_error("ProductType is not an integer: " + node.Scalar());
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

// A record of `result` for the store; failures are logged, never answered.
asio::awaitable<void> storeRecord(AppContext& context, const ordered_json& result) {
  std::optional<std::string> failure;
  try {
    auto database = co_await context.registry().lookupController<DatabaseController>();
    const ordered_json cameraInfo = co_await ApiServer::_getCameraInfo(context);
    const ordered_json& name = cameraInfo["cameraName"];
    DatabaseController::Record record = ordered_json::object();
    for (const char* key : {"length", "width", "height", "weight", "temperature", "sn"}) {
      record[key] = result[key];
    }
    record["device_id"] = name.is_null() ? ordered_json("ORVA Camera") : name;
    record["measurement_type"] = ApiServer::_getMeasurementTypeFromYaml(context);
    record["calibration_data"] =
        "measurement_" + std::to_string(result["timestamp"].get<int64_t>());
    record["image"] = result["image"];
    co_await database->addMeasurement(std::move(record));
    logLine("[API Server] Measurement data saved to database successfully");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    logLine("[API Server] Warning: Failed to save measurement to database: " + *failure);
  }
}

}  // namespace

asio::awaitable<HttpResponse> handleMeasure(AppContext& context, const HttpRequest& request) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Subscription> subscription;
  std::string failure;
  try {
    ControllerRegistry& registry = context.registry();
    auto controller = co_await registry.lookupController<MeasurementController>();

    // Subscribed before Measure is sent: the event may follow at once. The
    // slot holds a failure as a value: the race below ends with the first
    // completion that does not throw. (A struct, since the race would merge
    // a bare variant's alternatives into its own.)
    struct Filled {
      std::variant<ordered_json, std::string> outcome;
    };
    ResultSlot<Filled> slot(co_await asio::this_coro::executor);
    subscription = context.eventManager()->measurementStream().subscribe(
        [slot, &registry](const ValueMap& event) mutable {
          if (slot.ready()) return;
          auto barcodes = registry.findController<BarcodeController>();
          auto measurement = registry.findController<MeasurementController>();
          const double weight = measurement ? measurement->weight : 0.0;
          MeasureOutcome outcome =
              measureOutcomeOf(event, barcodes ? barcodes->barcode : "", weight);
          if (std::holds_alternative<std::monostate>(outcome)) return;
          if (auto* text = std::get_if<std::string>(&outcome)) {
            slot.set(Filled{std::move(*text)});
            return;
          }
          logLine("[API Server] Weight from MeasurementController: " + numberText(weight));
          slot.set(Filled{std::move(std::get<ordered_json>(outcome))});
        });

    co_await controller->measure();
    auto waited = co_await (slot.wait() || clientGone(request));
    subscription->cancel();
    if (waited.index() == 1) {
      // The client hung up: nothing is stored and the preview is left to
      // whoever measures next, since nobody will read this answer.
      HttpResponse gone =
          ApiServer::_createResponse(413, std::nullopt, "Measure failed: client gone");
      gone.keep_alive(false);
      co_return gone;
    }
    Filled filled = std::move(std::get<0>(waited));
    if (auto* text = std::get_if<std::string>(&filled.outcome)) throw std::runtime_error(*text);
    ordered_json result = std::move(std::get<ordered_json>(filled.outcome));

    co_await storeRecord(context, result);
    co_await controller->clear();
    co_return envelopeResponse(200, 200, std::move(result), "Measurement successful");
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (subscription) subscription->cancel();
  logLine("[API Server] Measure failed: " + failure);
  co_return ApiServer::_createResponse(413, std::nullopt, "Measure failed: " + failure);
}

}  // namespace orva::api
