// The event hub on a real host with a stand-in plugin: what each kind of
// event becomes on the three streams, and how the calibration height is
// written into the station file.
#include "event_manager.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "app_fixture.h"
#include "initialize_controllers.h"
#include "measurement_controller.h"
#include "support/atomic_file.h"
#include "support/text_form.h"

namespace {

using namespace app_test;
namespace fs = std::filesystem;

class EventManagerTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    hub = context->eventManager();
    heightSub = hub->calibrationStream().subscribe([this](const orva::CalibrationResult& r) {
      heights.push_back(r.height);
      notSaved.push_back(r.notSaved);
    });
    measureSub = hub->measurementStream().subscribe(
        [this](const orva::MeasureEventReading& m) { measures.push_back(m); });
    statusSub =
        hub->cameraStatusStream().subscribe([this](const ValueMap& m) { statuses.push_back(m); });
    // Registering the hub, as start-up does, makes its one subscription;
    // the listen reaches the plugin on the loop.
    run(context->registry().registerController(hub, true));
    ASSERT_TRUE(runUntil([&] { return fake.sink != nullptr; }, 3s));
    drain();
  }

  size_t published() const { return heights.size() + measures.size() + statuses.size(); }

  // Sends one event and returns what the hub logged for it. Waits for the
  // event to come out on a stream (a machine under load may take a while);
  // an event that publishes nothing gets a fixed time instead.
  std::string deliver(const Value& event, bool publishes = true) {
    orva::testing::StdoutCapture out;
    const size_t before = published();
    sendEvent(event);
    if (publishes) {
      EXPECT_TRUE(runUntil([&] { return published() > before; }, 5s));
      drain();
    } else {
      runFor(300ms);
    }
    return out.finish();
  }

  std::shared_ptr<orva::EventManager> hub;
  std::vector<double> heights;
  std::vector<std::optional<std::string>> notSaved;
  std::vector<orva::MeasureEventReading> measures;
  std::vector<ValueMap> statuses;
  orva::Subscription heightSub, measureSub, statusSub;
};

TEST_F(EventManagerTest, CalibrationHeightsAreFoundUnderTheirKeysOrReportedAsMinusOne) {
  struct Row {
    const char* name;
    ValueMap event;
    double published;
    const char* logged;
  };
  const std::vector<Row> rows = {
      {"integer result",
       {{"type", "calibration"}, {"result", int32_t{1200}}},
       1200.0,
       "[EventManager] Found height in result field: 1200.0"},
      {"\"calibrate\" is the same type",
       {{"type", "calibrate"}, {"result", 980.25}},
       980.25,
       "[EventManager] Found height in result field: 980.25"},
      {"null result falls through to height",
       {{"type", "calibration"}, {"result", nullptr}, {"height", 950.5}},
       950.5,
       "[EventManager] Found height in height field: 950.5"},
      {"last of the five keys",
       {{"type", "calibration"}, {"calibration_result", int64_t{7}}},
       7.0,
       "[EventManager] Found height in calibration_result field: 7.0"},
      {"a text is not a height",
       {{"type", "calibration"}, {"result", "high"}, {"height", 3.0}},
       -1.0,
       "[EventManager] Available keys in event: (type, result, height)"},
      {"none of the keys",
       {{"type", "calibration"}, {"other", 1.0}},
       -1.0,
       "[EventManager] Available keys: (type, other)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    heights.clear();
    const std::string log = deliver(row.event);
    ASSERT_EQ(heights.size(), 1u) << log;
    EXPECT_EQ(heights[0], row.published);
    EXPECT_TRUE(hasLine(log, row.logged)) << log;
    // No station file exists, so nothing is written whatever the height,
    // and that is no failure.
    EXPECT_FALSE(stationExists());
    EXPECT_EQ(log.find("Saved calibration height"), std::string::npos) << log;
    EXPECT_EQ(notSaved.back(), std::nullopt);
  }
}

TEST_F(EventManagerTest, UnknownAndUntypedEventsAreLoggedAndDropped) {
  const std::string untyped = deliver(ValueMap{{"result", 1.0}}, false);
  EXPECT_TRUE(hasLine(untyped, "[EventManager] Processing event type: ")) << untyped;
  EXPECT_TRUE(hasLine(untyped, "[EventManager] ❓ Unknown event type: ")) << untyped;
  EXPECT_TRUE(hasLine(untyped, "[EventManager] Full event data: {result: 1.0}")) << untyped;

  const std::string other =
      deliver(ValueMap{{"type", "Measure"}, {"list", ValueList{1, "a"}}}, false);
  EXPECT_TRUE(hasLine(other, "[EventManager] ✅ Received event: {type: Measure, list: [1, a]}"))
      << other;
  EXPECT_TRUE(hasLine(other, "[EventManager] ❓ Unknown event type: Measure")) << other;
  EXPECT_TRUE(heights.empty() && measures.empty() && statuses.empty());
}

TEST_F(EventManagerTest, MeasureEventsArePublishedAsReadOnce) {
  orva_ruler_flow::MeasureEvent box;
  box.vertexCount = 8;
  box.vertices.assign(8, orva_ruler_flow::Vertex{1.0, 2.0});
  box.width = 200.0;
  box.inRoi = 1;
  const std::string log = deliver(orva_ruler_flow::encodeMeasureEvent(box));
  ASSERT_EQ(measures.size(), 1u);
  EXPECT_EQ(measures[0], orva::MeasureEventReading(box));
  EXPECT_NE(log.find("[EventManager] 📏 Processing measure event: {type: measure, Vertex: 8, "),
            std::string::npos)
      << log;

  // One that cannot be read is published as that failure, so that whoever
  // waits for a measurement hears of it.
  deliver(ValueMap{{"type", "measure"}, {"Vertex", 8}, {"Width", "wide"}});
  ASSERT_EQ(measures.size(), 2u);
  const auto* error = std::get_if<orva_ruler_flow::DecodeError>(&measures[1]);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("\"Width\""), std::string::npos) << error->message;
}

