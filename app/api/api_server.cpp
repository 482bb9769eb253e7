/*
 * Runs the API's HTTP server: start prepares the controllers and opens the port, stop closes it
 * again. An accepted connection goes through serveClient to serveConnection, which hands its
 * requests to handleRequest and those refused before routing to refusal. handleRequest tries the
 * CORS preflight, then the route table, and turns escaped exceptions into a 500 answer. Routed
 * answers and refusals both pass the CORS stage on the way out, and these and preflights are
 * counted in the station metrics.
 */
#include "api/api_server.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "metrics/station_metrics.h"
#include "orva_log/logging.h"
#include "support/stack_trace.h"

namespace orva::api {

namespace asio = boost::asio;

ApiServer::ApiServer(uint16_t port, HttpLimits limits) : limits_(limits), requestedPort_(port) {}

void ApiServer::setControllerInitializer(ControllerInitializer initializer) {
  initializer_ = std::move(initializer);
}

asio::awaitable<void> ApiServer::_initializeControllers() {
  // Calling an empty std::function would throw, hence the test.
  if (initializer_) co_await initializer_();
}

asio::awaitable<void> ApiServer::start() {
  logLine("[ApiServer] Starting API server...");
  std::exception_ptr error;
  std::string failure;
  try {
    // Controllers come before the listener, so no client can reach a handler before the
    // initializer has finished.
    co_await _initializeControllers();
    auto server = std::make_unique<HttpListener>(co_await asio::this_coro::executor, "[ApiServer]");
    server->listen(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), requestedPort_),
                   [this](std::shared_ptr<HttpConnection> connection) {
                     return serveClient(std::move(connection));
                   });
    // Stored after listen has succeeded, so a failed start leaves _server unset, listening() false
    // and port() 0.
    _server = std::move(server);
  } catch (const std::exception& e) {
    error = std::current_exception();
    failure = e.what();
  } catch (...) {
    error = std::current_exception();
    failure = "unknown error";
  }
  if (error) {
    logLine("[ApiServer] ❌ Failed to start API server: " + failure);
    logLine("[ApiServer] Stack trace: " + currentStackTrace());
    std::rethrow_exception(error);
  }
  logLine("[ApiServer] ✅ API server started successfully on port " + std::to_string(port()));
  logLine("[ApiServer] Available endpoints:");
  // Straight from the route table, so the list can never miss a route. The
  // method is padded to four characters and followed by a blank, which
  // gives "GET  /x", "POST /x" and "DELETE /x".
  for (const Router::Listed& route : _router.listing()) {
    std::string method(route.method);
    if (method.size() < 4) method.resize(4, ' ');
    logLine("[ApiServer] - " + method + " " + std::string(route.pattern));
  }
}

asio::awaitable<void> ApiServer::stop() {
  if (_server) _server->stop();
  // Dropping the handle leaves clients in the middle of an exchange to
  // finish: they hold their own share of the connection.
  _server.reset();
  co_return;
}

bool ApiServer::listening() const { return _server && _server->listening(); }

uint16_t ApiServer::port() const { return _server ? _server->port() : 0; }

size_t ApiServer::connectionCount() const { return _server ? _server->connectionCount() : 0; }

// The connection is taken by value so that this coroutine's frame owns a share: stream and state
// are references that must last until serving ends, even after stop has dropped the listener.
asio::awaitable<void> ApiServer::serveClient(std::shared_ptr<HttpConnection> connection) {
  co_await serveConnection(connection->stream(), connection->state());
}

asio::awaitable<HttpResponse> ApiServer::handleRequest(const HttpRequest& request) {
  const CorsStage cors = _corsMiddleware();
  if (std::optional<HttpResponse> preflight = cors.onRequest(request)) {
    metrics::station().countRequest(request.method_string(), metrics::kPreflightRoute,
                                    preflight->result_int());
    co_return *preflight;
  }
  HttpResponse response;
  std::optional<std::string> failure;
  std::string_view route = metrics::kUnmatchedRoute;
  try {
    response = co_await _router.handle(request, &route);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Handled after the try so that a failure shares the way out below with normal answers: the 500
  // also passes the CORS stage and is counted.
  if (failure) {
    logLine("[ApiServer] Unhandled error in request handler: " + *failure);
    response = envelopeResponse(500, 500, nullptr, internalErrorInfo(*failure));
  }
  cors.onResponse(response);
  metrics::station().countRequest(request.method_string(), route, response.result_int());
  co_return response;
}

HttpResponse ApiServer::refusal(HttpReadResult why) const {
  HttpResponse response;
  switch (why) {
    case HttpReadResult::BodyTooLarge:
      response = envelopeResponse(413, 413, nullptr, "Request body too large");
      break;
    case HttpReadResult::HeaderTooLarge:
      response = envelopeResponse(431, 431, nullptr, "Request header too large");
      break;
    default: response = envelopeResponse(400, 400, nullptr, "Malformed request"); break;
  }
  _corsMiddleware().onResponse(response);
  // This function is given no request, so the method is left empty in the count.
  metrics::station().countRequest("", metrics::kRefusedRoute, response.result_int());
  return response;
}

HttpResponse ApiServer::_createResponse(int code, std::optional<ordered_json> height,
                                        std::optional<std::string> info) {
  ordered_json data = nullptr;
  if (height) {
    // Worked out before the move below takes the value out of height. 12.5 and 0 give true, -1
    // gives false, and a non-number such as null gives false without being compared.
    const bool success = height->is_number() && *height >= 0;
    data = ordered_json::object();
    data["height"] = std::move(*height);
    data["success"] = success;
  }
  // The HTTP status is folded to 200 or 400 while the body keeps the code itself: code 500 goes
  // out as HTTP 400 with "code": 500.
  return envelopeResponse(code == 200 ? 200 : 400, code, std::move(data),
                          info.value_or("Calibration successful"));
}

}  // namespace orva::api
