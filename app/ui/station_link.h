// What the status window and the tray drive in the rest of the station, as
// two small interfaces: the application passes the real camera client, event
// hub, servers and host (station_services.h); tests pass stand-ins, so the
// window and the tray are tested without a camera, a port or a plugin.
//
// Thread: every member is called on the loop thread, and every awaitable
// completes there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orva_host/value.h"
#include "support/publisher.h"

namespace orva::ui {

class StationLink {
 public:
  virtual ~StationLink() = default;

  // Asks the plugin to open the camera. Completes when the plugin has taken
  // the request; the outcome arrives later as camera status events. Throws
  // when the call fails.
  virtual boost::asio::awaitable<void> openCamera() = 0;

  // The event hub's camera status events. The reference stays valid for
  // the life of the process.
  virtual Publisher<host::ValueMap>& cameraStatusStream() = 0;

  // Offers a fresh parameter controller to the registry, which keeps the
  // one registered at start-up. Starts the registration without waiting.
  virtual void offerParameterController() = 0;

  // Stops the API server's listener; safe when it never started or has
  // stopped already.
  virtual boost::asio::awaitable<void> stopApiServer() = 0;

  // Whether the API server listens now: false before its start, after a
  // start that failed (its port held by another program) and once stopped.
  virtual bool apiServerListening() const = 0;

  // Closes the plugin host and returns when it is closed: the plugin is
  // destroyed, which joins its camera worker and shuts the camera down.
  // Blocks the loop for that time; only the exit sequence calls it.
  virtual void closeHost() = 0;

  // Ends the run of the process with `code`: the loop stops and main
  // returns. Called last, once the host is closed.
  virtual void endProcess(int code) = 0;
};

// The page's preview stream server (the MJPEG server on port 7777).
class PreviewServer {
 public:
  virtual ~PreviewServer() = default;
  // True when the server listens; false when the port cannot be had.
  virtual boost::asio::awaitable<bool> startServer() = 0;
  virtual boost::asio::awaitable<void> stopServer() = 0;
  virtual bool isRunning() const = 0;
};

}  // namespace orva::ui
