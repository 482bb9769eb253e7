// The measurement and calibration cycle on its own: a stand-in measuring
// library whose answers the test chooses, and an output that records what
// would go to the preview and the view window. Each test runs in a temporary
// working directory, where accepted measurements leave their images.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/stdout_capture.h"
#include "measure_cycle.h"
#include "shared_state.h"

namespace {

using namespace orva_ruler_flow;

TEST(CycleRegions, RatiosGiveCentredRectangles) {
  const float just_below = std::nextafter(17.0f / 640.0f, 0.0f);
  const struct {
    const char* what;
    int w, h;
    RoiRatios ratios;
    cv::Rect calibration, measurement;
  } cases[] = {
      {"R120M at 0.15", 640, 400, {}, {272, 170, 96, 60}, {272, 170, 96, 60}},
      {"TQ500 at 0.15", 1280, 720, {}, {544, 306, 192, 108}, {544, 306, 192, 108}},
      // The two rectangles come from their own ratios.
      {"own ratios", 640, 400, {0.5f, 0.25f, 0.3f, 1.0f}, {160, 150, 320, 100}, {224, 0, 192, 400}},
      // The product is a float: 640 * this ratio rounds to exactly 17 in float,
      // while in double it stays just below and would truncate to 16.
      {"float product",
       640,
       400,
       {just_below, 0.15f, just_below, 0.15f},
       {311, 170, 17, 60},
       {311, 170, 17, 60}},
      // Odd leftovers truncate toward zero, negative ones too.
      {"odd and oversize",
       641,
       401,
       {1.5f, 0.0f, 0.15f, 0.15f},
       {-160, 200, 961, 0},
       {272, 170, 96, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CycleRegions r = ComputeRegions(c.w, c.h, c.ratios);
    EXPECT_EQ(r.calibration, c.calibration);
    EXPECT_EQ(r.measurement, c.measurement);
  }
  // Unchecked ratios (NaN, huge) give some rectangle, never a fault.
  const CycleRegions odd = ComputeRegions(640, 400, {std::nanf(""), 1e30f, -1e30f, 0.15f});
  EXPECT_EQ(odd.measurement.width, INT32_MIN);
}

// Stands in for the measuring library: records what it was handed and
// answers from a queue of prepared results (the last one repeats).
class FakeRuler : public CycleRuler {
 public:
  std::vector<cv::Rect> calibration_rois, effective_regions;
  std::vector<std::vector<cv::Mat>> handed_colors, handed_depths;
  std::vector<ORVA3DRulerResult> answers{ORVA3DRulerResult{}};
  int calib_frames = 0, calib_refs = 0, offline_saves = 0, measures = 0;
  float height = 987.5f;

  void SetCalibrationRoI(const cv::Rect& r) override { calibration_rois.push_back(r); }
  void SetEffectiveRegion(const cv::Rect& r) override { effective_regions.push_back(r); }
  void GetCameraFrame(const cv::Mat&, const cv::Mat&) override { ++calib_frames; }
  void CalibRef(float& h) override {
    ++calib_refs;
    h = height;
  }
  void GetCameraMultipleFrame(const std::vector<cv::Mat>& c,
                              const std::vector<cv::Mat>& d) override {
    handed_colors.push_back(c);
    handed_depths.push_back(d);
  }
  void MeasureMultiple(float, float, float) override {
    current_ = answers[std::min<size_t>(measures, answers.size() - 1)];
    ++measures;
  }
  const ORVA3DRulerResult& Result() const override { return current_; }
  void SaveOfflineData() override { ++offline_saves; }

 private:
  ORVA3DRulerResult current_;
};

class RecordingOutput : public CycleOutput {
 public:
  std::vector<cv::Mat> published;
  int calibration_ready = 0, measure_ready = 0;
  void Publish(const cv::Mat& rgba) override { published.push_back(rgba.clone()); }
  void CalibrationReady() override { ++calibration_ready; }
  void MeasureReady() override { ++measure_ready; }
};

ORVA3DRulerResult Accepted(std::vector<cv::Point2f> vertices) {
  ORVA3DRulerResult r;
  r.vertexList = std::move(vertices);
  r.length = 300.25f;
  r.width = 200.123456f;
  r.height = 150.0f;
  r.inROI = 1;
  r.accepted = 1;
  return r;
}

ORVA3DRulerResult Rejected() {
  ORVA3DRulerResult r;
  r.length = 1.5f;
  r.inROI = 0;
  return r;
}

// A new request drops the frames buffered before it, the frame of the turn
// that takes it included, so with the default count of three its first
// attempt comes on its fourth turn.
constexpr int kTurnsToFirstAttempt = 4;

const std::vector<cv::Point2f> kBox = {{100.5f, 100.4f}, {200.0f, 100.0f}, {200.0f, 200.0f},
                                       {100.0f, 200.0f}, {110.0f, 110.0f}, {190.0f, 110.0f},
                                       {190.0f, 190.0f}, {110.0f, 190.0f}};

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orva_cycle_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ / "Images");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A new cycle on the same shared state, as a restarted worker gets; it
  // saves its images in the test's station folder.
  void Make(CycleConfig config = {}) {
    config_ = config;
    config_.station_folder = dir_;
    cycle_ = std::make_unique<MeasureCycle>(config_, ruler_, output_, *state_);
    cycle_->Reset();
  }
  // A new cycle on a state of its own, as a new plugin starts with.
  void MakeFresh(CycleConfig config = {}) {
    cycle_.reset();
    state_ = std::make_unique<SharedState>();
    Make(config);
  }
  SharedState& state() { return *state_; }

  // A fresh frame pair per turn, as the worker delivers them; `seed` makes
  // the depth image distinct.
  void Turn(int seed = -1) {
    if (seed < 0) seed = ++turn_;
    last_color_ = cv::Mat(400, 640, CV_8UC3, cv::Scalar(40, 80, 120));
    last_depth_ = cv::Mat(400, 640, CV_16UC1, cv::Scalar(1000 + seed));
    cycle_->Step(last_color_, last_depth_);
  }

  void Turns(int n) {
    for (int i = 0; i < n; ++i) Turn();
  }

  void Command(const std::string& c) { state_->SetCommand(c); }

  std::filesystem::path dir_;
  CycleConfig config_;
  FakeRuler ruler_;
  RecordingOutput output_;
  std::unique_ptr<SharedState> state_ = std::make_unique<SharedState>();
  std::unique_ptr<MeasureCycle> cycle_;
  cv::Mat last_color_, last_depth_;
  int turn_ = 0;
};

TEST_F(CycleTest, RejectedAttemptsRetryOnConsecutiveTurnsThenFailOnceAndGoLive) {
  Make();  // MeasureCount 5
  ruler_.answers = {Rejected()};
  Turn();
  Command("Measure");
  orva::testing::StdoutCapture capture;
  Turns(kTurnsToFirstAttempt);
  EXPECT_EQ(ruler_.measures, 1);
  for (int i = 1; i < 5; ++i) {
    Turn();
    EXPECT_EQ(ruler_.measures, i + 1) << "one attempt per turn";
  }
  EXPECT_EQ(cycle_->state(), MeasureState::kHolding);
  EXPECT_EQ(output_.measure_ready, 1);
  EXPECT_EQ(state().MeasureResultSlot().Read().length, 1.5f);  // the rejected record goes out
  const size_t published = output_.published.size();

  Turn();  // the cycle's own "Clear"
  const std::string log = capture.finish();
  EXPECT_EQ(cycle_->state(), MeasureState::kLive);
  EXPECT_EQ(cycle_->attempts(), 0);
  EXPECT_EQ(ruler_.measures, 5);
  EXPECT_EQ(output_.published.size(), published + 1);
  size_t failed = 0;
  for (size_t at = log.find("Measure Failed!\n"); at != std::string::npos;
       at = log.find("Measure Failed!\n", at + 1))
    ++failed;
  EXPECT_EQ(failed, 1u) << log;
  // Every attempt, the first one too, had the three newest frames.
  std::vector<size_t> sizes;
  for (const auto& c : ruler_.handed_colors) sizes.push_back(c.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 3, 3}));
  EXPECT_TRUE(state().ReadLastImageFilename().empty());
}

