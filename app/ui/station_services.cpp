/*
 * Turns the calls of the window and the tray into calls on the station's real objects, which are
 * held by reference. A coroutine forward finishes when the call behind it finishes, and an
 * exception from that call passes through to whoever awaits it.
 */
#include "ui/station_services.h"

#include <memory>

#include "ParameterComponent/parameter_controller.h"
#include "api/api_server.h"
#include "app_context.h"
#include "event_manager.h"
#include "orva_host/host.h"
#include "orva_ruler_flow.h"
#include "ui/start_detached.h"

namespace orva::ui {

namespace asio = boost::asio;

namespace {

// The registration can still be waiting after offerParameterController has returned. The context
// is a reference, so the object behind it must exist until this completes.
asio::awaitable<void> registerParameterController(AppContext& context) {
  co_await context.registry().registerController(std::make_shared<ParameterController>(context));
}

}  // namespace

AppStationLink::AppStationLink(AppContext& context, api::ApiServer& apiServer, host::Host& host,
                               std::function<void(int)> endRun)
    : context_(context), apiServer_(apiServer), host_(host), endRun_(std::move(endRun)) {}

asio::awaitable<void> AppStationLink::openCamera() { co_await context_.rulerFlow().openCamera(); }

Publisher<host::ValueMap>& AppStationLink::cameraStatusStream() {
  return context_.eventManager()->cameraStatusStream();
}

void AppStationLink::offerParameterController() {
  // The registry keeps the controller registered at start-up; this one is
  // dropped unless none was.
  startDetached(context_.executor(), registerParameterController(context_),
                "[StatusPage] ParameterController registration");
}

asio::awaitable<void> AppStationLink::stopApiServer() {
  co_await apiServer_.stop();
}

bool AppStationLink::apiServerListening() const { return apiServer_.listening(); }

void AppStationLink::closeHost() { host_.shutdown(); }

// endRun_ must hold a callable: an empty std::function would throw std::bad_function_call here.
void AppStationLink::endProcess(int code) { endRun_(code); }

MjpegPreviewServer::MjpegPreviewServer(orva_ruler_flow::OrvaRulerFlow& client)
    : server_(MjpegStreamServer::kPort, MjpegStreamServer::pluginImageSource(client)) {}

}  // namespace orva::ui
