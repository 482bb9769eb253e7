// The camera worker end to end, as an engineer drives it: ruler_console
// loads the real plugin into the real host, under with_virtual_camera, so
// OpenNI2 finds the virtual camera by its ordinary driver discovery. Each
// test has its own station folder, scene file and optional test_type.yml.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera_test_support.h"
#include "common/child_process.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace camera_test;

// ruler_console under with_virtual_camera, fed line by line; every line it
// prints is kept, JSON or log.
class Console {
 public:
  Console(const fs::path& dir, const fs::path& scene) : process_(Options(dir, scene)) {}
  ~Console() { Finish(); }

  void Send(const std::string& line) { ASSERT_TRUE(process_.writeStdin(line + "\n")); }

  // Waits until `count` JSON lines satisfy `pred`; returns them all.
  std::vector<json> WaitFor(const std::function<bool(const json&)>& pred, size_t count = 1,
                            std::chrono::milliseconds limit = 20s) {
    std::vector<json> found;
    process_.waitUntil(
        [&](const std::vector<std::string>& lines) {
          found = Matching(lines, pred);
          return found.size() >= count;
        },
        limit);
    return found;
  }
  std::vector<json> Matching(const std::function<bool(const json&)>& pred) {
    return Matching(process_.lines(), pred);
  }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return process_.waitUntil(
        [&](const std::vector<std::string>& lines) { return IndexOf(lines, text) >= 0; }, limit);
  }
  // Position of the first line equal to `text`, -1 when there is none.
  long IndexOf(const std::string& text) { return IndexOf(process_.lines(), text); }
  std::vector<std::string> Lines() { return process_.lines(); }

  // Ends the input and waits for the console to shut the host down.
  int Finish() {
    if (exit_status_ >= 0) return exit_status_;
    process_.closeStdin();
    std::optional<int> status = process_.wait(20s);
    if (!status) {
      ADD_FAILURE() << "console did not exit";
      process_.signal(SIGKILL);
      status = process_.wait(20s);
    }
    exit_status_ = status.value_or(128 + SIGKILL);
    return exit_status_;
  }

 private:
  static orva::testing::ChildProcess::Options Options(const fs::path& dir, const fs::path& scene) {
    orva::testing::ChildProcess::Options o;
    o.argv = {WITH_VIRTUAL_CAMERA_PATH, "--", (dir / "ruler_console").string()};
    o.workingDirectory = dir.string();
    o.setEnv = {{"ORVA_VCAM_SCENE", scene.string()}};
    o.pipeStdin = true;
    return o;
  }
  static std::vector<json> Matching(const std::vector<std::string>& lines,
                                    const std::function<bool(const json&)>& pred) {
    std::vector<json> found;
    for (const auto& l : lines) {
      if (l.empty() || l[0] != '{') continue;
      const json j = json::parse(l, nullptr, false);
      if (!j.is_discarded() && pred(j)) found.push_back(j);
    }
    return found;
  }
  static long IndexOf(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == text) return static_cast<long>(i);
    return -1;
  }

  orva::testing::ChildProcess process_;
  int exit_status_ = -1;
};

std::function<bool(const json&)> Status(const std::string& message) {
  return [message](const json& j) {
    return j.contains("event") && j["event"].value("type", "") == "camera_status" &&
           j["event"].value("message", "") == message;
  };
}
std::function<bool(const json&)> AnyStatus() {
  return [](const json& j) {
    return j.contains("event") && j["event"].value("type", "") == "camera_status";
  };
}
std::function<bool(const json&)> EventOf(const std::string& type) {
  return
      [type](const json& j) { return j.contains("event") && j["event"].value("type", "") == type; };
}
std::function<bool(const json&)> ReplyTo(const std::string& method) {
  return [method](const json& j) { return j.value("method", "") == method; };
}

const char* kEmptyScene =
    "serial: VCAMTEST42\ncamera_height_mm: 1000.0\nhfov_deg: 70.0\nnoise: none\nseed: 3\nboxes: "
    "[]\n";
