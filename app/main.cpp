// Entry point of the station: one io_context on the main thread runs every
// part of the application; Qt is a guest of that loop through the GLib pump,
// and the plugin host delivers plugin calls, events, window messages and
// timers on it too.
#include <QApplication>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <string>

#include "orva_host/host.h"
#include "support/glib_pump.h"
#include "support/logging.h"

int main(int argc, char** argv) {
  // A client that disconnects mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  QApplication qt(argc, argv);
  boost::asio::io_context loop;
  orva::GlibPump pump(loop);
  pump.start();

  orva::host::Host host(loop);

  // Installed before anything is announced, so a stop request that follows
  // the first log line is always handled as a clean stop.
  boost::asio::signal_set stopSignals(loop, SIGINT, SIGTERM);
  stopSignals.async_wait([&](const boost::system::error_code& ec, int signalNumber) {
    if (ec) return;
    orva::logLine("[Main] Signal " + std::to_string(signalNumber) + " received, shutting down");
    // The plugin joins its camera worker while it is destroyed, so this may
    // take as long as the worker needs to close the camera.
    host.shutdown();
    pump.stop();
    loop.stop();
  });

  host.loadPlugin();

  orva::logLine("[Main] Starting application...");

  loop.run();
  host.shutdown();
  orva::logLine("[Main] Stopped");
  return 0;
}