TEST_F(CycleTest, AcceptedMeasurementSavesOneImageAndHoldsThePreviewUntilClear) {
  Make();
  ruler_.answers = {Accepted(kBox)};
  state().ShowRoiSlot().Write(true);
  state().MeasShowSlot().Write(true);
  Turn();
  Command("Measure");
  orva::testing::StdoutCapture capture;
  Turns(kTurnsToFirstAttempt);
  const std::string log = capture.finish();
  EXPECT_NE(log.find("================================================\n"
                     "Length : 300.25 mm.\nWidth : 200.123 mm.\nHeight : 150 mm.\n"
                     "================================================\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(cycle_->state(), MeasureState::kHolding);
  EXPECT_EQ(output_.measure_ready, 1);
  EXPECT_EQ(state().MeasureResultSlot().Read().vertexList.size(), 8u);
  EXPECT_EQ(ruler_.offline_saves, 0);

  // One JPEG, named by the clock, holding the outline and no ROI overlays.
  const std::string name = state().ReadLastImageFilename();
  ASSERT_EQ(name.rfind("Images/", 0), 0u) << name;
  const long long ms = std::stoll(name.substr(7));
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_LE(now - ms, 60000);
  EXPECT_EQ(name.substr(name.size() - 4), ".jpg");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "Images"), {}), 1);
  const cv::Mat saved = cv::imread((dir_ / name).string());
  ASSERT_EQ(saved.size(), cv::Size(640, 400));
  const cv::Vec3b on_edge = saved.at<cv::Vec3b>(100, 150);  // between vertices 0 and 1
  EXPECT_GT(on_edge[0], 200);
  EXPECT_LT(on_edge[2], 60);

  // The measured turn's preview shows the outline and no ROI rectangles.
  ASSERT_FALSE(output_.published.empty());
  const cv::Mat& shown = output_.published.back();
  EXPECT_EQ(shown.at<cv::Vec4b>(100, 150), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(shown.at<cv::Vec4b>(170, 272), cv::Vec4b(120, 80, 40, 255));

  // Frozen: nothing published, "Measure" ignored, until "Clear".
  const size_t published = output_.published.size();
  Command("Measure");
  Turn();
  Turn();
  EXPECT_EQ(output_.published.size(), published);
  EXPECT_EQ(ruler_.measures, 1);
  EXPECT_EQ(output_.measure_ready, 1);
  Command("Clear");
  Turn();
  EXPECT_EQ(cycle_->state(), MeasureState::kLive);
  ASSERT_EQ(output_.published.size(), published + 1);
  // Live again, with the overlays on: yellow and green, in RGBA.
  const cv::Mat& live = output_.published.back();
  EXPECT_EQ(live.at<cv::Vec4b>(200, 272), cv::Vec4b(0, 255, 0, 255));  // measurement drawn last
}

