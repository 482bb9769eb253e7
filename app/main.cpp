// Entry point of the station: one io_context on the main thread runs every
// part of the application; Qt is a guest of that loop through the GLib pump,
// and the plugin host delivers plugin calls, events, window messages and
// timers on it too.
#include <QApplication>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api_server.h"
#include "app_context.h"
#include "event_manager.h"
#include "initialize_controllers.h"
#include "orva_host/host.h"
#include "orva_ruler_flow.h"
#include "support/glib_pump.h"
#include "orva_log/logging.h"
#include "support/stack_trace.h"
#include "ui/my_app.h"
#include "ui/start_detached.h"
#include "ui/station_services.h"
#include "ui/status_page.h"

namespace {

namespace asio = boost::asio;

// Start-up from the event hub to the API server, guarded as one block: a
// failure is logged and the user interface starts all the same, so a taken
// port 8080 leaves a station with its window and its controllers.
asio::awaitable<void> startApplication(orva::AppContext& context, orva::api::ApiServer& apiServer,
                                       std::function<void()> startUi) {
  std::optional<std::string> failure;
  try {
    orva::logLine("[Main] Starting application...");
    orva::logLine("[Main] Initializing EventManager...");
    co_await orva::EventManager::registerSingleton(context);
    orva::logLine("[Main] Initializing API server...");
    co_await apiServer.start();
    orva::logLine("[Main] API server started successfully");
    orva::logLine("[Main] Starting UI...");
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) {
    orva::logLine("[Main] ❌ Error starting application: " + *failure);
    orva::logLine("[Main] Stack trace: " + orva::currentStackTrace());
    orva::logLine("[Main] Starting UI anyway...");
  }
  startUi();
}

}  // namespace

int main(int argc, char** argv) {
  // A client that disconnects mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Not guarded: without a display connection nothing else can start.
  QApplication qt(argc, argv);
  asio::io_context loop;
  orva::GlibPump pump(loop);
  pump.start();

  orva::host::Host host(loop);
  int exitCode = 0;
  bool ended = false;
  auto endRun = [&](int code) {
    exitCode = code;
    ended = true;
    pump.stop();
    loop.stop();
  };

  host.loadPlugin();

  orva_ruler_flow::OrvaRulerFlow rulerFlow(host);
  orva::AppContext context(loop, rulerFlow, orva::AppContext::runningProgramDir());
  // The API server's sockets belong to the loop: it is kept until the loop
  // has taken its last turn below.
  const std::unique_ptr<orva::api::ApiServer> apiServer =
      orva::api::ApiServer::withStationRoutes(orva::api::ApiServer::kPort, context);
  apiServer->setControllerInitializer([&context] { return orva::initializeControllers(context); });

  orva::ui::AppStationLink station(context, *apiServer, host, endRun);
  auto app = std::make_unique<orva::ui::MyApp>(loop.get_executor(), station);

  // Installed before anything is announced, so a stop request that follows
  // the first log line is always handled: it takes the tray's exit path, so
  // the camera is given back before the process ends. SIGHUP (the terminal
  // closed, or a service manager's reload) is a stop request too: a station
  // left running without its terminal would hold the camera with nobody to
  // see it, and one that died of it would not give the camera back.
  asio::signal_set stopSignals(loop, SIGINT, SIGTERM, SIGHUP);
  stopSignals.async_wait([&](const boost::system::error_code& ec, int signalNumber) {
    if (ec) return;
    orva::logLine("[Main] Signal " + std::to_string(signalNumber) + " received, shutting down");
    orva::ui::startDetached(loop.get_executor(), app->tray()._exitApp(), "[Main] Shutdown");
  });

  // The window is prepared without waiting; it shows itself once it exists.
  app->prepareWindow();

  bool uiStarted = false;
  auto startUi = [&] {
    if (uiStarted) return;
    uiStarted = true;
    app->setHomePage(std::make_unique<orva::ui::StatusPage>(
        loop.get_executor(), station, app->tray(),
        std::make_shared<orva::ui::MjpegPreviewServer>(rulerFlow)));
  };
  asio::co_spawn(loop, startApplication(context, *apiServer, startUi), [](std::exception_ptr error) {
    // startApplication catches everything; this only keeps a failure from
    // passing silently.
    if (error) orva::logLine("[Main] Start-up ended with an unexpected failure");
  });

  loop.run();
  stopSignals.cancel();
  // The loop can also end without the exit sequence (nothing left to run):
  // the camera is still given back.
  if (!ended) host.shutdown();
  // The page's teardown starts the servers' stops; one more turn lets them
  // close their sockets before the loop goes.
  app.reset();
  loop.restart();
  loop.poll();
  orva::logLine("[Main] Stopped");
  return exitCode;
}
