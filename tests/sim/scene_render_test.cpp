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
    top_rise_mm: 6.5
    edge_radius_mm: 8
    dark_share: 0.25
shadow_baseline_mm: -60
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
  EXPECT_DOUBLE_EQ(s.boxes[1].top_rise_mm, 6.5);
  EXPECT_DOUBLE_EQ(s.boxes[1].edge_radius_mm, 8.0);
  EXPECT_DOUBLE_EQ(s.boxes[1].dark_share, 0.25);
  EXPECT_DOUBLE_EQ(s.boxes[0].top_rise_mm + s.boxes[0].edge_radius_mm + s.boxes[0].dark_share, 0.0);
  EXPECT_DOUBLE_EQ(s.shadow_baseline_mm, -60.0);
  EXPECT_EQ(parseScene("noise: stereo").noise, Noise::Stereo);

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
      {"boxes:\n  - size_mm: [1, 2, 3]\n    top_rise_mm: -1\n", "top_rise_mm"},
      {"boxes:\n  - size_mm: [100, 100, 30]\n    edge_radius_mm: 16\n", "edge_radius_mm"},
      {"boxes:\n  - size_mm: [1, 2, 3]\n    edge_radius_mm: -0.5\n", "edge_radius_mm"},
      {"boxes:\n  - size_mm: [1, 2, 3]\n    dark_share: 0.95\n", "dark_share"},
      {"boxes:\n  - size_mm: [1, 2, 3]\n    dark_share: lots\n", "dark_share"},
      {"shadow_baseline_mm: 900", "shadow_baseline_mm"},
      {"shadow_baseline_mm: [50]", "shadow_baseline_mm"},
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
  EXPECT_GT(zeros, 0u);                       // random dropouts exist...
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
      const bool rim = clean.depth_mm[i - 1] != clean.depth_mm[i + 1] ||
                       clean.depth_mm[i - w] != clean.depth_mm[i + w];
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

// Carton shapes, each against its own closed form, with the camera straight
// above a centred box (odd frame sizes put a pixel centre on the axis). On
// the centre row a pixel's ray is (a t, 0, H - t) in floor coordinates.
struct CentreRow {
  Scene s;
  Frame f;
  Intrinsics k;
  int w = 641, h = 401;
  CentreRow(double camH, Box box, double baseline = 0.0) {
    s.noise = Noise::None;
    s.camera_height_mm = camH;
    s.shadow_baseline_mm = baseline;
    s.boxes.push_back(box);
    f = render(s, w, h, 0);
    k = intrinsicsFor(s, w, h);
  }
  double a(int u) const { return (u - k.cx) / k.fx; }
  int depth(int u) const { return f.depth_mm[(h / 2) * w + u]; }
};

