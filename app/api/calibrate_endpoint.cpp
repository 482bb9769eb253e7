#include "api/calibrate_endpoint.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "ParameterComponent/parameter_controller.h"
#include "api/api_response.h"
#include "api/api_server.h"
#include "api/client_presence.h"
#include "app_context.h"
#include "camera_turns.h"
#include "event_manager.h"
#include "orva_log/logging.h"
#include "orva_ruler_flow.h"
#include "protocol.h"
#include "support/publisher.h"
#include "support/result_slot.h"
#include "support/stack_trace.h"
#include "support/text_form.h"

namespace orva::api {

namespace asio = boost::asio;

std::string calibrationTimeoutText(std::chrono::steady_clock::duration limit) {
  return "TimeoutException: Calibration timeout after " + secondsText(limit) + " seconds";
}

asio::awaitable<CalibrationOutcome> calibrateStation(AppContext& context,
                                                    const HttpRequest& request,
                                                    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using Kind = CalibrationOutcome::Kind;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  logLine("[API Server] ===== Starting calibration request =====");
  std::optional<Subscription> subscription;
  std::string failure;
  try {
    ControllerRegistry& registry = context.registry();
    if (!registry.hasController<ParameterController>()) {
      logLine("[API Server] Error: ParameterController not registered");
      co_return CalibrationOutcome{Kind::kUnavailable, 0.0, "ParameterController not available"};
    }
    auto parameters = co_await registry.lookupController<ParameterController>();
    logLine("[API Server] ParameterController found successfully");
    if (!registry.hasController<EventManager>()) {
      logLine("[API Server] Error: EventManager not registered");
      co_return CalibrationOutcome{Kind::kUnavailable, 0.0, "EventManager not available"};
    }
    auto events = co_await registry.lookupController<EventManager>();
    logLine("[API Server] EventManager found successfully");

    const auto timedOut = [&] {
      const std::string timeout = calibrationTimeoutText(limit);
      logLine("[API Server] Error waiting for calibration result: " + timeout);
      return CalibrationOutcome{Kind::kTimeout, 0.0, timeout};
    };
    // Behind earlier measure and calibrate requests. A client that leaves
    // while it waits here leaves nothing done on its behalf.
    auto turnOrGone = co_await (context.cameraTurns().take(deadline) || clientGone(request));
    if (turnOrGone.index() == 1) co_return CalibrationOutcome{Kind::kClientGone, 0.0, ""};
    std::optional<CameraTurns::Turn> turn = std::move(std::get<0>(turnOrGone));
    if (!turn || std::chrono::steady_clock::now() >= deadline) co_return timedOut();

    // The stream carries results only; it has no error channel, so the
    // slot is filled by a result or not at all. A result comes once the
    // hub has tried to keep its height in the station file.
    ResultSlot<CalibrationResult> slot(co_await asio::this_coro::executor);
    subscription =
        events->calibrationStream().subscribe([slot](const CalibrationResult& result) mutable {
          logLine("[API Server] Received calibration result: " + numberText(result.height));
          slot.set(result);
        });

    logLine("[API Server] Starting calibration...");
    co_await parameters->calibrate();
    logLine("[API Server] Calibration command sent successfully");

    // Once handed over, the calibration is carried out and saved whether
    // or not its client stays, so the answer says what was done; a client
    // that only shut down its sending side still reads it.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto waited = co_await (slot.wait() || timer.async_wait(asio::use_awaitable));
    subscription->cancel();
    if (waited.index() == 1) {
      // Withdrawn, so that a camera that comes back later does not
      // recalibrate (and rewrite the station file) for nobody.
      try {
        co_await context.rulerFlow().setCommand(
            std::string(orva_ruler_flow::protocol::command::kClear));
      } catch (const std::exception& e) {
        logLine(std::string("[API Server] Withdrawing the calibration failed: ") + e.what());
      }
      co_return timedOut();
    }
    const CalibrationResult result = std::get<0>(std::move(waited));
    const double height = result.height;
    logLine("[API Server] Calibration completed with height: " + numberText(height));
    if (height < 0) {
      logLine("[API Server] Calibration failed with negative height: " + numberText(height));
      co_return CalibrationOutcome{Kind::kNegative, height, ""};
    }
    if (result.notSaved) {
      // The camera is calibrated and uses the height; only the station file
      // did not take it, so the client gets the height with the failure.
      logLine("[API Server] " + std::string(kHeightNotSavedText) + *result.notSaved);
      CalibrationOutcome outcome{Kind::kHeight, height, ""};
      outcome.notSaved = *result.notSaved;
      co_return outcome;
    }
    logLine("[API Server] Calibration successful, returning 200 with height: " +
            numberText(height));
    co_return CalibrationOutcome{Kind::kHeight, height, ""};
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  logLine("[API Server] ===== ERROR in calibration endpoint =====");
  logLine("[API Server] Error: " + failure);
  logLine("[API Server] Stack trace: " + currentStackTrace());
  if (subscription) subscription->cancel();
  co_return CalibrationOutcome{Kind::kFailed, 0.0, failure};
}

asio::awaitable<HttpResponse> handleCalibrate(AppContext& context, const HttpRequest& request,
                                              std::chrono::steady_clock::duration limit) {
  using Kind = CalibrationOutcome::Kind;
  // A probe or a link checker must not recalibrate the station.
  if (request.method() == boost::beast::http::verb::head) co_return headWithoutSideEffects();
  const CalibrationOutcome outcome = co_await calibrateStation(context, request, limit);
  switch (outcome.kind) {
    case Kind::kHeight:
      if (!outcome.notSaved.empty()) {
        ordered_json data = ordered_json::object();
        data["height"] = outcome.height;
        data["success"] = true;
        co_return envelopeResponse(500, 500, std::move(data),
                                   std::string(kHeightNotSavedText) + outcome.notSaved);
      }
      co_return ApiServer::_createResponse(200, ordered_json(outcome.height));
    case Kind::kNegative:
      co_return ApiServer::_createResponse(411, std::nullopt,
                                           "Calibration failed with negative height");
    case Kind::kTimeout:
      co_return ApiServer::_createResponse(408, std::nullopt,
                                           "Calibration timeout: " + outcome.text);
    case Kind::kClientGone: {
      HttpResponse gone =
          ApiServer::_createResponse(500, std::nullopt, "Calibration failed: client gone");
      gone.keep_alive(false);
      co_return gone;
    }
    case Kind::kUnavailable:
      co_return ApiServer::_createResponse(500, std::nullopt, outcome.text);
    case Kind::kFailed:
      break;
  }
  co_return ApiServer::_createResponse(500, std::nullopt, internalErrorInfo(outcome.text));
}

}  // namespace orva::api