const char* kBoxScene =
    "serial: VCAMTEST42\ncamera_height_mm: 1000.0\nhfov_deg: 70.0\nnoise: none\nseed: 3\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n    yaw_deg: 20.0\n";

class CameraConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("orva_camera_console_");
    // The plugin's station folder is the program's: a console of its own.
    orva::testing::copyStationProgram(dir_.string(), "ruler_console");
    scene_ = dir_ / "scene.yml";
  }
  void TearDown() override {
    console_.reset();
    fs::remove_all(dir_);
  }
  Console& Start(const std::string& scene) {
    WriteScene(scene_, scene);
    console_ = std::make_unique<Console>(dir_, scene_);
    return *console_;
  }
  fs::path dir_, scene_;
  std::unique_ptr<Console> console_;
};

TEST_F(CameraConsoleTest, NoDeviceIsReportedAndTheCameraInfoKeepsItsPlaceholders) {
  Console& c = Start("connected: false\n");
  c.Send("openCamera");
  const auto status = c.WaitFor(AnyStatus());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["event"], (json{{"type", "camera_status"},
                                      {"connected", false},
                                      {"message", "Cannot open camera device"}}));
  c.Send("getCameraInfo");
  const auto info = c.WaitFor(ReplyTo("getCameraInfo"));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(
      info[0]["result"],
      (json{{"serialNumber", ""}, {"width", "0"}, {"height", "0"}, {"name", "Not Initialized"}}));
  EXPECT_EQ(c.Finish(), 0);
  // The run ended at the failed open: nothing of the frame loop ran.
  EXPECT_EQ(c.IndexOf("[RulerMain] 🔴 Camera loop ended"), -1);
  EXPECT_TRUE(c.Matching(Status("Camera stopped")).empty());
}

TEST_F(CameraConsoleTest, CameraComesUpWithTheModelOfTheStationFile) {
  // How many frames the worker keeps is the measuring cycle's to bound
  // (measure_cycle_test); an oversized count must not keep the camera from
  // coming up.
  const struct {
    const char* station_file;  // nullptr: none
    const char* name;
    const char* width;
    const char* height;
  } cases[] = {
      {nullptr, "R120M", "640", "400"},
      {"CameraModel: 0\n", "TQ500", "1280", "720"},
      {"CameraModel: 1\nImageBufferCount: 1000000\n", "R120M", "640", "400"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(dir_ / "test_type.yml");
    if (k.station_file) WriteStationFile(dir_, k.station_file);
    Console& c = Start(kEmptyScene);
    c.Send("openCamera");
    const auto up = c.WaitFor(AnyStatus());
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0]["event"], (json{{"type", "camera_status"},
                                    {"connected", true},
                                    {"message", "Camera initialized successfully"},
                                    {"cameraName", k.name},
                                    {"serialNumber", "VCAMTEST42"}}));
    c.Send("getCameraInfo");
    const auto info = c.WaitFor(ReplyTo("getCameraInfo"));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["result"], (json{{"serialNumber", "VCAMTEST42"},
                                       {"width", k.width},
                                       {"height", k.height},
                                       {"name", k.name}}));
    // Frames flow: the preview has the camera's size.
    c.Send("sleep 1000");
    c.Send("getCurrentImage");
    const auto image = c.WaitFor(ReplyTo("getCurrentImage"));
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0]["result"]["success"], true);
    EXPECT_EQ(std::to_string(image[0]["result"]["width"].get<int>()), k.width);
    EXPECT_EQ(std::to_string(image[0]["result"]["height"].get<int>()), k.height);
    EXPECT_EQ(c.Finish(), 0);
    console_.reset();
  }
}

