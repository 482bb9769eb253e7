// The renderer is the ground truth of every accuracy figure, so these tests
// check its geometry against independent closed-form answers rather than
// against its own projection code.
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "orva_sim/scene.h"

namespace orva::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(SceneFile, ReadsEveryKey) {
  const Scene s = parseScene(R"(
connected: false
unplug_after_frames: 12
serial: ABC123
camera_height_mm: 1500.5
tilt_deg: [3.0, -2.0]
hfov_deg: 60.0
noise: none
seed: 77
boxes:
  - size_mm: [300.0, 200.0, 150.0]
    center_mm: [10.0, -20.0]
    yaw_deg: 20.0
  - size_mm: [100, 100, 100]
)");
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.unplug_after_frames, 12);
  EXPECT_EQ(s.serial, "ABC123");
  EXPECT_DOUBLE_EQ(s.camera_height_mm, 1500.5);
  EXPECT_DOUBLE_EQ(s.pitch_deg, 3.0);
  EXPECT_DOUBLE_EQ(s.roll_deg, -2.0);
  EXPECT_DOUBLE_EQ(s.hfov_deg, 60.0);
  EXPECT_EQ(s.noise, Noise::None);
  EXPECT_EQ(s.seed, 77u);
  ASSERT_EQ(s.boxes.size(), 2u);
  EXPECT_DOUBLE_EQ(s.boxes[0].length_mm, 300.0);
  EXPECT_DOUBLE_EQ(s.boxes[0].width_mm, 200.0);
  EXPECT_DOUBLE_EQ(s.boxes[0].height_mm, 150.0);
  EXPECT_DOUBLE_EQ(s.boxes[0].center_x_mm, 10.0);
  EXPECT_DOUBLE_EQ(s.boxes[0].center_y_mm, -20.0);
  EXPECT_DOUBLE_EQ(s.boxes[0].yaw_deg, 20.0);
  EXPECT_DOUBLE_EQ(s.boxes[1].center_x_mm, 0.0);

  const Scene empty = parseScene("");
  EXPECT_TRUE(empty.connected);
  EXPECT_TRUE(empty.boxes.empty());
}

