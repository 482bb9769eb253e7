// The window's and the tray's links to the real station: the ruler client,
// the event hub, the controller registry, the API server, the MJPEG server
// and the plugin host.
//
// Thread: the loop thread only, like everything they link to.
#pragma once

#include <functional>

#include "mjpeg_stream_server.h"
#include "ui/station_link.h"

namespace orva::host {
class Host;
}

namespace orva {
class AppContext;
class EventManager;
}  // namespace orva

namespace orva::api {
class ApiServer;
}

namespace orva::ui {

class AppStationLink final : public StationLink {
 public:
  // `endRun` stops main's loop; main then returns the code it was given.
  // The context, the API server and the host outlive this object.
  AppStationLink(AppContext& context, api::ApiServer& apiServer, host::Host& host,
                 std::function<void(int)> endRun);

  boost::asio::awaitable<void> openCamera() override;
  Publisher<host::ValueMap>& cameraStatusStream() override;
  void offerParameterController() override;
  boost::asio::awaitable<void> stopApiServer() override;
  bool apiServerListening() const override;
  void closeHost() override;
  void endProcess(int code) override;

 private:
  AppContext& context_;
  api::ApiServer& apiServer_;
  host::Host& host_;
  std::function<void(int)> endRun_;
};

// The page's MJPEG server on port 7777, fed by the plugin's still images.
class MjpegPreviewServer final : public PreviewServer {
 public:
  // `client` outlives the server.
  explicit MjpegPreviewServer(orva_ruler_flow::OrvaRulerFlow& client);

  boost::asio::awaitable<bool> startServer() override { return server_.startServer(); }
  boost::asio::awaitable<void> stopServer() override { return server_.stopServer(); }
  bool isRunning() const override { return server_.isRunning(); }

 private:
  MjpegStreamServer server_;
};

}  // namespace orva::ui
