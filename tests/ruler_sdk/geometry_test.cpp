// Exact geometry (noise-free frames): dimensions, outline, calibration
// height, the stored reference across a restart, and the fallbacks.
#include <cmath>
#include <filesystem>

#include "orva_ruler/box_measure.h"
#include "ruler_fixture.h"

namespace ruler_test {
namespace {

struct Pose {
  const char* name;
  int w, h;
  double camH, pitch, roll;
  orva::sim::Box box;
  double tolMm = 1.0;
};

// Each pose is a fault class: axis-aligned, yawed, far off centre (side
// faces visible), tilted camera, tall box, large frame.
//
// An edge parallel to the pixel grid is sampled at the same phase on every
// row, so a noise-free frame places it only to within half a pixel: at
// 640 x 400 and 850 mm a pixel is 1.86 mm, and the two sides of a dimension
// can add up to one pixel. Axis-aligned poses therefore get one pixel's
// footprint as tolerance; at 1280 x 720 that is below 1 mm.
const Pose kPoses[] = {
    {"centred_axis_aligned", 640, 400, 1000, 0, 0, {300, 200, 150, 0, 0, 0}, 1.87},
    {"axis_aligned_large_frame", 1280, 720, 1000, 0, 0, {300, 200, 150, 30, 20, 90}},
    {"yawed_off_centre", 640, 400, 1000, 0, 0, {250, 180, 120, 120, -60, 33}},
    {"side_faces_visible", 640, 400, 1000, 0, 0, {120, 100, 250, -200, 120, 71}},
    {"tilted_camera", 640, 400, 1200, 1.8, -0.9, {200, 150, 100, 50, 40, 12}},
    {"small_box_far", 640, 400, 1500, 0.5, 0.5, {100, 100, 100, 150, 0, 48}},
    {"large_frame", 1280, 720, 1000, 1.0, 0.0, {400, 300, 250, -80, 50, 85}},
};

class ExactGeometry : public TempDirTest, public ::testing::WithParamInterface<Pose> {};

TEST_P(ExactGeometry, DimensionsWithinOneMillimetreAndOutlineWithinOnePixel) {
  const Pose& p = GetParam();
  orva::sim::Scene s = exactScene(p.camH);
  s.pitch_deg = p.pitch;
  s.roll_deg = p.roll;
  s.boxes.push_back(p.box);
  auto ruler = makeRuler(s, p.w, p.h, "GEO");
  EXPECT_NEAR(calibrate(*ruler, s, p.w, p.h), p.camH, 0.5);
  measure(*ruler, s, p.w, p.h);
  const auto& r = ruler->result;
  ASSERT_EQ(r.vertexList.size(), 8u);
  EXPECT_EQ(r.inROI, 1);
  EXPECT_NEAR(r.length, std::max(p.box.length_mm, p.box.width_mm), p.tolMm);
  EXPECT_NEAR(r.width, std::min(p.box.length_mm, p.box.width_mm), p.tolMm);
  EXPECT_NEAR(r.height, p.box.height_mm, 1.0);

  // True footprint corners; vertex i (top) and i + 4 (floor) must be the
  // same corner.
  const auto k = orva::sim::intrinsicsFor(s, p.w, p.h);
  const double yaw = p.box.yaw_deg * M_PI / 180.0;
  cv::Point2d top[4], floor[4];
  for (int c = 0; c < 4; ++c) {
    const double lx = (c == 0 || c == 3 ? 0.5 : -0.5) * p.box.length_mm;
    const double ly = (c < 2 ? 0.5 : -0.5) * p.box.width_mm;
    const double x = p.box.center_x_mm + std::cos(yaw) * lx - std::sin(yaw) * ly;
    const double y = p.box.center_y_mm + std::sin(yaw) * lx + std::cos(yaw) * ly;
    ASSERT_TRUE(orva::sim::projectFloorPoint(s, k, x, y, p.box.height_mm, top[c].x, top[c].y));
    ASSERT_TRUE(orva::sim::projectFloorPoint(s, k, x, y, 0.0, floor[c].x, floor[c].y));
  }
  for (int i = 0; i < 4; ++i) {
    int nearest = 0;
    for (int c = 1; c < 4; ++c)
      if (cv::norm(top[c] - cv::Point2d(r.vertexList[i])) <
          cv::norm(top[nearest] - cv::Point2d(r.vertexList[i])))
        nearest = c;
    EXPECT_LT(cv::norm(top[nearest] - cv::Point2d(r.vertexList[i])), 1.0) << "top vertex " << i;
    EXPECT_LT(cv::norm(floor[nearest] - cv::Point2d(r.vertexList[i + 4])), 1.0)
        << "floor vertex " << i + 4;
  }
}

INSTANTIATE_TEST_SUITE_P(Poses, ExactGeometry, ::testing::ValuesIn(kPoses),
                         [](const auto& info) { return std::string(info.param.name); });

class Calibration : public TempDirTest {};

TEST_F(Calibration, AnswersThePerpendicularHeightForTiltedCameras) {
  const double cases[][3] = {{800, 0, 0}, {1000, 2, 0}, {1250, -1.5, 1.2}, {1500, 0.7, -2}};
  for (const auto& c : cases) {
    orva::sim::Scene s = exactScene(c[0]);
    s.pitch_deg = c[1];
    s.roll_deg = c[2];
    auto ruler = makeRuler(s, 640, 400, "CAL");
    EXPECT_NEAR(calibrate(*ruler, s, 640, 400), c[0], 0.5) << "pitch " << c[1] << " roll " << c[2];
  }
}

TEST_F(Calibration, LeavesTheHeightUntouchedWithoutUsableDepth) {
  orva::sim::Scene s = exactScene();
  auto ruler = makeRuler(s, 640, 400, "CAL");
  float height = -1.0f;
  ruler->getCameraFrame(cv::Mat(), cv::Mat::zeros(400, 640, CV_16UC1), cv::Mat());
  ruler->calibRef(height, 0.0f);
  EXPECT_EQ(height, -1.0f);
  ruler->getCameraFrame(cv::Mat(), cv::Mat(), cv::Mat());
  ruler->calibRef(height, 0.0f);
  EXPECT_EQ(height, -1.0f);
  EXPECT_FALSE(std::filesystem::exists(orva::ruler::referenceFileName("CAL")));
}

TEST_F(Calibration, RestartMeasuresWithTheStoredReference) {
  // A tilted camera: a floor guessed from the frame would be right too, but
  // only the stored plane gives the calibrated height without a new fit.
  orva::sim::Scene s = exactScene(1100);
  s.pitch_deg = 1.5;
  const float h = calibrate(*makeRuler(s, 640, 400, "SN-42"), s, 640, 400);
  EXPECT_NEAR(h, 1100, 0.5);
  EXPECT_TRUE(std::filesystem::exists("reference_SN-42.yml"));

  s.boxes.push_back({220, 140, 90, -30, 20, 15});
  auto restarted = makeRuler(s, 640, 400, "SN-42");
  measure(*restarted, s, 640, 400);
  EXPECT_EQ(restarted->result.inROI, 1);
  EXPECT_NEAR(restarted->result.length, 220, 1.0);
  EXPECT_NEAR(restarted->result.width, 140, 1.0);
  EXPECT_NEAR(restarted->result.height, 90, 1.0);

  // The stored plane is what is used: with a stale file whose plane lies
  // 20 mm nearer the camera than the floor, every height is short by 20.
  orva::ruler::Plane p;
  ASSERT_TRUE(orva::ruler::loadReference("reference_SN-42.yml", p));
  EXPECT_NEAR(p.c, 1100, 0.5);
  p.c -= 20;
  ASSERT_TRUE(orva::ruler::saveReference("reference_SN-42.yml", p, orva::ruler::Camera{}));
  auto shifted = makeRuler(s, 640, 400, "SN-42");
  measure(*shifted, s, 640, 400);
  EXPECT_NEAR(shifted->result.height, 70, 1.0);
}

TEST_F(Calibration, SerialCannotNameAPathOutsideTheWorkingDirectory) {
  const std::string hostile[] = {"../../etc/evil", "/tmp/abs", "a/b", "", std::string("x\0y", 3)};
  for (const auto& serial : hostile) {
    const std::string name = orva::ruler::referenceFileName(serial);
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_EQ(name.find('\0'), std::string::npos);
  }
  orva::sim::Scene s = exactScene();
  calibrate(*makeRuler(s, 640, 400, "../escape"), s, 640, 400);
  EXPECT_TRUE(std::filesystem::exists("reference____escape.yml"));
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape"));
}

TEST_F(Calibration, WithoutReferenceTheFloorComesFromTheFrame) {
  orva::sim::Scene s = exactScene(1000);
  s.boxes.push_back({300, 250, 200, 0, 0, 20});
  auto ruler = makeRuler(s, 640, 400, "NEVER-CALIBRATED");
  measure(*ruler, s, 640, 400);
  EXPECT_EQ(ruler->result.inROI, 1);
  EXPECT_NEAR(ruler->result.length, 300, 1.0);
  EXPECT_NEAR(ruler->result.width, 250, 1.0);
  EXPECT_NEAR(ruler->result.height, 200, 1.0);
}

TEST_F(Calibration, UnreadableIntrinsicsFallBackToSeventyDegrees) {
  // The renderer's camera has a 70 degree field of view centred on the image,
  // so the fallback must reproduce its geometry.
  orva::sim::Scene s = exactScene(1000);
  s.boxes.push_back({260, 160, 110, 90, -40, 40});
  ORVA3DRuler ruler(-1.0f, -1.0f, -1.0f, -1.0f, 640, 400, "FALLBACK", false, "");
  calibrate(ruler, s, 640, 400);
  measure(ruler, s, 640, 400);
  EXPECT_NEAR(ruler.result.length, 260, 1.0);
  EXPECT_NEAR(ruler.result.width, 160, 1.0);
  EXPECT_NEAR(ruler.result.height, 110, 1.0);
}

// Real cartons: the result is the smallest enclosing box. Exact geometry
// except the thin item, which must stand out of a stereo sensor's noise.
struct Carton {
  const char* name;
  double camH, hfov;
  orva::sim::Noise noise;
  double baseline;
  orva::sim::Box box;
  double tolMm;
};

const Carton kCartons[] = {
    // The peak of the top, not its average; the rims stay where they are.
    {"bulged_top", 1000, 70, orva::sim::Noise::None, 0, {300, 200, 100, 40, -20, 25, 8}, 1.0},
    // Outside the rounded rim the side is hidden from above, so the
    // silhouette lies r (1 + s - sqrt(1 + s^2)) inside it, s the ray's slope
    // there: near the axis (s < 0.06) that stays under 0.6 mm a side.
    {"rounded_edges", 1500, 70, orva::sim::Noise::None, 0, {160, 120, 100, 0, 0, 30, 0, 10}, 1.5},
    // Off the axis the rays are steep enough (s up to 0.4) to hide 2-3 mm
    // of each far rim; the rim's visible drop tells its radius.
    {"rounded_edges_off_axis",
     1000,
     70,
     orva::sim::Noise::None,
     0,
     {300, 200, 150, 180, 90, 20, 0, 8},
     0.6},
    {"dark_patches",
     1000,
     70,
     orva::sim::Noise::None,
     0,
     {300, 200, 150, -30, 20, 35, 0, 0, 0.3},
     1.0},
    // A 400 mm box casts a 50 mm band of floor without depth beside it.
    {"projector_shadow", 1000, 70, orva::sim::Noise::None, 75, {300, 200, 400, 60, -30, 20}, 1.0},
    {"thin_item_stereo", 1450, 80, orva::sim::Noise::Stereo, 0, {300, 200, 15, 50, 30, 25}, 3.0},
};

class CartonGeometry : public TempDirTest, public ::testing::WithParamInterface<Carton> {};

TEST_P(CartonGeometry, ReportsTheEnclosingBox) {
  const Carton& c = GetParam();
  orva::sim::Scene s = exactScene(c.camH);
  s.hfov_deg = c.hfov;
  s.noise = c.noise;
  s.shadow_baseline_mm = c.baseline;
  s.boxes.push_back(c.box);
  auto ruler = makeRuler(s, 640, 400, "CARTON");
  calibrate(*ruler, s, 640, 400);
  measure(*ruler, s, 640, 400);
  const auto& r = ruler->result;
  ASSERT_EQ(r.vertexList.size(), 8u);
  EXPECT_EQ(r.inROI, 1);
  EXPECT_NEAR(r.length, std::max(c.box.length_mm, c.box.width_mm), c.tolMm);
  EXPECT_NEAR(r.width, std::min(c.box.length_mm, c.box.width_mm), c.tolMm);
  EXPECT_NEAR(r.height, c.box.height_mm + c.box.top_rise_mm, c.tolMm);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CartonGeometry, ::testing::ValuesIn(kCartons),
                         [](const auto& info) { return std::string(info.param.name); });

// The highest point is found robustly: a few pixels reading far above a flat
// top in every frame (a glint, a strap) must not lift the height.
TEST_F(Calibration, SpikesOnAFlatTopDoNotSetTheHeight) {
  orva::sim::Scene s = exactScene(1000);
  s.boxes.push_back({300, 200, 150, 0, 0, 25});
  auto ruler = makeRuler(s, 640, 400, "SPIKE");
  calibrate(*ruler, s, 640, 400);
  std::vector<cv::Mat> colors, depths;
  for (int i = 0; i < 3; ++i) {
    auto f = orva::ruler::bench::renderFrame(s, 640, 400, static_cast<uint64_t>(i));
    for (const cv::Point p :
         {cv::Point(320, 200), cv::Point(300, 190), cv::Point(345, 215), cv::Point(301, 190)})
      f.depth.at<uint16_t>(p) -= 40;
    colors.push_back(f.color);
    depths.push_back(f.depth);
  }
  ruler->getCameraMultipleFrame(colors, depths);
  ruler->measureMultiple(12.0f, 12.0f, 12.0f);
  EXPECT_NEAR(ruler->result.height, 150, 0.5);
}

}  // namespace
}  // namespace ruler_test