TEST(SceneFile, RejectsMalformedInputNamingTheProblem) {
  struct Case {
    const char* text;
    const char* mentions;
  };
  const Case cases[] = {
      {"connected: [true", "not valid YAML"},
      {"- 1\n- 2\n", "mapping"},
      {"camera_height: 1000", "unknown key 'camera_height'"},
      {"camera_height_mm: tall", "camera_height_mm"},
      {"camera_height_mm: -5", "camera_height_mm"},
      {"camera_height_mm: .nan", "camera_height_mm"},
      {"connected: maybe", "connected"},
      {"tilt_deg: [1.0]", "tilt_deg"},
      {"tilt_deg: [95, 0]", "tilt_deg"},
      {"hfov_deg: 0", "hfov_deg"},
      {"noise: loud", "noise"},
      {"seed: -1", "seed"},
      {"serial: ABCDEFGHIJKLMNOPQRS", "serial"},
      {"unplug_after_frames: 1.5", "unplug_after_frames"},
      {"boxes: 3", "boxes"},
      {"boxes:\n  - center_mm: [0, 0]\n", "size_mm"},
      {"boxes:\n  - size_mm: [1, 2]\n", "size_mm"},
      {"boxes:\n  - size_mm: [100, 0, 100]\n", "size_mm"},
      {"boxes:\n  - size_mm: [1, 2, 3]\n    colour: red\n", "colour"},
      {"boxes:\n  - size_mm: {a: 1}\n", "size_mm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseScene(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(loadScene("/nonexistent/scene.yaml"), std::runtime_error);
}

TEST(SceneIntrinsics, FollowTheFieldOfView) {
  Scene s;
  s.hfov_deg = 90.0;
  const Intrinsics k = intrinsicsFor(s, 1280, 720);
  EXPECT_NEAR(k.fx, 640.0, 1e-9);
  EXPECT_NEAR(k.fy, 640.0, 1e-9);
  EXPECT_DOUBLE_EQ(k.cx, 639.5);
  EXPECT_DOUBLE_EQ(k.cy, 359.5);
}

// Boxes seen straight from above: the top face is at depth H - h everywhere
// and covers exactly the pixels whose ray meets the rotated rectangle.
TEST(SceneRender, ExactFloorAndBoxTopWithoutTilt) {
  Scene s;
  s.noise = Noise::None;
  s.camera_height_mm = 1200.0;
  s.boxes.push_back({300.0, 200.0, 150.0, 40.0, -30.0, 20.0});
  const int w = 640, h = 400;
  const Frame f = render(s, w, h, 0);
  ASSERT_EQ(f.depth_mm.size(), static_cast<size_t>(w * h));
  ASSERT_EQ(f.rgb.size(), static_cast<size_t>(w * h * 3));
  const Intrinsics k = intrinsicsFor(s, w, h);
  const double topZ = s.camera_height_mm - 150.0;
  const double c = std::cos(20.0 * kPi / 180), sn = std::sin(20.0 * kPi / 180);
  int topPixels = 0, floorPixels = 0, otherPixels = 0;
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      // Where this pixel's ray crosses the plane of the box top, in box axes.
      const double x = (u - k.cx) / k.fx * topZ - 40.0, y = (v - k.cy) / k.fy * topZ + 30.0;
      const double lx = c * x + sn * y, ly = -sn * x + c * y;
      const double margin = std::min(150.0 - std::abs(lx), 100.0 - std::abs(ly));
      if (std::abs(margin) < 1e-6) continue;
      const uint16_t d = f.depth_mm[v * w + u];
      if (margin > 0) {
        ++topPixels;
        ASSERT_EQ(d, 1050) << u << "," << v;
      } else if (d == 1200) {
        ++floorPixels;
      } else {
        ++otherPixels;
        // Outside the top only the floor or a side face can be seen, and a
        // side face lies between the top and the floor.
        ASSERT_GT(d, 1050) << u << "," << v;
        ASSERT_LT(d, 1200) << u << "," << v;
      }
    }
  }
  // 300 x 200 mm at 1050 mm with fx = 457 covers about 11400 pixels.
  EXPECT_GT(topPixels, 10000);
  EXPECT_GT(floorPixels, 10 * (topPixels + otherPixels));
  // Floor colour and box-top colour differ.
  const size_t floorPx = (10 * w + 10) * 3;
  const size_t boxPx = ((h / 2) * w + w / 2 + 20) * 3;
  EXPECT_NE(std::vector<uint8_t>(f.rgb.begin() + floorPx, f.rgb.begin() + floorPx + 3),
            std::vector<uint8_t>(f.rgb.begin() + boxPx, f.rgb.begin() + boxPx + 3));
}

TEST(SceneRender, BoxCornerLandsOnThePinholePixel) {
  Scene s;
  s.noise = Noise::None;
  s.camera_height_mm = 1000.0;
  s.boxes.push_back({400.0, 250.0, 200.0, 0.0, 0.0, 0.0});
  const int w = 1280, h = 720;
  const Frame f = render(s, w, h, 0);
  const Intrinsics k = intrinsicsFor(s, w, h);
  // Top corner (+200, +125, 200) seen at depth 800 mm.
  const double u = k.fx * 200.0 / 800.0 + k.cx, v = k.fy * 125.0 / 800.0 + k.cy;
  const int iu = static_cast<int>(std::floor(u)), iv = static_cast<int>(std::floor(v));
  // Pixel centres up-left of the corner are on the top, the others are not;
  // the box sides stay hidden under the top when the box is below the camera,
  // so past the corner lies the floor.
  EXPECT_EQ(f.depth_mm[iv * w + iu], 800);
  EXPECT_EQ(f.depth_mm[iv * w + iu + 1], 1000);
  EXPECT_EQ(f.depth_mm[(iv + 1) * w + iu], 1000);
  EXPECT_EQ(f.depth_mm[(iv + 1) * w + iu + 1], 1000);
}

