// "getCurrentImage" encodes each published frame once, however many viewers
// ask for it, and every caller still gets exactly the reply a fresh encode of
// that frame would give. The plugin is linked in and registered with the
// real host; the test plays the camera worker and publishes the frames.
#include <atomic>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "plugin/plugin_host_fixture.h"
#include "orva_ruler_flow_plugin.h"
#include "orva_ruler_flow_plugin_c_api.h"
#include "ruler_main.h"

namespace {

using namespace orva_ruler_flow;
using orva::host::Bytes;
using orva::host::Value;
using orva::host::ValueMap;

// The reply as an encode of this very frame gives it, key order included.
ValueMap freshReply(const cv::Mat& rgba) {
  cv::Mat bgr;
  cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
  Bytes jpeg;
  cv::imencode(".jpg", bgr, jpeg);
  return ValueMap{{"success", true},
                  {"imageData", jpeg},
                  {"width", static_cast<int32_t>(rgba.cols)},
                  {"height", static_cast<int32_t>(rgba.rows)}};
}

cv::Mat halves(int cols, int rows, cv::Scalar left, cv::Scalar right) {
  cv::Mat rgba(rows, cols, CV_8UC4, left);
  rgba(cv::Rect(cols / 2, 0, cols - cols / 2, rows)).setTo(right);
  return rgba;
}

class StillImageTest : public PluginHostTest {
 protected:
  void SetUp() override {
    worker_entry = [](OrvaRulerFlowPlugin&, SharedState&) {};  // the test is the worker
    NewHost();
    host->registerPlugin(&OrvaRulerFlowPluginCApiRegisterWithRegistrar);
    ASSERT_NE(plugin_instance, nullptr);
  }
  ValueMap Still() { return AsMap(Call("getCurrentImage").value); }
};

TEST_F(StillImageTest, EncodesOncePerPublishedFrameAndRepliesAsAFreshEncodeWould) {
  const cv::Mat red = halves(64, 48, {255, 0, 0, 255}, {0, 0, 255, 255});
  const cv::Mat green = halves(40, 30, {0, 255, 0, 255}, {255, 255, 255, 255});
  const uint64_t start = OrvaRulerFlowPlugin::StillEncodeCount();

  plugin_instance->PublishFrame(red);
  for (int viewer = 0; viewer < 10; ++viewer) EXPECT_EQ(Still(), freshReply(red)) << viewer;
  EXPECT_EQ(OrvaRulerFlowPlugin::StillEncodeCount(), start + 1);

  // A newer frame, of another size, is encoded once on its first request.
  plugin_instance->PublishFrame(green);
  for (int viewer = 0; viewer < 10; ++viewer) EXPECT_EQ(Still(), freshReply(green)) << viewer;
  EXPECT_EQ(OrvaRulerFlowPlugin::StillEncodeCount(), start + 2);

  // A publish is a new frame even with the same pixels.
  plugin_instance->PublishFrame(red);
  EXPECT_EQ(Still(), freshReply(red));
  EXPECT_EQ(OrvaRulerFlowPlugin::StillEncodeCount(), start + 3);
}

// The worker publishes while viewers ask: every reply is one frame's JPEG
// with that frame's own size, and no frame is encoded twice.
TEST_F(StillImageTest, StillsStayConsistentWhileTheWorkerPublishes) {
  const std::vector<cv::Mat> frames = {halves(64, 48, {255, 0, 0, 255}, {0, 0, 255, 255}),
                                       halves(32, 96, {0, 255, 0, 255}, {0, 0, 0, 255})};
  plugin_instance->PublishFrame(frames[0]);
  const uint64_t start = OrvaRulerFlowPlugin::StillEncodeCount();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> publishes{0};
  std::thread worker([&] {
    for (size_t i = 1; !done; ++i) {
      plugin_instance->PublishFrame(frames[i % frames.size()]);
      publishes++;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (int call = 0; call < 300; ++call) {
    const ValueMap still = Still();
    const cv::Mat decoded = cv::imdecode(still.at("imageData").get<Bytes>(), cv::IMREAD_COLOR);
    ASSERT_FALSE(decoded.empty());
    ASSERT_EQ(still.at("width"), Value(static_cast<int32_t>(decoded.cols)));
    ASSERT_EQ(still.at("height"), Value(static_cast<int32_t>(decoded.rows)));
  }
  done = true;
  worker.join();
  EXPECT_LE(OrvaRulerFlowPlugin::StillEncodeCount() - start, publishes.load() + 1);
}

}  // namespace
