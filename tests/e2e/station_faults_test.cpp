// The station through the faults of a working day, end to end on the
// virtual camera and the virtual scale: a stop and a fresh start, a camera
// pulled out and put back, a scale that falls silent and comes back, one
// whose line is pulled out and put back or plugged in only after the start,
// and frames that carry no usable weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "station_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orva::testing::ChildProcess;
using orva::testing::Reply;
using orva::testing::StationLaunch;
namespace fs = std::filesystem;

class StationFaultsTest : public orva::testing::StationTest {
 protected:
  // Calibrates on the empty floor, widens the region and puts the box down.
  void calibrateAndPlaceBox(ChildProcess& app) {
    setScene(false);
    std::this_thread::sleep_for(1500ms);
    const Reply calibrated = curl("GET", "/v1/calibrate");
    ASSERT_EQ(calibrated.status, 200) << calibrated.body << app.text();
    calibratedHeight = calibrated.envelope()["data"]["height"].get<double>();
    EXPECT_NEAR(calibratedHeight, 1000.0, 3.0);
    widenMeasuringRegion();
    setScene(true);
    std::this_thread::sleep_for(1500ms);
  }

  double calibratedHeight = 0.0;

  // One measurement of the box; its data, or null when it failed.
  json measureBox(ChildProcess& app) {
    const Reply r = curl("GET", "/v1/measure");
    EXPECT_EQ(r.status, 200) << r.body << app.text();
    if (r.status != 200) return nullptr;
    const json data = r.envelope()["data"];
    EXPECT_NEAR(std::max(data["length"].get<double>(), data["width"].get<double>()), 300.0, 3.0);
    EXPECT_NEAR(data["height"].get<double>(), 150.0, 3.0);
    return data;
  }

  static void stop(std::unique_ptr<ChildProcess>& app) {
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->text();
  }

