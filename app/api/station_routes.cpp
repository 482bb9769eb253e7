/*
 * Declares the station's HTTP routes in one constant table and turns them into live handlers.
 * _setupRoutes walks the table in order, lets each entry build its handler for the given server
 * and context, wraps it with the entry's guard and adds it to the router. stationRoutes exposes
 * the methods and patterns of the same table, so the list and the router cannot drift apart. The
 * handlers keep references to the context, and some to the server, so both must outlive them.
 */
#include "api/station_routes.h"

#include <array>
#include <memory>
#include <string>

#include "api/access_token.h"
#include "api/api_server.h"
#include "api/calibrate_endpoint.h"
#include "api/measure_endpoint.h"
#include "api/openapi_document.h"
#include "api/page_endpoints.h"
#include "api/record_endpoints.h"
#include "api/settings_endpoints.h"
#include "api/v2_measurements.h"
#include "api/v2_endpoints.h"
#include "app_context.h"
#include "metrics/metrics_endpoint.h"

namespace orva::api {

namespace asio = boost::asio;

namespace {

// A handler that needs the station and the request.
using PlainHandler = asio::awaitable<HttpResponse> (*)(AppContext&, const HttpRequest&);

// Adapts a handler that has no use for path parameters to the router's signature. The context is
// captured by reference and the function pointer by value.
RouteHandler plain(AppContext& context, PlainHandler handler) {
  return [&context, handler](const HttpRequest& request, const RouteParams&) {
    return handler(context, request);
  };
}

// A handler of one record, named by the path's "<id>".
using ByIdHandler = asio::awaitable<HttpResponse> (*)(AppContext&, const HttpRequest&,
                                                      std::string_view);

// Serves only patterns that contain "<id>"; with another parameter name paramOf would find nothing
// and the handler would get an empty view. The view looks into the router's parameters, which last
// until the handler completes.
RouteHandler byId(AppContext& context, ByIdHandler handler) {
  return [&context, handler](const HttpRequest& request, const RouteParams& params) {
    return handler(context, request, paramOf(params, "id"));
  };
}

// make is a plain function pointer, so its lambdas capture nothing and the table can exist before
// any server does; the server and context come in when _setupRoutes calls it.
struct Entry {
  StationRoute route;
  RouteHandler (*make)(ApiServer& server, AppContext& context);
  // Which requests the access token guards; see access_token.h.
  Guard guard;
};

// The count must equal the number of entries: one too many does not compile, while too few would
// leave an entry whose make is null for _setupRoutes to call. Order matters as well, because the
// router takes the first match: a literal path that a parameter pattern of the same method and
// length also fits has to stand above it.
const std::array<Entry, 24> kTable{{
    {{"GET", "/v1/test_event_manager"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleTestEventManager); },
     Guard::kV1Read},
    {{"PUT", "/v1/set_roi"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleSetRoi); },
     Guard::kV1Change},
    {{"GET", "/v1/calibrate"},
     [](ApiServer& server, AppContext& context) -> RouteHandler {
       // The timeout is read from the server on each request, so a value changed after the routes
       // were set up still takes effect. Though its method is GET, the route is guarded as a
       // change.
       return [&server, &context](const HttpRequest& request, const RouteParams&) {
         return handleCalibrate(context, request, server.calibrationTimeout);
       };
     },
     Guard::kV1Change},
    {{"GET", "/v1/measure"},
     [](ApiServer& server, AppContext& context) -> RouteHandler {
       return [&server, &context](const HttpRequest& request, const RouteParams&) {
         return handleMeasure(context, request, server.measureTimeout);
       };
     },
     Guard::kV1Change},
    {{"POST", "/v1/peripheral/print_label"},
     [](ApiServer&, AppContext& context) { return plain(context, &handlePrintLabel); },
     Guard::kV1Change},
    {{"DELETE", "/v1/record"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleRecordDelete); },
     Guard::kV1Change},
    {{"GET", "/v1/record"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleRecordList); },
     Guard::kV1Read},
    {{"GET", "/v1/record/count"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleRecordCount); },
     Guard::kV1Read},
    {{"GET", "/images/<filename>"},
     [](ApiServer&, AppContext& context) -> RouteHandler {
       // Written out because the parameter is called "filename", which byId does not look for. It
       // covers one segment, so "/images/a/b.png" matches no route.
       return [&context](const HttpRequest& request, const RouteParams& params) {
         return handleImage(context, request, paramOf(params, "filename"));
       };
     },
     Guard::kV1Read},
    {{"GET", "/v1/system_info"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleSystemInfo); },
     Guard::kV1Read},
    {{"PUT", "/v1/set_draw_roi"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleSetDrawRoi); },
     Guard::kV1Change},
    {{"POST", "/v2/calibration"},
     [](ApiServer& server, AppContext& context) -> RouteHandler {
       // Uses the same server timeout as "/v1/calibrate", so changing that field affects both
       // versions.
       return [&server, &context](const HttpRequest& request, const RouteParams&) {
         return handleCalibrationV2(context, request, server.calibrationTimeout);
       };
     },
     Guard::kV2},
    {{"GET", "/v2/settings"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleSettingsGetV2); },
     Guard::kV2},
    {{"PUT", "/v2/settings"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleSettingsPutV2); },
     Guard::kV2},
    {{"GET", "/v2/health"},
     [](ApiServer&, AppContext& context) -> RouteHandler {
       // Created once, when the route is built, and shared by all health requests, so what one
       // request leaves in the book is there for the next. The shared pointer keeps it alive as
       // long as the handler, even if the handler is copied.
       auto book = std::make_shared<HealthBook>();
       return [&context, book](const HttpRequest& request, const RouteParams&) {
         return handleHealthV2(context, request, *book);
       };
     },
     Guard::kV2},
    {{"POST", "/v2/measurements"},
     [](ApiServer& server, AppContext& context) -> RouteHandler {
       // Shares measureTimeout with "/v1/measure".
       return [&server, &context](const HttpRequest& request, const RouteParams&) {
         return handleV2MeasurementCreate(context, request, server.measureTimeout);
       };
     },
     Guard::kV2},
    {{"GET", "/v2/measurements"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleV2MeasurementList); },
     Guard::kV2},
    {{"GET", "/v2/measurements/<id>"},
     [](ApiServer&, AppContext& context) { return byId(context, &handleV2MeasurementGet); },
     Guard::kV2},
    {{"DELETE", "/v2/measurements/<id>"},
     [](ApiServer&, AppContext& context) { return byId(context, &handleV2MeasurementDelete); },
     Guard::kV2},
    {{"GET", "/v2/measurements/<id>/image"},
     [](ApiServer&, AppContext& context) { return byId(context, &handleV2MeasurementImage); },
     Guard::kV2},
    {{"GET", "/metrics"},
     [](ApiServer&, AppContext& context) { return plain(context, &handleMetrics); },
     Guard::kV1Read},
    {{"GET", "/v2/openapi.json"},
     [](ApiServer&, AppContext&) -> RouteHandler {
       // Captures nothing, since the document is answered from the request alone; the two page
       // routes below need no context either.
       return [](const HttpRequest& request, const RouteParams&) {
         return handleOpenApiDocument(request);
       };
     },
     Guard::kV2},
    // The page asks for the token itself; it carries no station data.
    {{"GET", "/"},
     [](ApiServer&, AppContext&) -> RouteHandler {
       return [](const HttpRequest& request, const RouteParams&) {
         return handlePageDocument(request);
       };
     },
     Guard::kOpen},
    {{"GET", "/page/<file>"},
     [](ApiServer&, AppContext&) -> RouteHandler {
       return [](const HttpRequest& request, const RouteParams& params) {
         return handlePageAsset(request, paramOf(params, "file"));
       };
     },
     Guard::kOpen},
}};

