// The station's one screen: a status card that tells the operator at a
// glance whether the station can measure (camera connected and streaming,
// API server listening, MJPEG server running), with a row for each server
// that shows that server's own state. When first shown it also starts the station's local
// machinery: the camera, the MJPEG server, the tray icon, the camera status
// listener and the 2-second refresh that pushes the same status to the tray.
// A camera that a status reports as not connected (pulled, never plugged,
// failed to start) is looked for again at the next refresh, so a cable put
// back needs nobody at a keyboard.
// Closing or minimising the window hides it to the tray.
//
// Thread: the loop thread only. The page's coroutines and listeners stop
// touching it once it is destroyed.
#pragma once

#include <QWidget>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "orva_host/value.h"
#include "support/publisher.h"
#include "ui/station_link.h"
#include "ui/status_level.h"

class QLabel;
class QToolButton;

namespace orva::ui {

class StatusCard;
class SystemTrayManager;

struct StatusPageOptions {
  std::chrono::milliseconds statusPeriod{2000};
};

class StatusPage : public QWidget {
 public:
  static constexpr const char* kTitle = "ORVA Metric SDK - Status";

  // Offers the registry a parameter controller and takes the MJPEG server
  // (not yet started). `station` and `tray` must outlive the page.
  StatusPage(boost::asio::any_io_executor loop, StationLink& station, SystemTrayManager& tray,
             std::shared_ptr<PreviewServer> mjpegServer, StatusPageOptions options = {},
             QWidget* parent = nullptr);
  // The page's teardown: the timer, window events, both servers, the tray.
  ~StatusPage() override;

  bool isStreamActive = false;
  bool isCameraConnected = false;
  bool isMjpegServerRunning = false;
  // Taken from the station when the page is built and at every refresh.
  bool isApiServerListening = false;

  StatusLevel level() const {
    return statusLevel(isCameraConnected, isMjpegServerRunning, isStreamActive,
                       isApiServerListening);
  }
  // What the card shows now: the message, and the badges of the rows
  // "API Server" and "Streaming Server", each "OK" or "ERROR" by that
  // server's own state.
  QString messageText() const;
  QString apiBadgeText() const;
  QString badgeText() const;

  boost::asio::awaitable<void> _initializeStream();
  boost::asio::awaitable<void> _startMjpegServer();
  boost::asio::awaitable<void> _initSystemTray();
  void _listenToCameraStatus();
  // Reads the API server's state, redraws, then pushes the flags to the
  // tray.
  void _updateStatus();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _startActions();
  void _onCameraStatus(const host::ValueMap& event);
  void _redraw();
  // Takes the API server's state from the station; logs a change.
  void _readApiServerState();
  boost::asio::awaitable<void> _hideToTray();
  void _armStatusTimer();

  boost::asio::any_io_executor loop_;
  StationLink& station_;
  SystemTrayManager& tray_;
  std::shared_ptr<PreviewServer> mjpegServer_;
  StatusPageOptions options_;
  boost::asio::steady_timer statusTimer_;
  // Expires with the page: coroutines and listeners that outlive it check
  // it after every wait.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  bool started_ = false;
  // Set by a status that says the camera is not connected; the next
  // refresh opens the camera again.
  bool reopenDue_ = false;
  bool apiStateRead_ = false;
  QWidget* watchedWindow_ = nullptr;

  QToolButton* minimiseButton_ = nullptr;
  QToolButton* closeButton_ = nullptr;
  StatusCard* card_ = nullptr;
  QLabel* iconLabel_ = nullptr;
  QLabel* headingLabel_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QLabel* apiBadgeLabel_ = nullptr;
  QLabel* badgeLabel_ = nullptr;
};

}  // namespace orva::ui
