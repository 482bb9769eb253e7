// The real liborva_ruler_flow_plugin.so, loaded by the real host from the
// program's folder and driven over the channels as the application does.
#include <cmath>
#include <limits>
#include <string>

#include "common/stdout_capture.h"
#include "orva_host/host_c_api.h"
#include "plugin_host_fixture.h"

namespace {

using orva::host::Value;
using orva::host::ValueMap;
using Kind = orva::host::MethodOutcome::Kind;

// Checks the plugin's replies, log lines and events through the public host interface alone. Each
// test starts with a new host that has the plugin loaded. A table of calls covers the reply kinds,
// and further tests look at the captured log, the texture id, the saved window procedure and the
// events that window messages turn into. No camera is present, so the expected values are those of
// a plugin that has measured and received nothing. The event test depends on order: openCamera
// first, then a listener, then the posted messages.
class PluginChannelTest : public PluginHostTest {
 protected:
  void SetUp() override {
    NewHost();
    ASSERT_TRUE(host->loadPlugin());
  }
};

// One call and its expected reply. The kind decides which fields count: result for Success, code
// and message for Error, and neither for NotImplemented, where the kind alone is compared.
struct MethodCase {
  const char* method;
  Value argument;
  Kind kind;
  Value result;         // Success
  const char* code;     // Error
  const char* message;  // Error
};

// The rows share one host and run in order, so values set by earlier rows are still in place for
// later ones.
TEST_F(PluginChannelTest, EveryMethodAnswersItsSuccessOrItsErrorPair) {
  // The ratio setters check the type and not the range: NaN, 1.5 and -0.0 are accepted, while the
  // integers 0 and 1 are refused and not widened to double.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The two show setters answer true even when the argument is false, so their reply means
  // "accepted" and does not echo the flag. The command and ratio setters answer with a null value.
  const MethodCase cases[] = {
      {"SetCommand", Value("Calibrate"), Kind::Success, Value(), "", ""},
      {"SetCommand", Value(""), Kind::Success, Value(), "", ""},
      {"SetCommand",
       Value(int32_t{1}),
       Kind::Error,
       {},
       "INVALID_ARGUMENT",
       "Command must be a string"},
      {"SetCommand", Value(), Kind::Error, {}, "INVALID_ARGUMENT", "Command must be a string"},
      {"setShowROI", Value(true), Kind::Success, Value(true), "", ""},
      {"setShowROI", Value(false), Kind::Success, Value(true), "", ""},
      {"setShowROI", Value("true"), Kind::Error, {}, "Invalid arguments", "Expected boolean"},
      {"setShowROI", Value(int32_t{1}), Kind::Error, {}, "Invalid arguments", "Expected boolean"},
      {"setMeasShow", Value(true), Kind::Success, Value(true), "", ""},
      {"setMeasShow", Value(), Kind::Error, {}, "Invalid arguments", "Expected boolean"},
      {"SetROIratioWidth", Value(0.3), Kind::Success, Value(), "", ""},
      {"SetROIratioWidth",
       Value(int32_t{1}),
       Kind::Error,
       {},
       "INVALID_ARGUMENT",
       "Ratio must be a double"},
      {"SetROIratioWidth",
       Value(int64_t{1}),
       Kind::Error,
       {},
       "INVALID_ARGUMENT",
       "Ratio must be a double"},
      {"SetROIratioHeight", Value(nan), Kind::Success, Value(), "", ""},
      {"SetROIratioHeight",
       Value("0.3"),
       Kind::Error,
       {},
       "INVALID_ARGUMENT",
       "Ratio must be a double"},
      {"SetMeasROIratioWidth", Value(1.5), Kind::Success, Value(), "", ""},
      {"SetMeasROIratioWidth",
       Value(),
       Kind::Error,
       {},
       "INVALID_ARGUMENT",
       "Ratio must be a double"},
      {"SetMeasROIratioHeight", Value(-0.0), Kind::Success, Value(), "", ""},
      {"SetMeasROIratioHeight",
       Value(int32_t{0}),
       Kind::Error,
       {},
       "INVALID_ARGUMENT",
       "Ratio must be a double"},
      {"getCurrentImage", Value(), Kind::Success,
       Value(ValueMap{{"success", false}, {"error", "No image available"}}), "", ""},
      {"getCameraInfo", Value(), Kind::Success,
       Value(ValueMap{
           {"serialNumber", ""}, {"width", "0"}, {"height", "0"}, {"name", "Not Initialized"}}),
       "", ""},
      {"getFrameAge", Value(), Kind::Success, Value(ValueMap{}), "", ""},
      // Names match exactly, letter case included.
      {"setcommand", Value("Measure"), Kind::NotImplemented, {}, "", ""},
      {"GetCameraInfo", Value(), Kind::NotImplemented, {}, "", ""},
      {"getTextureID", Value(), Kind::NotImplemented, {}, "", ""},
      {"", Value(), Kind::NotImplemented, {}, "", ""},
      {"closeCamera", Value(), Kind::NotImplemented, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto outcome = Call(c.method, c.argument);
    // A wrong kind ends the whole test here, because the value or error fields checked below would
    // mean nothing.
    ASSERT_EQ(outcome.kind, c.kind) << outcome.code << " " << outcome.message;
    if (c.kind == Kind::Success) {
      EXPECT_EQ(outcome.value, c.result);
    } else if (c.kind == Kind::Error) {
      EXPECT_EQ(outcome.code, c.code);
      EXPECT_EQ(outcome.message, c.message);
      EXPECT_TRUE(outcome.details.isNull());
    }
  }
}

TEST_F(PluginChannelTest, CameraInfoLogsTheFieldsItReturns) {
  orva::testing::StdoutCapture capture;
  Call("getCameraInfo");
  const std::string& out = capture.finish();
  // One search over the four joined lines also proves their order and that nothing is logged
  // between them. The empty serial number still leaves the space after its colon.
  EXPECT_NE(out.find("[GetCameraInfo] - Camera Name: Not Initialized\n"
                     "[GetCameraInfo] - Serial Number: \n"
                     "[GetCameraInfo] - Width: 0\n"
                     "[GetCameraInfo] - Height: 0\n"),
            std::string::npos)
      << out;
}

TEST_F(PluginChannelTest, TextureIdIsTheRegisteredOneOrZeroWithoutTextures) {
  const auto with = Call("getTextureId");
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(with.value.is<int64_t>());
  // A registered id is above zero, which leaves 0 free to mean "no texture" in the second half.
  EXPECT_GT(with.value.get<int64_t>(), 0);

  // NewHost replaces the host that SetUp prepared, so the plugin has to be loaded again before it
  // can answer.
  NewHost(orva::host::HostOptions{.textures = false});
  ASSERT_TRUE(host->loadPlugin());
  const auto without = Call("getTextureId");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without.value, Value(int64_t{0}));
}

TEST_F(PluginChannelTest, OpenCameraLogsTheWindowAndKeepsTheFirstSavedProcedure) {
  orva::testing::StdoutCapture capture;
  const auto first = Call("openCamera");
  const auto second = Call("openCamera");
  const std::string& out = capture.finish();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(first.value.isNull());
  EXPECT_TRUE(second.ok());

  // The ids can match because the host's loop runs on the test thread.
  EXPECT_NE(out.find("main_thread_id: " + std::to_string(orva_current_thread_id()) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("wnd_handle: "), std::string::npos);
  EXPECT_NE(out.find("GetActiveWindow(): "), std::string::npos);
  // Both calls name the same procedure: the second must not save the plugin's own.
  const auto first_proc = out.find("original_wnd_proc: ");
  ASSERT_NE(first_proc, std::string::npos);
  // Starting one character past the first match makes the search find the second call's line
  // instead of the same one again.
  const auto second_proc = out.find("original_wnd_proc: ", first_proc + 1);
  ASSERT_NE(second_proc, std::string::npos);
  // Each substring runs from the label up to its newline, so label and printed address are
  // compared together.
  EXPECT_EQ(out.substr(first_proc, out.find('\n', first_proc) - first_proc),
            out.substr(second_proc, out.find('\n', second_proc) - second_proc));
  // Two null addresses would also compare equal above; this rules that case out.
  EXPECT_EQ(out.find("original_wnd_proc: (nil)"), std::string::npos);
}

TEST_F(PluginChannelTest, WindowMessagesBecomeEventsOnlyForACurrentListener) {
  ASSERT_TRUE(Call("openCamera").ok());
  OrvaWindowHandle window = host->viewWindow();
  // The worker's own camera_status reports (no camera here) are not what
  // this test is about.
  auto results = [&] {
    // The list is rebuilt from all events on each call, so the wait conditions below see new
    // arrivals.
    std::vector<Value> kept;
    for (const auto& e : events)
      if (AsMap(e).at("type") != Value("camera_status")) kept.push_back(e);
    return kept;
  };

  // Nobody listens: the calibration result is dropped, not kept for later.
  ASSERT_EQ(orva_window_post_message(window, 0x0401, 0, 0), 1);
  // Handles the message while there is still no listener. Without this it could be handled after
  // Listen and arrive as a real event.
  drain();

  auto sub = Listen();
  orva::testing::StdoutCapture capture;
  ASSERT_EQ(orva_window_post_message(window, 0x0402, 0, 0), 1);
  ASSERT_TRUE(runUntil([&] { return !results().empty(); }));
  // Gives a surplus event the chance to arrive, so that the count of one below means something.
  drain();
  const std::string& out = capture.finish();

  // Stops before the index below could read past an empty list. A calibration event kept from
  // earlier would show up here as a second entry.
  ASSERT_EQ(results().size(), 1u);
  // Nothing was measured yet: an empty record, no image name, no camera.
  const ValueMap expected{
      {"type", "measure"},   {"Vertex", int32_t{0}}, {"VertexList", orva::host::ValueList{}},
      {"Length", 0.0},       {"Width", 0.0},         {"Height", 0.0},
      {"InROI", int32_t{0}}, {"ImageFilename", ""},  {"SN", ""}};
  EXPECT_EQ(AsMap(results()[0]), expected);
  // No frame was ever published, so the image step fails, yet the result is still sent right after
  // it.
  EXPECT_NE(out.find("GetImage failed\nBox Result Sent\n"), std::string::npos) << out;

  ASSERT_EQ(orva_window_post_message(window, 0x0401, 0, 0), 1);
  ASSERT_TRUE(runUntil([&] { return results().size() == 2; }));
  EXPECT_EQ(AsMap(results()[1]), (ValueMap{{"type", "calibration"}, {"result", 0.0}}));

  // After a cancel nothing arrives any more.
  sub.cancel();
  // Lets the cancel take effect on the loop before the next message is posted.
  drain();
  ASSERT_EQ(orva_window_post_message(window, 0x0401, 0, 0), 1);
  drain();
  EXPECT_EQ(results().size(), 2u);
}

}  // namespace
