#include "event_manager.h"

#include <boost/asio/co_spawn.hpp>

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app_context.h"
#include "protocol.h"
#include "support/atomic_file.h"
#include "orva_log/logging.h"
#include "support/text_form.h"

namespace orva {

namespace {

namespace asio = boost::asio;
namespace protocol = orva_ruler_flow::protocol;
using host::Value;
using host::ValueMap;

void log(const std::string& text) { logLine("[EventManager] " + text); }

// Keys listed the way a key view prints: "(a, b)".
std::string keysText(const ValueMap& map) {
  std::string out = "(";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += key;
  }
  return out + ")";
}

std::string textUnder(const ValueMap& map, const char* key) {
  const Value* v = map.find(key);
  return v ? valueText(*v) : "null";
}

}  // namespace

std::string composeCalibrationFile(const YAML::Node& document, double height) {
  if (!document.IsMap()) throw std::runtime_error("the top level of the file is not a mapping");
  const std::string heightText = numberText(height);
  std::string lines;
  bool hadHeight = false;
  bool first = true;
  for (const auto& entry : document) {
    if (!first) lines += "\n";
    first = false;
    const std::string key = yamlText(entry.first);
    if (key == "CalibrationHeight") {
      hadHeight = true;
      lines += "CalibrationHeight: " + heightText;
    } else {
      lines += key + ": " + yamlText(entry.second);
    }
  }
  std::string text = "%YAML:1.0\n---\n" + lines;
  if (!hadHeight) text += "\nCalibrationHeight: " + heightText;
  return text;
}

EventManager::EventManager(asio::any_io_executor executor,
                           orva_ruler_flow::OrvaRulerFlow& rulerFlow,
                           std::filesystem::path stationFile)
    : _executor(executor),
      _rulerFlow(rulerFlow),
      _stationFile(std::move(stationFile)),
      _calibrationPublisher(executor),
      _measurementPublisher(executor),
      _cameraStatusPublisher(executor) {
  log("Initializing EventManager singleton");
}

EventManager::~EventManager() {
  if (_eventSubscription) _eventSubscription->cancel();
}

asio::awaitable<void> EventManager::registerSingleton(AppContext& context) {
  if (context.registry().hasController<EventManager>()) {
    log("EventManager already registered with ControllerRegistry");
    co_return;
  }
  co_await context.registry().registerController(context.eventManager(), true);
  log("✅ EventManager registered with ControllerRegistry successfully");
}

asio::awaitable<void> EventManager::onInit() {
  log("onInit called");
  if (!_disposed) _initEventSubscription();
  co_return;
}

asio::awaitable<void> EventManager::onClose() {
  log("onClose called");
  dispose();
  co_return;
}

bool EventManager::hasEventSubscription() const {
  return _eventSubscription.has_value() && _eventSubscription->active();
}

void EventManager::dispose() {
  _disposed = true;
  if (_eventSubscription) _eventSubscription->cancel();
  _eventSubscription.reset();
}

void EventManager::reconnectEventStream() {
  log("Manually reconnecting event stream...");
  if (_eventSubscription) _eventSubscription->cancel();
  _initEventSubscription();
}

void EventManager::_initEventSubscription() {
  log("Initializing event subscription...");
  try {
    std::weak_ptr<EventManager> weak = weak_from_this();
    auto subscription = _rulerFlow.events().listen(
        [weak](const ValueMap& event) {
          if (auto self = weak.lock()) self->_handleEvent(Value(event));
        },
        [](const std::string& error) { log("❌ Error in event stream: " + error); });
    // The earlier subscription is replaced, not cancelled: the channel has
    // already moved to the newest listener.
    _eventSubscription = std::move(subscription);
    log("✅ Event subscription initialized successfully");
  } catch (const std::exception& e) {
    log(std::string("❌ Failed to initialize event subscription: ") + e.what());
  }
}

void EventManager::_handleEvent(const Value& event) {
  log("✅ Received event: " + valueText(event));
  const ValueMap* map = event.getIf<ValueMap>();
  if (!map) {
    log(std::string("⚠️ Event is not a Map: ") + host::kindName(event.kind()));
    return;
  }
  const Value* typeValue = map->find(protocol::key::kType);
  const std::string type = (typeValue && !typeValue->isNull()) ? valueText(*typeValue) : "";
  log("Processing event type: " + type);

  if (type == protocol::event_type::kCalibration ||
      type == protocol::event_type::kCalibrationAlias) {
    _handleCalibration(*map);
  } else if (type == protocol::event_type::kMeasure) {
    _handleMeasure(*map);
  } else if (type == protocol::event_type::kCameraStatus) {
    _handleCameraStatus(*map);
  } else {
    log("❓ Unknown event type: " + type);
    log("Full event data: " + valueText(event));
  }
}

void EventManager::_handleCalibration(const ValueMap& event) {
  log("🔍 Processing calibration event: " + valueText(Value(event)));
  const auto decoded = orva_ruler_flow::decodeCalibrationEvent(event);
  std::optional<double> found;
  if (const auto* error = std::get_if<orva_ruler_flow::DecodeError>(&decoded)) {
    log("❌ Error parsing calibration result: " + error->message);
    log("Available keys in event: " + keysText(event));
  } else if (const auto& calibration = std::get<orva_ruler_flow::CalibrationEvent>(decoded);
             calibration.height) {
    found = calibration.height;
    log("Found height in " + std::string(calibration.heightKey) + " field: " + numberText(*found));
  } else {
    log("⚠️ Warning: No height value found in calibration event");
    log("Available keys: " + keysText(event));
  }

  if (!found) {
    // A waiting calibrate request gets an answer instead of its time-out.
    if (!_disposed) _calibrationPublisher.publish(-1.0);
    return;
  }
  const double height = *found;
  log("🎯 Sending height to calibration stream: " + numberText(height));
  if (!_disposed) _calibrationPublisher.publish(height);
  asio::co_spawn(_executor, saveCalibrationHeight(height), [](std::exception_ptr error) {
    // saveCalibrationHeight logs its own failures; this only guards the loop.
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logLine(std::string("Failed to save calibration height: ") + e.what());
    }
  });
}

void EventManager::_handleMeasure(const ValueMap& event) {
  log("📏 Processing measure event: " + valueText(Value(event)));
  if (_disposed) return;
  _measurementPublisher.publish(orva_ruler_flow::decodeMeasureEvent(event));
}

void EventManager::_handleCameraStatus(const ValueMap& event) {
  log("========================================");
  log("📷 Processing camera status event: " + valueText(Value(event)));
  // The values as they came: the status page decides what a usable status is.
  log("Connected: " + textUnder(event, protocol::key::kConnected));
  log("Message: " + textUnder(event, protocol::key::kMessage));
  if (!_disposed) _cameraStatusPublisher.publish(event);
  log("Camera status event added to stream");
  log("========================================");
}

asio::awaitable<void> EventManager::saveCalibrationHeight(double height) {
  try {
    std::optional<YAML::Node> document = loadYamlFile(_stationFile);
    if (!document) co_return;  // no station file: nothing is created
    const std::string text = composeCalibrationFile(*document, height);
    replaceFileAtomically(_stationFile, text);
    logLine("Saved calibration height: " + numberText(height));
  } catch (const std::exception& e) {
    logLine(std::string("Failed to save calibration height: ") + e.what());
  }
}

}  // namespace orva