TEST_F(CameraConsoleTest, SecondOpenStopsTheOldRunBeforeTheNewOneReports) {
  Console& c = Start(kEmptyScene);
  c.Send("openCamera");
  ASSERT_EQ(c.WaitFor(Status("Camera initialized successfully")).size(), 1u);
  c.Send("sleep 300");
  c.Send("openCamera");
  ASSERT_EQ(c.WaitFor(Status("Camera initialized successfully"), 2).size(), 2u);
  const auto statuses = c.Matching(AnyStatus());
  std::vector<std::string> messages;
  for (const auto& s : statuses) messages.push_back(s["event"]["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Camera initialized successfully", "Camera stopped",
                                                "Camera initialized successfully"}));
  // The old run closed its camera before the new one opened it.
  const auto lines = c.Lines();
  std::vector<size_t> closed, opened;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "[RulerMain] Device closed!") closed.push_back(i);
    if (lines[i] == "[RulerMain] Camera info set successfully:") opened.push_back(i);
  }
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_FALSE(closed.empty());
  EXPECT_LT(closed[0], opened[1]);
  EXPECT_EQ(c.Finish(), 0);
}

TEST_F(CameraConsoleTest, UnplugIsOneDisconnectAndNoStop) {
  Console& c = Start(std::string(kEmptyScene) + "unplug_after_frames: 20\n");
  c.Send("openCamera");
  ASSERT_EQ(c.WaitFor(Status("Camera initialized successfully")).size(), 1u);
  ASSERT_EQ(c.WaitFor(Status("Camera disconnected - USB may be unplugged"), 1, 15s).size(), 1u);
  ASSERT_TRUE(c.WaitForLog("[RulerMain] Device closed!"));
  c.Send("sleep 500");
  c.Send("getCameraInfo");
  ASSERT_EQ(c.WaitFor(ReplyTo("getCameraInfo")).size(), 1u);
  EXPECT_EQ(c.Finish(), 0);
  EXPECT_EQ(c.Matching(Status("Camera disconnected - USB may be unplugged")).size(), 1u);
  EXPECT_TRUE(c.Matching(Status("Camera stopped")).empty());
  EXPECT_EQ(c.Matching(AnyStatus()).size(), 2u);
  EXPECT_GE(c.IndexOf("[USB Detection] Frame read failure count: 1/1"), 0);
}

TEST_F(CameraConsoleTest, AStopWhileFramesAreAwaitedDoesNotWaitForTheDisconnection) {
  // The camera comes up and never delivers a frame: the run sits in its
  // frame wait. A new "openCamera", and later the console's shutdown, stop
  // it long before the wait would call the camera gone.
  Console& c = Start(std::string(kEmptyScene) + "unplug_after_frames: 0\n");
  c.Send("openCamera");
  ASSERT_EQ(c.WaitFor(Status("Camera initialized successfully")).size(), 1u);
  // Past the status event the worker only sets up the measuring cycle
  // before its frame wait; a second is ample for that.
  c.Send("sleep 1000");
  c.Send("openCamera");
  ASSERT_EQ(c.WaitFor(Status("Camera initialized successfully"), 2).size(), 2u);
  c.Send("sleep 300");
  EXPECT_EQ(c.Finish(), 0);
  std::vector<std::string> messages;
  for (const auto& s : c.Matching(AnyStatus())) messages.push_back(s["event"]["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Camera initialized successfully", "Camera stopped",
                                                "Camera initialized successfully"}));
  // The console no longer listens while it shuts down, so the second stop
  // shows in the log only: neither run waited long enough to call the
  // camera gone.
  EXPECT_EQ(c.IndexOf("[USB Detection] 🔴 Camera disconnected detected!"), -1);
  size_t closed = 0;
  for (const auto& l : c.Lines()) closed += l == "[RulerMain] Device closed!";
  EXPECT_EQ(closed, 2u);
}

