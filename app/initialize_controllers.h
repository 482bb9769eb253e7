// Registering the controllers the API's handlers look up, before the API
// server opens its port. The body of ApiServer's controller initialisation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>

#include "controller_registry.h"
#include "orva_log/logging.h"

namespace orva {

class AppContext;

// Makes sure the event hub is registered and subscribed, then registers the
// ParameterController, MeasurementController, DatabaseController and
// BarcodeController in this order (each one's onInit runs as it is
// registered), then the CentralStoreController when the station file names
// a central store. Never fails outward: every failure is logged, and a failing
// controller does not keep the later ones from being registered.
boost::asio::awaitable<void> initializeControllers(AppContext& context);

// One controller of that list: registered unless its type already is, with
// the "[ApiServer]" lines around it. A failure of `make` (the constructor)
// or of the controller's onInit is logged and goes no further.
template <class T, class Make>
boost::asio::awaitable<void> registerIfMissing(ControllerRegistry& registry,
                                               const std::string& name, Make make) {
  if (registry.hasController<T>()) {
    logLine("[ApiServer] " + name + " already registered");
    co_return;
  }
  std::optional<std::string> failure;
  try {
    logLine("[ApiServer] Initializing " + name + "...");
    co_await registry.registerController<T>(make());
    logLine("[ApiServer] " + name + " initialized successfully");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) logLine("[ApiServer] Warning: Failed to initialize " + name + ": " + *failure);
}

}  // namespace orva
