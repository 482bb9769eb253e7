// The application shell: the main window with the station's title and dark
// theme, holding the one page the station has, the status page. It also owns
// the tray, bound to this window and to the station for the exit sequence,
// and hands it to the page and to whoever starts the exit.
//
// Thread: the loop thread only, after the QApplication exists.
#pragma once

#include <QWidget>

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "ui/system_tray_manager.h"

namespace orva::ui {

class StationLink;
class StatusPage;

class MyApp : public QWidget {
 public:
  static constexpr const char* kTitle = "ORVA Metric SDK";
  static constexpr int kWidth = 370;
  static constexpr int kHeight = 520;

  // Applies the shell's look to the whole application (title, dark theme,
  // en-US locale) and creates the tray. `station` must outlive the shell.
  MyApp(boost::asio::any_io_executor loop, StationLink& station);
  // The home page's teardown first, then the tray goes.
  ~MyApp() override;

  // The window options of start-up: normal title bar with its buttons, not
  // full screen, maximised or minimised, 370 x 520 centred on the display
  // under the mouse pointer (else the primary one), transparent background,
  // shown in the task bar. Returns at once; the window is shown and focused
  // on a later loop turn, once it exists on the display.
  void prepareWindow();

  // The home page fills the window; the shell owns it.
  void setHomePage(std::unique_ptr<StatusPage> page);
  StatusPage* homePage() const { return page_; }

  // The station's tray icon and exit sequence; it lives as long as the
  // shell, and the page must not outlive it.
  SystemTrayManager& tray() { return tray_; }

 protected:
  // The window's background is transparent; the shell paints the theme's
  // dark background over all of it.
  void paintEvent(QPaintEvent* event) override;

 private:
  boost::asio::any_io_executor loop_;
  SystemTrayManager tray_;
  StatusPage* page_ = nullptr;
};

}  // namespace orva::ui
