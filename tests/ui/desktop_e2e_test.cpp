// The real station program on a desktop of its own, watched and driven the
// way an operator does: its window and tray icon read from screenshots,
// minimise and close through the window manager, clicks on the tray icon
// and its menu. Each run has its own display, station folder, scene file and
// network namespace (so the fixed ports 8080 and 7777 are its own).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/station.h"
#include "ui/virtual_desktop.h"

namespace ui_test {
namespace {

using namespace std::chrono_literals;
using orva::testing::ChildProcess;
namespace fs = std::filesystem;

constexpr const char* kTitle = "ORVA Metric SDK";
// Generous: the sanitizer build on a busy machine. Nothing here measures time.
constexpr auto kStartLimit = 90s;
constexpr auto kLimit = 30s;

const char* const kNoCamera = "connected: false\n";
const char* const kCamera =
    "connected: true\nserial: VCAM0001\ncamera_height_mm: 1000.0\nnoise: none\nboxes: []\n";

struct RunOptions {
  std::string scene = kNoCamera;
  int holdPort = 0;  // another program holds this port (7777 or 8080) for the whole run
  bool offscreen = false;
};

// One run of orva_ruler_flow_app in a station folder of its own.
class Station {
 public:
  Station(const VirtualDesktop& desktop, RunOptions options) : desktop_(desktop) {
    writeScene(options.scene);
    fs::copy(orva::testing::stationBinDir() + "/assets", folder_.file("assets"));
    options_ = std::move(options);
    start();
  }

  void start() {
    orva::testing::StationLaunch how;
    how.before = {orva::testing::stationBinDir() + "/private_network"};
    if (options_.holdPort != 0)
      how.before.insert(how.before.end(), {"--hold-port", std::to_string(options_.holdPort)});
    how.before.push_back("--");
    how.env = {{"DISPLAY", desktop_.display()},
               {"QT_QPA_PLATFORM", options_.offscreen ? "offscreen" : "xcb"}};
    app_ = folder_.launch(how);
  }

  void writeScene(const std::string& yaml) { folder_.write("scene.yml", yaml); }

  ChildProcess& app() { return *app_; }
  std::optional<size_t> waitLog(const std::string& needle, std::chrono::milliseconds limit = kLimit,
                                size_t from = 0) {
    return app_->waitForLine(needle, limit, from);
  }
  // The first line at or after `from` that starts with `prefix`.
  std::optional<size_t> indexOf(const std::string& prefix, size_t from = 0) const {
    const auto lines = app_->lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return i;
    return std::nullopt;
  }

  // curl from inside the station's network namespace; the HTTP status.
  std::string httpStatus(int port, const std::string& path) const {
    auto out =
        desktop_.run({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(app_->pid()) + "/ns/net",
                      "/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "10", "-w",
                      "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + path});
    return out.value_or("no answer");
  }

 private:
  const VirtualDesktop& desktop_;
  orva::testing::StationFolder folder_;
  RunOptions options_;
  std::unique_ptr<ChildProcess> app_;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop_.ready()) << desktop_.why(); }

  // The window's id once it is shown.
  std::string waitWindow() {
    EXPECT_TRUE(desktop_.waitVisible(kTitle, true, kStartLimit)) << "the window never showed";
    const auto ids = desktop_.visibleWindows(kTitle);
    return ids.empty() ? std::string() : ids.front();
  }

