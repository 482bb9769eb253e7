// The real camera worker inside the test process, with the plugin registered
// with the real host and OpenNI2 on the virtual camera (the binary runs under
// with_virtual_camera), so the still images can be compared byte for byte.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera_test_support.h"
#include "orva_ruler_flow_plugin.h"
#include "orva_sim/scene.h"
#include "plugin_host_fixture.h"
#include "shared_state.h"

namespace {

using namespace orva_ruler_flow;
using namespace camera_test;
using namespace std::chrono_literals;

const char* kBoxScene =
    "serial: VCAMINPROC\ncamera_height_mm: 1000.0\nnoise: none\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n    yaw_deg: 20.0\n";
const char* kMovedBoxScene =
    "serial: VCAMINPROC\ncamera_height_mm: 1000.0\nnoise: none\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [60.0, 30.0]\n    yaw_deg: 20.0\n";

class CameraInProcessTest : public PluginHostTest {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("orva_camera_inproc_");
    scene_ = dir_ / "scene.yml";
    setenv("ORVA_VCAM_SCENE", scene_.c_str(), 1);
    NewHost();
    // The test's folder is the plugin's station folder.
    OrvaRulerFlowPlugin::RegisterWithRegistrar(
        &orva::host::PluginRegistrar::ForHandle(host->registrar()), dir_);
    ASSERT_NE(plugin_instance, nullptr);
  }
  // The registered plugin's state, new for each test.
  SharedState& state() { return plugin_instance->State(); }
  void TearDown() override {
    if (host) host->shutdown();  // joins the worker, which closes the camera
    fs::remove_all(dir_);
  }

  // Waits for a published frame and returns the still image reply.
  ValueMap Still() {
    const auto outcome = Call("getCurrentImage");
    EXPECT_TRUE(outcome.ok());
    return AsMap(outcome.value);
  }
  static cv::Mat Decode(const ValueMap& still) {
    return cv::imdecode(still.at("imageData").get<orva::host::Bytes>(), cv::IMREAD_COLOR);
  }
  // What the camera sees of `scene`, rendered directly, in BGR.
  static cv::Mat Rendered(const char* scene) {
    const orva::sim::Frame truth = orva::sim::render(orva::sim::parseScene(scene), 640, 400, 0);
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(400, 640, CV_8UC3, const_cast<uint8_t*>(truth.rgb.data())), bgr,
                 cv::COLOR_RGB2BGR);
    return bgr;
  }
  void OpenAndWaitForFrames() {
    auto sub = Listen();
    ASSERT_TRUE(Call("openCamera").ok());
    ASSERT_TRUE(runUntil([&] { return Still().at("success") == Value(true); }, 10s));
    sub_ = std::move(sub);
  }

  // The messages of the camera_status events so far, in order.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> messages;
    for (const auto& e : events) {
      if (AsMap(e).at("type") == Value("camera_status"))
        messages.push_back(AsMap(e).at("message").get<std::string>());
    }
    return messages;
  }
  bool LastStatusConnected() const {
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
      if (AsMap(*e).at("type") == Value("camera_status"))
        return AsMap(*e).at("connected") == Value(true);
    }
    ADD_FAILURE() << "no camera_status yet";
    return false;
  }

  fs::path dir_, scene_;
  orva::host::Subscription sub_;
};

const orva::host::ValueMap kNoImage{{"success", false}, {"error", "No image available"}};
const orva::host::ValueMap kNotOpened{
    {"serialNumber", ""}, {"width", "0"}, {"height", "0"}, {"name", "Not Initialized"}};

TEST_F(CameraInProcessTest, StillImageHasThePreviewsColours) {
  WriteScene(scene_, kBoxScene);
  EXPECT_EQ(Still(), kNoImage);

  OpenAndWaitForFrames();
  const ValueMap still = Still();
  EXPECT_EQ(still.at("width"), Value(int32_t{640}));
  EXPECT_EQ(still.at("height"), Value(int32_t{400}));
  const cv::Mat got = Decode(still);
  ASSERT_EQ(got.size(), cv::Size(640, 400));

  // What the camera saw, rendered directly: the box's orange top stays
  // orange (red well above blue), the grey floor stays grey.
  cv::Mat diff;
  cv::absdiff(got, Rendered(kBoxScene), diff);
  const cv::Scalar mean = cv::mean(diff);
  for (int ch = 0; ch < 3; ++ch) EXPECT_LT(mean[ch], 3.0) << ch;
  const cv::Vec3b centre = got.at<cv::Vec3b>(200, 320);
  EXPECT_GT(centre[2], centre[0] + 60) << centre;
}

