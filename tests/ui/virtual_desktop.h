// A desktop of its own for a test: an Xvfb display, optionally a window
// manager (openbox, so minimise and close go the way an operator's do) and a
// notification area (trayer, docked at the top right corner), plus the
// operator's tools on it: xdotool, wmctrl and screenshots.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace ui_test {

struct DesktopOptions {
  bool windowManager = true;
  bool tray = true;
};

class VirtualDesktop {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 800;
  // Where trayer docks: the top right corner.
  static constexpr int kTrayWidth = 96;
  static constexpr int kTrayHeight = 32;

  explicit VirtualDesktop(DesktopOptions options = {});
  ~VirtualDesktop();
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  // False when the display could not be started; why() says what failed.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  // ":N"
  const std::string& display() const { return display_; }

  void startTray();
  void stopTray();

  // Runs a command with this display; returns its standard output, or
  // std::nullopt when it exits non-zero.
  std::optional<std::string> run(const std::vector<std::string>& argv) const;

  // Visible top-level windows whose title is exactly `title`.
  std::vector<std::string> visibleWindows(const std::string& title) const;
  // Waits until visibleWindows(title) is non-empty (or, with `visible`
  // false, empty).
  bool waitVisible(const std::string& title, bool visible, std::chrono::milliseconds limit) const;

  QImage screenshot() const;
  // The tray's rectangle on the screen.
  static QRect trayArea() { return QRect(kWidth - kTrayWidth, 0, kTrayWidth, kTrayHeight); }
  // The middle of what the tray shows (its icons), found on a screenshot;
  // std::nullopt while the tray is empty.
  std::optional<QPoint> trayIconCentre() const;
  // The smallest rectangle around everything painted in the tray area.
  QRect trayIcons() const;
  // The window's rectangle on the screen (client area).
  std::optional<QRect> windowGeometry(const std::string& windowId) const;

  // Clicks at a point of the screen (1 left, 3 right).
  void click(QPoint at, int button) const;
  void key(const std::string& keys) const;

 private:
  std::map<std::string, std::string> env() const;

  std::unique_ptr<orva::testing::ChildProcess> xvfb_;
  std::unique_ptr<orva::testing::ChildProcess> wm_;
  std::unique_ptr<orva::testing::ChildProcess> tray_;
  struct LastClick {
    QPoint at;
    int button;
    std::chrono::steady_clock::time_point when;
  };
  mutable std::optional<LastClick> lastClick_;
  std::string display_;
  bool ready_ = false;
  std::string why_;
};

// Clicks the tray's icon (1 left, 3 right); fails the test when the tray
// shows none within 10 s. The tray embeds an icon some time after the
// program asked for it, and an in-process program embeds it only while its
// loop runs: `pass` lets that time go by (by default a plain sleep).
void clickTrayIcon(const VirtualDesktop& desktop, int button,
                   const std::function<void(std::chrono::milliseconds)>& pass = {});

// Pixels of `image` inside `area` within `tolerance` (per channel) of
// `colour`.
int countNear(const QImage& image, const QRect& area, QColor colour, int tolerance = 40);

// The level colours as the window and the tray icons draw them.
inline const QColor kRed(0xF4, 0x43, 0x36);
inline const QColor kGreen(0x4C, 0xAF, 0x50);
inline const QColor kOrange(0xFF, 0x98, 0x00);
inline const QColor kYellow(0xFF, 0xC1, 0x07);

}  // namespace ui_test
