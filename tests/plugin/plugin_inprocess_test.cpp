// The plugin linked into the test and registered with the real host, so the
// test can stand in for the camera worker: fill the shared slots, publish
// frames and post the ready messages, then watch what reaches the channel.
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/stdout_capture.h"
#include "event_delivery.h"
#include "orva_ruler_flow_plugin.h"
#include "orva_ruler_flow_plugin_c_api.h"
#include "plugin_host_fixture.h"
#include "ruler_main.h"
#include "shared_state.h"

namespace {

using namespace orva_ruler_flow;
using orva::host::Value;
using orva::host::ValueList;
using orva::host::ValueMap;

// The host's own procedure as the plugin finds it. The plugin saves the
// procedure it replaces once per process, so every test installs this same
// function before its first openCamera.
std::vector<uint32_t> host_proc_messages;
intptr_t HostProc(OrvaWindowHandle, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  host_proc_messages.push_back(message);
  return static_cast<intptr_t>(wparam) + lparam;
}

class PluginInProcessTest : public PluginHostTest {
 protected:
  void SetUp() override {
    // The test is the camera worker here; "openCamera" starts nothing real.
    worker_entry = [](OrvaRulerFlowPlugin&, SharedState&) {};
    NewHost();
    host->registerPlugin(&OrvaRulerFlowPluginCApiRegisterWithRegistrar);
    ASSERT_NE(plugin_instance, nullptr);
    orva_window_set_proc(host->viewWindow(), &HostProc);
    host_proc_messages.clear();
  }
  OrvaRulerFlowPlugin& plugin() { return *plugin_instance; }
  // Each test registers a new plugin, which starts with a state of its own.
  SharedState& state() { return plugin().State(); }
};

TEST_F(PluginInProcessTest, MailboxKeepsCommandsInOrderAndClearEmptiesIt) {
  const struct {
    std::vector<std::string> sent;
    std::vector<std::string> taken;
  } cases[] = {
      {{"Calibrate", "Measure"}, {"Calibrate", "Measure"}},
      {{"Measure", "Clear"}, {"Clear"}},
      {{"Calibrate", "Measure", "Clear", "Measure"}, {"Clear", "Measure"}},
      {{"", "Measure"}, {"", "Measure"}},  // the empty command is a command too
      {{"Measure", "Measure"}, {"Measure", "Measure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.size());
    for (const auto& command : c.sent) ASSERT_TRUE(Call("SetCommand", Value(command)).ok());
    orva::testing::StdoutCapture capture;
    std::string expected_log;
    for (const auto& command : c.taken) {
      EXPECT_EQ(state().GetCommand(), command);  // one per call, as the worker takes them
      expected_log += "GetCommand: " + command + "\n";
    }
    EXPECT_EQ(state().GetCommand(), "");
    EXPECT_EQ(capture.finish(), expected_log);
  }
}

TEST_F(PluginInProcessTest, FullMailboxAnswersBusyAndKeepsWhatItHolds) {
  for (size_t i = 0; i < kMailboxCapacity; ++i) {
    ASSERT_TRUE(Call("SetCommand", Value("Measure " + std::to_string(i))).ok()) << i;
  }
  const auto refused = Call("SetCommand", Value("Calibrate"));
  ASSERT_EQ(refused.kind, orva::host::MethodOutcome::Kind::Error);
  EXPECT_EQ(refused.code, protocol::error::kBusy);
  EXPECT_EQ(refused.message, "Command mailbox full: 8 commands are still waiting for the camera");
  EXPECT_EQ(state().GetCommand(), "Measure 0");
  // One taken, one room: the next is queued behind the rest.
  ASSERT_TRUE(Call("SetCommand", Value("Calibrate")).ok());
  EXPECT_FALSE(Call("SetCommand", Value("Measure")).ok());
  // "Clear" always finds room, and leaves only itself.
  ASSERT_TRUE(Call("SetCommand", Value("Clear")).ok());
  EXPECT_EQ(state().GetCommand(), "Clear");
  EXPECT_EQ(state().GetCommand(), "");
}

TEST_F(PluginInProcessTest, ANewPluginStartsWithAStateOfItsOwn) {
  ASSERT_TRUE(Call("SetCommand", Value("Measure")).ok());
  ASSERT_TRUE(Call("setShowROI", Value(true)).ok());
  ASSERT_TRUE(Call("SetROIratioWidth", Value(0.5)).ok());
  NewHost();
  host->registerPlugin(&OrvaRulerFlowPluginCApiRegisterWithRegistrar);
  ASSERT_NE(plugin_instance, nullptr);
  EXPECT_EQ(state().GetCommand(), "");
  EXPECT_FALSE(state().ReadShowRoi());
  EXPECT_EQ(state().ReadRoiRatios().calibration_width, RoiRatios{}.calibration_width);
}

TEST_F(PluginInProcessTest, SettersStoreIntoTheirOwnSlot) {
  ASSERT_TRUE(Call("SetROIratioWidth", Value(0.3)).ok());
  ASSERT_TRUE(Call("SetROIratioHeight", Value(0.25)).ok());
  ASSERT_TRUE(Call("SetMeasROIratioWidth", Value(1.5)).ok());
  ASSERT_TRUE(Call("SetMeasROIratioHeight", Value(std::nan(""))).ok());
  // A refused argument leaves the ratio as it was.
  ASSERT_FALSE(Call("SetROIratioWidth", Value(int32_t{1})).ok());
  const RoiRatios r = state().ReadRoiRatios();
  EXPECT_EQ(r.calibration_width, 0.3f);
  EXPECT_EQ(r.calibration_height, 0.25f);
  EXPECT_EQ(r.measure_width, 1.5f);
  EXPECT_TRUE(std::isnan(r.measure_height));

  for (bool on : {true, false}) {
    ASSERT_TRUE(Call("setShowROI", Value(on)).ok());
    ASSERT_TRUE(Call("setMeasShow", Value(!on)).ok());
    EXPECT_EQ(state().ReadShowRoi(), on);
    EXPECT_EQ(state().ReadMeasShow(), !on);
  }
  ASSERT_FALSE(Call("setShowROI", Value("true")).ok());
  EXPECT_FALSE(state().ReadShowRoi());
}

TEST_F(PluginInProcessTest, CalibrationReadySendsTheSlotWidenedAndQueuesAnEmptyCommand) {
  ASSERT_TRUE(Call("openCamera").ok());
  auto sub = Listen();
  const float height = 1234.5678f;
  state().WriteCalibrationHeight(height);
  PostCalibrationReady();
  ASSERT_TRUE(runUntil([&] { return events.size() == 1; }));
  EXPECT_EQ(AsMap(events[0]),
            (ValueMap{{"type", "calibration"}, {"result", static_cast<double>(height)}}));
  // Consumed by the plugin, never handed on.
  EXPECT_TRUE(host_proc_messages.empty());

  // A "Measure" sent right after the event waits behind the empty command
  // instead of being lost to it.
  ASSERT_TRUE(Call("SetCommand", Value("Measure")).ok());
  orva::testing::StdoutCapture capture;
  EXPECT_EQ(state().GetCommand(), "");
  EXPECT_EQ(state().GetCommand(), "Measure");
  EXPECT_EQ(capture.finish(), "GetCommand: \nGetCommand: Measure\n");

  // A pending "Measure" stays first.
  ASSERT_TRUE(Call("SetCommand", Value("Measure")).ok());
  PostCalibrationReady();
  ASSERT_TRUE(runUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(state().GetCommand(), "Measure");
}

ORVA3DRulerResult MakeResult(float length, float width, float height, uint8_t in_roi) {
  ORVA3DRulerResult r;
  r.vertexList = {{10.5f, 20.25f}, {30.0f, 40.0f}, {-1.5f, 0.125f}};
  r.length = length;
  r.width = width;
  r.height = height;
  r.inROI = in_roi;
  r.accepted = 1;
  return r;
}

TEST_F(PluginInProcessTest, MeasureReadySendsTheNewestSlotContentAndHandsTheMessageOn) {
  ASSERT_TRUE(Call("openCamera").ok());
  CameraInfo info;
  info.serial_number = "SN0042";
  plugin().SetCameraInfo(info);
  state().WriteLastImageFilename("Images/20240101_120000.jpg");
  auto sub = Listen();

  // Overwritten before the loop gets to the message: the newer record goes out.
  state().WriteMeasureResult(MakeResult(1.0f, 2.0f, 3.0f, 0));
  PostMeasureReady();
  state().WriteMeasureResult(MakeResult(300.25f, 200.5f, 100.125f, 1));

  orva::testing::StdoutCapture capture;
  ASSERT_TRUE(runUntil([&] { return events.size() == 1; }));
  drain();
  const std::string out = capture.finish();

  const ValueMap expected{{"type", "measure"},
                          {"Vertex", int32_t{3}},
                          {"VertexList", ValueList{Value(ValueMap{{"x", 10.5}, {"y", 20.25}}),
                                                   Value(ValueMap{{"x", 30.0}, {"y", 40.0}}),
                                                   Value(ValueMap{{"x", -1.5}, {"y", 0.125}})}},
                          {"Length", 300.25},
                          {"Width", 200.5},
                          {"Height", 100.125},
                          {"InROI", int32_t{1}},
                          {"ImageFilename", "Images/20240101_120000.jpg"},
                          {"SN", "SN0042"}};
  EXPECT_EQ(AsMap(events[0]), expected);
  EXPECT_NE(out.find("GetImage failed\nBox Result Sent\n"), std::string::npos) << out;
  EXPECT_EQ(host_proc_messages, std::vector<uint32_t>{kMeasureReadyMessage});

  // With a frame published the texture is refreshed instead of complaining.
  plugin().PublishFrame(cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 255)));
  orva::testing::StdoutCapture second;
  PostMeasureReady();
  ASSERT_TRUE(runUntil([&] { return events.size() == 2; }));
  const std::string out2 = second.finish();
  EXPECT_EQ(out2.find("GetImage failed"), std::string::npos) << out2;
  EXPECT_NE(out2.find("Box Result Sent\n"), std::string::npos) << out2;
}

TEST_F(PluginInProcessTest, OtherMessagesReachTheSavedProcedureWithItsResult) {
  ASSERT_TRUE(Call("openCamera").ok());
  EXPECT_EQ(orva_window_send_message(host->viewWindow(), 0x0500, 40, 2), 42);
  EXPECT_EQ(orva_window_send_message(host->viewWindow(), ORVA_WM_TIMER, 7, 0), 7);
  EXPECT_EQ(host_proc_messages, (std::vector<uint32_t>{0x0500, ORVA_WM_TIMER}));
}

TEST_F(PluginInProcessTest, PublishedFrameReachesTheStillImageAndTheTexture) {
  // Red in RGBA, left half; blue right half.
  cv::Mat rgba(48, 64, CV_8UC4, cv::Scalar(255, 0, 0, 255));
  rgba(cv::Rect(32, 0, 32, 48)).setTo(cv::Scalar(0, 0, 255, 255));
  plugin().PublishFrame(rgba);

  const auto outcome = Call("getCurrentImage");
  ASSERT_TRUE(outcome.ok());
  const ValueMap& map = AsMap(outcome.value);
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at("success"), Value(true));
  EXPECT_EQ(map.at("width"), Value(int32_t{64}));
  EXPECT_EQ(map.at("height"), Value(int32_t{48}));
  const auto& jpeg = map.at("imageData").get<orva::host::Bytes>();
  const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  ASSERT_EQ(decoded.cols, 64);
  ASSERT_EQ(decoded.rows, 48);
  const cv::Vec3b left = decoded.at<cv::Vec3b>(24, 8);  // BGR
  const cv::Vec3b right = decoded.at<cv::Vec3b>(24, 56);
  EXPECT_GT(left[2], 200);
  EXPECT_LT(left[0], 60);
  EXPECT_GT(right[0], 200);
  EXPECT_LT(right[2], 60);

  // The timer started by openCamera makes the host copy the frame.
  const auto id = Call("getTextureId").value.get<int64_t>();
  ASSERT_TRUE(Call("openCamera").ok());
  ASSERT_TRUE(runUntil([&] {
    auto frame = host->latestTextureFrame(id);
    return frame && frame->width == 64;
  }));
  const auto frame = host->latestTextureFrame(id);
  ASSERT_EQ(frame->height, 48u);
  ASSERT_EQ(frame->pixels.size(), 64u * 48u * 4u);
  EXPECT_EQ(frame->pixels[0], 255);  // R of the top-left pixel
  EXPECT_EQ(frame->pixels[2], 0);
  EXPECT_EQ(frame->pixels[(10 * 64 + 40) * 4 + 2], 255);  // B on the right
}

TEST_F(PluginInProcessTest, WorkerSendsWhileTheLoopReplacesTheSink) {
  // Stands in for the worker: camera_status sends and camera string writes
  // from another thread while the loop listens, cancels and reads the strings.
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string n = std::to_string(i);
      plugin().SetCameraInfo(CameraInfo{"S" + n, "W" + n, "H" + n, "N" + n});
      plugin().SendEvent(ValueMap{{"type", "camera_status"}, {"connected", true}, {"message", n}});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int listens = 0;
  size_t consistent = 0;
  for (; listens < 20; ++listens) {
    auto sub = Listen();
    const auto info = Call("getCameraInfo");
    const ValueMap& m = AsMap(info.value);
    // All four strings come from one write.
    const std::string n = m.at("serialNumber").get<std::string>().substr(1);
    if (m.at("width").get<std::string>() == "W" + n &&
        m.at("height").get<std::string>() == "H" + n && m.at("name").get<std::string>() == "N" + n)
      ++consistent;
    sub.cancel();
    drain();
  }
  stop = true;
  worker.join();
  EXPECT_EQ(consistent, static_cast<size_t>(listens));
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(AsMap(e).at("type"), Value("camera_status"));

  // Cancelled: a send now goes nowhere and is not kept for the next listener.
  const size_t before = events.size();
  plugin().SendEvent(ValueMap{{"type", "camera_status"}, {"message", "lost"}});
  auto sub = Listen();
  plugin().SendEvent(ValueMap{{"type", "camera_status"}, {"message", "kept"}});
  ASSERT_TRUE(runUntil([&] { return events.size() == before + 1; }));
  drain();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(AsMap(events.back()).at("message"), Value("kept"));
}

TEST_F(PluginInProcessTest, MessagesAfterThePluginIsGoneTouchNothing) {
  ASSERT_TRUE(Call("openCamera").ok());
  OrvaWindowHandle window = host->viewWindow();
  host->shutdown();
  ASSERT_EQ(plugin_instance, nullptr);

  // The procedure stays on windows that outlive the plugin; it must cope.
  // The plugin's state went with it, so touching it would be a use after free.
  EXPECT_EQ(PluginWindowProc(window, kCalibrationReadyMessage, 0, 0), 0);
  EXPECT_TRUE(host_proc_messages.empty());
  EXPECT_EQ(PluginWindowProc(window, kMeasureReadyMessage, 5, 6), 11);
  EXPECT_EQ(PluginWindowProc(window, 0x0777, 1, 1), 2);
  EXPECT_EQ(host_proc_messages, (std::vector<uint32_t>{kMeasureReadyMessage, 0x0777}));
  PluginTimerProc(window, ORVA_WM_TIMER, kTextureTimerId, 0);
}

TEST_F(PluginInProcessTest, AForgottenCameraReportsTheNotOpenedValuesUntilItIsBack) {
  // The process's preview outlives a plugin, so another test may have left
  // a frame: the expectations are spelled out.
  const ValueMap not_opened{
      {"serialNumber", ""}, {"width", "0"}, {"height", "0"}, {"name", "Not Initialized"}};
  const ValueMap no_image{{"success", false}, {"error", "No image available"}};
  plugin().SetCameraInfo(CameraInfo{"SN1", "640", "400", "R120M"});
  plugin().PublishFrame(cv::Mat(8, 8, CV_8UC4, cv::Scalar(255, 0, 0, 255)));
  ASSERT_EQ(AsMap(Call("getCurrentImage").value).at("success"), Value(true));  // encoded once
  const ValueMap age = AsMap(Call("getFrameAge").value);
  ASSERT_NE(age.find("frameAgeMs"), nullptr) << "a held frame has an age";
  EXPECT_GE(age.at("frameAgeMs").get<int64_t>(), 0);
  EXPECT_LT(age.at("frameAgeMs").get<int64_t>(), 5000);
  plugin().ForgetCamera();
  EXPECT_EQ(AsMap(Call("getCameraInfo").value), not_opened);
  EXPECT_EQ(AsMap(Call("getCurrentImage").value), no_image);
  EXPECT_EQ(AsMap(Call("getFrameAge").value), ValueMap{});
  EXPECT_FALSE(plugin().MarkFrameIfImagePresent());

  // The next frame is shown, not the still encoded before.
  plugin().PublishFrame(cv::Mat(8, 8, CV_8UC4, cv::Scalar(0, 0, 255, 255)));
  const ValueMap still = AsMap(Call("getCurrentImage").value);
  ASSERT_EQ(still.at("success"), Value(true));
  const cv::Mat shown =
      cv::imdecode(still.at("imageData").get<orva::host::Bytes>(), cv::IMREAD_COLOR);
  ASSERT_EQ(shown.size(), cv::Size(8, 8));
  EXPECT_GT(shown.at<cv::Vec3b>(4, 4)[0], 200);  // blue
}

}  // namespace
