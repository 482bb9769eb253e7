// Accuracy of the measuring core against the renderer's ground truth over a
// fixed, seeded grid of scenes. Each scene: calibration on the empty scene,
// then 3 buffered frames of the box, realistic sensor noise.
//
//   ruler_accuracy_bench [--verbose] [--noise none] [--only ideal|cartons]
//
// Prints per dimension the mean error (bias), mean absolute error, 95th
// percentile absolute error and maximum, for the whole grid and for the
// subsets the goals name, plus the share of scenes rejected. A second table
// does the same for real cartons (bulged tops, thin items, rounded edges,
// dark patches, occlusion shadows) under both sensor models; the truth is
// the smallest enclosing box.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "scenes.h"

using orva::ruler::bench::renderFrame;

namespace {

// One scene with the facts the tables filter by. run(), printOutcome() and the size filter read
// boxes.front(), so a case must hold a box. group points at a string literal and is compared by
// address.
struct Case {
  orva::sim::Scene scene;
  int width = 0, height = 0;
  bool inside = false;     // the box lies fully inside the image (the region)
  const char* group = "";  // the carton table's row
};

// Pairs a measurement with its case so that tables can filter on the scene. The errors are filled
// in for rejected scenes too, but table() leaves those out of its figures.
struct Outcome {
  Case c;
  orva::ruler::Measurement m;
  double err[3] = {0, 0, 0};  // length, width, height: measured - true
};

// Builds 2 image sizes x 4 camera heights x 8 box sizes x 10 poses = 640 scenes. All poses share
// one generator, so adding or removing a draw changes every scene after it.
std::vector<Case> makeGrid(orva::sim::Noise noise) {
  const double sizes[][3] = {{50, 50, 20},    {100, 100, 100}, {150, 100, 50},  {200, 150, 120},
                             {300, 200, 150}, {250, 250, 300}, {400, 300, 250}, {600, 400, 400}};
  const double heights[] = {800, 1000, 1200, 1500};
  const int dims[][2] = {{640, 400}, {1280, 720}};
  constexpr int kPoses = 10;
  std::mt19937 rng(20240611u);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<Case> grid;
  uint32_t seed = 1;
  for (const auto& dim : dims) {
    for (double camH : heights) {
      for (const auto& sz : sizes) {
        for (int pose = 0; pose < kPoses; ++pose) {
          Case c;
          c.width = dim[0];
          c.height = dim[1];
          auto& s = c.scene;
          s.camera_height_mm = camH;
          s.noise = noise;
          s.seed = seed++;
          s.serial = "BENCH";
          orva::sim::Box b;
          b.length_mm = sz[0];
          b.width_mm = sz[1];
          b.height_mm = sz[2];
          // Pose 0 is axis-aligned and centred, pose 1 at 90 degrees and off
          // centre; the rest are drawn.
          const double reachX = 0.25 * camH, reachY = 0.15 * camH;
          // With the camera at 1000 mm the reach is 250 mm in x and 150 mm in y, so pose 1 lands
          // at (150, -75) and the drawn poses stay within those limits on either side.
          if (pose == 0) {
            b.yaw_deg = 0;
          } else if (pose == 1) {
            b.yaw_deg = 90;
            b.center_x_mm = 0.6 * reachX;
            b.center_y_mm = -0.5 * reachY;
          } else {
            b.yaw_deg = 90.0 * uni(rng);
            b.center_x_mm = reachX * (2 * uni(rng) - 1);
            b.center_y_mm = reachY * (2 * uni(rng) - 1);
          }
          // The tilt is drawn as a size below 2 degrees and a direction, then split into pitch and
          // roll, so the two together never exceed 2 degrees. Pose 0 draws both values as well but
          // stays level.
          const double tilt = 2.0 * uni(rng), dir = 2 * M_PI * uni(rng);
          s.pitch_deg = pose == 0 ? 0.0 : tilt * std::cos(dir);
          s.roll_deg = pose == 0 ? 0.0 : tilt * std::sin(dir);
          s.boxes.push_back(b);
          // Scenes that fail the 3 pixel margin stay in the grid: ideal() keeps them out of the
          // accuracy tables and counts them separately.
          c.inside = orva::ruler::bench::boxInsideImage(s, b, c.width, c.height, 3.0);
          grid.push_back(c);
        }
      }
    }
  }
  return grid;
}

// Real cartons: each shape on its own, at 640 x 400 (the harder size) under
// both sensor models, boxes drawn at random poses fully inside the image.
std::vector<Case> makeCartons(const std::vector<orva::sim::Noise>& models) {
  struct Shape {
    const char* name;
    double camLo, camHi;  // camera heights drawn between these
    // Applies the shape to the scene and its box. It draws from the shared generator, so its draws
    // are part of the fixed sequence.
    std::function<void(orva::sim::Scene&, orva::sim::Box&, std::mt19937&)> apply;
  };
  const double sizes[][3] = {{100, 100, 100}, {200, 150, 120}, {300, 200, 150},
                             {250, 250, 300}, {400, 300, 250}, {500, 400, 400}};
  const auto draw = [](std::mt19937& r, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(r);
  };
  const Shape shapes[] = {
      {"bulged top (rise 4-9 mm), camera 1000", 1000, 1000,
       [&](auto&, auto& b, auto& r) { b.top_rise_mm = draw(r, 4, 9); }},
      {"thin item (15-30 mm), camera 1000-1450, hfov 80", 1000, 1450,
       [&](auto& s, auto& b, auto& r) {
         // This shape replaces the listed size completely; the table size set before apply() has
         // no effect on it.
         s.hfov_deg = 80;
         b.height_mm = draw(r, 15, 30);
         b.length_mm = draw(r, 150, 450);
         // The upper limit is the length just drawn, which is at least 150, so the range is valid
         // and the width never exceeds the length.
         b.width_mm = draw(r, 100, b.length_mm);
       }},
      {"rounded top edges (radius 3-10 mm)", 1000, 1500,
       [&](auto&, auto& b, auto& r) { b.edge_radius_mm = draw(r, 3, 10); }},
      {"dark patches (10-30 % of the top)", 1000, 1500,
       [&](auto&, auto& b, auto& r) { b.dark_share = draw(r, 0.1, 0.3); }},
      {"occlusion shadows (baseline 50-75 mm)", 1000, 1500,
       [&](auto& s, auto&, auto& r) {
         // The second draw picks the sign, so a 60 mm baseline can also come out as -60.
         // printOutcome() therefore tests for non-zero, not for positive.
         s.shadow_baseline_mm = draw(r, 50, 75) * (r() % 2 ? 1 : -1);
       }},
  };
  // 5 shapes x 48 give up to 240 cases per sensor model. As 48 is a multiple of the six sizes,
  // each size comes up eight times per shape.
  constexpr int kPerShape = 48;
  std::vector<Case> out;
  std::mt19937 rng(20261215u);
  // Starts far above the grid's seeds, which run from 1 to 640, so the two sets share none.
  uint32_t seed = 50000;
  for (const auto noise : models) {
    for (const Shape& shape : shapes) {
      for (int i = 0; i < kPerShape; ++i) {
        Case c;
        c.width = 640;
        c.height = 400;
        c.group = shape.name;
        auto& s = c.scene;
        s.noise = noise;
        s.seed = seed++;
        s.serial = "BENCH";
        // Rounds the drawn height to a 50 mm step: 1237 / 50 = 24.74 becomes 25, which gives 1250.
        // A shape with equal limits stays at exactly 1000.
        s.camera_height_mm = std::round(draw(rng, shape.camLo, shape.camHi) / 50) * 50;
        const auto& sz = sizes[i % 6];
        orva::sim::Box b;
        b.length_mm = sz[0];
        b.width_mm = sz[1];
        b.height_mm = sz[2];
        // Has to run after the listed size is set, because a shape may overwrite it, and before
        // the pose loop, because the image test depends on the final size and field of view.
        shape.apply(s, b, rng);
        const double tilt = 2.0 * draw(rng, 0, 1), dir = 2 * M_PI * draw(rng, 0, 1);
        s.pitch_deg = tilt * std::cos(dir);
        s.roll_deg = tilt * std::sin(dir);
        // A pose that leaves the image is drawn again: the table is about
        // shapes, the grid above covers the region's border.
        for (int attempt = 0; attempt < 50 && !c.inside; ++attempt) {
          b.yaw_deg = draw(rng, 0, 90);
          b.center_x_mm = 0.25 * s.camera_height_mm * draw(rng, -1, 1);
          b.center_y_mm = 0.15 * s.camera_height_mm * draw(rng, -1, 1);
          // Replaces the box of the previous attempt; push_back here would pile up boxes in the
          // scene.
          s.boxes.assign(1, b);
          c.inside = orva::ruler::bench::boxInsideImage(s, b, c.width, c.height, 3.0);
        }
        // A case that found no pose in 50 attempts is dropped, so a row can report fewer than 48
        // scenes.
        if (c.inside) out.push_back(c);
      }
    }
  }
  return out;
}

// Measures one case from start to end: fits the floor plane on the empty scene, renders three
// frames with the box, measures them together and subtracts the true size.
Outcome run(const Case& c) {
  Outcome o;
  o.c = c;
  // The copy keeps camera, tilt, noise and seed, so the plane is fitted for the same view the box
  // is measured in.
  orva::sim::Scene empty = c.scene;
  empty.boxes.clear();
  orva::ruler::MeasureInput in;
  in.cam = orva::ruler::bench::cameraFor(c.scene, c.width, c.height);
  // Index 1000 keeps the calibration frame distinct from the measured frames 0 to 2.
  const auto ref = renderFrame(empty, c.width, c.height, 1000);
  // Writes the plane into the input, so it has to come before measureFrames().
  orva::ruler::fitPlane(ref.depth, {}, in.cam, in.plane);
  for (uint64_t f = 0; f < 3; ++f) {
    const auto r = renderFrame(c.scene, c.width, c.height, f);
    in.colors.push_back(r.color);
    in.depths.push_back(r.depth);
  }
  in.filterWeight = 0.08f;
  o.m = orva::ruler::measureFrames(in);
  const auto& b = c.scene.boxes.front();
  // Truth is ordered by size, not by the box's own axes: a 150 x 100 box turned by 90 degrees
  // still has length 150 and width 100.
  const double L = std::max(b.length_mm, b.width_mm), W = std::min(b.length_mm, b.width_mm);
  o.err[0] = o.m.length - L;
  o.err[1] = o.m.width - W;
  // The enclosing box reaches the highest point of the bulge: a 150 mm carton with a 6 mm rise
  // counts as 156 mm high.
  o.err[2] = o.m.height - (b.height_mm + b.top_rise_mm);
  return o;
}

// A scene counts as measured when the core returned vertices and also placed the box in its
// region; failing either makes it a rejection.
bool accepted(const Outcome& o) { return !o.m.vertices.empty() && o.m.inRoi == 1; }

// Prints one block for the outcomes that pick() selects. Rejected scenes count towards the total
// and the rejection share but add nothing to the error columns.
void table(const char* title, const std::vector<Outcome>& all,
           const std::function<bool(const Outcome&)>& pick) {
  std::vector<double> e[3];
  int n = 0, rejected = 0;
  for (const auto& o : all) {
    if (!pick(o)) continue;
    ++n;
    if (!accepted(o)) {
      ++rejected;
      continue;
    }
    for (int k = 0; k < 3; ++k) e[k].push_back(o.err[k]);
  }
  std::printf("\n%s: %d scenes, %d rejected (%.1f %%)\n", title, n, rejected,
              n ? 100.0 * rejected / n : 0.0);
  // With no accepted scene there is nothing to average, and the percentile index and a.back()
  // below need at least one value.
  if (e[0].empty()) return;
  std::printf("  %-7s %9s %9s %9s %9s\n", "dim", "mean", "mean|e|", "p95|e|", "max|e|");
  const char* names[] = {"length", "width", "height"};
  for (int k = 0; k < 3; ++k) {
    double sum = 0, asum = 0;
    std::vector<double> a;
    for (double x : e[k]) {
      sum += x;
      asum += std::abs(x);
      a.push_back(std::abs(x));
    }
    std::sort(a.begin(), a.end());
    // Nearest-rank percentile: for 48 values ceil(45.6) = 46, so the element at index 45 is taken.
    // A single value gives rank 1, index 0.
    const double p95 =
        a[std::min(a.size() - 1, static_cast<size_t>(std::ceil(0.95 * a.size())) - 1)];
    std::printf("  %-7s %9.2f %9.2f %9.2f %9.2f  mm\n", names[k], sum / a.size(), asum / a.size(),
                p95, a.back());
  }
}

}  // namespace

