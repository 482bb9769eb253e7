// The application as a process: it comes up with its plugin, keeps running
// without one, ends cleanly on SIGINT, SIGTERM and SIGHUP, and answers HEAD
// on every route without bytes that would upset a keep-alive client.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/raw_client.h"
#include "common/child_process.h"
#include "common/own_network.h"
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
  // SIGHUP as well: a closed terminal or a service manager's reload stops
  // the station in order, as SIGTERM does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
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
    EXPECT_TRUE(app.waitForLine("[Main] Signal " + std::to_string(sig) + " received", 0ms))
        << app.text();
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

// Every route of the station, as the running program lists its own table,
// and paths it has no route for: HEAD on each, one after the other on one
// keep-alive connection, then a GET whose answer must still parse. A HEAD
// answer carrying bytes would be read as the start of the next answer.
TEST(AppLifecycle, HeadOnEveryRouteLeavesTheConnectionReadable) {
  orva::testing::enterOwnNetwork();
  orva::testing::StationFolder station;
  station.write("scene.yml", "serial: VCAM0001\ncamera_height_mm: 1000.0\n");
  const auto app = station.start();

  // Every listed path, and whether a GET route has it (HEAD then runs that
  // route); a parameter stands for one path segment, so any name will do.
  std::vector<std::string> paths;
  std::set<std::string> getPaths;
  const std::regex listed(R"(^\[ApiServer\] - (\w+) +(/\S*)$)");
  for (const std::string& line : app->lines()) {
    std::smatch m;
    if (!std::regex_match(line, m, listed)) continue;
    paths.push_back(std::regex_replace(m[2].str(), std::regex("<[^>]+>"), "x.jpg"));
    if (m[1] == "GET") getPaths.insert(paths.back());
  }
  ASSERT_GE(paths.size(), 11u) << app->text();
  for (const char* unknown : {"/page", "/no/such/route", "/v1/record/", "/images/"})
    paths.push_back(unknown);

  orva::api::testing::RawClient client(8080, std::chrono::seconds(30));
  for (const std::string& path : paths) {
    SCOPED_TRACE("HEAD " + path);
    ASSERT_TRUE(client.send("HEAD " + path + " HTTP/1.1\r\nHost: station\r\n\r\n"));
    const auto answer = client.read(/*forHead=*/true);
    ASSERT_TRUE(answer) << "no answer that parses";
    if (path == "/v1/record") {
      // A streamed listing's HEAD says chunked, as its GET does, and
      // carries no chunk.
      EXPECT_TRUE(answer->chunked());
      EXPECT_EQ(answer->count("Content-Length"), 0u);
    } else {
      EXPECT_EQ(std::string((*answer)["Content-Length"]), "0");
    }
    EXPECT_TRUE(answer->keep_alive());
    if (path == "/v1/measure" || path == "/v1/calibrate") {
      // Nothing runs: a JSON answer's headers.
      EXPECT_EQ(answer->result_int(), 200);
      EXPECT_EQ(std::string((*answer)["Content-Type"]), "application/json; charset=utf-8");
    } else if (getPaths.count(path) != 0) {
      // The GET answer's status and type, whatever they are (an error of
      // the second version is a problem document).
      orva::api::testing::RawClient getClient(8080, std::chrono::seconds(30));
      ASSERT_TRUE(getClient.send("GET " + path + " HTTP/1.1\r\nHost: station\r\n\r\n"));
      const auto got = getClient.read();
      ASSERT_TRUE(got) << "GET " << path << " did not parse";
      EXPECT_EQ(answer->result_int(), got->result_int());
      EXPECT_EQ(std::string((*answer)["Content-Type"]), std::string((*got)["Content-Type"]));
    } else {
      EXPECT_EQ(answer->result_int(), 404);
      EXPECT_EQ(std::string((*answer)["Content-Type"]), "text/plain; charset=utf-8");
    }
  }
  ASSERT_TRUE(client.send("GET /v1/record/count HTTP/1.1\r\nHost: station\r\n\r\n"));
  const auto last = client.read();
  ASSERT_TRUE(last) << "the GET after the HEAD answers did not parse";
  EXPECT_EQ(last->result_int(), 200);
  EXPECT_EQ(last->body().rfind(R"({"code":200,"data":{)", 0), 0u) << last->body();

  // The camera is open by now: a hang-up gives it back before the end.
  app->signal(SIGHUP);
  EXPECT_EQ(app->wait(20s), std::optional<int>(0)) << app->text();
  const auto closed = app->waitForLine("[RulerMain] Device closed!", 0ms);
  ASSERT_TRUE(closed) << app->text();
  EXPECT_TRUE(app->waitForLine("[Main] Stopped", 0ms, *closed)) << app->text();
}

}  // namespace
