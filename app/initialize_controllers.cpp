#include "initialize_controllers.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <memory>
#include <string>

#include "ParameterComponent/parameter_controller.h"
#include "app_context.h"
#include "controllers/barcode_controller.h"
#include "controllers/database_controller.h"
#include "event_manager.h"
#include "measurement_controller.h"
#include "orva_log/logging.h"
#include "support/stack_trace.h"

namespace orva {

namespace {

namespace asio = boost::asio;

void log(const std::string& text) { logLine("[ApiServer] " + text); }

// If the hub's own first subscription has not happened two seconds after its
// registration here, make it now.
void checkEventStreamLater(AppContext& context, std::shared_ptr<EventManager> manager) {
  auto timer = std::make_shared<asio::steady_timer>(context.executor(), std::chrono::seconds(2));
  timer->async_wait(
      [timer, weak = std::weak_ptr<EventManager>(manager)](const boost::system::error_code& ec) {
        auto hub = weak.lock();
        if (ec || !hub) return;
        if (!hub->hasEventSubscription()) {
          log("⚠️ Event stream not connected, attempting to reconnect...");
          hub->reconnectEventStream();
        } else {
          log("✅ Event stream connected successfully");
        }
      });
}

asio::awaitable<void> initializeEventManager(AppContext& context) {
  ControllerRegistry& registry = context.registry();
  if (registry.hasController<EventManager>()) {
    log("EventManager already registered");
    auto manager = co_await registry.lookupController<EventManager>();
    if (!manager->hasEventSubscription()) {
      log("⚠️ Existing EventManager has no event stream, reconnecting...");
      manager->reconnectEventStream();
    }
    co_return;
  }
  std::optional<std::string> failure;
  try {
    log("Initializing EventManager...");
    auto manager = co_await registry.registerController(context.eventManager(), true);
    log("EventManager initialized successfully");
    checkEventStreamLater(context, manager);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log("Warning: Failed to initialize EventManager: " + *failure);
}

}  // namespace

asio::awaitable<void> initializeControllers(AppContext& context) {
  log("Starting controller initialization...");
  std::optional<std::string> failure;
  try {
    co_await initializeEventManager(context);
    ControllerRegistry& registry = context.registry();
    co_await registerIfMissing<ParameterController>(registry, "ParameterController", [&] {
      return std::make_shared<ParameterController>(context);
    });
    co_await registerIfMissing<MeasurementController>(registry, "MeasurementController", [&] {
      return std::make_shared<MeasurementController>(context);
    });
    co_await registerIfMissing<DatabaseController>(registry, "DatabaseController", [&] {
      return std::make_shared<DatabaseController>(context.loop(), context.programDir());
    });
    co_await registerIfMissing<BarcodeController>(
        registry, "BarcodeController", [] { return std::make_shared<BarcodeController>(); });
    log("Controller initialization completed");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log("Error during controller initialization: " + *failure);
    log("Stack trace: " + currentStackTrace());
  }
}

}  // namespace orva