// Prints one scene per line for --verbose. The errors also appear on REJ lines, where they may not
// describe a real measurement.
void printOutcome(const Outcome& o) {
  const Case& c = o.c;
  const auto& b = c.scene.boxes.front();
  std::printf(
      "%4dx%-4d H%4.0f box %3.0fx%3.0fx%5.1f yaw %5.1f at (%6.1f,%6.1f) tilt (%4.1f,%4.1f) in %d "
      "-> "
      "%s L %+6.2f W %+6.2f H %+6.2f %s",
      c.width, c.height, c.scene.camera_height_mm, b.length_mm, b.width_mm, b.height_mm, b.yaw_deg,
      b.center_x_mm, b.center_y_mm, c.scene.pitch_deg, c.scene.roll_deg, c.inside ? 1 : 0,
      accepted(o) ? "ok " : "REJ", o.err[0], o.err[1], o.err[2], o.m.reason.c_str());
  if (b.top_rise_mm > 0) std::printf(" rise %.1f", b.top_rise_mm);
  if (b.edge_radius_mm > 0) std::printf(" radius %.1f", b.edge_radius_mm);
  if (b.dark_share > 0) std::printf(" dark %.2f", b.dark_share);
  if (c.scene.shadow_baseline_mm != 0) std::printf(" baseline %.0f", c.scene.shadow_baseline_mm);
  std::printf("\n");
}

