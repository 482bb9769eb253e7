#include "api/calibrate_endpoint.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "ParameterComponent/parameter_controller.h"
#include "api/api_server.h"
#include "api/client_presence.h"
#include "app_context.h"
#include "event_manager.h"
#include "orva_log/logging.h"
#include "support/publisher.h"
#include "support/result_slot.h"
#include "support/stack_trace.h"
#include "support/text_form.h"

namespace orva::api {

namespace asio = boost::asio;

std::string calibrationTimeoutText(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string seconds =
      ms % 1000 == 0 ? std::to_string(ms / 1000) : numberText(static_cast<double>(ms) / 1000.0);
  return "TimeoutException: Calibration timeout after " + seconds + " seconds";
}

asio::awaitable<HttpResponse> handleCalibrate(AppContext& context, const HttpRequest& request,
                                              std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  logLine("[API Server] ===== Starting calibration request =====");
  std::optional<Subscription> subscription;
  std::string failure;
  try {
    ControllerRegistry& registry = context.registry();
    if (!registry.hasController<ParameterController>()) {
      logLine("[API Server] Error: ParameterController not registered");
      co_return ApiServer::_createResponse(500, std::nullopt, "ParameterController not available");
    }
    auto parameters = co_await registry.lookupController<ParameterController>();
    logLine("[API Server] ParameterController found successfully");
    if (!registry.hasController<EventManager>()) {
      logLine("[API Server] Error: EventManager not registered");
      co_return ApiServer::_createResponse(500, std::nullopt, "EventManager not available");
    }
    auto events = co_await registry.lookupController<EventManager>();
    logLine("[API Server] EventManager found successfully");

    // The stream carries heights only; it has no error channel, so the slot
    // is filled by a height or not at all.
    ResultSlot<double> slot(co_await asio::this_coro::executor);
    subscription = events->calibrationStream().subscribe([slot](const double& height) mutable {
      logLine("[API Server] Received calibration result: " + numberText(height));
      slot.set(height);
    });

    logLine("[API Server] Starting calibration...");
    co_await parameters->calibrate();
    logLine("[API Server] Calibration command sent successfully");

    // The limit counts from the hand-over of the command, not from the request.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waited =
        co_await (slot.wait() || timer.async_wait(asio::use_awaitable) || clientGone(request));
    subscription->cancel();
    if (waited.index() == 2) {
      // The client hung up; its waiter is gone and nobody reads an answer.
      HttpResponse gone =
          ApiServer::_createResponse(500, std::nullopt, "Calibration failed: client gone");
      gone.keep_alive(false);
      co_return gone;
    }
    if (waited.index() == 1) {
      const std::string timeout = calibrationTimeoutText(limit);
      logLine("[API Server] Error waiting for calibration result: " + timeout);
      co_return ApiServer::_createResponse(408, std::nullopt, "Calibration timeout: " + timeout);
    }
    const double height = std::get<0>(waited);
    logLine("[API Server] Calibration completed with height: " + numberText(height));
    if (height < 0) {
      logLine("[API Server] Calibration failed with negative height: " + numberText(height));
      co_return ApiServer::_createResponse(411, std::nullopt,
                                           "Calibration failed with negative height");
    }
    logLine("[API Server] Calibration successful, returning 200 with height: " +
            numberText(height));
    co_return ApiServer::_createResponse(200, ordered_json(height));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  logLine("[API Server] ===== ERROR in calibration endpoint =====");
  logLine("[API Server] Error: " + failure);
  logLine("[API Server] Stack trace: " + currentStackTrace());
  if (subscription) subscription->cancel();
  co_return ApiServer::_createResponse(500, std::nullopt, internalErrorInfo(failure));
}

}  // namespace orva::api
