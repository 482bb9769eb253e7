// The status window in process on a real display: the shell with its page,
// started the way main starts it, against stand-ins for the camera client,
// the event hub, the MJPEG server and the rest of the station.
#include <QLabel>
#include <QToolButton>

#include <algorithm>

#include "common/stdout_capture.h"
#include "ui/my_app.h"
#include "ui/status_page.h"
#include "ui/ui_fixture.h"

namespace ui_test {
namespace {

using orva::host::Value;
using orva::testing::StdoutCapture;
using orva::ui::MyApp;
using orva::ui::StatusLevel;
using orva::ui::StatusPage;
using orva::ui::StatusPageOptions;

// A period no test waits for: ticks happen when a test calls _updateStatus.
constexpr auto kNoTick = std::chrono::hours(1);

// Members are torn down in reverse order of declaration, but TearDown removes the shell by hand
// first, so the loop can still run what its destruction leaves queued. page(), tray() and label()
// reach through shell_ and are valid only between start() and that reset.
class PageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A refresh a test started may still be on its way to the tray: it ends
    // before the tray does.
    loop_.runFor(20ms);
    // The station holds a plain pointer to a tray that the shell owns. Clearing it before the
    // reset keeps the station from pointing at a destroyed tray during the last run of the loop.
    station_.tray = nullptr;
    shell_.reset();
    loop_.runFor(20ms);
  }

  // Builds the shell and its page as main does and waits until the start
  // actions have run.
  void start(std::chrono::milliseconds period = kNoTick) {
    // Listeners of earlier pages stay subscribed: a page never cancels.
    const size_t listeners = station_.cameraStatusStream().listenerCount() + 1;
    // The order matters: the tray lives in the shell, and both the station and the page are handed
    // a reference to it, so the shell has to exist before either. The window is prepared before
    // the page goes in.
    shell_ = std::make_unique<MyApp>(loop_.executor(), station_);
    station_.tray = &tray();
    shell_->prepareWindow();
    shell_->setHomePage(std::make_unique<StatusPage>(loop_.executor(), station_, tray(), preview_,
                                                     StatusPageOptions{period}));
    // The start actions run on the loop, so the wait needs four signs at once: window shown,
    // server start tried, tray ready, listener added. It asks for exactly one server start, so a
    // test that calls start() twice must swap in a new FakePreview. A failed ASSERT leaves start()
    // only; the calling test carries on.
    ASSERT_TRUE(loop_.runUntil([&] {
      return shell_->isVisible() && preview_->starts == 1 && tray().trayInitialized() &&
             station_.cameraStatusStream().listenerCount() == listeners;
    })) << "shown "
        << shell_->isVisible() << ", server starts " << preview_->starts << ", tray "
        << tray().trayInitialized() << ", listeners "
        << station_.cameraStatusStream().listenerCount() << " of " << listeners;
    loop_.runFor(20ms);
  }

  StatusPage& page() { return *shell_->homePage(); }
  SystemTrayManager& tray() { return shell_->tray(); }
  // Finds the label by its Qt object name. findChild gives null for an unknown name and the result
  // is used directly, so renaming a label in the page means renaming it here.
  QString label(const char* name) { return page().findChild<QLabel*>(name)->text(); }

  // The level icon as drawn, counted in each level colour.
  std::array<int, 3> iconColours() {
    // The counts come back as green, orange, red; PageLevels relies on that order when it picks
    // the index for a level.
    const QImage icon = page().findChild<QLabel*>("levelIcon")->grab().toImage();
    return {countNear(icon, icon.rect(), kGreen, 30), countNear(icon, icon.rect(), kOrange, 30),
            countNear(icon, icon.rect(), kRed, 30)};
  }

  // The event goes out first and the loop runs afterwards, so the page's listener has had its turn
  // when this returns. The wait is a fixed 30 ms; tests that need a certain state poll for it on
  // top.
  void publishAndSettle(ValueMap event) {
    station_.publishStatus(std::move(event));
    loop_.runFor(30ms);
  }

