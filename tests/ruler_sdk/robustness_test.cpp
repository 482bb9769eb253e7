// Degenerate scenes and bad frames: each must give a clear rejected (no
// outline, flag 0) or flagged (outline, flag 0) result and never throw.
#include <functional>

#include "ruler_fixture.h"

namespace ruler_test {
namespace {

// Rejected demands an empty outline and flag 0, FlaggedOutOfRegion checks the flag alone, and
// Measured demands eight vertices, flag 1 and sizes within 3 mm.
enum class Expect { Rejected, FlaggedOutOfRegion, Measured };

struct SceneCase {
  const char* name;
  std::vector<orva::sim::Box> boxes;
  cv::Rect region;  // empty: whole image
  Expect expect;
  // Kept last with a default so that rows without a projector shadow can leave it out.
  double shadowBaseline = 0;
};

// Box rows start with length, width, height and position. In the last row the 200 mm boxes sit at
// -120 and 120, so they end at -20 and 20 and leave a 40 mm strip of floor. The region in the
// border row begins at column 300, left of the image centre at 320, so a box in the middle reaches
// across its edge.
const SceneCase kScenes[] = {
    {"no_box", {}, {}, Expect::Rejected},
    {"box_crossing_region_border",
     {{300, 200, 150, 0, 0, 10}},
     {300, 100, 240, 200},
     Expect::FlaggedOutOfRegion},
    {"box_crossing_image_border", {{300, 200, 150, 600, 0, 0}}, {}, Expect::FlaggedOutOfRegion},
    {"two_boxes",
     {{200, 150, 120, -220, 0, 0}, {180, 160, 100, 200, 30, 30}},
     {},
     Expect::Rejected},
    // The top is 400 mm from the camera; nothing about it is degenerate for
    // the geometry, so it is measured.
    {"taller_than_half_camera_height", {{150, 120, 600, 0, 0, 25}}, {}, Expect::Measured},
    {"one_millimetre_sheet", {{300, 200, 1, 0, 0, 0}}, {}, Expect::Rejected},
    // Gaps without depth are bridged inside one top (dark patches), but a
    // strip of floor between two boxes keeps them apart even when most of
    // the gap lies in the projector's shadow.
    {"two_boxes_across_a_shadowed_gap",
     {{200, 150, 300, -120, 0, 0, 0, 0, 0.2}, {200, 150, 300, 120, 0, 0, 0, 0, 0.2}},
     {},
     Expect::Rejected,
     75},
};

class DegenerateScenes : public TempDirTest, public ::testing::WithParamInterface<SceneCase> {};

// Each row gets a fresh ruler, calibrated on the same scene without boxes; noise and shadow
// settings stay in force for that calibration.
TEST_P(DegenerateScenes, GiveAClearResult) {
  const SceneCase& c = GetParam();
  orva::sim::Scene s;  // realistic noise
  s.camera_height_mm = 1000;
  s.seed = 11;
  s.shadow_baseline_mm = c.shadowBaseline;
  s.boxes = c.boxes;
  auto ruler = makeRuler(s, 640, 400, "DEG");
  // Asserted rather than expected, because a wrong reference height would make every later check
  // meaningless.
  ASSERT_NEAR(calibrate(*ruler, s, 640, 400), 1000, 1.0);
  ruler->setEffectiveRegionInArea(c.region);
  measure(*ruler, s, 640, 400);
  const auto& r = ruler->result;
  switch (c.expect) {
    case Expect::Rejected:
      EXPECT_TRUE(r.vertexList.empty());
      EXPECT_EQ(r.inROI, 0);
      break;
    case Expect::FlaggedOutOfRegion: EXPECT_EQ(r.inROI, 0); break;
    case Expect::Measured:
      ASSERT_EQ(r.vertexList.size(), 8u);
      EXPECT_EQ(r.inROI, 1);
      // Reads boxes[0], so a row marked Measured must contain a box, with the one to be measured
      // first.
      EXPECT_NEAR(r.length, c.boxes[0].length_mm, 3.0);
      EXPECT_NEAR(r.width, c.boxes[0].width_mm, 3.0);
      EXPECT_NEAR(r.height, c.boxes[0].height_mm, 3.0);
      break;
  }
}

// Row names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, DegenerateScenes, ::testing::ValuesIn(kScenes),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadFrames {
  const char* name;
  // Edits the buffers in place after three good frames have been rendered, so a row can count on
  // indices 0 to 2 in both vectors.
  std::function<void(std::vector<cv::Mat>& colors, std::vector<cv::Mat>& depths)> spoil;
};

// Most rows damage a single frame and leave the other two good: the whole buffer must then be
// rejected, not measured from what remains.
const BadFrames kBad[] = {
    {"no_frames", [](auto& c, auto& d) { c.clear(), d.clear(); }},
    {"empty_depth", [](auto&, auto& d) { d[1] = cv::Mat(); }},
    {"float_depth", [](auto&, auto& d) { d[0].convertTo(d[0], CV_32F); }},
    {"eight_bit_depth", [](auto&, auto& d) { d[2].convertTo(d[2], CV_8U); }},
    {"depth_size_differs_from_camera",
     [](auto&, auto& d) { d[0] = cv::Mat::zeros(200, 320, CV_16UC1); }},
    {"colour_size_differs_from_depth",
     [](auto& c, auto&) { c[1] = cv::Mat::zeros(200, 320, CV_8UC3); }},
    {"more_colours_than_depths", [](auto& c, auto&) { c.push_back(c[0]); }},
    {"all_depth_missing",
     [](auto&, auto& d) {
       // Assigning gives each entry a new matrix of 400 rows by 640 columns, the ruler's own frame
       // size, so missing depth is the one thing wrong with it.
       for (auto& m : d) m = cv::Mat::zeros(400, 640, CV_16UC1);
     }},
    {"one_frame_missing_everything",
     [](auto&, auto& d) { d[2] = cv::Mat::zeros(400, 640, CV_16UC1); }},
};

class BadFrameTable : public TempDirTest, public ::testing::WithParamInterface<BadFrames> {};

// The good measurement leaves eight vertices behind. If measureMultiple gave up on the spoiled
// buffer without resetting the result, those would still be there and the checks at the end would
// fail.
TEST_P(BadFrameTable, RejectsAndReplacesThePreviousResult) {
  orva::sim::Scene s;
  s.camera_height_mm = 1000;
  s.boxes.push_back({250, 150, 100, 0, 0, 20});
  auto ruler = makeRuler(s, 640, 400, "BAD");
  calibrate(*ruler, s, 640, 400);
  measure(*ruler, s, 640, 400);
  ASSERT_EQ(ruler->result.vertexList.size(), 8u) << "a good measurement first";

  std::vector<cv::Mat> colors, depths;
  for (int i = 0; i < 3; ++i) {
    const auto f = orva::ruler::bench::renderFrame(s, 640, 400, static_cast<uint64_t>(i));
    colors.push_back(f.color);
    depths.push_back(f.depth);
  }
  GetParam().spoil(colors, depths);
  ruler->getCameraMultipleFrame(colors, depths);
  EXPECT_NO_THROW(ruler->measureMultiple(12, 12, 12));
  EXPECT_TRUE(ruler->result.vertexList.empty());
  EXPECT_EQ(ruler->result.inROI, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BadFrameTable, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

class Consensus : public TempDirTest {};

// Heights of 100, 120 and 100 mm spread over 20 mm, which exceeds the height threshold of 12 but
// not the later 25.
TEST_F(Consensus, FramesThatDisagreeBeyondAThresholdAreRejected) {
  orva::sim::Scene s;
  s.camera_height_mm = 1000;
  s.boxes.push_back({250, 150, 100, 0, 0, 20});
  orva::sim::Scene taller = s;
  taller.boxes[0].height_mm = 120;  // the box was swapped mid-buffer
  auto ruler = makeRuler(s, 640, 400, "CONS");
  calibrate(*ruler, s, 640, 400);
  const auto a = orva::ruler::bench::renderFrame(s, 640, 400, 0);
  const auto b = orva::ruler::bench::renderFrame(taller, 640, 400, 1);
  const auto c = orva::ruler::bench::renderFrame(s, 640, 400, 2);
  ruler->getCameraMultipleFrame({a.color, b.color, c.color}, {a.depth, b.depth, c.depth});
  ruler->measureMultiple(12, 12, 12);
  EXPECT_TRUE(ruler->result.vertexList.empty());
  EXPECT_EQ(ruler->result.accepted, 0);
  // The spread is reported for a rejected buffer too, so a caller can see how far the frames
  // disagreed.
  EXPECT_NEAR(ruler->result.spread, 20, 1.5);

  // The same frames pass once the height threshold allows the spread.
  ruler->measureMultiple(12, 12, 25);
  // No frames are handed over between the two calls, so measureMultiple must leave the buffer
  // usable for another try.
  EXPECT_EQ(ruler->result.vertexList.size(), 8u);
  EXPECT_EQ(ruler->result.accepted, 1);
  // The median of the three heights is 100, whereas their mean of about 106.7 would fall outside
  // the 2 mm tolerance.
  EXPECT_NEAR(ruler->result.height, 100, 2.0);  // the median frame's height
}

}  // namespace
}  // namespace ruler_test
