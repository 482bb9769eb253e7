#include "event_manager.h"

#include <boost/asio/co_spawn.hpp>

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app_context.h"
#include "measurement_controller.h"
#include "support/atomic_file.h"
#include "support/logging.h"
#include "support/text_form.h"

namespace orva {

namespace {

namespace asio = boost::asio;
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

// The keys a calibration height may come under, tried in this order.
struct HeightKey {
  const char* key;
  const char* logPrefix;
};
constexpr std::array<HeightKey, 5> kHeightKeys{{
    {"result", "Found height in result field: "},
    {"height", "Found height in height field: "},
    {"calibration_height", "Found height in calibration_height field: "},
    {"value", "Found height in value field: "},
    {"calibration_result", "Found height in calibration_result field: "},
}};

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

std::shared_ptr<EventManager> EventManager::_instance() {
  return AppContext::current().eventManager();
}

EventManager::EventManager(asio::any_io_executor executor,
                           orva_ruler_flow::OrvaRulerFlow& rulerFlow,
                           std::filesystem::path stationFile, AppContext& context)
    : _executor(executor),
      _rulerFlow(rulerFlow),
      _stationFile(std::move(stationFile)),
      _context(context),
      _calibrationPublisher(executor),
      _measurementPublisher(executor),
      _cameraStatusPublisher(executor) {
  log("Initializing EventManager singleton");
}

EventManager::~EventManager() {
  if (_eventSubscription) _eventSubscription->cancel();
}

asio::awaitable<void> EventManager::registerSingleton() {
  AppContext& context = AppContext::current();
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
  const Value* typeValue = map->find("type");
  const std::string type = (typeValue && !typeValue->isNull()) ? valueText(*typeValue) : "";
  log("Processing event type: " + type);

  if (type == "calibration" || type == "calibrate") {
    _handleCalibration(*map);
  } else if (type == "measure") {
    _handleMeasure(*map);
  } else if (type == "camera_status") {
    _handleCameraStatus(*map);
  } else {
    log("❓ Unknown event type: " + type);
    log("Full event data: " + valueText(event));
  }
}

void EventManager::_handleCalibration(const ValueMap& event) {
  log("🔍 Processing calibration event: " + valueText(Value(event)));
  double height = -1.0;
  bool found = false;
  try {
    for (const HeightKey& candidate : kHeightKeys) {
      const Value* v = event.find(candidate.key);
      if (!v || v->isNull()) continue;
      height = toNumber(*v);
      found = true;
      log(candidate.logPrefix + numberText(height));
      break;
    }
    if (!found) {
      log("⚠️ Warning: No height value found in calibration event");
      log("Available keys: " + keysText(event));
    }
  } catch (const std::exception& e) {
    log(std::string("❌ Error parsing calibration result: ") + e.what());
    log("Available keys in event: " + keysText(event));
    found = false;
    height = -1.0;
  }

  if (!found) {
    // A waiting calibrate request gets an answer instead of its time-out.
    if (!_disposed) _calibrationPublisher.publish(-1.0);
    return;
  }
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
  auto controller = _context.registry().findController<MeasurementController>();
  if (!controller) {
    logLine("Warning: MeasurementController not registered, using original event");
    _measurementPublisher.publish(event);
    return;
  }
  // The controller's value at this moment: it reads the scale afresh only
  // when it handles this same event after us.
  ValueMap enriched = event;
  enriched.insert_or_assign("weight", Value(controller->weight));
  _measurementPublisher.publish(std::move(enriched));
}

void EventManager::_handleCameraStatus(const ValueMap& event) {
  log("========================================");
  log("📷 Processing camera status event: " + valueText(Value(event)));
  log("Connected: " + textUnder(event, "connected"));
  log("Message: " + textUnder(event, "message"));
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