TEST_F(CycleTest, BufferedColourImagesShareThePixelsAndCarryNoRoiOverlays) {
  Make();
  state().ShowRoiSlot().Write(true);
  state().MeasShowSlot().Write(true);
  ruler_.answers = {Rejected()};
  Command("Measure");
  Turn();
  std::vector<const uchar*> delivered;
  for (int i = 0; i < 3; ++i) {
    Turn();
    delivered.push_back(last_color_.data);
  }
  // The overlays are in the preview...
  EXPECT_EQ(output_.published.back().at<cv::Vec4b>(170, 272), cv::Vec4b(0, 255, 0, 255));
  ASSERT_EQ(ruler_.handed_colors.size(), 1u);
  const auto& colors = ruler_.handed_colors[0];
  ASSERT_EQ(colors.size(), 3u);
  for (size_t i = 0; i < colors.size(); ++i) {
    // ...but not in what the library measures on, which are the very frames
    // the worker delivered, not copies.
    EXPECT_EQ(colors[i].data, delivered[i]);
    cv::Mat diff;
    cv::absdiff(colors[i], cv::Scalar(40, 80, 120), diff);
    EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0) << i;
  }
  EXPECT_EQ(ruler_.handed_depths[0].back().data, last_depth_.data);
}

TEST_F(CycleTest, ARequestMeasuresTheBufferCountOfFramesTakenAfterIt) {
  const struct {
    int count;
    size_t bound;
  } cases[] = {{3, 3}, {1, 1}, {0, 0}, {-4, 0}, {1000000, kMaxBufferedFrames}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    ruler_ = FakeRuler{};
    ruler_.answers = {Rejected()};
    output_ = RecordingOutput{};
    CycleConfig config;
    config.image_buffer_count = c.count;
    config.measure_count = 3;
    MakeFresh(config);
    EXPECT_EQ(static_cast<size_t>(cycle_->buffer_limit()), c.bound);
    // Frames from before the request, enough to fill any buffer.
    Turns(static_cast<int>(c.bound) + 2);
    Command("Measure");
    Turn();  // takes the request; this turn's frame may predate it
    std::vector<const uchar*> after;
    while (ruler_.measures == 0 && after.size() <= c.bound) {
      EXPECT_TRUE(cycle_->collecting());
      Turn();
      after.push_back(last_color_.data);
    }
    // No attempt until the buffer holds `bound` new frames, then at once
    // (with a bound of 0, in the turn that took the request).
    ASSERT_EQ(ruler_.measures, 1);
    EXPECT_EQ(after.size(), c.bound);
    EXPECT_FALSE(cycle_->collecting());
    ASSERT_EQ(ruler_.handed_colors[0].size(), c.bound);
    for (size_t i = 0; i < c.bound; ++i) EXPECT_EQ(ruler_.handed_colors[0][i].data, after[i]) << i;
    EXPECT_EQ(ruler_.handed_depths[0].size(), c.bound);
    // The retries are the same request: one per turn, on the newest frames.
    Turn();
    EXPECT_EQ(ruler_.measures, 2);
    Turn();
    EXPECT_EQ(ruler_.measures, 3);
    EXPECT_EQ(output_.measure_ready, 1);
    EXPECT_LE(cycle_->buffered(), c.bound);
    for (const auto& handed : ruler_.handed_colors) EXPECT_EQ(handed.size(), c.bound);
  }
}