// With tilt, the principal ray meets the floor at H / (cos pitch cos roll),
// and projecting that floor point gives back the principal point.
TEST(SceneRender, TiltedCameraPrincipalRay) {
  Scene s;
  s.noise = Noise::None;
  s.camera_height_mm = 1000.0;
  s.pitch_deg = 10.0;
  s.roll_deg = -6.0;
  const int w = 641, h = 401;  // odd sizes put a pixel centre on the axis
  const Frame f = render(s, w, h, 0);
  const double p = 10.0 * kPi / 180, r = -6.0 * kPi / 180;
  const double expected = 1000.0 / (std::cos(p) * std::cos(r));
  EXPECT_EQ(f.depth_mm[200 * w + 320], static_cast<uint16_t>(std::lround(expected)));

  const Intrinsics k = intrinsicsFor(s, w, h);
  // The optical axis in floor coordinates, from the rotations about the
  // camera x (pitch) and y (roll) axes.
  const double ax = std::sin(r), ay = -std::sin(p) * std::cos(r), az = -std::cos(p) * std::cos(r);
  const double t = 1000.0 / -az;
  double u = 0, v = 0;
  ASSERT_TRUE(projectFloorPoint(s, k, ax * t, ay * t, 0.0, u, v));
  EXPECT_NEAR(u, k.cx, 1e-6);
  EXPECT_NEAR(v, k.cy, 1e-6);
  // Depth grows towards the side the camera leans to.
  EXPECT_GT(f.depth_mm[0 * w + 320], f.depth_mm[(h - 1) * w + 320]);
  EXPECT_FALSE(projectFloorPoint(s, k, 0.0, 0.0, 2000.0, u, v));
}

TEST(SceneRender, RealisticNoiseOverTheFloorAtOneMetre) {
  Scene s;
  s.noise = Noise::Realistic;
  s.camera_height_mm = 1000.0;
  s.seed = 5;
  const int w = 640, h = 400;
  const Frame a = render(s, w, h, 3);
  double sum = 0, sum2 = 0;
  size_t count = 0, zeros = 0;
  for (uint16_t d : a.depth_mm) {
    if (d == 0) {
      ++zeros;
      continue;
    }
    sum += d;
    sum2 += static_cast<double>(d) * d;
    ++count;
  }
  const double mean = sum / count;
  const double sd = std::sqrt(sum2 / count - mean * mean);
  // Model: 1.2 + 1.9 * 0.6^2 = 1.88 mm, plus the spread that 1 mm rounding adds.
  EXPECT_NEAR(mean, 1000.0, 0.1);
  EXPECT_GT(sd, 1.75);
  EXPECT_LT(sd, 2.05);
  EXPECT_GT(zeros, 0u);               // random dropouts exist...
  EXPECT_LT(zeros, a.depth_mm.size() / 200);  // ...but are rare

  EXPECT_EQ(render(s, w, h, 3).depth_mm, a.depth_mm);  // seeded per frame
  EXPECT_NE(render(s, w, h, 4).depth_mm, a.depth_mm);
  s.seed = 6;
  EXPECT_NE(render(s, w, h, 3).depth_mm, a.depth_mm);
}

TEST(SceneRender, RealisticNoiseDamagesBoxEdgesOnly) {
  Scene s;
  s.noise = Noise::Realistic;
  s.boxes.push_back({300.0, 300.0, 300.0, 0.0, 0.0, 0.0});
  Scene exact = s;
  exact.noise = Noise::None;
  const int w = 640, h = 400;
  const Frame noisy = render(s, w, h, 1);
  const Frame clean = render(exact, w, h, 1);
  // Along the box rim (top at 700 mm, floor at 1000 mm) some pixels go
  // missing or land between the two surfaces; far from it none do.
  int edgeMissing = 0, edgeBetween = 0, farBetween = 0;
  for (int v = 1; v + 1 < h; ++v) {
    for (int u = 1; u + 1 < w; ++u) {
      const int i = v * w + u;
      const bool rim = clean.depth_mm[i - 1] != clean.depth_mm[i + 1] || clean.depth_mm[i - w] != clean.depth_mm[i + w];
      const uint16_t d = noisy.depth_mm[i];
      const bool between = d > 720 && d < 980;
      if (rim) {
        edgeMissing += d == 0;
        edgeBetween += between;
      } else {
        farBetween += between && std::abs(static_cast<int>(clean.depth_mm[i]) - d) > 20;
      }
    }
  }
  EXPECT_GT(edgeMissing, 20);
  EXPECT_GT(edgeBetween, 20);
  EXPECT_LT(farBetween, 400);  // only the band a pixel or two off the rim
}

}  // namespace
}  // namespace orva::sim