void ideal(orva::sim::Noise noise, bool verbose) {
  const auto grid = makeGrid(noise);
  std::vector<Outcome> out;
  out.reserve(grid.size());
  for (const auto& c : grid) {
    out.push_back(run(c));
    const Outcome& o = out.back();
    if (verbose) printOutcome(o);
  }
  // All three sides count, height included, so 150 x 100 x 50 is small while 100 x 100 x 100 is
  // big. Six of the eight grid sizes pass.
  const auto big = [](const Outcome& o) {
    const auto& b = o.c.scene.boxes.front();
    return std::min({b.length_mm, b.width_mm, b.height_mm}) >= 100.0;
  };
  // Exact comparison of the height works because the grid copies it unchanged from its list of
  // whole numbers.
  const auto at = [](const Outcome& o, int w, double h) {
    return o.c.width == w && o.c.scene.camera_height_mm == h;
  };
  std::printf(
      "Accuracy grid: %zu scenes, noise %s, 3 frames each, calibration on the empty scene\n",
      out.size(), noise == orva::sim::Noise::None ? "none" : "realistic");
  table("All scenes with the box fully in the region", out,
        [](const Outcome& o) { return o.c.inside; });
  table("Goal: 640x400, camera 1000 mm, boxes >= 100 mm, in region", out,
        [&](const Outcome& o) { return o.c.inside && big(o) && at(o, 640, 1000); });
  table("Goal: 640x400, camera 1500 mm, boxes >= 100 mm, in region", out,
        [&](const Outcome& o) { return o.c.inside && big(o) && at(o, 640, 1500); });
  table("640x400, all heights, boxes >= 100 mm, in region", out,
        [&](const Outcome& o) { return o.c.inside && big(o) && o.c.width == 640; });
  table("1280x720, all heights, boxes >= 100 mm, in region", out,
        [&](const Outcome& o) { return o.c.inside && big(o) && o.c.width == 1280; });
  table("Small boxes (a side < 100 mm), in region", out,
        [&](const Outcome& o) { return o.c.inside && !big(o); });
  // For these scenes a rejection is the wanted answer, so they are counted here instead of being
  // scored for accuracy.
  int outside = 0, flagged = 0;
  for (const auto& o : out) {
    if (o.c.inside) continue;
    ++outside;
    if (!accepted(o)) ++flagged;
  }
  std::printf("\nBoxes not fully in the image: %d scenes, %d rejected or flagged out of region\n",
              outside, flagged);
}

