// The station's notification-area icon and its orderly exit. The icon's
// colour and tooltip follow the status page's level, a left click brings the
// window back, and the context menu offers Show or Hide, and Exit. The exit
// sequence (_exitApp) also serves the page's close button and the stop
// signals. The station has one tray icon: the shell (MyApp) owns the one
// object that holds it and its state, and hands it to the page and to main's
// stop signals.
//
// Thread: the loop thread only (Qt runs there as the loop's guest). The
// awaitables complete on the loop; none of them throws to its caller: each
// logs its own failures. Only _exitApp waits; it may outlive the object,
// and then it finishes without touching it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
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
  // The window the tray shows and hides, the station the exit sequence
  // stops, and the loop the tray's own clicks run on. Neither window nor
  // station is owned; both must outlive the object (the station also any
  // exit sequence still running). Either may be null: the steps that need
  // it then fail and log.
  SystemTrayManager(QWidget* window, StationLink* station, boost::asio::any_io_executor loop);
  // Removes the icon and its menu at once. Call before the QApplication goes.
  ~SystemTrayManager();
  SystemTrayManager(const SystemTrayManager&) = delete;
  SystemTrayManager& operator=(const SystemTrayManager&) = delete;

  // Creates the icon once, with "app_icon.ico" and the menu. Without a
  // notification area (or on a platform with no tray) it logs the failure
  // and leaves trayInitialized false, so later status updates do nothing.
  boost::asio::awaitable<void> initSystemTray();

  // Icon and tooltip for the four flags, in this order. The image is set
  // only when the chosen icon changes; the tooltip on every call.
  boost::asio::awaitable<void> updateSystemTrayStatus(bool cameraConnected, bool mjpegServerRunning,
                                                      bool streamActive, bool apiServerListening);

  // Builds and installs the menu: "Hide" or "Show" by windowVisible, a
  // separator, "Exit".
  boost::asio::awaitable<void> _updateContextMenu();

  // Show (restoring a minimised window) and focus; falls back to restore.
  boost::asio::awaitable<void> _showWindow();
  // Hide; falls back to minimise.
  boost::asio::awaitable<void> _hideWindow();

  // Stops the API server, waits 500 ms for clients to let go, removes the
  // icon, closes the plugin host (the camera worker is joined and the camera
  // shut down) and only then ends the process with code 0, whatever failed
  // on the way.
  boost::asio::awaitable<void> _exitApp();

  // Removes the icon if it exists.
  boost::asio::awaitable<void> dispose();
  // The same without a loop turn, for teardown that cannot wait.
  void disposeNow();

  // Where an icon file is taken from: the copy under "data/qt_assets/assets"
  // of `stationFolder` when it exists there, else "assets" under
  // `stationFolder`, whether or not the file exists. The tray itself asks for
  // the folder of the running program.
  static std::string iconPath(std::string_view fileName,
                              const std::filesystem::path& stationFolder);

  // The icon exists (set by initSystemTray, cleared by dispose).
  bool trayInitialized() const { return trayInitialized_; }
  // Whether the main window is shown; decides the menu's first item. The
  // window is shown at start-up, so it starts true. The page sets it when
  // the window hides by other ways than this object's, then rebuilds the
  // menu.
  bool windowVisible() const { return windowVisible_; }
  void setWindowVisible(bool visible) { windowVisible_ = visible; }
  // The icon file last set by updateSystemTrayStatus.
  const std::optional<std::string>& currentIconPath() const { return currentIconPath_; }

  // The icon and its installed menu, nullptr when there are none.
  QSystemTrayIcon* _systemTray() const { return icon_.get(); }
  QMenu* contextMenu() const { return menu_.get(); }

 private:
  QWidget& requireWindow() const;

  QWidget* window_;
  StationLink* station_;
  boost::asio::any_io_executor loop_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  bool trayInitialized_ = false;
  bool windowVisible_ = true;
  std::optional<std::string> currentIconPath_;
  // Expires with the object: an exit sequence that outlives it checks it
  // after its waits.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orva::ui