TEST_F(CycleTest, AMeasureWithNoAttemptLeftFailsAtOnce) {
  for (int count : {0, -2}) {
    SCOPED_TRACE(count);
    ruler_ = FakeRuler{};
    output_ = RecordingOutput{};
    CycleConfig config;
    config.measure_count = count;
    MakeFresh(config);
    // Left from an earlier measurement: neither may reach this one's event.
    state().WriteMeasureResult(Accepted(kBox));
    state().WriteLastImageFilename("Images/1700000000000.jpg");
    Command("Measure");
    orva::testing::StdoutCapture capture;
    Turn();
    EXPECT_NE(capture.finish().find("Measure Failed!\n"), std::string::npos);
    EXPECT_EQ(ruler_.measures, 0);
    EXPECT_EQ(output_.measure_ready, 1);
    EXPECT_EQ(cycle_->state(), MeasureState::kHolding);
    const ORVA3DRulerResult sent = state().MeasureResultSlot().Read();
    EXPECT_TRUE(sent.vertexList.empty());
    EXPECT_EQ(sent.inROI, 0);
    EXPECT_EQ(sent.length, 0.0f);
    EXPECT_EQ(state().ReadLastImageFilename(), "");
    // Every "Measure" taken in live gets its one event.
    Turn();
    ASSERT_EQ(cycle_->state(), MeasureState::kLive);
    Command("Measure");
    Turn();
    EXPECT_EQ(output_.measure_ready, 2);
    EXPECT_EQ(ruler_.measures, 0);
  }
}

TEST_F(CycleTest, AFailedMeasurementNamesNoImage) {
  CycleConfig config;
  config.measure_count = 1;
  Make(config);
  ruler_.answers = {Accepted(kBox), Rejected()};
  Command("Measure");
  Turns(kTurnsToFirstAttempt);
  ASSERT_FALSE(state().ReadLastImageFilename().empty());
  Command("Clear");
  Turn();
  Command("Measure");
  Turns(kTurnsToFirstAttempt);
  EXPECT_EQ(output_.measure_ready, 2);
  EXPECT_EQ(state().MeasureResultSlot().Read().length, 1.5f);
  EXPECT_EQ(state().ReadLastImageFilename(), "");
}