// --noise none replaces both sensor models by exact geometry.
void cartons(orva::sim::Noise noise, bool verbose) {
  const std::vector<orva::sim::Noise> models =
      noise == orva::sim::Noise::None
          ? std::vector{noise}
          : std::vector{orva::sim::Noise::Realistic, orva::sim::Noise::Stereo};
  const auto cases = makeCartons(models);
  std::vector<Outcome> out;
  out.reserve(cases.size());
  for (const auto& c : cases) {
    out.push_back(run(c));
    if (verbose) printOutcome(out.back());
  }
  std::printf(
      "\nReal cartons: %zu scenes at 640x400, 3 frames each, truth = smallest enclosing box\n",
      out.size());
  // makeCartons() emits the cases by model and then by shape, so each table's cases lie next to
  // each other. The loop prints a table at the first case of each such run and skips the rest.
  for (const auto model : models) {
    for (size_t i = 0; i < out.size(); ++i) {
      const Outcome& o = out[i];
      if (o.c.scene.noise != model ||
          (i > 0 && out[i - 1].c.group == o.c.group && out[i - 1].c.scene.noise == model))
        continue;
      const char* sensor = model == orva::sim::Noise::Stereo      ? "stereo"
                           : model == orva::sim::Noise::Realistic ? "structured light"
                                                                  : "exact";
      const std::string title = std::string(sensor) + ", " + o.c.group;
      table(title.c_str(), out,
            [&](const Outcome& x) { return x.c.scene.noise == model && x.c.group == o.c.group; });
    }
  }
}

int main(int argc, char** argv) {
  bool verbose = false;
  std::string only;
  orva::sim::Noise noise = orva::sim::Noise::Realistic;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--verbose")) verbose = true;
    // Only the word none changes the noise; any other word after --noise leaves the realistic
    // default.
    if (!std::strcmp(argv[i], "--noise") && i + 1 < argc && !std::strcmp(argv[++i], "none"))
      noise = orva::sim::Noise::None;
    if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
  }
  // Each part is skipped only when the other is named, so no --only, or an unknown value, runs
  // both.
  if (only != "cartons") ideal(noise, verbose);
  if (only != "ideal") cartons(noise, verbose);
  return 0;
}
