// The station's JSON API on port 8080: the listener, the request pipeline
// (CORS stage, ordered route table, CORS stage again on the way out) and the
// answers every endpoint shares.
//
// Threads: loop thread only. start() binds the listener to the executor of
// the coroutine that awaits it (the application's one io_context); every
// connection, handler and answer then runs on that loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api_response.h"
#include "api/client_presence.h"
#include "api/cors.h"
#include "api/router.h"
#include "http/http_listener.h"
#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

class ApiServer {
 public:
  static constexpr uint16_t kPort = 8080;

  // A server of its own on `port` (0: any free port) with the given limits
  // and an empty route table, for tests and tools; it must outlive every run
  // of the loop that serves its clients.
  explicit ApiServer(uint16_t port, HttpLimits limits = {});

  // The same with the station's routes in their order, on a port of the
  // caller's choice (the station's is kPort). Every handler is bound to
  // `context`, where it finds the controllers; the context must outlive the
  // server.
  static std::unique_ptr<ApiServer> withStationRoutes(uint16_t port, AppContext& context,
                                                      HttpLimits limits = {});

  // How long a calibrate request may take from its arrival, its wait for
  // the camera's turn included. Tests shorten it.
  std::chrono::steady_clock::duration calibrationTimeout = std::chrono::seconds(30);
  // How long a measure request may take from its arrival, its wait for the
  // camera's turn included.
  std::chrono::steady_clock::duration measureTimeout = std::chrono::seconds(30);
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // What start() runs before it opens the port: the registration of the
  // controllers the handlers look up. The application sets it once, before
  // start(); when unset, start() goes straight on to the listener.
  using ControllerInitializer = std::function<boost::asio::awaitable<void>()>;
  void setControllerInitializer(ControllerInitializer initializer);

  // Logs "[ApiServer] Starting API server...", waits for the controllers'
  // initialisation, then listens on all IPv4 interfaces and logs the
  // started line and every route of its table, in table order. A failure
  // of either step is logged with its stack and rethrown. Call once.
  boost::asio::awaitable<void> start();

  // Stops accepting: idle keep-alive clients are closed, requests in
  // progress finish and then their connection closes. Safe before start()
  // and when called twice.
  boost::asio::awaitable<void> stop();

  bool listening() const;
  // The bound port while listening, 0 otherwise.
  uint16_t port() const;
  // Clients currently connected.
  size_t connectionCount() const;

  // The route table. Routes are added while the server is built, before any
  // request arrives.
  Router& router() { return _router; }

  // The whole pipeline for one request, as every connection runs it: the
  // CORS stage's request side, then the route table (or 404 "Route not
  // found"), then the CORS stage's response side. A handler failure that
  // escapes its handler is logged and answered 500, never passed on.
  boost::asio::awaitable<HttpResponse> handleRequest(const HttpRequest& request);

  // The answer to a request refused before routing: 413 for a body over the
  // limit, 431 for a header over it, 400 for bytes that are not HTTP. The
  // connection closes after it.
  HttpResponse refusal(HttpReadResult why) const;

  // Serves one connection, socket or in-memory, with the server's limits.
  // While a request is answered its client can be watched (clientGone), so
  // a handler that waits on the station stops waiting for a client that left.
  template <class Stream>
  boost::asio::awaitable<void> serveConnection(Stream& stream, HttpConnectionState& state) {
    co_await serveHttp(
        stream, state, limits_,
        [this, &stream](const HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
          const ClientPresence presence(request, clientHandleOf(stream));
          co_return co_await handleRequest(request);
        },
        [this](HttpReadResult why) { return refusal(why); });
  }

  // The envelope answer of calibrate and of a failed measure: "data" null
  // without a height, else {"height", "success": height is a number >= 0};
  // "info" defaults to "Calibration successful"; HTTP 200 for code 200 and
  // 400 for every other code.
  static HttpResponse _createResponse(int code, std::optional<ordered_json> height = std::nullopt,
                                      std::optional<std::string> info = std::nullopt);

  // The camera's name, serial, width and height as the plugin reports them,
  // each falling back to its default; the four defaults when the plugin
  // does not answer or anything fails. Never throws. Loop thread.
  static boost::asio::awaitable<ordered_json> _getCameraInfo(AppContext& context);

  // "HANDHOLD", "DYNAMIC" or "KIOSK" from "ProductType" of the context's
  // station file; "KIOSK" whenever the file is missing or unreadable.
  // Never throws. Reads the file afresh on every call.
  static std::string _getMeasurementTypeFromYaml(const AppContext& context);

 private:
  boost::asio::awaitable<void> _initializeControllers();
  void _setupRoutes(AppContext& context);
  CorsStage _corsMiddleware() const { return CorsStage{}; }
  boost::asio::awaitable<void> serveClient(std::shared_ptr<HttpConnection> connection);

  Router _router;
  std::unique_ptr<HttpListener> _server;  // the server handle: set by start, cleared by stop
  ControllerInitializer initializer_;
  HttpLimits limits_;
  uint16_t requestedPort_;
};

}  // namespace orva::api
