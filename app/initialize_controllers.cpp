/*
 * Runs the controller start-up in sequence: the event hub first, then the controllers through
 * registerIfMissing, since MeasurementController, for one, subscribes to the hub's streams in its
 * onInit. The hub has its own function because its event stream is checked after registration as
 * well. Standard exceptions become log lines at two levels: around each single registration, and
 * around the whole sequence for whatever escapes those.
 */
#include "initialize_controllers.h"

#include <exception>
#include <optional>
#include <memory>
#include <string>

#include "ParameterComponent/parameter_controller.h"
#include "app_context.h"
#include "central/central_store_controller.h"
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

asio::awaitable<void> initializeEventManager(AppContext& context) {
  ControllerRegistry& registry = context.registry();
  if (registry.hasController<EventManager>()) {
    log("EventManager already registered");
    auto manager = co_await registry.lookupController<EventManager>();
    // The hub subscribed when it was registered; only a stream lost since
    // (refused, taken over) is made again here.
    if (!manager->hasEventSubscription()) {
      log("⚠️ Existing EventManager has no event stream, reconnecting...");
      // Start-up goes on without looking at the outcome, so a hub that still has no stream does
      // not hold back the controllers.
      manager->reconnectEventStream();
    }
    co_return;
  }
  std::optional<std::string> failure;
  try {
    log("Initializing EventManager...");
    auto manager = co_await registry.registerController(context.eventManager(), true);
    log("EventManager initialized successfully");
    // Its registration subscribed; a subscription that failed is retried once.
    if (!manager->hasEventSubscription()) {
      log("⚠️ Event stream not connected, attempting to reconnect...");
      manager->reconnectEventStream();
    } else {
      log("✅ Event stream connected successfully");
    }
  } catch (const std::exception& e) {
    // Copied, because the text of what() goes with the exception and the line is logged after the
    // handler.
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
    // The factory runs only when the type is not registered yet, and inside the helper's try, so a
    // throwing constructor is logged just like a failing onInit. Capturing by reference holds
    // because each call is awaited before this coroutine moves on.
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
        registry, "BarcodeController", [&] { return std::make_shared<BarcodeController>(context); });
    // Only a station file that names a central store gets one: without it
    // the station runs on its record file alone, as it always has.
    if (CentralStoreController::configured(context)) {
      // Comes last, so the station's own controllers have had their turn before the optional one
      // is built.
      co_await registerIfMissing<CentralStoreController>(registry, "CentralStoreController", [&] {
        return std::make_shared<CentralStoreController>(context);
      });
    }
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
