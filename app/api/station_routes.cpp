#include "api/station_routes.h"

#include <array>
#include <memory>
#include <string>

#include "api/api_server.h"
#include "api/calibrate_endpoint.h"
#include "api/measure_endpoint.h"
#include "api/record_endpoints.h"
#include "api/settings_endpoints.h"
#include "api/v2_measurements.h"
#include "app_context.h"

namespace orva::api {

namespace asio = boost::asio;

namespace {

// A handler that needs the station and the request.
using PlainHandler = asio::awaitable<HttpResponse> (*)(AppContext&, const HttpRequest&);

RouteHandler plain(AppContext& context, PlainHandler handler) {
  return [&context, handler](const HttpRequest& request, const RouteParams&) {
    return handler(context, request);
  };
}

// A handler of one record, named by the path's "<id>".
using ByIdHandler = asio::awaitable<HttpResponse> (*)(AppContext&, const HttpRequest&,
                                                      std::string_view);

RouteHandler byId(AppContext& context, ByIdHandler handler) {
  return [&context, handler](const HttpRequest& request, const RouteParams& params) {
    return handler(context, request, paramOf(params, "id"));
  };
}

struct Entry {
  StationRoute route;
  RouteHandler (*make)(ApiServer& server, AppContext& context);
};

const std::array<Entry, 16> kTable{{
    {{"GET", "/v1/test_event_manager"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleTestEventManager); }},
    {{"PUT", "/v1/set_roi"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleSetRoi); }},
    {{"GET", "/v1/calibrate"},
     [](ApiServer& server, AppContext& context) -> RouteHandler {
       return [&server, &context](const HttpRequest& request, const RouteParams&) {
         return handleCalibrate(context, request, server.calibrationTimeout);
       };
     }},
    {{"GET", "/v1/measure"},
     [](ApiServer& server, AppContext& context) -> RouteHandler {
       return [&server, &context](const HttpRequest& request, const RouteParams&) {
         return handleMeasure(context, request, server.measureTimeout);
       };
     }},
    {{"POST", "/v1/peripheral/print_label"},
     [](ApiServer&, AppContext& context) { return plain(context, &handlePrintLabel); }},
    {{"DELETE", "/v1/record"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleRecordDelete); }},
    {{"GET", "/v1/record"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleRecordList); }},
    {{"GET", "/v1/record/count"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleRecordCount); }},
    {{"GET", "/images/<filename>"},
     [](ApiServer&, AppContext& context) -> RouteHandler {
       return [&context](const HttpRequest& request, const RouteParams& params) {
         return handleImage(context, request, paramOf(params, "filename"));
       };
     }},
    {{"GET", "/v1/system_info"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleSystemInfo); }},
    {{"PUT", "/v1/set_draw_roi"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleSetDrawRoi); }},
    {{"POST", "/v2/measurements"},
     [](ApiServer& server, AppContext& context) -> RouteHandler {
       return [&server, &context](const HttpRequest& request, const RouteParams&) {
         return handleV2MeasurementCreate(context, request, server.measureTimeout);
       };
     }},
    {{"GET", "/v2/measurements"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleV2MeasurementList); }},
    {{"GET", "/v2/measurements/<id>"},
     [](ApiServer&, AppContext& context) { return byId(context, &handleV2MeasurementGet); }},
    {{"DELETE", "/v2/measurements/<id>"},
     [](ApiServer&, AppContext& context) { return byId(context, &handleV2MeasurementDelete); }},
    {{"GET", "/v2/measurements/<id>/image"},
     [](ApiServer&, AppContext& context) { return byId(context, &handleV2MeasurementImage); }},
}};

const std::array<StationRoute, kTable.size()> kRoutes = [] {
  std::array<StationRoute, kTable.size()> routes{};
  for (size_t i = 0; i < kTable.size(); ++i) routes[i] = kTable[i].route;
  return routes;
}();

}  // namespace

std::span<const StationRoute> stationRoutes() { return kRoutes; }

void ApiServer::_setupRoutes(AppContext& context) {
  for (const Entry& entry : kTable) {
    _router.add(std::string(entry.route.method), std::string(entry.route.pattern),
                entry.make(*this, context));
  }
}

std::unique_ptr<ApiServer> ApiServer::withStationRoutes(uint16_t port, AppContext& context,
                                                        HttpLimits limits) {
  auto server = std::make_unique<ApiServer>(port, limits);
  server->_setupRoutes(context);
  return server;
}

}  // namespace orva::api
