#include "api/station_routes.h"

#include <array>
#include <memory>
#include <string>

#include "api/api_server.h"
#include "app_context.h"
#include "api/calibrate_endpoint.h"
#include "api/measure_endpoint.h"
#include "api/record_endpoints.h"
#include "api/settings_endpoints.h"

namespace orva::api {

namespace asio = boost::asio;

namespace {

// A handler that needs the request only.
RouteHandler plain(asio::awaitable<HttpResponse> (*handler)(const HttpRequest&)) {
  return [handler](const HttpRequest& request, const RouteParams&) { return handler(request); };
}

struct Entry {
  StationRoute route;
  RouteHandler (*make)(ApiServer& server);
};

const std::array<Entry, 11> kTable{{
    {{"GET", "/v1/test_event_manager"}, [](ApiServer&) { return plain(&handleTestEventManager); }},
    {{"PUT", "/v1/set_roi"}, [](ApiServer&) { return plain(&handleSetRoi); }},
    {{"GET", "/v1/calibrate"},
     [](ApiServer& server) -> RouteHandler {
       return [&server](const HttpRequest& request, const RouteParams&) {
         return handleCalibrate(request, server.calibrationTimeout);
       };
     }},
    {{"GET", "/v1/measure"}, [](ApiServer&) { return plain(&handleMeasure); }},
    {{"POST", "/v1/peripheral/print_label"}, [](ApiServer&) { return plain(&handlePrintLabel); }},
    {{"DELETE", "/v1/record"}, [](ApiServer&) { return plain(&handleRecordDelete); }},
    {{"GET", "/v1/record"}, [](ApiServer&) { return plain(&handleRecordList); }},
    {{"GET", "/v1/record/count"}, [](ApiServer&) { return plain(&handleRecordCount); }},
    {{"GET", "/images/<filename>"},
     [](ApiServer&) -> RouteHandler {
       return [](const HttpRequest& request, const RouteParams& params) {
         return handleImage(request, paramOf(params, "filename"),
                            AppContext::current().programDir());
       };
     }},
    {{"GET", "/v1/system_info"}, [](ApiServer&) { return plain(&handleSystemInfo); }},
    {{"PUT", "/v1/set_draw_roi"}, [](ApiServer&) { return plain(&handleSetDrawRoi); }},
}};

const std::array<StationRoute, kTable.size()> kRoutes = [] {
  std::array<StationRoute, kTable.size()> routes{};
  for (size_t i = 0; i < kTable.size(); ++i) routes[i] = kTable[i].route;
  return routes;
}();

}  // namespace

std::span<const StationRoute> stationRoutes() { return kRoutes; }

void ApiServer::_setupRoutes() {
  for (const Entry& entry : kTable) {
    _router.add(std::string(entry.route.method), std::string(entry.route.pattern),
                entry.make(*this));
  }
}

std::unique_ptr<ApiServer> ApiServer::withStationRoutes(uint16_t port, HttpLimits limits) {
  auto server = std::make_unique<ApiServer>(port, limits);
  server->_setupRoutes();
  return server;
}

ApiServer& ApiServer::instance() {
  static ApiServer* const server = withStationRoutes(kPort).release();
  return *server;
}

}  // namespace orva::api