TEST_F(EventManagerTest, CameraStatusIsPublishedAsItCame) {
  const ValueMap event{{"type", "camera_status"}, {"connected", false}};
  const std::string log = deliver(event);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], event);
  EXPECT_TRUE(hasLine(log, "[EventManager] Connected: false")) << log;
  EXPECT_TRUE(hasLine(log, "[EventManager] Message: null")) << log;
}

TEST_F(EventManagerTest, ReconnectMovesTheChannelToANewSubscriptionAndDisposeEndsIt) {
  ASSERT_EQ(fake.listens, 1);
  hub->reconnectEventStream();
  ASSERT_TRUE(runUntil([&] { return fake.listens == 2; }));
  drain();
  deliver(ValueMap{{"type", "calibration"}, {"result", 1.0}});
  EXPECT_EQ(heights, std::vector<double>{1.0}) << "exactly one subscription receives";

  hub->dispose();
  EXPECT_FALSE(hub->hasEventSubscription());
  ASSERT_TRUE(runUntil([&] { return fake.sink == nullptr; })) << "the plugin gets a cancel";
}

// The controller initialisation of the API server meets the hub that main
// registered: it leaves a listening hub alone, and reconnects one whose
// stream is gone (here another listener took the channel over).
TEST_F(EventManagerTest, ControllerInitialisationReconnectsOnlyAHubThatLostItsStream) {
  const std::string warning =
      "[ApiServer] ⚠️ Existing EventManager has no event stream, reconnecting...";
  std::string log;
  {
    orva::testing::StdoutCapture out;
    run(orva::initializeControllers(*context));
    log = out.finish();
  }
  EXPECT_TRUE(hasLine(log, "[ApiServer] EventManager already registered")) << log;
  EXPECT_FALSE(hasLine(log, warning)) << log;
  drain();
  EXPECT_EQ(fake.listens, 1) << "the hub subscribed once, at its registration";

  orva_ruler_flow::EventStream::Subscription other = flow->events().listen([](const ValueMap&) {});
  ASSERT_TRUE(runUntil([&] { return fake.listens == 2; }));
  EXPECT_FALSE(hub->hasEventSubscription());
  {
    orva::testing::StdoutCapture out;
    run(orva::initializeControllers(*context));
    log = out.finish();
  }
  EXPECT_TRUE(hasLine(log, warning)) << log;
  ASSERT_TRUE(runUntil([&] { return fake.listens == 3; }));
  EXPECT_TRUE(hub->hasEventSubscription());
  drain();
  deliver(ValueMap{{"type", "calibration"}, {"result", 2.0}});
  EXPECT_EQ(heights, std::vector<double>{2.0}) << "the hub hears the plugin again";
}

// ---- the station file rewrite ------------------------------------------