TEST_F(CameraInProcessTest, PreviewStaysFrozenAfterAMeasurementUntilClear) {
  WriteScene(scene_, "serial: VCAMINPROC\ncamera_height_mm: 1000.0\nnoise: none\n");
  state().RoiRatiosSlot().Write(RoiRatios{0.15f, 0.15f, 0.6f, 0.6f});
  OpenAndWaitForFrames();
  auto first_of = [&](const char* type) -> const Value* {
    for (const auto& e : events)
      if (AsMap(e).at("type") == Value(type)) return &e;
    return nullptr;
  };
  ASSERT_TRUE(Call("SetCommand", Value("Calibrate")).ok());
  ASSERT_TRUE(runUntil([&] { return first_of("calibration") != nullptr; }, 10s));
  WriteScene(scene_, kBoxScene);
  runFor(1500ms);
  ASSERT_TRUE(Call("SetCommand", Value("Measure")).ok());
  ASSERT_TRUE(runUntil([&] { return first_of("measure") != nullptr; }, 10s));
  EXPECT_EQ(AsMap(*first_of("measure")).at("InROI"), Value(int32_t{1}));
  const ValueMap frozen = Still();

  // The box moves, but the preview keeps showing the measured picture.
  WriteScene(scene_, kMovedBoxScene);
  runFor(1500ms);
  EXPECT_EQ(Still(), frozen);

  ASSERT_TRUE(Call("SetCommand", Value("Clear")).ok());
  runFor(500ms);
  const ValueMap live = Still();
  EXPECT_NE(live.at("imageData"), frozen.at("imageData"));
  // The live picture is the moved box, without the outline.
  cv::Mat diff;
  cv::absdiff(Decode(live), Rendered(kMovedBoxScene), diff);
  EXPECT_LT(cv::mean(diff)[0], 3.0);
}

TEST_F(CameraInProcessTest, MeasureSentTheMomentAResultArrivesIsAnswered) {
  // No box: every measurement fails, after two attempts.
  WriteScene(scene_, "serial: VCAMINPROC\ncamera_height_mm: 1000.0\nnoise: none\n");
  WriteStationFile(dir_, "CameraModel: 1\nImageBufferCount: 1\nMeasureCount: 2\n");
  OpenAndWaitForFrames();
  auto count = [&](const char* type) {
    size_t n = 0;
    for (const auto& e : events) n += AsMap(e).at("type") == Value(type);
    return n;
  };
  ASSERT_TRUE(Call("SetCommand", Value("Calibrate")).ok());
  ASSERT_TRUE(runUntil([&] { return count("calibration") == 1; }, 10s));
  // Right behind the calibration handler's own empty command.
  ASSERT_TRUE(Call("SetCommand", Value("Measure")).ok());
  ASSERT_TRUE(runUntil([&] { return count("measure") == 1; }, 10s));
  // Each right behind the cycle's own "Clear" of the failed measurement.
  for (size_t n = 2; n <= 5; ++n) {
    ASSERT_TRUE(Call("SetCommand", Value("Measure")).ok());
    ASSERT_TRUE(runUntil([&] { return count("measure") == n; }, 10s)) << n;
  }
  runFor(300ms);
  EXPECT_EQ(count("measure"), 5u);
  for (const auto& e : events) {
    if (AsMap(e).at("type") != Value("measure")) continue;
    EXPECT_EQ(AsMap(e).at("InROI"), Value(int32_t{0}));
    EXPECT_EQ(AsMap(e).at("ImageFilename"), Value(""));
  }
}

TEST_F(CameraInProcessTest, ALostCameraShowsNothingLiveAndOpensAgainOnceItIsBack) {
  WriteScene(scene_, kBoxScene);
  OpenAndWaitForFrames();
  ASSERT_EQ(Statuses(), std::vector<std::string>{"Camera initialized successfully"});
  EXPECT_EQ(AsMap(Call("getCameraInfo").value).at("serialNumber"), Value("VCAMINPROC"));

  // The cable is pulled: frames stop, and the frame wait calls the camera
  // gone. The plugin has forgotten it by the time the event arrives.
  WriteScene(scene_, std::string(kBoxScene) + "connected: false\n");
  ASSERT_TRUE(runUntil([&] { return Statuses().size() == 2; }, 20s));
  EXPECT_EQ(Statuses().back(), "Camera disconnected - USB may be unplugged");
  EXPECT_FALSE(LastStatusConnected());
  EXPECT_EQ(AsMap(Call("getCameraInfo").value), kNotOpened);
  EXPECT_EQ(Still(), kNoImage);

  // Opened again while it is still away: the run ends at once, and says so.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(Call("openCamera").ok());
  ASSERT_TRUE(runUntil([&] { return Statuses().size() == 3; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_EQ(Statuses().back(), "Cannot open camera device");
  EXPECT_FALSE(LastStatusConnected());
  EXPECT_EQ(AsMap(Call("getCameraInfo").value), kNotOpened);

  // Plugged in again: the next open finds it, and its frames are live.
  WriteScene(scene_, kMovedBoxScene);
  ASSERT_TRUE(Call("openCamera").ok());
  ASSERT_TRUE(runUntil([&] { return Statuses().size() == 4; }, 10s));
  EXPECT_EQ(Statuses().back(), "Camera initialized successfully");
  EXPECT_TRUE(LastStatusConnected());
  ASSERT_TRUE(runUntil([&] { return Still().at("success") == Value(true); }, 10s));
  EXPECT_EQ(AsMap(Call("getCameraInfo").value).at("serialNumber"), Value("VCAMINPROC"));
  cv::Mat diff;
  cv::absdiff(Decode(Still()), Rendered(kMovedBoxScene), diff);
  EXPECT_LT(cv::mean(diff)[0], 3.0);
}

}  // namespace