// Copies the route part of each entry once at program start. It has to stay below kTable, because
// objects in one source file are initialised in the order they are defined.
const std::array<StationRoute, kTable.size()> kRoutes = [] {
  std::array<StationRoute, kTable.size()> routes{};
  for (size_t i = 0; i < kTable.size(); ++i) routes[i] = kTable[i].route;
  return routes;
}();

}  // namespace

// The span views a static array, so callers may keep it for the rest of the program.
std::span<const StationRoute> stationRoutes() { return kRoutes; }

// Meant to run once per server: the router only appends, so a second run would add copies that are
// never reached behind the first ones. A malformed pattern in the table makes add throw, and the
// exception leaves through withStationRoutes.
void ApiServer::_setupRoutes(AppContext& context) {
  // Read once: a new token or rule takes effect at the next start.
  const AccessRule rule = AccessRule::fromStationFile(context.stationFile());
  for (const Entry& entry : kTable) {
    _router.add(std::string(entry.route.method), std::string(entry.route.pattern),
                guarded(rule, entry.guard, entry.make(*this, context)));
  }
}

// The server is placed on the heap before its routes are built, because handlers store a reference
// to it; handing over the unique_ptr does not move the object.
std::unique_ptr<ApiServer> ApiServer::withStationRoutes(uint16_t port, AppContext& context,
                                                        HttpLimits limits) {
  auto server = std::make_unique<ApiServer>(port, limits);
  server->_setupRoutes(context);
  return server;
}

}  // namespace orva::api
