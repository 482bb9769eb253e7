#include "ui/system_tray_manager.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "orva_base/station_folder.h"
#include "orva_log/logging.h"
#include "ui/start_detached.h"
#include "ui/station_link.h"
#include "ui/status_level.h"

namespace orva::ui {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTrayTitle = "ORVA Metric SDK";
// Clients of the API and the stream get this long to let go before the
// icon goes and the host closes.
constexpr std::chrono::milliseconds kReleaseWait{500};

void log(const std::string& line) { logLine("[SystemTray] " + line); }

std::string existsText(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? "true" : "false";
}

struct StatusLook {
  const char* icon;
  const char* tooltip;
};

StatusLook lookOf(StatusLevel level, bool cameraReady, bool apiServerListening) {
  if (!apiServerListening) {
    return {"app_icon_red.ico",
            cameraReady
                ? "🔴 API Server not running - Measurement requests unavailable"
                : "🔴 API Server not running; Camera Error - Please check camera connection"};
  }
  switch (level) {
    case StatusLevel::Error:
      return {"app_icon_red.ico", "🔴 Camera Error - Please check camera connection"};
    case StatusLevel::Operational:
      return {"app_icon_green.ico", "🟢 All Systems Operational - Ready for measurement"};
    case StatusLevel::Degraded: break;
  }
  return {"app_icon_yellow.ico", "🟡 MJPEG Server not running"};
}

}  // namespace

SystemTrayManager::SystemTrayManager(QWidget* window, StationLink* station,
                                     asio::any_io_executor loop)
    : window_(window), station_(station), loop_(std::move(loop)) {}

SystemTrayManager::~SystemTrayManager() {
  disposeNow();
  menu_.reset();
}

QWidget& SystemTrayManager::requireWindow() const {
  if (!window_) throw std::runtime_error("no main window is bound to the tray");
  return *window_;
}

std::string SystemTrayManager::iconPath(std::string_view fileName,
                                        const fs::path& stationFolder) {
  const fs::path bundled = stationFolder / "data" / "qt_assets" / "assets" / fileName;
  std::error_code ec;
  if (fs::exists(bundled, ec)) return bundled.string();
  return (stationFolder / "assets" / fileName).string();
}

asio::awaitable<void> SystemTrayManager::initSystemTray() {
  if (trayInitialized_) co_return;
  std::string failure;
  try {
    const std::string path = iconPath("app_icon.ico", stationFolder());
    log("Using icon path: " + path);
    log("Icon file exists: " + existsText(path));
    if (!QSystemTrayIcon::isSystemTrayAvailable())
      throw std::runtime_error("no notification area on this desktop");
    auto icon = std::make_unique<QSystemTrayIcon>(QIcon(QString::fromStdString(path)));
    // Qt's tray icon has no title of its own; the name travels as the
    // object's name, which accessibility tools read.
    icon->setObjectName(kTrayTitle);
    icon_ = std::move(icon);
    co_await _updateContextMenu();
    // A right click pops the installed context menu up by itself; a left
    // click brings the window back. Double and middle clicks do nothing.
    // The connection goes with the icon, which goes before this object.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason != QSystemTrayIcon::Trigger) return;
                       startDetached(loop_, _showWindow(), "[SystemTray] Show");
                     });
    icon_->show();
    trayInitialized_ = true;
    log("System tray initialized successfully");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!trayInitialized_) {
    icon_.reset();
    menu_.reset();
    log("Failed to initialize system tray: " + failure);
  }
}

asio::awaitable<void> SystemTrayManager::_updateContextMenu() {
  try {
    auto menu = std::make_unique<QMenu>();
    // The installed menu goes before this object; a replaced one is never
    // shown again, so no action outlives the object it calls.
    if (windowVisible_) {
      menu->addAction("Hide", [this] { startDetached(loop_, _hideWindow(), "[SystemTray] Hide"); });
    } else {
      menu->addAction("Show", [this] { startDetached(loop_, _showWindow(), "[SystemTray] Show"); });
    }
    menu->addSeparator();
    menu->addAction("Exit", [this] { startDetached(loop_, _exitApp(), "[SystemTray] Exit"); });
    if (icon_) icon_->setContextMenu(menu.get());
    // The old menu may be the one whose item is running right now; Qt
    // deletes it once that event is over.
    if (menu_) menu_.release()->deleteLater();
    menu_ = std::move(menu);
    log(std::string("Context menu updated. Window visible: ") +
        (windowVisible_ ? "true" : "false"));
  } catch (const std::exception& e) {
    log(std::string("Error updating context menu: ") + e.what());
  }
  co_return;
}