TEST_F(CycleTest, CommandsSentRightAfterAResultWaitTheirTurn) {
  CycleConfig config;
  config.measure_count = 3;
  config.image_buffer_count = 1;
  Make(config);
  ruler_.answers = {Rejected()};
  Command("Measure");
  Turns(4);  // the request, then three attempts
  ASSERT_EQ(output_.measure_ready, 1);
  // Sent before the cycle has taken its own "Clear": it goes live first,
  // then measures again.
  Command("Measure");
  Turn();
  EXPECT_EQ(cycle_->state(), MeasureState::kLive);
  Turns(2);
  EXPECT_EQ(ruler_.measures, 4);
  Turns(2);
  EXPECT_EQ(output_.measure_ready, 2);

  // Two requests at once share one measurement: the second "Measure" is
  // taken while the first collects its frames.
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    ruler_ = FakeRuler{};
    ruler_.answers = {accepted ? Accepted(kBox) : Rejected()};
    output_ = RecordingOutput{};
    MakeFresh(config);
    Command("Measure");
    Command("Measure");
    Turns(6);
    EXPECT_EQ(output_.measure_ready, 1);
    EXPECT_EQ(ruler_.measures, accepted ? 1 : 3);
  }
}

TEST_F(CycleTest, ShortVertexListsAreDrawnWithoutReadingPastThem) {
  const struct {
    std::vector<cv::Point2f> vertices;
    bool edge_01_drawn;
  } cases[] = {
      {{{100.0f, 100.0f}}, false},
      {{{100.0f, 100.0f}, {200.0f, 100.0f}, {200.0f, 200.0f}}, true},
      {{kBox.begin(), kBox.begin() + 7}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vertices.size());
    ruler_ = FakeRuler{};
    output_ = RecordingOutput{};
    ruler_.answers = {Accepted(c.vertices)};
    MakeFresh();
    Command("Measure");
    Turns(kTurnsToFirstAttempt);
    EXPECT_EQ(cycle_->state(), MeasureState::kHolding);
    EXPECT_EQ(output_.measure_ready, 1);
    const cv::Vec4b px = output_.published.back().at<cv::Vec4b>(100, 150);
    EXPECT_EQ(px[2] == 255 && px[0] == 0, c.edge_01_drawn);
  }
}

TEST_F(CycleTest, OutlineRoundsHalvesToEven) {
  const std::vector<cv::Point2f> vertices = {
      {100.5f, 50.5f}, {300.5f, 50.0f}, {301.5f, 150.0f}, {101.5f, 151.5f}};
  Make();
  ruler_.answers = {Accepted(vertices)};
  Command("Measure");
  Turns(kTurnsToFirstAttempt);
  const cv::Mat& shown = output_.published.back();

  // The same quadrilateral drawn from explicitly rounded corners.
  auto reference = [&](const std::vector<cv::Point>& p) {
    cv::Mat bgr(400, 640, CV_8UC3, cv::Scalar(40, 80, 120));
    for (int i = 0; i < 4; ++i)
      cv::line(bgr, p[i], p[(i + 1) % 4], cv::Scalar(255, 0, 0), 2, cv::LINE_8, 0);
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
  };
  auto same = [](const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
  };
  EXPECT_TRUE(same(shown, reference({{100, 50}, {300, 50}, {302, 150}, {102, 152}})));
  EXPECT_FALSE(
      same(shown, reference({{101, 51}, {301, 50}, {302, 150}, {102, 152}})));  // halves up
}

