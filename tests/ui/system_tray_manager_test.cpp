// The tray icon on a real notification area: its image, tooltip and menu
// follow the station and the window; the exit sequence closes the host before
// the process ends, whatever failed before.
#include <QWidget>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/child_process.h"
#include "common/stdout_capture.h"
#include "orva_base/station_folder.h"
#include "ui/ui_fixture.h"

namespace ui_test {
namespace {

namespace fs = std::filesystem;
using orva::testing::StdoutCapture;
using orva::testing::TempDir;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.setWindowTitle("tray test window");
    window_.resize(200, 120);
    window_.show();
    SystemTrayManager::bind(&window_, &station_, loop_.executor());
    ASSERT_TRUE(loop_.runUntil([&] { return window_.isVisible(); }));
  }
  void TearDown() override { SystemTrayManager::unbind(); }

  bool trayShows(const QColor& colour) {
    return loop_.runUntil(
        [&] { return countNear(desktop().screenshot(), VirtualDesktop::trayArea(), colour) > 40; },
        10s);
  }

  Loop loop_;
  FakeStation station_{loop_.executor()};
  QWidget window_;
};

TEST_F(TrayTest, IconAndTooltipFollowTheLevelImageSetOncePerChange) {
  loop_.run(SystemTrayManager::initSystemTray());
  ASSERT_TRUE(SystemTrayManager::trayInitialized);
  ASSERT_TRUE(trayShows(QColor(0x21, 0x96, 0xF3))) << "the neutral start icon";

  struct Case {
    bool connected, mjpeg, stream;
    const char* file;
    const char* tooltip;
    QColor colour;
  };
  const Case cases[] = {
      {false, true, false, "app_icon_red.ico", "🔴 Camera Error - Please check camera connection",
       kRed},
      {true, true, true, "app_icon_green.ico",
       "🟢 All Systems Operational - Ready for measurement", kGreen},
      {true, false, true, "app_icon_yellow.ico", "🟡 MJPEG Server not running", kYellow},
      // Connected but not streaming is not ready: red, even with the server up.
      {true, true, false, "app_icon_red.ico", "🔴 Camera Error - Please check camera connection",
       kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    StdoutCapture out;
    for (int repeat = 0; repeat < 3; ++repeat)
      loop_.run(SystemTrayManager::updateSystemTrayStatus(c.connected, c.mjpeg, c.stream));
    const std::string log = out.finish();
    const std::string expected = (orva::stationFolder() / "assets" / c.file).string();
    EXPECT_EQ(linesWith(log, "[SystemTray] Changing icon to: "),
              std::vector<std::string>{"[SystemTray] Changing icon to: " + expected});
    EXPECT_EQ(SystemTrayManager::currentIconPath, expected);
    EXPECT_EQ(SystemTrayManager::_systemTray()->toolTip().toStdString(), c.tooltip);
    EXPECT_TRUE(trayShows(c.colour));
  }
}

TEST_F(TrayTest, MenuOffersShowOrHideAndALeftClickBringsTheWindowBack) {
  loop_.run(SystemTrayManager::initSystemTray());
  ASSERT_TRUE(SystemTrayManager::trayInitialized);
  const std::vector<std::string> whenShown{"Hide", "-", "Exit"};
  const std::vector<std::string> whenHidden{"Show", "-", "Exit"};
  EXPECT_EQ(menuItems(), whenShown);

  loop_.run(SystemTrayManager::_hideWindow());
  EXPECT_FALSE(window_.isVisible());
  EXPECT_FALSE(SystemTrayManager::windowVisible);
  EXPECT_EQ(menuItems(), whenHidden);

  // The operator's left click on the icon.
  clickTrayIcon(desktop(), 1);
  ASSERT_TRUE(loop_.runUntil([&] { return window_.isVisible(); }));
  EXPECT_TRUE(SystemTrayManager::windowVisible);
  EXPECT_EQ(menuItems(), whenShown);

  // Showing a shown window keeps it shown and the menu as it is.
  loop_.run(SystemTrayManager::_showWindow());
  EXPECT_TRUE(window_.isVisible());
  EXPECT_EQ(menuItems(), whenShown);
}

TEST_F(TrayTest, ShowBringsBackAWindowThatWasMinimisedBeforeItWasHidden) {
  // Minimised by the window manager, as its title bar button does.
  desktop().run({"/usr/bin/xdotool", "windowminimize", std::to_string(window_.winId())});
  ASSERT_TRUE(loop_.runUntil([&] { return window_.isMinimized(); }));
  loop_.run(SystemTrayManager::_hideWindow());
  loop_.run(SystemTrayManager::_showWindow());
  ASSERT_TRUE(loop_.runUntil([&] { return window_.isVisible() && !window_.isMinimized(); }));
  EXPECT_TRUE(desktop().waitVisible("tray test window", true, 5s));
}

TEST(TrayWithoutWindow, ShowAndHideLogTheirFallbacksFailingToo) {
  Loop loop;
  SystemTrayManager::bind(nullptr, nullptr, loop.executor());
  StdoutCapture out;
  loop.run(SystemTrayManager::_hideWindow());
  loop.run(SystemTrayManager::_showWindow());
  const std::string log = out.finish();
  SystemTrayManager::unbind();
  const auto lines = linesWith(log, "[SystemTray] ");
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_EQ(lines[0].rfind("[SystemTray] Error hiding window: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("[SystemTray] All hide methods failed: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("[SystemTray] Error showing window: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("[SystemTray] All show methods failed: ", 0), 0u);
}

TEST_F(TrayTest, WithoutANotificationAreaInitFailsAndStatusUpdatesDoNothing) {
  desktop().stopTray();
  ASSERT_TRUE(loop_.runUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
  StdoutCapture out;
  loop_.run(SystemTrayManager::initSystemTray());
  loop_.run(SystemTrayManager::updateSystemTrayStatus(true, true, true));
  const std::string log = out.finish();
  desktop().startTray();
  ASSERT_TRUE(loop_.runUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

  EXPECT_EQ(linesWith(log, "[SystemTray] Failed to initialize system tray: ").size(), 1u) << log;
  EXPECT_FALSE(SystemTrayManager::trayInitialized);
  EXPECT_EQ(SystemTrayManager::_systemTray(), nullptr);
  EXPECT_TRUE(linesWith(log, "[SystemTray] Changing icon").empty()) << log;
  EXPECT_FALSE(SystemTrayManager::currentIconPath.has_value());
}

TEST(TrayIconPath, TheBundledCopyWinsElseAssetsUnderTheStationFolder) {
  TempDir station;
  const fs::path root = station.path();
  const fs::path assets = root / "assets" / "app_icon_red.ico";
  const fs::path bundled = root / "data" / "qt_assets" / "assets" / "app_icon_red.ico";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "icon";
  };

  // Nothing anywhere: the assets path all the same.
  EXPECT_EQ(SystemTrayManager::iconPath("app_icon_red.ico", root), assets.string());
  touch(assets);
  EXPECT_EQ(SystemTrayManager::iconPath("app_icon_red.ico", root), assets.string());
  touch(bundled);
  EXPECT_EQ(SystemTrayManager::iconPath("app_icon_red.ico", root), bundled.string());
  // Another icon with no bundled copy still comes from assets.
  EXPECT_EQ(SystemTrayManager::iconPath("app_icon_green.ico", root),
            (root / "assets" / "app_icon_green.ico").string());
}

TEST_F(TrayTest, ExitRemovesTheIconClosesTheHostThenEndsWithZeroEvenWhenTheApiStopFails) {
  for (bool stopFails : {false, true}) {
    SCOPED_TRACE(stopFails ? "API stop fails" : "API stop succeeds");
    station_.calls.clear();
    station_.stopFails = stopFails;
    loop_.run(SystemTrayManager::initSystemTray());
    ASSERT_TRUE(SystemTrayManager::trayInitialized);
    StdoutCapture out;
    loop_.run(SystemTrayManager::_exitApp());
    const std::string log = out.finish();

    EXPECT_EQ(station_.calls,
              (std::vector<std::string>{"stopApiServer", "closeHost", "endProcess 0"}));
    EXPECT_FALSE(SystemTrayManager::trayInitialized);
    std::vector<std::string> expected{"[SystemTray] Shutting down application...",
                                      "[SystemTray] Stopping API Server..."};
    expected.push_back(stopFails ? "[SystemTray] Error stopping API Server: listener gone"
                                 : "[SystemTray] API Server stopped");
    for (const char* l :
         {"[SystemTray] Waiting for resources to be released...",
          "[SystemTray] Application shutdown complete", "[SystemTray] Forcing application exit..."})
      expected.push_back(l);
    EXPECT_EQ(linesWith(log, "[SystemTray] "), expected);
  }
}

}  // namespace
}  // namespace ui_test
