// The road of one measurement through the real station: the real
// orva_ruler_flow_app on the virtual camera and the virtual scale, driven
// with curl, its records read with the sqlite3 shell, its image decoded.
//
// Each test runs in a network namespace and a station folder of its own (the
// tests run as root), so its station has port 8080 to itself.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/own_network.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orva::testing::ChildProcess;
using orva::testing::enterOwnNetwork;
using orva::testing::TempDir;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One box of 300 x 200 x 150 mm, or an empty measuring area.
std::string sceneText(bool box, bool connected = true) {
  std::string text = std::string("connected: ") + (connected ? "true" : "false") +
                     "\nserial: VCAM0001\ncamera_height_mm: 1000.0\nnoise: realistic\nseed: 1\n";
  if (!box) return text + "boxes: []\n";
  return text +
         "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n"
         "    yaw_deg: 20.0\n";
}

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
  json envelope() const { return json::parse(body); }
};

class MeasureRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enterOwnNetwork();
    orva::testing::copyStationProgram(station.path());
    std::ofstream(station.file("scale.scale")) << "weight 2.50\n";
    std::ofstream(station.file("test_type.yml"))
        << "%YAML:1.0\n---\nCameraModel: 1\nImageBufferCount: 3\nMeasureCount: 5\n"
           "DepthDistanceFilter: 0.08\nLenghtThreshold: 12.0\nWidthThreshold: 12.0\n"
           "HeightThreshold: 12.0\nSerialPort: \"/dev/ttyS0\"\n";
    setScene(false);
  }

  // Replaced whole, so the camera never reads half a file.
  void setScene(bool box, bool connected = true) {
    std::ofstream(station.file("scene.tmp")) << sceneText(box, connected);
    fs::rename(station.file("scene.tmp"), station.file("scene.yml"));
  }

  std::unique_ptr<ChildProcess> startStation() {
    const std::string bin = orva::testing::stationBinDir();
    ChildProcess::Options o;
    o.argv = {bin + "/with_virtual_camera",
              "--",
              bin + "/with_virtual_scale",
              "--device",
              "/dev/ttyS0",
              "--script",
              station.file("scale.scale"),
              "--",
              station.file("orva_ruler_flow_app")};
    o.workingDirectory = station.path();
    o.setEnv = {{"QT_QPA_PLATFORM", "offscreen"}, {"ORVA_VCAM_SCENE", station.file("scene.yml")}};
    auto app = std::make_unique<ChildProcess>(o);
    EXPECT_TRUE(app->waitForLine("[Main] API server started successfully", 60s)) << app->text();
    EXPECT_TRUE(app->waitForLine("[RulerMain] Camera info set successfully", 60s)) << app->text();
    return app;
  }

  // Output of a shell command line (curl and sqlite3 as users run them).
  static std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    return out;
  }

  // Paths and bodies here are the test's own constants: no shell quoting
  // beyond single quotes is needed.
  Reply curl(const std::string& method, const std::string& path, std::chrono::seconds limit = 60s,
             const std::string& body = "") {
    const std::string bodyFile = station.file("reply.body");
    const std::string headerFile = station.file("reply.headers");
    std::remove(bodyFile.c_str());
    std::string command = "curl -s -o '" + bodyFile + "' -D '" + headerFile +
                          "' -w '%{http_code}' --max-time " + std::to_string(limit.count()) +
                          " -X " + method;
    if (!body.empty()) command += " -H 'Content-Type: application/json' -d '" + body + "'";
    command += " 'http://127.0.0.1:8080" + path + "'";
    Reply r;
    r.status = std::atoi(shell(command).c_str());
    r.body = readFile(bodyFile);
    r.headers = readFile(headerFile);
    return r;
  }

  std::string sqlite(const std::string& query) {
    return shell("sqlite3 '" + station.file("orva_vtm.sqlite") + "' \"" + query + "\"");
  }
  int recordCount() {
    const std::string n = sqlite("SELECT count(*) FROM measurements;");
    EXPECT_FALSE(n.empty()) << "the sqlite3 shell gave no answer";
    return std::atoi(n.c_str());
  }

  TempDir station;
};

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

  // HEAD measures and stores too, without a body; the preview went live
  // again after the first answer, so this is a new measurement of its own.
  const Reply head = curl("HEAD", "/v1/measure");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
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

TEST_F(MeasureRoadTest, CalibrateWithoutACameraTimesOutAfterThirtySeconds) {
  setScene(false, false);
  const std::string bin = orva::testing::stationBinDir();
  ChildProcess::Options o;
  o.argv = {bin + "/with_virtual_camera", "--", station.file("orva_ruler_flow_app")};
  o.workingDirectory = station.path();
  o.setEnv = {{"QT_QPA_PLATFORM", "offscreen"}, {"ORVA_VCAM_SCENE", station.file("scene.yml")}};
  ChildProcess app(o);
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