  // loop_ comes first because station_ is built from its executor, and so it is also destroyed
  // last.
  Loop loop_;
  FakeStation station_{loop_.executor()};
  // Shared with the page, so the test can still read the stop count after the shell and its page
  // are gone.
  std::shared_ptr<FakePreview> preview_ = std::make_shared<FakePreview>();
  std::unique_ptr<MyApp> shell_;
};

TEST_F(PageTest, StartsItsMachineryInOrderWithTheWindowPreparedAndCentred) {
  // Capturing begins before start(), or the first lines of the start sequence would be missed.
  // finish() hands back the text before the checks run.
  StdoutCapture out;
  start();
  const std::string log = out.finish();

  EXPECT_EQ(shell_->windowTitle().toStdString(), "ORVA Metric SDK");
  EXPECT_EQ(shell_->size(), QSize(370, 520));
  EXPECT_FALSE(shell_->isMinimized() || shell_->isMaximized() || shell_->isFullScreen());
  // Manhattan length adds the horizontal and vertical offsets: a window 20 right and 15 down of
  // (640, 400) gives 35 and passes, while 25 and 20 give 45 and fail. The slack leaves room for
  // the window manager's frame.
  EXPECT_LE((shell_->geometry().center() - QPoint(640, 400)).manhattanLength(), 40)
      << "centred on the only display";
  EXPECT_TRUE(desktop().waitVisible("ORVA Metric SDK", true, 5s));
  EXPECT_NE(page().findChild<QLabel*>("title"), nullptr);
  EXPECT_EQ(label("title").toStdString(), "ORVA Metric SDK - Status");

  // Compares the whole list, so an additional station call during start fails the test just as a
  // missing or swapped one does.
  EXPECT_EQ(station_.calls, (std::vector<std::string>{"offerParameterController", "openCamera"}));
  const std::vector<std::string> order{
      "[StatusPage] Starting camera stream...",
      "[StatusPage] Camera open command sent, waiting for camera_status event from native...",
      "[StatusPage] Starting MJPEG stream server...",
      "[StatusPage] MJPEG stream server started successfully on port 7777",
      "[StatusPage] Setting up camera status listener...",
      "[StatusPage] Camera status listener setup complete"};
  EXPECT_EQ(linesWith(log, "[StatusPage] "), order) << log;
  EXPECT_EQ(linesWith(log, "[SystemTray] System tray initialized successfully").size(), 1u);
}

// One row of the level table. The four fields after the name are fed to the fakes or published as
// an event; the rest is what the card and the tray must then show.
struct LevelCase {
  const char* name;
  std::optional<bool> mjpegStarts;  // std::nullopt: startServer throws
  bool cameraConnected;             // a camera status event says so
  bool openFails;
  bool apiListening;                // false: port 8080 was held by another program
  // A degraded station is orange on the card but uses the yellow icon file in the tray, which is
  // why level and trayIcon are listed separately.
  StatusLevel level;
  const char* message;
  const char* apiBadge;  // each row shows its own server's state
  // The stream server's row. It follows mjpegStarts alone: without a camera it still reads OK as
  // long as the server started.
  const char* badge;
  const char* trayIcon;
};

// PageTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PageLevels : public PageTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PageLevels, CardAndTrayShowTheLevel) {
  const LevelCase& c = GetParam();
  // The fakes are set up before start(), because opening the camera and starting the server happen
  // inside it. Set later, these answers would come too late for the page.
  preview_->startAnswer = c.mjpegStarts;
  station_.openFails = c.openFails;
  station_.apiListening = c.apiListening;
  StdoutCapture out;
  start();
  // Rows without a camera publish nothing, so they check the state a page has before its first
  // camera event, not the one after a disconnect.
  if (c.cameraConnected) {
    publishAndSettle(cameraStatus(true));
    ASSERT_TRUE(loop_.runUntil([&] { return page().isCameraConnected; }));
  }
  const std::string log = out.finish();

  EXPECT_EQ(page().level(), c.level);
  EXPECT_EQ(label("message").toStdString(), c.message);
  EXPECT_EQ(label("apiBadge").toStdString(), c.apiBadge);
  EXPECT_EQ(label("badge").toStdString(), c.badge);
  EXPECT_EQ(label("heading").toStdString(), "System Status");
  const auto colours = iconColours();
  // Index into the green, orange, red counts: Operational is 0, Degraded 1 and Error 2.
  const size_t drawn = c.level == StatusLevel::Operational ? 0
                       : c.level == StatusLevel::Degraded  ? 1
                                                           : 2;
  for (size_t i = 0; i < colours.size(); ++i) {
    if (i == drawn) {
      // More than 60 pixels of the expected colour and not one of the other two. The colour
      // tolerance of 30 in iconColours must therefore stay small enough to keep orange apart from
      // its neighbours.
      EXPECT_GT(colours[i], 60) << "icon colour " << i;
    } else {
      EXPECT_EQ(colours[i], 0) << "icon colour " << i;
    }
  }
  // Tests whether the optional is empty, not whether it holds false. ServerStartThrows takes this
  // branch, PortTaken the next one, and rows with true need neither line.
  if (!c.mjpegStarts) {
    EXPECT_EQ(
        linesWith(log, "[StatusPage] Error starting MJPEG stream server: socket table full").size(),
        1u);
  } else if (!*c.mjpegStarts) {
    EXPECT_EQ(linesWith(log, "[StatusPage] Failed to start MJPEG stream server").size(), 1u);
  }
  if (c.openFails) {
    EXPECT_EQ(
        linesWith(log, "[StatusPage] Failed to start camera stream: INIT_ERROR: no device").size(),
        1u);
  }
  EXPECT_EQ(linesWith(log, "[StatusPage] API server not listening: no measurement requests can "
                           "be served")
                .size(),
            c.apiListening ? 0u : 1u);

  // The tray takes the same level at the next tick.
  page()._updateStatus();
  // Waiting for just some path works because the one-hour period keeps the timer quiet: the call
  // above is the tick that supplies it.
  ASSERT_TRUE(loop_.runUntil([&] { return tray().currentIconPath().has_value(); }));
  EXPECT_NE(tray().currentIconPath()->find(c.trayIcon), std::string::npos);
}