// Pillow top: height h + R (1 - (x / hx)^2) on the centre row, so the depth
// t solves (R a^2 / hx^2) t^2 - t + (H - h - R) = 0.
TEST(CartonShapes, BulgedTopFollowsItsProfile) {
  const double H = 1000, L = 400, W = 300, h = 200, R = 9;
  const CentreRow row(H, {L, W, h, 0, 0, 0, R});
  EXPECT_EQ(row.depth(row.w / 2), H - h - R);
  int checked = 0;
  for (int u = 0; u < row.w; u += 3) {
    const double a = row.a(u), A = R * a * a / (L / 2 * L / 2), C = H - h - R;
    const double t = A > 0 ? (1 - std::sqrt(1 - 4 * A * C)) / (2 * A) : C;
    if (std::abs(a * t) > L / 2 - 2) continue;  // rims: left to the silhouette tests
    ASSERT_NEAR(row.depth(u), t, 0.5 + 1e-9) << u;
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

// Rounded rims: past x = hx - r the top follows the circle of radius r
// centred at (hx - r, h - r); inside it the top stays flat at h.
TEST(CartonShapes, RoundedEdgeFollowsItsArc) {
  const double H = 1000, L = 300, W = 200, h = 150, r = 10;
  const CentreRow row(H, {L, W, h, 0, 0, 0, 0, r});
  int onArc = 0, flat = 0;
  for (int u = row.w / 2; u < row.w; ++u) {
    const double a = row.a(u);
    // (a t - c)^2 + (H - t - zc)^2 = r^2, nearer root.
    const double c = L / 2 - r, zc = h - r;
    const double qa = a * a + 1, qb = -2 * (a * c + (H - zc)),
                 qc = c * c + (H - zc) * (H - zc) - r * r;
    const double disc = qb * qb - 4 * qa * qc;
    if (a * (H - h) <= c) {
      ASSERT_EQ(row.depth(u), H - h) << u;
      ++flat;
    } else if (disc > 0) {
      const double t = (-qb - std::sqrt(disc)) / (2 * qa);
      if (H - t < zc + 0.5) continue;  // grazing the arc's foot
      ASSERT_NEAR(row.depth(u), t, 0.5 + 1e-6) << u;
      ++onArc;
    }
  }
  EXPECT_GT(onArc, 2);
  EXPECT_GT(flat, 50);
}

// Occlusion shadow: the projector sits at (B, 0, H). Floor between the
// point its ray over the box's far rim reaches and the last floor point the
// camera sees past that rim returns nothing; the rest of the row does.
TEST(CartonShapes, ShadowBandBesideTheBox) {
  const double H = 1000, L = 300, W = 200, h = 400;
  for (const double B : {75.0, -50.0}) {
    SCOPED_TRACE(B);
    const CentreRow row(H, {L, W, h, 0, 0, 0}, B);
    const double rim = B > 0 ? -L / 2 : L / 2;
    const double camEdge = rim * H / (H - h);             // camera ray over the rim
    const double projEdge = B + (rim - B) * H / (H - h);  // projector ray over the rim
    const double lo = std::min(camEdge, projEdge), hi = std::max(camEdge, projEdge);
    int shadowed = 0;
    for (int u = 0; u < row.w; ++u) {
      const double x = row.a(u) * H;  // where the ray would meet the floor
      const double margin = std::min(std::abs(x - lo), std::abs(x - hi));
      if (margin < 1.0 || std::abs(x) < std::abs(camEdge) + 1.0) continue;  // boundaries, box
      if (x > lo && x < hi) {
        ASSERT_EQ(row.depth(u), 0) << u;
        ++shadowed;
      } else {
        ASSERT_EQ(row.depth(u), H) << u;
      }
    }
    // The band is B h / (H - h) wide on the floor: 50 mm at 75 mm, a pixel is 2.2 mm.
    EXPECT_GT(shadowed, std::abs(B) * h / (H - h) / 2.2 - 2);
  }
}

// Dark patches: the requested share of the top returns nothing, the same in
// every frame; the floor and the rest of the top stay exact.
TEST(CartonShapes, DarkPatchesCoverTheirShareOfTheTop) {
  for (const double share : {0.1, 0.3}) {
    SCOPED_TRACE(share);
    const double H = 1000, h = 150;
    Scene s;
    s.noise = Noise::None;
    s.boxes.push_back({300, 200, h, 0, 0, 0, 0, 0, share});
    const int w = 641, hgt = 401;
    const Frame f = render(s, w, hgt, 0);
    EXPECT_EQ(render(s, w, hgt, 7).depth_mm, f.depth_mm);
    const Intrinsics k = intrinsicsFor(s, w, hgt);
    int top = 0, missing = 0;
    for (int v = 0; v < hgt; ++v) {
      for (int u = 0; u < w; ++u) {
        const double x = (u - k.cx) / k.fx * (H - h), y = (v - k.cy) / k.fy * (H - h);
        const uint16_t d = f.depth_mm[v * w + u];
        if (std::abs(x) < 149 && std::abs(y) < 99) {
          ++top;
          missing += d == 0;
          ASSERT_TRUE(d == 0 || d == H - h);
        } else if (std::abs(x) > 151 || std::abs(y) > 101) {
          ASSERT_NE(d, 0);
        }
      }
    }
    EXPECT_NEAR(static_cast<double>(missing) / top, share, 0.04);
  }
}

// Stereo sensor: sigma = 2 mm (Z / 1 m)^2 over the floor, plus 1 mm rounding.
TEST(CartonShapes, StereoNoiseGrowsWithDepthSquared) {
  for (const double H : {1000.0, 1450.0}) {
    Scene s;
    s.noise = Noise::Stereo;
    s.camera_height_mm = H;
    s.hfov_deg = 20.0;  // keeps the floor's depth within 2 % of H
    const Frame f = render(s, 640, 400, 2);
    double sum = 0, sum2 = 0;
    size_t count = 0;
    for (uint16_t d : f.depth_mm) {
      if (d == 0) continue;
      sum += d;
      sum2 += static_cast<double>(d) * d;
      ++count;
    }
    const double mean = sum / count, sd = std::sqrt(sum2 / count - mean * mean);
    const double sigma = 2.0 * (mean / 1000) * (mean / 1000);
    EXPECT_NEAR(sd, std::sqrt(sigma * sigma + 1.0 / 12), 0.06 * sigma) << H;
  }
}

}  // namespace
}  // namespace orva::sim