TEST_F(CycleTest, EveryCalibrateIsAnsweredEvenOnAnUnchangedFrame) {
  Make();
  state().RoiRatiosSlot().Write(RoiRatios{0.5f, 0.5f, 0.25f, 0.25f});
  Command("Calibrate");
  orva::testing::StdoutCapture capture;
  Turn(7);
  EXPECT_NE(capture.finish().find("camHeight: 987.5\n"), std::string::npos);
  EXPECT_EQ(output_.calibration_ready, 1);
  EXPECT_EQ(state().CalibrationHeightSlot().Read(), 987.5f);
  // Calibration runs on the measurement region.
  EXPECT_EQ(ruler_.calibration_rois.back(), cv::Rect(240, 150, 160, 100));

  // A still, noiseless scene gives the same depth in every pixel; the
  // request is answered all the same, and the preview goes on.
  const size_t published = output_.published.size();
  ruler_.height = 990.25f;
  Command("Calibrate");
  Turn(7);
  EXPECT_EQ(output_.calibration_ready, 2);
  EXPECT_EQ(ruler_.calib_refs, 2);
  EXPECT_EQ(state().CalibrationHeightSlot().Read(), 990.25f);
  EXPECT_EQ(output_.published.size(), published + 1);
  // So does the next worker run.
  Make();
  Command("Calibrate");
  Turn(7);
  EXPECT_EQ(output_.calibration_ready, 3);

  // A calibration in holding keeps the state; a failed fit reports -1.
  ruler_.answers = {Accepted(kBox)};
  Command("Measure");
  Turns(kTurnsToFirstAttempt);
  ASSERT_EQ(cycle_->state(), MeasureState::kHolding);
  ruler_.height = -1.0f;
  Command("Calibrate");
  Turn();
  EXPECT_EQ(cycle_->state(), MeasureState::kHolding);
  EXPECT_EQ(state().CalibrationHeightSlot().Read(), -1.0f);
  EXPECT_EQ(output_.calibration_ready, 4);
}

TEST_F(CycleTest, ClearBringsTheCycleBackToItsStartFromEveryState) {
  const struct {
    const char* what;
    std::vector<ORVA3DRulerResult> answers;
    int turns;  // after the request, before the "Clear"
    MeasureState before;
    int measures_before;
  } cases[] = {
      // A caller that gave up waiting during the retries.
      {"live with attempts made", {Rejected()}, kTurnsToFirstAttempt + 1, MeasureState::kLive, 2},
      // ...or while the frames were still being collected.
      {"collecting", {Rejected()}, 2, MeasureState::kLive, 0},
      {"holding", {Accepted(kBox), Rejected()}, kTurnsToFirstAttempt, MeasureState::kHolding, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ruler_ = FakeRuler{};
    ruler_.answers = c.answers;
    output_ = RecordingOutput{};
    MakeFresh();  // MeasureCount 5, three frames
    Command("Measure");
    Turns(c.turns);
    ASSERT_EQ(cycle_->state(), c.before);
    ASSERT_EQ(ruler_.measures, c.measures_before);
    const int ready = output_.measure_ready;

    Command("Clear");  // replaces a re-queued "Measure"
    Turn();
    EXPECT_EQ(cycle_->state(), MeasureState::kLive);
    EXPECT_EQ(cycle_->attempts(), 0);
    EXPECT_FALSE(cycle_->collecting());
    EXPECT_EQ(cycle_->buffered(), 0u);
    Turns(5);
    EXPECT_EQ(ruler_.measures, c.measures_before) << "nothing left to measure";
    EXPECT_EQ(output_.measure_ready, ready);

    // The next request is a new one: fresh frames, then all five attempts.
    ruler_.answers = {Rejected()};
    const int measures = ruler_.measures;
    Command("Measure");
    Turns(kTurnsToFirstAttempt - 1);
    EXPECT_EQ(ruler_.measures, measures);
    Turns(5);
    EXPECT_EQ(ruler_.measures, measures + 5);
    EXPECT_EQ(output_.measure_ready, ready + 1);
    EXPECT_EQ(cycle_->state(), MeasureState::kHolding);
  }
}

TEST_F(CycleTest, DebugSwitchSavesOfflineDataForAcceptedMeasurementsOnly) {
  CycleConfig config;
  config.ruler_debug = true;
  config.measure_count = 1;
  Make(config);
  ruler_.answers = {Rejected(), Accepted(kBox)};
  Command("Measure");
  Turns(kTurnsToFirstAttempt);
  EXPECT_EQ(ruler_.offline_saves, 0);
  Turn();  // the cycle's "Clear"
  Command("Measure");
  Turns(kTurnsToFirstAttempt);
  EXPECT_EQ(ruler_.offline_saves, 1);
}

}  // namespace