// The rows also fix which fault wins. A stream failure alone is Degraded, but with the API port
// taken as well the level is Error and the message names the API server; with API and camera both
// down, the API server comes first and the camera second. The names become part of the test names,
// so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Levels, PageLevels,
    ::testing::Values(
        // The stream serves without a camera: its row says so.
        LevelCase{"NoCamera", true, false, false, true, StatusLevel::Error,
                  "Camera Error\nPlease check camera connection", "OK", "OK", "app_icon_red.ico"},
        LevelCase{"CameraAndServer", true, true, false, true, StatusLevel::Operational,
                  "All Systems Operational\nReady for measurement", "OK", "OK",
                  "app_icon_green.ico"},
        LevelCase{"PortTaken", false, true, false, true, StatusLevel::Degraded,
                  "MJPEG Server Not Running\nStreaming unavailable", "OK", "ERROR",
                  "app_icon_yellow.ico"},
        LevelCase{"ServerStartThrows", std::nullopt, true, false, true, StatusLevel::Degraded,
                  "MJPEG Server Not Running\nStreaming unavailable", "OK", "ERROR",
                  "app_icon_yellow.ico"},
        LevelCase{"OpenCameraFails", true, false, true, true, StatusLevel::Error,
                  "Camera Error\nPlease check camera connection", "OK", "OK", "app_icon_red.ico"},
        // Everything else ready, but no client can reach the station.
        LevelCase{"ApiPortTaken", true, true, false, false, StatusLevel::Error,
                  "API Server Not Running\nMeasurement requests unavailable", "ERROR", "OK",
                  "app_icon_red.ico"},
        LevelCase{"ApiPortTakenNoCamera", true, false, false, false, StatusLevel::Error,
                  "API Server Not Running\nCamera Error", "ERROR", "OK",
                  "app_icon_red.ico"},
        LevelCase{"ApiAndStreamPortsTaken", false, true, false, false, StatusLevel::Error,
                  "API Server Not Running\nMeasurement requests unavailable", "ERROR", "ERROR",
                  "app_icon_red.ico"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageTest, ADisconnectTurnsThePageRedAtOnceAndTheTrayAtTheNextTick) {
  start();
  publishAndSettle(cameraStatus(true));
  page()._updateStatus();
  // currentIconPath() is an optional, so it is tested before it is read. Later waits in this test
  // skip that, since a path has been set by then.
  ASSERT_TRUE(loop_.runUntil([&] {
    return tray().currentIconPath() && tray().currentIconPath()->ends_with("app_icon_green.ico");
  }));

  // No tick follows this event, so whatever changes on the page comes from the listener itself.
  publishAndSettle(cameraStatus(false));
  EXPECT_EQ(page().level(), StatusLevel::Error);
  EXPECT_EQ(label("badge").toStdString(), "OK") << "the stream still serves";
  EXPECT_TRUE(tray().currentIconPath()->ends_with("app_icon_green.ico"))
      << "the tray waits for its tick";
  page()._updateStatus();
  ASSERT_TRUE(
      loop_.runUntil([&] { return tray().currentIconPath()->ends_with("app_icon_red.ico"); }));

  // That tick also looked for the camera again: once per status that said
  // it is gone, not at every tick.
  const auto opens = [&] {
    return std::count(station_.calls.begin(), station_.calls.end(), "openCamera");
  };
  // One open comes from start() and the second from the tick after the disconnect.
  EXPECT_TRUE(loop_.runUntil([&] { return opens() == 2; }));
  page()._updateStatus();
  // A wrong third open would need time to show up, so the loop runs on before the count is checked
  // again.
  loop_.runFor(30ms);
  EXPECT_EQ(opens(), 2);
}

TEST_F(PageTest, AnApiServerThatStopsListeningTurnsPageAndTrayRedAtTheNextRefresh) {
  start();
  publishAndSettle(cameraStatus(true));
  ASSERT_TRUE(loop_.runUntil([&] { return page().level() == StatusLevel::Operational; }));

  // Flipping the flag sends no event. The page can only find out by asking the station during a
  // refresh.
  station_.apiListening = false;
  StdoutCapture out;
  page()._updateStatus();
  ASSERT_TRUE(loop_.runUntil([&] {
    return tray().currentIconPath() && tray().currentIconPath()->ends_with("app_icon_red.ico");
  }));
  EXPECT_EQ(page().level(), StatusLevel::Error);
  EXPECT_EQ(label("apiBadge").toStdString(), "ERROR");
  EXPECT_EQ(tray()._systemTray()->toolTip().toStdString(),
            "🔴 API Server not running - Measurement requests unavailable");

  // Listening again: green at the next refresh, each change logged once.
  station_.apiListening = true;
  // Two refreshes are started without running the loop in between, so the second must not report
  // the same change again.
  page()._updateStatus();
  page()._updateStatus();
  ASSERT_TRUE(
      loop_.runUntil([&] { return tray().currentIconPath()->ends_with("app_icon_green.ico"); }));
  EXPECT_EQ(label("apiBadge").toStdString(), "OK");
  EXPECT_EQ(linesWith(out.finish(), "[StatusPage] API server"),
            (std::vector<std::string>{
                "[StatusPage] API server not listening: no measurement requests can be served",
                "[StatusPage] API server listening"}));
}

// The one test here that waits for the timer to do the work: it does not call _updateStatus. Ticks
// before the event may show red first, so it waits for green rather than for the first icon.
TEST_F(PageTest, TheStatusTimerPushesTheLevelToTheTray) {
  start(std::chrono::milliseconds(100));
  publishAndSettle(cameraStatus(true));
  EXPECT_TRUE(loop_.runUntil([&] {
    return tray().currentIconPath() && tray().currentIconPath()->ends_with("app_icon_green.ico");
  }));
}

TEST_F(PageTest, CameraStatusEventsOfTheWrongShapeChangeNothing) {
  start();
  publishAndSettle(cameraStatus(true));
  // The baseline has to be Operational. The malformed events all try to report a lost camera, so
  // applying even part of one would turn the page red.
  ASSERT_EQ(page().level(), StatusLevel::Operational);

  const std::vector<ValueMap> malformed{
      ValueMap{{"type", "camera_status"}, {"connected", "false"}},
      ValueMap{{"type", "camera_status"}, {"connected", int32_t{0}}},
      ValueMap{{"type", "camera_status"}, {"connected", false}, {"message", int32_t{5}}},
      ValueMap{{"type", "camera_status"}, {"connected", false}, {"cameraName", ValueMap{}}},
      ValueMap{{"type", "camera_status"}, {"connected", false}, {"serialNumber", 1.5}},
  };
  StdoutCapture out;
  // A bad field rejects the whole event: with connected false and message 5, the valid false is
  // not applied either. Texts and numbers are not converted to a bool.
  for (const ValueMap& event : malformed) publishAndSettle(event);
  const std::string log = out.finish();
  EXPECT_EQ(page().level(), StatusLevel::Operational);
  EXPECT_TRUE(page().isCameraConnected && page().isStreamActive);
  // Receipt is logged before the fields are checked, so five bad events give five receipt lines
  // but no state update.
  EXPECT_EQ(linesWith(log, "[StatusPage] 📷 Received camera status event: ").size(),
            malformed.size());
  EXPECT_TRUE(linesWith(log, "[StatusPage] State updated").empty());

  // Absent "connected" and null texts are allowed: absent counts as false.
  StdoutCapture second;
  publishAndSettle(ValueMap{{"type", "camera_status"}, {"message", Value()}});
  const std::string lines = second.finish();
  EXPECT_EQ(page().level(), StatusLevel::Error);
  const std::vector<std::string> expected{
      "[StatusPage] ========================================",
      "[StatusPage] 📷 Received camera status event: {type: camera_status, message: null}",
      "[StatusPage] Parsed event data:",
      "[StatusPage] - Connected: false",
      "[StatusPage] - Message: ",
      "[StatusPage] - Camera Name: ",
      "[StatusPage] - Serial Number: ",
      "[StatusPage] Current state before update - isCameraConnected: true, isStreamActive: true",
      "[StatusPage] State updated - isCameraConnected: false, isStreamActive: false",
      "[StatusPage] ========================================"};
  EXPECT_EQ(linesWith(lines, "[StatusPage] "), expected);
}

// Each round is a full life of the shell inside one test, so it ends by resetting by hand what
// start() and the call count depend on.
TEST_F(PageTest, CloseAndMinimiseHideTheWindowToTheTray) {
  for (bool minimise : {false, true}) {
    SCOPED_TRACE(minimise ? "minimise" : "close");
    start();
    if (minimise) {
      // Through the window manager, as its title bar button does; it
      // ignores the request for a window it has not mapped yet.
      ASSERT_TRUE(desktop().waitVisible("ORVA Metric SDK", true, 5s));
      desktop().run({"/usr/bin/xdotool", "windowminimize", std::to_string(shell_->winId())});
    } else {
      shell_->close();
    }
    // Hidden, not merely minimised: Qt still calls a minimised window
    // visible.
    ASSERT_TRUE(loop_.runUntil([&] { return !shell_->isVisible() && !tray().windowVisible(); }));
    EXPECT_EQ(menuItems(tray()), (std::vector<std::string>{"Show", "-", "Exit"}));
    EXPECT_TRUE(desktop().waitVisible("ORVA Metric SDK", false, 5s));

    // Button 1 is the left button. The callback keeps the Qt loop running during the click's
    // pauses, so the application can answer it.
    clickTrayIcon(desktop(), 1, [&](auto span) { loop_.runFor(span); });
    ASSERT_TRUE(loop_.runUntil([&] { return shell_->isVisible() && !shell_->isMinimized(); }));
    EXPECT_EQ(menuItems(tray()), (std::vector<std::string>{"Hide", "-", "Exit"}));
    // The two calls are the ones start() made; an exit would have added stopApiServer and more.
    EXPECT_TRUE(station_.calls.size() == 2) << "no exit";
    // Called by hand between rounds, and by the framework once more at the end, which does no harm
    // because resetting an empty shell_ does nothing. Without the new FakePreview the next start()
    // would see two server starts and wait in vain for one.
    TearDown();
    preview_ = std::make_shared<FakePreview>();
    station_.calls.clear();
  }
}

TEST_F(PageTest, TitleButtonsHideToTheTrayAndExit) {
  start();
  auto* minimise = page().findChild<QToolButton*>("minimiseButton");
  auto* close = page().findChild<QToolButton*>("closeButton");
  EXPECT_EQ(minimise->toolTip().toStdString(), "縮小到工具列");
  EXPECT_EQ(close->toolTip().toStdString(), "關閉應用程式");
  // Drawn as text, not as boxes: a font on the machine has the characters.
  EXPECT_EQ(boxedInTooltip(minimise->toolTip()), "");
  EXPECT_EQ(boxedInTooltip(close->toolTip()), "");
  EXPECT_TRUE(minimise->isEnabled() && close->isEnabled());

  minimise->click();
  ASSERT_TRUE(loop_.runUntil([&] { return !shell_->isVisible(); }));
  EXPECT_EQ(menuItems(tray()), (std::vector<std::string>{"Show", "-", "Exit"}));

  // Drops the two calls made by start(), so the list below holds the exit sequence alone. The
  // page's close button exits, unlike closing the window, which only hides it.
  station_.calls.clear();
  close->click();
  // The exit runs over several turns of the loop, so the wait is for its last call, not for the
  // first to appear.
  ASSERT_TRUE(loop_.runUntil(
      [&] { return !station_.calls.empty() && station_.calls.back() == "endProcess 0"; }));
  EXPECT_EQ(station_.calls,
            (std::vector<std::string>{"stopApiServer", "closeHost", "endProcess 0"}));
}

TEST_F(PageTest, TeardownStopsTimerServersAndTray) {
  start(std::chrono::milliseconds(50));
  // The first ticks turn the icon red: there is no camera.
  const auto trayShowsRed = [] {
    return countNear(desktop().screenshot(), VirtualDesktop::trayArea(), kRed) > 40;
  };
  ASSERT_TRUE(loop_.runUntil(trayShowsRed));
  // Begins after the icon has turned red, which keeps the start-up lines out of the comparison
  // below.
  StdoutCapture out;
  station_.tray = nullptr;
  shell_.reset();
  // The page is gone; its timer must not tick into it.
  loop_.runFor(200ms);
  const std::string log = out.finish();
  EXPECT_EQ(preview_->stops, 1);
  EXPECT_TRUE(loop_.runUntil([&] { return !trayShowsRed(); }))
      << "the icon is still in the notification area";
  const std::vector<std::string> expected{
      "[StatusPage] Disposing StatusPage...",  "[StatusPage] Status update timer cancelled",
      "[StatusPage] Stopping MJPEG Server...", "[StatusPage] MJPEG Server stopped",
      "[StatusPage] Stopping API Server...",   "[StatusPage] API Server stopped",
      "[StatusPage] StatusPage disposed"};
  const auto lines = linesWith(log, "[StatusPage] ");
  // Guards the iterator arithmetic below, which needs at least seven lines. Only the first seven
  // are compared, so later page lines are tolerated.
  ASSERT_GE(lines.size(), expected.size()) << log;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  // The fixture's TearDown still follows, but finds no shell left to stop.
  EXPECT_EQ(std::count(station_.calls.begin(), station_.calls.end(), "stopApiServer"), 1);
}

}  // namespace
}  // namespace ui_test
