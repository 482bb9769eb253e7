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
#include "ui/start_detached.h"
#include "ui/ui_fixture.h"

namespace ui_test {
namespace {

namespace fs = std::filesystem;
using orva::testing::StdoutCapture;
using orva::testing::TempDir;

// Drives the tray manager directly, with a plain widget in place of the shell. tray_ is declared
// last because it takes the addresses of the window and the station, and so it is destroyed before
// either of them.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.setWindowTitle("tray test window");
    window_.resize(200, 120);
    window_.show();
    station_.tray = &tray_;
    ASSERT_TRUE(loop_.runUntil([&] { return window_.isVisible(); }));
  }

  // Looks at the screen, not at the manager's state: more than 40 pixels in the tray area must be
  // near the colour. The notification area draws in its own time, hence up to 10 s of polling.
  bool trayShows(const QColor& colour) {
    return loop_.runUntil(
        [&] { return countNear(desktop().screenshot(), VirtualDesktop::trayArea(), colour) > 40; },
        10s);
  }

  Loop loop_;
  FakeStation station_{loop_.executor()};
  QWidget window_;
  SystemTrayManager tray_{&window_, &station_, loop_.executor()};
};

TEST_F(TrayTest, IconAndTooltipFollowTheLevelImageSetOncePerChange) {
  loop_.run(tray_.initSystemTray());
  ASSERT_TRUE(tray_.trayInitialized());
  ASSERT_TRUE(trayShows(QColor(0x21, 0x96, 0xF3))) << "the neutral start icon";

  // The four flags stand in the argument order of updateSystemTrayStatus. Neighbouring cases need
  // different icon files, because each one expects exactly one change line; a yellow case
  // therefore sits between two red ones that would otherwise follow each other.
  struct Case {
    bool connected, mjpeg, stream, api;
    const char* file;
    const char* tooltip;
    QColor colour;
  };
  // Each case changes the icon from the one before.
  const Case cases[] = {
      {false, true, false, true, "app_icon_red.ico",
       "🔴 Camera Error - Please check camera connection", kRed},
      {true, true, true, true, "app_icon_green.ico",
       "🟢 All Systems Operational - Ready for measurement", kGreen},
      // No client can reach a station whose API server does not listen.
      {true, true, true, false, "app_icon_red.ico",
       "🔴 API Server not running - Measurement requests unavailable", kRed},
      {true, false, true, true, "app_icon_yellow.ico", "🟡 MJPEG Server not running", kYellow},
      // Connected but not streaming is not ready: red, even with the server up.
      {true, true, false, true, "app_icon_red.ico",
       "🔴 Camera Error - Please check camera connection", kRed},
      {true, false, true, true, "app_icon_yellow.ico", "🟡 MJPEG Server not running", kYellow},
      {false, false, false, false, "app_icon_red.ico",
       "🔴 API Server not running; Camera Error - Please check camera connection", kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    StdoutCapture out;
    // Three identical updates must log a single change: the first sets the icon and the other two
    // find it already in place.
    for (int repeat = 0; repeat < 3; ++repeat)
      loop_.run(tray_.updateSystemTrayStatus(c.connected, c.mjpeg, c.stream, c.api));
    const std::string log = out.finish();
    const std::string expected = (orva::stationFolder() / "assets" / c.file).string();
    EXPECT_EQ(linesWith(log, "[SystemTray] Changing icon to: "),
              std::vector<std::string>{"[SystemTray] Changing icon to: " + expected});
    EXPECT_EQ(tray_.currentIconPath(), expected);
    EXPECT_EQ(tray_._systemTray()->toolTip().toStdString(), c.tooltip);
    // The status mark and the words are drawn, not boxes.
    EXPECT_EQ(boxedInTooltip(tray_._systemTray()->toolTip()), "");
    // The checks above read what the manager reports; this one confirms that the new image has
    // reached the notification area.
    EXPECT_TRUE(trayShows(c.colour));
  }
}

TEST_F(TrayTest, MenuOffersShowOrHideAndALeftClickBringsTheWindowBack) {
  loop_.run(tray_.initSystemTray());
  ASSERT_TRUE(tray_.trayInitialized());
  const std::vector<std::string> whenShown{"Hide", "-", "Exit"};
  const std::vector<std::string> whenHidden{"Show", "-", "Exit"};
  EXPECT_EQ(menuItems(tray_), whenShown);

  // loop_.run comes back once the operation has finished, so the checks can follow at once. The
  // click further down only starts something, and its effect has to be polled for.
  loop_.run(tray_._hideWindow());
  EXPECT_FALSE(window_.isVisible());
  EXPECT_FALSE(tray_.windowVisible());
  EXPECT_EQ(menuItems(tray_), whenHidden);

  // The operator's left click on the icon.
  clickTrayIcon(desktop(), 1, [&](auto span) { loop_.runFor(span); });
  ASSERT_TRUE(loop_.runUntil([&] { return window_.isVisible(); }));
  EXPECT_TRUE(tray_.windowVisible());
  EXPECT_EQ(menuItems(tray_), whenShown);

  // Showing a shown window keeps it shown and the menu as it is.
  loop_.run(tray_._showWindow());
  EXPECT_TRUE(window_.isVisible());
  EXPECT_EQ(menuItems(tray_), whenShown);
}

// Two states have to be undone here. Making a minimised window visible again leaves it minimised,
// so showing it must also clear that state.
TEST_F(TrayTest, ShowBringsBackAWindowThatWasMinimisedBeforeItWasHidden) {
  // Minimised by the window manager, as its title bar button does.
  desktop().run({"/usr/bin/xdotool", "windowminimize", std::to_string(window_.winId())});
  ASSERT_TRUE(loop_.runUntil([&] { return window_.isMinimized(); }));
  loop_.run(tray_._hideWindow());
  loop_.run(tray_._showWindow());
  // Qt counts a minimised window as visible, so isVisible() alone would pass too early.
  ASSERT_TRUE(loop_.runUntil([&] { return window_.isVisible() && !window_.isMinimized(); }));
  EXPECT_TRUE(desktop().waitVisible("tray test window", true, 5s));
}

// With no window both the first way and its fallback fail, and each failure is logged rather than
// thrown: two calls give four lines, in order. rfind with position 0 is a starts-with test, which
// leaves the error text after the colon open.
TEST(TrayWithoutWindow, ShowAndHideLogTheirFallbacksFailingToo) {
  Loop loop;
  SystemTrayManager tray(nullptr, nullptr, loop.executor());
  StdoutCapture out;
  loop.run(tray._hideWindow());
  loop.run(tray._showWindow());
  const std::string log = out.finish();
  const auto lines = linesWith(log, "[SystemTray] ");
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_EQ(lines[0].rfind("[SystemTray] Error hiding window: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("[SystemTray] All hide methods failed: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("[SystemTray] Error showing window: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("[SystemTray] All show methods failed: ", 0), 0u);
}

TEST_F(TrayTest, WithoutANotificationAreaInitFailsAndStatusUpdatesDoNothing) {
  desktop().stopTray();
  // Qt learns of the lost notification area through its event loop, so init must wait until Qt
  // reports it missing.
  ASSERT_TRUE(loop_.runUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
  StdoutCapture out;
  loop_.run(tray_.initSystemTray());
  loop_.run(tray_.updateSystemTrayStatus(true, true, true, true));
  const std::string log = out.finish();
  // The desktop is shared with other tests, so the area is brought back before the results are
  // checked.
  desktop().startTray();
  ASSERT_TRUE(loop_.runUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

  EXPECT_EQ(linesWith(log, "[SystemTray] Failed to initialize system tray: ").size(), 1u) << log;
  EXPECT_FALSE(tray_.trayInitialized());
  EXPECT_EQ(tray_._systemTray(), nullptr);
  // The update call ran after the failed init and must have left no trace: no icon change in the
  // log and no path.
  EXPECT_TRUE(linesWith(log, "[SystemTray] Changing icon").empty()) << log;
  EXPECT_FALSE(tray_.currentIconPath().has_value());
}

TEST(TrayIconPath, TheBundledCopyWinsElseAssetsUnderTheStationFolder) {
  TempDir station;
  const fs::path root = station.path();
  const fs::path assets = root / "assets" / "app_icon_red.ico";
  const fs::path bundled = root / "data" / "qt_assets" / "assets" / "app_icon_red.ico";
  // iconPath depends on whether a file exists, so the content is a dummy. Creating the files one
  // after another moves the same lookup through its stages: none, assets only, both.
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

// Both rounds use the same manager, so this also covers that the tray can be set up again after an
// exit has removed it.
TEST_F(TrayTest, ExitRemovesTheIconClosesTheHostThenEndsWithZeroEvenWhenTheApiStopFails) {
  for (bool stopFails : {false, true}) {
    SCOPED_TRACE(stopFails ? "API stop fails" : "API stop succeeds");
    station_.calls.clear();
    station_.stopFails = stopFails;
    loop_.run(tray_.initSystemTray());
    ASSERT_TRUE(tray_.trayInitialized());
    StdoutCapture out;
    // The fake station records endProcess instead of ending anything, so the test outlives the
    // exit and can check its order.
    loop_.run(tray_._exitApp());
    const std::string log = out.finish();

    // The list is the same in both rounds: a failed API stop is logged, and the host is still
    // closed before the process ends.
    EXPECT_EQ(station_.calls,
              (std::vector<std::string>{"stopApiServer", "closeHost", "endProcess 0"}));
    EXPECT_FALSE(tray_.trayInitialized());
    std::vector<std::string> expected{"[SystemTray] Shutting down application...",
                                      "[SystemTray] Stopping API Server..."};
    // The only log line that differs between the rounds.
    expected.push_back(stopFails ? "[SystemTray] Error stopping API Server: listener gone"
                                 : "[SystemTray] API Server stopped");
    for (const char* l :
         {"[SystemTray] Waiting for resources to be released...",
          "[SystemTray] Application shutdown complete", "[SystemTray] Forcing application exit..."})
      expected.push_back(l);
    EXPECT_EQ(linesWith(log, "[SystemTray] "), expected);
  }
}

TEST(TrayGoneDuringExit, TheSequenceStillClosesTheHostAndEnds) {
  Loop loop;
  FakeStation station(loop.executor());
  QWidget window;
  auto tray = std::make_unique<SystemTrayManager>(&window, &station, loop.executor());
  loop.run(tray->initSystemTray());
  ASSERT_TRUE(tray->trayInitialized());
  StdoutCapture out;
  // Started detached because loop.run would return only after the sequence had ended, leaving no
  // moment to remove the tray in the middle of it.
  orva::ui::startDetached(loop.executor(), tray->_exitApp(), "exit");
  // The first recorded call shows that the sequence is under way; the host is not closed yet.
  ASSERT_TRUE(loop.runUntil([&] { return !station.calls.empty(); }));
  // The shell goes while the sequence waits for clients to let go.
  tray.reset();
  // Three calls make a complete exit, two of them made after the manager was destroyed. The
  // sequence therefore must not reach back into the manager after its wait.
  ASSERT_TRUE(loop.runUntil([&] { return station.calls.size() == 3; }));
  const std::string log = out.finish();
  EXPECT_EQ(station.calls,
            (std::vector<std::string>{"stopApiServer", "closeHost", "endProcess 0"}));
  const auto lines = linesWith(log, "[SystemTray] ");
  ASSERT_FALSE(lines.empty()) << log;
  // The closing line must appear as well, so logging has to work without the manager too.
  EXPECT_EQ(lines.back(), "[SystemTray] Forcing application exit...");
  EXPECT_EQ(linesWith(log, "[SystemTray] Error during shutdown").size(), 0u) << log;
}

}  // namespace
}  // namespace ui_test
