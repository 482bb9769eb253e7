// The station's notification-area icon and its orderly exit. The icon's
// colour and tooltip follow the status page's level, a left click brings the
// window back, and the context menu offers Show or Hide, and Exit. The exit
// sequence (_exitApp) also serves the page's close button and the stop
// signals. There is one tray icon per process, so every member is static.
//
// Thread: the loop thread only (Qt runs there as the loop's guest). The
// awaitables complete on the loop; none of them throws to its caller: each
// logs its own failures.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace orva::ui {

class StationLink;

class SystemTrayManager {
 public:
  SystemTrayManager() = delete;

  // The window the tray shows and hides, the station the exit sequence
  // stops, and the loop the tray's own clicks run on. Neither window nor
  // station is owned; both must stay until unbind().
  static void bind(QWidget* window, StationLink* station, boost::asio::any_io_executor loop);
  // Removes the icon and its menu at once and forgets the binding and the
  // state, as before the first bind. Call before the QApplication goes.
  static void unbind();

  // Creates the icon once, with "app_icon.ico" and the menu. Without a
  // notification area (or on a platform with no tray) it logs the failure
  // and leaves trayInitialized false, so later status updates do nothing.
  static boost::asio::awaitable<void> initSystemTray();

  // Icon and tooltip for the three flags, in this order. The image is set
  // only when the chosen icon changes; the tooltip on every call.
  static boost::asio::awaitable<void> updateSystemTrayStatus(bool cameraConnected,
                                                             bool mjpegServerRunning,
                                                             bool streamActive);

  // Builds and installs the menu: "Hide" or "Show" by windowVisible, a
  // separator, "Exit".
  static boost::asio::awaitable<void> _updateContextMenu();

  // Show (restoring a minimised window) and focus; falls back to restore.
  static boost::asio::awaitable<void> _showWindow();
  // Hide; falls back to minimise.
  static boost::asio::awaitable<void> _hideWindow();

  // Stops the API server, waits 500 ms for clients to let go, removes the
  // icon, closes the plugin host (the camera worker is joined and the camera
  // shut down) and only then ends the process with code 0, whatever failed
  // on the way.
  static boost::asio::awaitable<void> _exitApp();

  // Removes the icon if it exists.
  static boost::asio::awaitable<void> dispose();
  // The same without a loop turn, for teardown that cannot wait.
  static void disposeNow();

  // Where an icon file is taken from: the copy under "data/qt_assets/assets"
  // of `stationFolder` when it exists there, else "assets" under
  // `stationFolder`, whether or not the file exists. The tray itself asks for
  // the folder of the running program.
  static std::string iconPath(std::string_view fileName,
                              const std::filesystem::path& stationFolder);

  static bool trayInitialized;
  // Whether the main window is shown; decides the menu's first item. The
  // window is shown at start-up, so it starts true.
  static bool windowVisible;
  // The icon file last set by updateSystemTrayStatus.
  static std::optional<std::string> currentIconPath;

  // The icon and its installed menu, nullptr when there are none.
  static QSystemTrayIcon* _systemTray();
  static QMenu* contextMenu();
};

}  // namespace orva::ui
