// The application as a process: it comes up with its plugin, keeps running
// without one, and ends cleanly on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "common/child_process.h"
#include "common/station.h"

namespace {

using namespace std::chrono_literals;
using orva::testing::ChildProcess;
using orva::testing::TempDir;
namespace fs = std::filesystem;

ChildProcess::Options appIn(const std::string& binDir, const std::string& workDir) {
  ChildProcess::Options o;
  o.argv = {binDir + "/orva_ruler_flow_app"};
  o.workingDirectory = workDir;
  o.setEnv = {{"QT_QPA_PLATFORM", "offscreen"}};
  return o;
}

TEST(AppLifecycle, LoadsThePluginAndEndsCleanlyOnEachStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    // On the virtual camera: the drivers OpenNI2 finds on the machine leave
    // allocations behind when they are unloaded, which would hide ours.
    orva::testing::StationFolder station;
    station.write("scene.yml", "serial: VCAM0001\ncamera_height_mm: 1000.0\n");
    const auto launched = station.launch();
    ChildProcess& app = *launched;
    ASSERT_TRUE(app.waitForLine("[Main] Starting application...", 20s)) << app.text();
    EXPECT_TRUE(app.waitForLine("[Plugin] Constructor: Camera info initialized", 1s)) << app.text();
    app.signal(sig);
    EXPECT_EQ(app.wait(20s), std::optional<int>(0)) << "signal " << sig << "\n" << app.text();
    // A stop signal takes the tray's exit path, which gives the camera back.
    EXPECT_TRUE(app.waitForLine("[SystemTray] Application shutdown complete", 0ms)) << app.text();
  }
}

TEST(AppLifecycle, RunsOnWithoutItsPlugin) {
  // A station folder holding the program and the host library but no plugin.
  TempDir bin;
  const std::string from = orva::testing::stationBinDir();
  for (const char* f : {"orva_ruler_flow_app", "liborva_host.so"})
    fs::copy_file(from + "/" + f, bin.file(f));
  ChildProcess app(appIn(bin.path(), bin.path()));
  ASSERT_TRUE(app.waitForLine("[Main] Starting application...", 20s)) << app.text();
  EXPECT_FALSE(app.waitForLine("[Plugin] Constructor: Camera info initialized", 0ms));
  EXPECT_FALSE(app.wait(500ms).has_value()) << "the program must keep running\n" << app.text();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(20s), std::optional<int>(0)) << app.text();
}

}  // namespace