  size_t offlineCases() {
    const fs::path folder = station.file("OfflineData");
    if (!fs::exists(folder)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
  }
};

// The site's own station file, shared by its stations and linked into
// this one's folder: a comment, quotes around texts that would read as
// something else without them, and the product type the records carry.
// The offline-data switch makes the plugin's reading of the file visible:
// a file it cannot load leaves the switch off.
constexpr const char* kSiteFile =
    "%YAML:1.0\n---\n# Dock 3, set up by the integrator\nCameraModel: 1\nImageBufferCount: 3\n"
    "MeasureCount: 5\nDepthDistanceFilter: 0.08\nLenghtThreshold: 12.0\nWidthThreshold: 12.0\n"
    "HeightThreshold: 12.0\nProductType: 1\nSite: \"Dock 3: north\"   # where it stands\n"
    "Code: \"0012\"\nLimit: \".nan\"\nSerialPort: \"/dev/ttyS0\"\nRulerDebug: 1\n";

// The site's file with the height the calibration answered as its last
// line, every other byte as the site wrote it.
void expectSiteFileWithHeight(const std::string& file, double height) {
  std::string site = kSiteFile;
  site.pop_back();  // the station writes no line break at the end
  const std::string prefix = site + "\nCalibrationHeight: ";
  ASSERT_EQ(file.rfind(prefix, 0), 0u) << file;
  EXPECT_EQ(std::stod(file.substr(prefix.size())), height) << file;
}

TEST_F(StationFaultsTest, ARestartKeepsTheRecordsAndTheSitesOwnStationFile) {
  orva::testing::TempDir sharedFolder;
  const std::string shared = sharedFolder.file("test_type.yml");
  std::ofstream(shared) << kSiteFile;
  fs::remove(station.file("test_type.yml"));
  fs::create_symlink(shared, station.file("test_type.yml"));

  auto app = startStation();
  calibrateAndPlaceBox(*app);
  const json first = measureBox(*app);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(offlineCases(), 1u);

  // The calibration wrote through the link into the shared file, and only
  // its own line (the region's lines follow it).
  EXPECT_TRUE(fs::is_symlink(station.file("test_type.yml")));
  const std::string rewritten = orva::testing::readFile(shared);
  expectSiteFileWithHeight(rewritten, calibratedHeight);
  stop(app);

  // The second start reads the rewritten file: the plugin loads it, the
  // application finds its scale's port in it.
  app = startStation();
  EXPECT_TRUE(app->waitForLine("Load test type yml file success. test_type.yml", 5s))
      << app->text();
  EXPECT_TRUE(
      app->waitForLine("[MeasurementController] Using serial port from config: /dev/ttyS0", 5s));
  EXPECT_EQ(orva::testing::readFile(shared), rewritten);

  const Reply listed = curl("GET", "/v1/record");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json records = listed.envelope()["data"]["recordList"];
  ASSERT_EQ(records.size(), 1u) << listed.body;
  EXPECT_EQ(records[0]["calibrationData"],
            "measurement_" + std::to_string(first["timestamp"].get<int64_t>()))
      << records[0];
  EXPECT_EQ(records[0]["weight"], 2.5) << records[0];
  EXPECT_EQ(records[0]["measurementType"], "HANDHOLD") << records[0];

  // The region widened before the restart was kept in the file, after the
  // height, and given to the camera again: the restarted station measures
  // the box without being told the region once more, and its plugin, still
  // in debug, keeps the offline data.
  EXPECT_NE(rewritten.find("\nMeasureRoiWidth: 0.6\nMeasureRoiHeight: 0.6"), std::string::npos)
      << rewritten;
  EXPECT_TRUE(app->waitForLine("[ParameterController] MeasureRoiWidth from test_type.yml: 0.6", 5s))
      << app->text();
  ASSERT_FALSE(measureBox(*app).is_null());
  EXPECT_EQ(offlineCases(), 2u);
  EXPECT_EQ(recordCount(), 2);
  EXPECT_EQ(sqlite("SELECT DISTINCT measurement_type FROM measurements;"), "HANDHOLD\n");

  // A calibration after the restart replaces the height instead of adding
  // a second one.
  setScene(false);
  std::this_thread::sleep_for(1500ms);
  const Reply again = curl("GET", "/v1/calibrate");
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string twice = orva::testing::readFile(shared);
  expectSiteFileWithHeight(twice, again.envelope()["data"]["height"].get<double>());

  // Made read-only by the site: the camera is calibrated, the file is left
  // alone, and the answer says so.
  fs::permissions(shared, fs::perms(0444));
  const Reply readOnly = curl("GET", "/v1/calibrate");
  EXPECT_EQ(readOnly.status, 500) << readOnly.body;
  const json envelope = readOnly.envelope();
  EXPECT_EQ(envelope["code"], 500);
  EXPECT_NEAR(envelope["data"]["height"].get<double>(), 1000.0, 3.0);
  EXPECT_EQ(envelope["info"], "Calibration done, but the height was not saved: " +
                                  fs::canonical(shared).string() + " is read-only");
  EXPECT_EQ(orva::testing::readFile(shared), twice);
  EXPECT_TRUE(
      app->waitForLine("Failed to save calibration height: " + fs::canonical(shared).string() +
                           " is read-only; the file is left as it was",
                       5s));
  stop(app);
}

TEST_F(StationFaultsTest, AnUnpluggedCameraFailsMeasuresAtOnceAndIsReopenedWhenPluggedBack) {
  auto app = startStation();
  calibrateAndPlaceBox(*app);
  ASSERT_FALSE(measureBox(*app).is_null());

  // Pulled while a measure waits for its frames: the measure ends with the
  // camera's state once the station notices.
  size_t before = app->lines().size();
  setScene(true, false);
  auto started = std::chrono::steady_clock::now();
  const Reply during = curl("GET", "/v1/measure", 40s);
  const auto duringTook = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(during.status, 400) << during.body;
  EXPECT_EQ(
      during.body,
      R"({"code":413,"data":null,"info":"Measure failed: Camera disconnected - USB may be unplugged"})");
  EXPECT_LT(duringTook, 30s);
  ASSERT_TRUE(
      app->waitForLine("- Message: Camera disconnected - USB may be unplugged", 20s, before))
      << app->text();

  // Known to be gone: answered at once, and the station says no camera.
  started = std::chrono::steady_clock::now();
  const Reply idle = curl("GET", "/v1/measure", 40s);
  const auto idleTook = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(idle.body, during.body);
  EXPECT_LT(idleTook, 2s);
  const json info = curl("GET", "/v1/system_info").envelope()["data"];
  EXPECT_EQ(info["cameraName"], "Not Initialized") << info;
  EXPECT_EQ(info["cameraSerial"], "") << info;
  EXPECT_EQ(recordCount(), 1);

  // Plugged back: found again at a status refresh, without a restart.
  before = app->lines().size();
  started = std::chrono::steady_clock::now();
  setScene(true, true);
  ASSERT_TRUE(app->waitForLine("- Message: Camera initialized successfully", 20s, before))
      << app->text();
  const auto reopenTook = std::chrono::steady_clock::now() - started;
  EXPECT_LT(reopenTook, 10s);
  EXPECT_EQ(curl("GET", "/v1/system_info").envelope()["data"]["cameraSerial"], "VCAM0001");
  widenMeasuringRegion();
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(measureBox(*app).is_null());
  EXPECT_EQ(recordCount(), 2);
  std::cout << "[camera unplug] measure during unplug answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(duringTook).count()
            << " ms, while known gone after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(idleTook).count()
            << " ms; reopened "
            << std::chrono::duration_cast<std::chrono::milliseconds>(reopenTook).count()
            << " ms after the replug\n";
  stop(app);
}

TEST_F(StationFaultsTest, StartedWithoutACameraMeasuresFailAtOnceUntilOneIsPlugged) {
  setScene(true, false);
  StationLaunch how;
  how.scaleDevice = "/dev/ttyS0";
  auto app = station.launch(how);
  ASSERT_TRUE(app->waitForLine("[Main] API server started successfully", 60s)) << app->text();
  ASSERT_TRUE(app->waitForLine("- Message: Cannot open camera device", 20s)) << app->text();
  // More than the plugin's mailbox holds: none waits, none is refused as busy.
  for (int i = 0; i < 12; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const Reply r = curl("GET", "/v1/measure", 40s);
    EXPECT_EQ(r.body,
              R"({"code":413,"data":null,"info":"Measure failed: Cannot open camera device"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  const size_t before = app->lines().size();
  setScene(true, true);
  ASSERT_TRUE(app->waitForLine("- Message: Camera initialized successfully", 20s, before))
      << app->text();
  widenMeasuringRegion();
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(measureBox(*app).is_null());
  stop(app);
}

// The scale's faults on one station, each followed by a measurement: it
// falls silent and comes back; its USB adapter is pulled out and put back
// (the old line hangs up, the name is gone for a while, then a new line
// answers under the same name with another parcel on it); it sends frames
// that carry no usable weight.
TEST_F(StationFaultsTest, AScaleThatFallsSilentOrIsPulledOutWeighsAgainWhenItIsBack) {
  auto app = startStation();
  calibrateAndPlaceBox(*app);
  json data = measureBox(*app);
  ASSERT_FALSE(data.is_null());
  EXPECT_DOUBLE_EQ(data["weight"].get<double>(), 2.5);
  EXPECT_EQ(data["weight_status"], "ok");

  // Silent: the health check fails once the last frame is 5 s old.
  size_t from = app->lines().size();
  setScaleScript("pause\n");
  ASSERT_TRUE(
      app->waitForLine("[MeasurementController] ⚠ Weight Scale health check failed", 20s, from))
      << app->text();
  from = app->lines().size();
  data = measureBox(*app);
  ASSERT_FALSE(data.is_null());
  EXPECT_DOUBLE_EQ(data["weight"].get<double>(), 0.0);
  EXPECT_EQ(data["weight_status"], "no scale");
  EXPECT_TRUE(app->waitForLine("[MeasurementController] Scale not connected, weight set to 0.0 kg",
                               5s, from));

  // Back with another parcel: the next check (one every 2 s) passes and
  // weights return.
  from = app->lines().size();
  setScaleScript("weight 4.20\n");
  ASSERT_TRUE(
      app->waitForLine("[MeasurementController] ✓ Weight Scale health check passed", 10s, from));
  data = measureBox(*app);
  ASSERT_FALSE(data.is_null());
  EXPECT_DOUBLE_EQ(data["weight"].get<double>(), 4.2);
  EXPECT_EQ(data["weight_status"], "ok");

  // Pulled out: no weight while the line is gone.
  from = app->lines().size();
  setScaleScript("unplug\n");
  ASSERT_TRUE(app->waitForLine("[MeasurementController] ⚠ Weight Scale line lost on /dev/ttyS0",
                               10s, from))
      << app->text();
  data = measureBox(*app);
  ASSERT_FALSE(data.is_null());
  EXPECT_EQ(data["weight"], 0.0);
  EXPECT_EQ(data["weight_status"], "no scale");
  std::this_thread::sleep_for(2s);  // at least one more tick of the outage

  // A new line under the same name, with a parcel of 7.7 kg.
  const size_t plugged = app->lines().size();
  setScaleScript("weight 7.70\n");
  ASSERT_TRUE(app->waitForLine(
      "[MeasurementController] ✓ Weight Scale connected successfully on /dev/ttyS0", 10s, plugged))
      << app->text();
  ASSERT_TRUE(
      app->waitForLine("[MeasurementController] ✓ Weight Scale health check passed", 10s, plugged));
  data = measureBox(*app);
  ASSERT_FALSE(data.is_null());
  EXPECT_EQ(data["weight"], 7.7);
  EXPECT_EQ(data["weight_status"], "ok");

  // The outage, however many ticks it lasted, was told once.
  const std::vector<std::string> lines = app->lines();
  std::vector<std::string> told;
  for (size_t i = from; i < lines.size(); ++i) {
    for (const char* mark : {"[MeasurementController] ⚠", "[MeasurementController] ✗",
                             "[MeasurementController] ✓"}) {
      if (lines[i].find(mark) != std::string::npos) told.push_back(lines[i]);
    }
  }
  ASSERT_EQ(told.size(), 5u) << app->text();
  EXPECT_NE(told[0].find("⚠ Weight Scale line lost on /dev/ttyS0"), std::string::npos);
  EXPECT_NE(told[1].find("✗ Weight Scale connection failed on /dev/ttyS0: "), std::string::npos);
  EXPECT_NE(told[2].find("⚠ Weight Scale health check failed"), std::string::npos);
  EXPECT_NE(told[3].find("✓ Weight Scale connected successfully on /dev/ttyS0"), std::string::npos);
  EXPECT_NE(told[4].find("✓ Weight Scale health check passed"), std::string::npos);

  // Frames that are no weight: measured, weighing 0.0, with the reason.
  const struct {
    const char* script;
    double weight;
    const char* status;
  } frames[] = {
      {"frame \"US,+0009.99  kg\"\n", 0.0, "unstable"},
      {"frame \"OL,+9999999  kg\"\n", 0.0, "overload"},
      {"weight 500 g\n", 0.5, "ok"},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.script);
    setScaleScript(f.script);
    std::this_thread::sleep_for(300ms);  // three frames of the new kind
    data = measureBox(*app);
    ASSERT_FALSE(data.is_null());
    EXPECT_EQ(data["weight"], f.weight);
    EXPECT_EQ(data["weight_status"], f.status);
  }
  EXPECT_EQ(sqlite("SELECT weight FROM measurements ORDER BY id;"),
            "2.5\n0.0\n4.2\n0.0\n7.7\n0.0\n0.0\n0.5\n");
  stop(app);
}

TEST_F(StationFaultsTest, AScaleMissingAtStartIsFoundWhenPluggedIn) {
  setScaleScript("unplug\n");
  auto app = startStation();
  ASSERT_TRUE(app->waitForLine("[MeasurementController] Error initializing scales: ", 5s))
      << app->text();
  std::this_thread::sleep_for(2s);  // at least one more tick that finds nothing, quietly

  const size_t plugged = app->lines().size();
  setScaleScript("weight 7.70\n");
  ASSERT_TRUE(app->waitForLine(
      "[MeasurementController] ✓ Weight Scale connected successfully on /dev/ttyS0", 10s, plugged))
      << app->text();
  ASSERT_TRUE(
      app->waitForLine("[MeasurementController] ✓ Weight Scale health check passed", 10s, plugged));
  size_t told = 0;
  for (const std::string& line : app->lines()) {
    if (line.find("[MeasurementController] ✗") != std::string::npos ||
        line.find("[MeasurementController] ⚠") != std::string::npos ||
        line.find("Error initializing scales") != std::string::npos)
      ++told;
  }
  EXPECT_EQ(told, 1u) << app->text();
  // Its weights reaching a measurement is the same road as for a line
  // plugged back (above); this case is about the start.
  stop(app);
}

}  // namespace