asio::awaitable<void> SystemTrayManager::_showWindow() {
  std::string failure;
  try {
    QWidget& window = requireWindow();
    // Showing a window that was minimised before it was hidden must bring
    // it back as a normal window, not as an icon.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
    windowVisible_ = true;
    co_await _updateContextMenu();
    log("Window shown through the window manager");
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log("Error showing window: " + failure);
  try {
    QWidget& window = requireWindow();
    window.showNormal();
    window.activateWindow();
    windowVisible_ = true;
    co_await _updateContextMenu();
    log("Used restore as fallback");
  } catch (const std::exception& e) {
    log(std::string("All show methods failed: ") + e.what());
  }
}

asio::awaitable<void> SystemTrayManager::_hideWindow() {
  std::string failure;
  try {
    requireWindow().hide();
    windowVisible_ = false;
    co_await _updateContextMenu();
    log("Window hidden through the window manager");
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log("Error hiding window: " + failure);
  try {
    requireWindow().showMinimized();
    windowVisible_ = false;
    co_await _updateContextMenu();
    log("Window minimized as fallback");
  } catch (const std::exception& e) {
    log(std::string("All hide methods failed: ") + e.what());
  }
}

asio::awaitable<void> SystemTrayManager::updateSystemTrayStatus(bool cameraConnected,
                                                                bool mjpegServerRunning,
                                                                bool streamActive,
                                                                bool apiServerListening) {
  if (!trayInitialized_) co_return;
  try {
    const StatusLook look = lookOf(
        statusLevel(cameraConnected, mjpegServerRunning, streamActive, apiServerListening),
        cameraConnected && streamActive, apiServerListening);
    const std::string path = iconPath(look.icon, stationFolder());
    if (path != currentIconPath_) {
      log("Changing icon to: " + path);
      log("Icon file exists: " + existsText(path));
      icon_->setIcon(QIcon(QString::fromStdString(path)));
      currentIconPath_ = path;
    }
    icon_->setToolTip(QString::fromUtf8(look.tooltip));
  } catch (const std::exception& e) {
    log(std::string("Error updating system tray status: ") + e.what());
  }
}

void SystemTrayManager::disposeNow() {
  if (!trayInitialized_) return;
  icon_->hide();
  icon_.reset();
  trayInitialized_ = false;
  // The image the remembered path names is gone with the icon; a new icon
  // must take its status image again on its first update.
  currentIconPath_.reset();
}

asio::awaitable<void> SystemTrayManager::dispose() {
  disposeNow();
  co_return;
}

asio::awaitable<void> SystemTrayManager::_exitApp() {
  // Copied out: the sequence goes on to the end when the object goes during
  // one of its waits.
  StationLink* station = station_;
  const std::weak_ptr<int> life = life_;
  std::optional<std::string> failure;
  try {
    log("Shutting down application...");
    log("Stopping API Server...");
    std::optional<std::string> stopFailure;
    try {
      if (!station) throw std::runtime_error("no station is bound to the tray");
      co_await station->stopApiServer();
      log("API Server stopped");
    } catch (const std::exception& e) {
      stopFailure = e.what();
    }
    if (stopFailure) log("Error stopping API Server: " + *stopFailure);
    log("Waiting for resources to be released...");
    asio::steady_timer pause(co_await asio::this_coro::executor, kReleaseWait);
    co_await pause.async_wait(asio::use_awaitable);
    // A tray already gone took its icon with it.
    if (!life.expired()) co_await dispose();
    log("Application shutdown complete");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log("Error during shutdown: " + *failure);

  log("Forcing application exit...");
  // The process may only end once the host is closed: a camera worker still
  // running while the process ends can crash in static destruction and
  // leaves the camera claimed.
  try {
    if (!station) throw std::runtime_error("no station is bound to the tray");
    station->closeHost();
  } catch (const std::exception& e) {
    log(std::string("Close request to the host failed: ") + e.what());
  }
  if (station) {
    station->endProcess(0);
  } else {
    std::exit(0);
  }
}

}  // namespace orva::ui
