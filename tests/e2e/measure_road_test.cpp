// The road of one measurement through the real station: the real
// orva_ruler_flow_app on the virtual camera and the virtual scale, driven
// with curl, its records read with the sqlite3 shell, its image decoded.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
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

class MeasureRoadTest : public orva::testing::StationTest {};

TEST_F(MeasureRoadTest, CalibrateThenMeasureABoxStoreItAndServeItsImage) {
  auto app = startStation();

  const Reply calibrated = curl("GET", "/v1/calibrate");
  ASSERT_EQ(calibrated.status, 200) << calibrated.body << app->text();
  EXPECT_NEAR(calibrated.envelope()["data"]["height"].get<double>(), 1000.0, 3.0);

  // An empty area: no box, no record.
  const Reply empty = curl("GET", "/v1/measure");
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(empty.envelope()["code"], 413);
  EXPECT_EQ(recordCount(), 0);

  // The measuring region wide enough for the box.
  EXPECT_EQ(
      curl("PUT", "/v1/set_roi", 60s, R"({"width": 0.6, "height": 0.6, "type": "measure"})").status,
      200);
  // Retried with the box in place: answered, not left waiting.
  setScene(true);
  std::this_thread::sleep_for(1500ms);
  const Reply measured = curl("GET", "/v1/measure");
  ASSERT_EQ(measured.status, 200) << measured.body << app->text();
  const json data = measured.envelope()["data"];
  const double longer = std::max(data["length"].get<double>(), data["width"].get<double>());
  const double shorter = std::min(data["length"].get<double>(), data["width"].get<double>());
  EXPECT_NEAR(longer, 300.0, 3.0) << data << app->text();
  EXPECT_NEAR(shorter, 200.0, 3.0) << data;
  EXPECT_NEAR(data["height"].get<double>(), 150.0, 3.0) << data;
  EXPECT_DOUBLE_EQ(data["weight"].get<double>(), 2.5);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_TRUE(data["px" + std::to_string(i)].is_number_float()) << data;
    EXPECT_TRUE(data["py" + std::to_string(i)].is_number_float()) << data;
  }
  const int64_t timestamp = data["timestamp"].get<int64_t>();
  ASSERT_GT(timestamp, 0);

  EXPECT_EQ(sqlite("SELECT count(*), sn, weight, calibration_data FROM measurements;"),
            "1|TEST_BARCODE_001|2.5|measurement_" + std::to_string(timestamp) + "\n");

  const Reply image = curl("GET", "/images/" + std::to_string(timestamp) + ".jpg");
  ASSERT_EQ(image.status, 200);
  EXPECT_NE(image.headers.find("Content-Type: image/jpeg"), std::string::npos) << image.headers;
  const std::vector<uchar> bytes(image.body.begin(), image.body.end());
  const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
  EXPECT_FALSE(decoded.empty());

  // HEAD is a probe: answered without a body, and nothing measured.
  const Reply head = curl("HEAD", "/v1/measure");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(recordCount(), 1);
  // The preview went live again after the first answer: the next measure
  // is a measurement of its own.
  EXPECT_EQ(curl("GET", "/v1/measure").status, 200);
  EXPECT_EQ(recordCount(), 2);
  EXPECT_EQ(sqlite("SELECT count(DISTINCT calibration_data) FROM measurements;"), "2\n");

  // Calibrate and measure at once, in the order integrators use.
  setScene(false);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(curl("GET", "/v1/calibrate").status, 200);
  setScene(true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(curl("GET", "/v1/measure").status, 200);
  EXPECT_EQ(recordCount(), 3);

  // Nothing outside the image folder is served.
  for (const char* path : {"/images/..", "/images/%2e%2e", "/images/..%2ftest_type.yml",
                           "/images/..%2forva_vtm.sqlite"}) {
    EXPECT_EQ(curl("GET", path).status, 404) << path;
  }
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0);
  if (HasFailure()) std::cout << app->text();
}

// Started from another folder, the station is still one station: the plugin
// takes the camera model from the station's own test_type.yml (model 0 is
// 1280 x 720), and the calibration, the reference plane, the record and the
// image all land beside the program. The folder it was started from stays
// empty.
TEST_F(MeasureRoadTest, StartedFromAnotherFolderItKeepsEverythingInItsOwn) {
  std::string stationFile = kStationFile;
  stationFile.replace(stationFile.find("CameraModel: 1"), 14, "CameraModel: 0");
  std::ofstream(station.file("test_type.yml")) << stationFile;
  orva::testing::TempDir elsewhere;
  auto app = startStation(elsewhere.path());

  const Reply calibrated = curl("GET", "/v1/calibrate");
  ASSERT_EQ(calibrated.status, 200) << calibrated.body << app->text();
  EXPECT_NE(orva::testing::readFile(station.file("test_type.yml")).find("CalibrationHeight: "),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(station.file("reference_VCAM0001.yml")));

  widenMeasuringRegion();
  setScene(true);
  std::this_thread::sleep_for(1500ms);
  const Reply measured = curl("GET", "/v1/measure");
  ASSERT_EQ(measured.status, 200) << measured.body << app->text();
  const int64_t timestamp = measured.envelope()["data"]["timestamp"].get<int64_t>();
  const std::string image = "Images/" + std::to_string(timestamp) + ".jpg";
  EXPECT_EQ(sqlite("SELECT device_id FROM measurements;"), "TQ500\n");
  const cv::Mat saved = cv::imread(station.file(image));
  EXPECT_EQ(saved.size(), cv::Size(1280, 720));
  const Reply served = curl("GET", "/images/" + std::to_string(timestamp) + ".jpg");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, orva::testing::readFile(station.file(image)));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(elsewhere.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  if (HasFailure()) std::cout << app->text();
}

TEST_F(MeasureRoadTest, CalibrateWithoutACameraTimesOutAfterThirtySeconds) {
  setScene(false, false);
  const auto launched = station.launch();
  ChildProcess& app = *launched;
  ASSERT_TRUE(app.waitForLine("[Main] API server started successfully", 60s)) << app.text();
  const auto started = std::chrono::steady_clock::now();
  const Reply r = curl("GET", "/v1/calibrate", 90s);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"code":408,"data":null,"info":"Calibration timeout: TimeoutException: Calibration timeout after 30 seconds"})");
  // The limit is the station's, not the client's: it waited it out.
  EXPECT_GE(waited, 30s);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0);
}

}  // namespace