  // Waits until the window's level (its icon and heading, in the upper half
  // of the card) carries `colour` and none of `absent`. The rows below show
  // each server's own state in green or red whatever the level.
  bool windowShows(const std::string& id, QColor colour, std::vector<QColor> absent) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    do {
      auto area = desktop_.windowGeometry(id);
      if (area) area->setHeight(area->height() * 55 / 100);
      const QImage shot = desktop_.screenshot();
      if (area && countNear(shot, *area, colour) > 200) {
        bool clean = true;
        for (const QColor& a : absent) clean = clean && countNear(shot, *area, a, 25) == 0;
        if (clean) return true;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  bool trayShows(QColor colour, QColor absent) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    do {
      const QImage shot = desktop_.screenshot();
      if (countNear(shot, VirtualDesktop::trayArea(), colour) > 40 &&
          countNear(shot, VirtualDesktop::trayArea(), absent) == 0)
        return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // Opens the tray's menu with a right click and picks an item by keys.
  void pickFromTrayMenu(const std::string& keys) {
    clickTrayIcon(desktop_, 3);
    std::this_thread::sleep_for(400ms);
    desktop_.key(keys);
  }

  VirtualDesktop desktop_;
};

TEST_F(DesktopTest, WithoutACameraTheWindowAndTheTrayAreRed) {
  Station station(desktop_, {});
  const std::string window = waitWindow();
  ASSERT_TRUE(station.waitLog("[StatusPage] Camera status listener setup complete", kStartLimit))
      << station.app().text();
  EXPECT_TRUE(windowShows(window, kRed, {kGreen, kOrange})) << station.app().text();
  // The tray takes the level at the first 2-second tick.
  const auto change = station.waitLog("[SystemTray] Changing icon to: ", kLimit);
  ASSERT_TRUE(change) << station.app().text();
  EXPECT_NE(station.app().lines()[*change].find("app_icon_red.ico"), std::string::npos);
  EXPECT_TRUE(trayShows(kRed, kGreen));
}

TEST_F(DesktopTest, OnTheVirtualCameraGreenOrOrangeWhenTheStreamPortIsTaken) {
  struct Case {
    bool portTaken;
    const char* serverLine;
    QColor window;
    std::vector<QColor> notInWindow;
    QColor tray;
    const char* trayIcon;
  };
  for (const Case& c : {Case{false,
                             "[StatusPage] MJPEG stream server started successfully on port 7777",
                             kGreen,
                             {kRed, kOrange},
                             kGreen,
                             "app_icon_green.ico"},
                        Case{true,
                             "[StatusPage] Failed to start MJPEG stream server",
                             kOrange,
                             {kGreen, kRed},
                             kYellow,
                             "app_icon_yellow.ico"}}) {
    SCOPED_TRACE(c.portTaken ? "port 7777 taken" : "port 7777 free");
    Station station(desktop_, {kCamera, c.portTaken ? 7777 : 0});
    const std::string window = waitWindow();
    ASSERT_TRUE(station.waitLog(c.serverLine, kStartLimit)) << station.app().text();
    ASSERT_TRUE(
        station.waitLog("[StatusPage] State updated - isCameraConnected: true", kStartLimit))
        << station.app().text();
    EXPECT_TRUE(windowShows(window, c.window, c.notInWindow)) << station.app().text();
    EXPECT_TRUE(station.waitLog(c.trayIcon, kLimit)) << station.app().text();
    EXPECT_TRUE(trayShows(c.tray, kRed));
  }
}

// Another program on port 8080: the station runs on as its start-up rules
// say (window, tray, camera, stream), but it must not look ready, since no
// client can reach it.
TEST_F(DesktopTest, WithTheApiPortTakenTheWindowAndTheTrayAreRedAndTheStationRunsOn) {
  Station station(desktop_, {kCamera, 8080});
  const std::string window = waitWindow();
  ASSERT_TRUE(station.waitLog("[ApiServer] ❌ Failed to start API server: bind: Address already in use",
                              kStartLimit))
      << station.app().text();
  ASSERT_TRUE(
      station.waitLog("[StatusPage] State updated - isCameraConnected: true", kStartLimit))
      << station.app().text();
  EXPECT_TRUE(station.waitLog(
      "[StatusPage] API server not listening: no measurement requests can be served", 0ms));
  EXPECT_TRUE(windowShows(window, kRed, {kGreen, kOrange})) << station.app().text();
  EXPECT_TRUE(station.waitLog("app_icon_red.ico", kLimit)) << station.app().text();
  EXPECT_TRUE(trayShows(kRed, kGreen));
  EXPECT_EQ(station.httpStatus(7777, "/"), "200") << "the stream serves on";
  EXPECT_FALSE(station.app().wait(0ms).has_value()) << station.app().text();
  station.app().signal(SIGTERM);
  EXPECT_EQ(station.app().wait(kLimit), std::optional<int>(0)) << station.app().text();
}

TEST_F(DesktopTest, AnUnpluggedCameraTurnsThePageRedAtOnceAndTheTrayAtTheNextTick) {
  Station station(desktop_, {std::string(kCamera) + "unplug_after_frames: 150\n"});
  const std::string window = waitWindow();
  const auto connected =
      station.waitLog("[StatusPage] State updated - isCameraConnected: true", kStartLimit);
  ASSERT_TRUE(connected) << station.app().text();
  ASSERT_TRUE(station.waitLog("app_icon_green.ico", kLimit, *connected)) << station.app().text();

  const auto lost =
      station.waitLog("[StatusPage] State updated - isCameraConnected: false", 60s, *connected);
  ASSERT_TRUE(lost) << station.app().text();
  EXPECT_TRUE(windowShows(window, kRed, {kGreen, kOrange}));
  const auto trayRed = station.waitLog("app_icon_red.ico", kLimit, *connected);
  ASSERT_TRUE(trayRed) << station.app().text();
  EXPECT_GT(*trayRed, *lost) << "the tray follows the page";
  EXPECT_TRUE(trayShows(kRed, kGreen));
}

TEST_F(DesktopTest, MinimiseAndCloseHideTheWindowAndTheTrayBringsItBack) {
  Station station(desktop_, {});
  const std::string window = waitWindow();
  ASSERT_TRUE(station.waitLog("[SystemTray] System tray initialized successfully", kStartLimit))
      << station.app().text();

  // Minimise: the window goes to the tray, not to an icon of the window
  // manager; the menu's first item is then "Show".
  size_t mark = station.app().lines().size();
  desktop_.run({"/usr/bin/xdotool", "windowminimize", window});
  ASSERT_TRUE(
      station.waitLog("[SystemTray] Context menu updated. Window visible: false", kLimit, mark));
  EXPECT_TRUE(desktop_.waitVisible(kTitle, false, kLimit));
  const auto state = desktop_.run({"/usr/bin/xprop", "-id", window, "WM_STATE"});
  EXPECT_EQ(state.value_or("").find("Iconic"), std::string::npos) << *state;
  // On a loaded machine the menu may appear after the keys meant for it,
  // which are then lost: close whatever opened and ask again.
  bool shown = false;
  for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
    pickFromTrayMenu("Down Return");
    shown = desktop_.waitVisible(kTitle, true, 10s);
    if (!shown) desktop_.key("Escape");
  }
  EXPECT_TRUE(shown) << "the first item showed the window";

  // Close through the window manager: hidden as well, and a left click on
  // the icon shows it again.
  mark = station.app().lines().size();
  desktop_.run({"/usr/bin/wmctrl", "-i", "-c", window});
  ASSERT_TRUE(
      station.waitLog("[SystemTray] Context menu updated. Window visible: false", kLimit, mark));
  EXPECT_TRUE(desktop_.waitVisible(kTitle, false, kLimit));
  clickTrayIcon(desktop_, 1);
  EXPECT_TRUE(desktop_.waitVisible(kTitle, true, kLimit));
  EXPECT_FALSE(station.app().wait(0ms).has_value())
      << "closing the window does not end the station";
}

TEST_F(DesktopTest, EveryWayOutClosesTheCameraFirstAndEndsWithZero) {
  enum class Way { TrayExit, Sigterm, Sigint };
  for (Way way : {Way::TrayExit, Way::Sigterm, Way::Sigint}) {
    SCOPED_TRACE(way == Way::TrayExit ? "tray Exit" : way == Way::Sigterm ? "SIGTERM" : "SIGINT");
    Station station(desktop_, {kCamera});
    waitWindow();
    ASSERT_TRUE(
        station.waitLog("[StatusPage] State updated - isCameraConnected: true", kStartLimit))
        << station.app().text();
    ASSERT_TRUE(station.waitLog("[SystemTray] System tray initialized successfully", kLimit));
    if (way == Way::TrayExit) {
      // Exit is the last item of the menu.
      pickFromTrayMenu("Up Return");
    } else {
      station.app().signal(way == Way::Sigterm ? SIGTERM : SIGINT);
    }
    EXPECT_EQ(station.app().wait(kLimit), std::optional<int>(0)) << station.app().text();

    const std::vector<std::string> sequence{"[SystemTray] Shutting down application...",
                                            "[SystemTray] Stopping API Server...",
                                            "[SystemTray] API Server stopped",
                                            "[SystemTray] Waiting for resources to be released...",
                                            "[SystemTray] Application shutdown complete",
                                            "[SystemTray] Forcing application exit..."};
    size_t at = 0;
    for (const std::string& line : sequence) {
      const auto found = station.indexOf(line, at);
      ASSERT_TRUE(found) << "missing in order: " << line << "\n" << station.app().text();
      at = *found;
    }
    // The camera worker ended after the exit began and before the process.
    const auto loopEnded = station.indexOf("[RulerMain] 🔴 Camera loop ended", at);
    EXPECT_TRUE(loopEnded) << station.app().text();

    if (way == Way::TrayExit) {
      // The camera was given back: a new start right away finds it.
      station.start();
      EXPECT_TRUE(
          station.waitLog("[StatusPage] State updated - isCameraConnected: true", kStartLimit))
          << station.app().text();
      station.app().signal(SIGTERM);
      EXPECT_EQ(station.app().wait(kLimit), std::optional<int>(0));
    }
  }
}

TEST_F(DesktopTest, WithoutANotificationAreaTheWindowAndServersWorkOn) {
  for (bool offscreen : {true, false}) {
    SCOPED_TRACE(offscreen ? "offscreen platform" : "desktop without a tray");
    desktop_.stopTray();
    Station station(desktop_, {kNoCamera, 0, offscreen});
    ASSERT_TRUE(station.waitLog("[SystemTray] Failed to initialize system tray: ", kStartLimit))
        << station.app().text();
    ASSERT_TRUE(station.waitLog(
        "[StatusPage] MJPEG stream server started successfully on port 7777", kStartLimit));
    ASSERT_TRUE(station.waitLog("[Main] API server started successfully", kStartLimit));
    EXPECT_EQ(station.httpStatus(8080, "/no/such/route"), "404");
    EXPECT_EQ(station.httpStatus(7777, "/"), "200");
    if (!offscreen) {
      EXPECT_TRUE(desktop_.waitVisible(kTitle, true, kLimit));
    }
    EXPECT_FALSE(station.app().wait(0ms).has_value()) << station.app().text();
    station.app().signal(SIGTERM);
    EXPECT_EQ(station.app().wait(kLimit), std::optional<int>(0)) << station.app().text();
    desktop_.startTray();
  }
}

}  // namespace
}  // namespace ui_test