// The height is published once the hub has tried to keep it, with the
// outcome; the station file's own rules are tested with it (support tests).
TEST_F(EventManagerTest, TheHeightIsPublishedOnceTheStationFileHoldsItOrWithWhyNot) {
  const std::string path = station.file("test_type.yml");
  struct Row {
    const char* name;
    std::string before;
    double height;
    std::optional<std::string> after;  // none: left as it was
    std::optional<std::string> notSaved;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"plain entries keep the written layout",
       "%YAML:1.0\n---\nCameraModel: 1\nCalibrationHeight: 900.0\nSerialPort: COM7\n", 1000.5,
       "%YAML:1.0\n---\nCameraModel: 1\nCalibrationHeight: 1000.5\nSerialPort: COM7", std::nullopt,
       "Saved calibration height: 1000.5"},
      {"a site's quotes and comments stay",
       "%YAML:1.0\n---\n# dock 3\nSite: \"Dock 3: north\"\nCode: \"0012\"\n", 1200.0,
       "%YAML:1.0\n---\n# dock 3\nSite: \"Dock 3: north\"\nCode: \"0012\"\nCalibrationHeight: "
       "1200.0",
       std::nullopt, "Saved calibration height: 1200.0"},
      {"a file it cannot change safely", "%YAML:1.0\n---\n- 1\n", 1000.0, std::nullopt,
       path + ": the top level of the file is not a mapping",
       "Failed to save calibration height: " + path +
           ": the top level of the file is not a mapping; the file is left as it was"},
      {"a failed calibration writes nothing", "%YAML:1.0\n---\nCalibrationHeight: 900.0", -1.0,
       std::nullopt, std::nullopt, "[EventManager] 🎯 Sending height to calibration stream: -1.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeStation(row.before);
    const std::string log = deliver(ValueMap{{"type", "calibration"}, {"result", row.height}});
    ASSERT_EQ(heights.back(), row.height) << log;
    EXPECT_EQ(notSaved.back(), row.notSaved);
    EXPECT_EQ(readStation(), row.after.value_or(row.before));
    EXPECT_TRUE(hasLine(log, row.logged)) << log;
    if (!row.after) {
      EXPECT_EQ(log.find("Saved calibration height"), std::string::npos) << log;
    }
  }
}

// Files the rewrite leaves behind next to the station file, besides it.
std::vector<std::string> strayFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != "test_type.yml") names.push_back(e.path().filename());
  return names;
}

TEST_F(EventManagerTest, AnInterruptedReplacementLeavesTheOldFileWhole) {
  const std::string old = "%YAML:1.0\n---\nCameraModel: 1\nCalibrationHeight: 900.0";
  writeStation(old);
  fs::permissions(station.file("test_type.yml"), fs::perms(0640));
  const fs::path target = station.file("test_type.yml");

  // Interrupted between the flushed temporary file and the rename.
  EXPECT_THROW(orva::replaceFileAtomically(target, "new content",
                                           [] { throw std::runtime_error("power cut"); }),
               std::runtime_error);
  EXPECT_EQ(readStation(), old);
  EXPECT_TRUE(strayFiles(station.path()).empty());

  // A disk that fills up mid-write: the file size limit makes write() fail
  // after 16 bytes, as ENOSPC would.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(orva::replaceFileAtomically(target, std::string(4096, 'x')), std::system_error);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(readStation(), old);
  EXPECT_TRUE(strayFiles(station.path()).empty());

  // A complete replacement keeps the permission bits.
  orva::replaceFileAtomically(target, "done");
  EXPECT_EQ(readStation(), "done");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
}

TEST(TextForms, NumbersAsTheStationWritesThem) {
  const std::vector<std::pair<double, const char*>> rows = {{30.0, "30.0"},
                                                            {1000.5, "1000.5"},
                                                            {0.1 * 123.4, "12.340000000000002"},
                                                            {0.1 * 3.0, "0.30000000000000004"},
                                                            {-2.0, "-2.0"},
                                                            {1e-6, "0.000001"},
                                                            {1e-7, "1e-7"},
                                                            {1.5e21, "1.5e+21"},
                                                            {1e20, "100000000000000000000.0"},
                                                            {123456789.125, "123456789.125"},
                                                            {0.0, "0.0"},
                                                            {-0.0, "-0.0"},
                                                            {std::nan(""), "NaN"},
                                                            {-INFINITY, "-Infinity"}};
  for (const auto& [value, text] : rows) EXPECT_EQ(orva::numberText(value), text) << text;
  EXPECT_EQ(orva::valueText(Value(ValueMap{{"a", orva::host::Bytes{1, 2}}, {"b", true}})),
            "{a: [1, 2], b: true}");
}

}  // namespace