TEST_F(CameraConsoleTest, CalibrateOnTheEmptySceneThenMeasureABox) {
  Console& c = Start(kEmptyScene);
  // A measuring region large enough for the box.
  c.Send("SetMeasROIratioWidth 0.6");
  c.Send("SetMeasROIratioHeight 0.6");
  c.Send("openCamera");
  ASSERT_EQ(c.WaitFor(Status("Camera initialized successfully")).size(), 1u);
  c.Send("sleep 500");
  c.Send("SetCommand \"Calibrate\"");
  const auto calibration = c.WaitFor(EventOf("calibration"));
  ASSERT_EQ(calibration.size(), 1u);
  EXPECT_NEAR(calibration[0]["event"]["result"].get<double>(), 1000.0, 3.0);

  // Without noise every frame is the same; a second calibration on an
  // identical depth image is answered all the same.
  c.Send("sleep 500");
  c.Send("SetCommand \"Calibrate\"");
  const auto again = c.WaitFor(EventOf("calibration"), 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["event"]["result"], calibration[0]["event"]["result"]);

  WriteScene(scene_, kBoxScene);
  c.Send("sleep 1500");  // the driver picks the change up within a second
  c.Send("SetCommand \"Measure\"");
  const auto measured = c.WaitFor(EventOf("measure"));
  ASSERT_EQ(measured.size(), 1u);
  const json& m = measured[0]["event"];
  EXPECT_EQ(m["Vertex"], 8);
  ASSERT_EQ(m["VertexList"].size(), 8u);
  EXPECT_NEAR(m["Length"].get<double>(), 300.0, 10.0);
  EXPECT_NEAR(m["Width"].get<double>(), 200.0, 10.0);
  EXPECT_NEAR(m["Height"].get<double>(), 150.0, 10.0);
  EXPECT_EQ(m["InROI"], 1);
  EXPECT_EQ(m["SN"], "VCAMTEST42");
  const std::string name = m["ImageFilename"];
  ASSERT_EQ(name.rfind("Images/", 0), 0u) << name;

  // The saved image has the preview's size and the outline in blue along
  // the top face's first edge.
  const cv::Mat saved = cv::imread((dir_ / name).string());
  ASSERT_EQ(saved.size(), cv::Size(640, 400));
  const auto& v = m["VertexList"];
  const double mx = (v[0]["x"].get<double>() + v[1]["x"].get<double>()) / 2;
  const double my = (v[0]["y"].get<double>() + v[1]["y"].get<double>()) / 2;
  const cv::Vec3b px =
      saved.at<cv::Vec3b>(static_cast<int>(std::lround(my)), static_cast<int>(std::lround(mx)));
  // Blue well above red and green: the box top itself is orange.
  EXPECT_GT(px[0], px[2] + 100) << px;
  EXPECT_GT(px[0], px[1] + 100) << px;

  // The "Measure Failed!" path did not run, and exactly one image exists.
  EXPECT_EQ(c.IndexOf("Measure Failed!"), -1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "Images"), {}), 1);
  EXPECT_EQ(c.Finish(), 0);
}

TEST_F(CameraConsoleTest, MeasureOnAnEmptySceneFailsOnceAndGoesLiveAgain) {
  WriteStationFile(dir_,
                   "CameraModel: 1\nImageBufferCount: 2\nMeasureCount: 3\n"
                   "LenghtThreshold: 12.0\nWidthThreshold: 12.0\nHeightThreshold: 12.0\n");
  Console& c = Start(kEmptyScene);
  c.Send("openCamera");
  ASSERT_EQ(c.WaitFor(Status("Camera initialized successfully")).size(), 1u);
  c.Send("sleep 500");
  c.Send("SetCommand \"Measure\"");
  const auto first = c.WaitFor(EventOf("measure"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["event"]["InROI"], 0);
  EXPECT_EQ(first[0]["event"]["ImageFilename"], "");
  // Live again: the next "Measure" gets its own three attempts.
  c.Send("sleep 500");
  c.Send("SetCommand \"Measure\"");
  ASSERT_EQ(c.WaitFor(EventOf("measure"), 2).size(), 2u);
  EXPECT_EQ(c.Finish(), 0);
  size_t failed = 0, attempts = 0;
  for (const auto& l : c.Lines()) {
    failed += l == "Measure Failed!";
    attempts += l == "2 2";
  }
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(attempts, 6u);
  EXPECT_FALSE(fs::exists(dir_ / "Images") && !fs::is_empty(dir_ / "Images"));
}

}  // namespace
