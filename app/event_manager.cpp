/*
 * Turns the plugin's raw event maps into publications on the hub's streams. A single listener
 * callback feeds _handleEvent, which picks a handler by the text of the event's type. Measure and
 * camera status events are published within that same call, while a calibration with a usable
 * height goes through a spawned coroutine that waits for the station file write, so it can come
 * out after events that arrived later. _disposed is the gate they share: once it is set, handlers
 * still run and log but publish nothing, and no method here clears it.
 */
#include "event_manager.h"

#include <boost/asio/co_spawn.hpp>

#include <array>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include "app_context.h"
#include "orva_log/logging.h"
#include "protocol.h"
#include "support/off_loop.h"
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
    // The separator goes before each key except the first, so an empty map gives "()" and nothing
    // trails.
    if (!first) out += ", ";
    first = false;
    out += key;
  }
  return out + ")";
}

// A missing key gives the text "null", so an incomplete event can still be logged.
std::string textUnder(const ValueMap& map, const char* key) {
  const Value* v = map.find(key);
  return v ? valueText(*v) : "null";
}

}  // namespace

// No subscription is made here: no shared_ptr owns the hub during construction, so weak_from_this
// would be empty and the listener could never lock it.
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

// The listener holds only a weak pointer, so the hub can be destroyed while still subscribed and
// has to cancel here.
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
  // A hub disposed before its registration stays without a subscription.
  if (!_disposed) _initEventSubscription();
  co_return;
}

asio::awaitable<void> EventManager::onClose() {
  log("onClose called");
  dispose();
  co_return;
}

bool EventManager::hasEventSubscription() const {
  // The optional stays filled when a subscription ends from the channel's side, so its presence
  // alone proves nothing.
  return _eventSubscription.has_value() && _eventSubscription->active();
}

void EventManager::dispose() {
  // This also covers a calibration whose file write is still pending: the write finishes, but
  // _publishCalibration then drops the result.
  _disposed = true;
  if (_eventSubscription) _eventSubscription->cancel();
  _eventSubscription.reset();
}

void EventManager::reconnectEventStream() {
  log("Manually reconnecting event stream...");
  // Cancelled but not reset: _initEventSubscription replaces the stored object only when listen
  // succeeds.
  if (_eventSubscription) _eventSubscription->cancel();
  _initEventSubscription();
}

void EventManager::_initEventSubscription() {
  log("Initializing event subscription...");
  try {
    // A strong pointer in the listener would keep the hub alive for as long as the channel holds
    // that listener, and the destructor would not run to cancel it.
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
    // The exception ends here, so onInit completes normally even without a subscription;
    // hasEventSubscription is how a caller finds out.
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
  // A type that is not text is compared by its printed form; a missing or null one becomes empty
  // text.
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

// There are three ways out. An unreadable event or one without a height publishes -1.0, a negative
// height such as -2.5 is published unchanged, and both happen at once without touching the file.
// Zero or more, such as 12.5, is written first and published afterwards.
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
    _publishCalibration({-1.0, std::nullopt});
    return;
  }
  const double height = *found;
  if (height < 0) {
    // A failed calibration: there is no height to keep.
    _publishCalibration({height, std::nullopt});
    return;
  }
  // The hub keeps itself alive until the height is saved and published.
  asio::co_spawn(_executor, _saveAndPublish(height),
                 [self = shared_from_this()](std::exception_ptr error) {
                   // Neither step throws; this only guards the loop.
                   if (!error) return;
                   // An exception_ptr gives no access to its message, so it is rethrown to be
                   // read.
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     log(std::string("❌ Publishing the calibration failed: ") + e.what());
                   }
                 });
}

asio::awaitable<void> EventManager::_saveAndPublish(double height) {
  // The height is a by-value parameter, so it lives in the coroutine's frame while the write is
  // pending.
  const StationFileWrite saved = co_await saveCalibrationHeight(height);
  CalibrationResult result{height, std::nullopt};
  if (saved.result == StationFileWrite::Result::kFailed) result.notSaved = saved.failure;
  _publishCalibration(std::move(result));
}

// Every calibration outcome passes through here, failed or saved. The log line comes before the
// _disposed check, so it does not prove that anything was published.
void EventManager::_publishCalibration(CalibrationResult result) {
  log("🎯 Sending height to calibration stream: " + numberText(result.height));
  if (!_disposed) _calibrationPublisher.publish(std::move(result));
}

void EventManager::_handleMeasure(const ValueMap& event) {
  log("📏 Processing measure event: " + valueText(Value(event)));
  if (_disposed) return;
  // A failed decoding is published like a good one and not logged here, so the listener must check
  // which of the two it received.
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

asio::awaitable<StationFileWrite> EventManager::saveCalibrationHeight(double height) {
  // Reading, checking and flushing the file to disk take the worker's time,
  // not the loop's. Two calibrations in a row are written in their order:
  // the worker is one thread.
  std::function<StationFileWrite()> write = [file = _stationFile, text = numberText(height)] {
    // The path and the text are the closure's own copies, so the worker thread reads no member of
    // the hub while the loop carries on.
    return setStationFileValues(file, {{"CalibrationHeight", text}});
  };
  StationFileWrite saved;
  try {
    saved = co_await offLoop(std::move(write));
  } catch (const std::exception& e) {
    // An exception from the job or from handing it over becomes an ordinary failed result, so it
    // is logged below and its text can reach the calibration stream as notSaved.
    saved.result = StationFileWrite::Result::kFailed;
    saved.failure = e.what();
  }
  switch (saved.result) {
    case StationFileWrite::Result::kWritten:
      logLine("Saved calibration height: " + numberText(height));
      break;
    case StationFileWrite::Result::kNoFile: break;  // nothing is created
    case StationFileWrite::Result::kFailed:
      logLine("Failed to save calibration height: " + saved.failure +
              "; the file is left as it was");
      break;
  }
  co_return saved;
}

}  // namespace orva
