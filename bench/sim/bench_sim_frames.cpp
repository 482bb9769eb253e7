// Frame generation cost of the virtual camera: the frame thread must render
// a depth and a colour frame well inside the 33 ms period of 30 fps on one
// core. Prints mean and 95th percentile per frame for both camera sizes and
// both noise modes, and for a real carton (bulged top, rounded edges, dark
// patches, projector shadows) under the stereo model.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orva_sim/scene.h"

int main(int argc, char** argv) {
  using orva::sim::Noise;
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;

  orva::sim::Scene scene;  // a typical measuring scene: one yawed box on the floor
  scene.camera_height_mm = 1000.0;
  scene.pitch_deg = 2.0;
  scene.roll_deg = -1.0;
  scene.boxes.push_back({300.0, 200.0, 150.0, 50.0, -20.0, 20.0});
  orva::sim::Scene carton = scene;
  carton.shadow_baseline_mm = 75.0;
  carton.boxes.front().top_rise_mm = 8.0;
  carton.boxes.front().edge_radius_mm = 8.0;
  carton.boxes.front().dark_share = 0.2;

  struct Size {
    int w, h;
  };
  std::printf("%-10s %-10s %10s %10s %10s\n", "size", "noise", "mean_ms", "p95_ms", "frames");
  for (const Size sz : {Size{1280, 720}, Size{640, 400}}) {
    for (const Noise noise : {Noise::None, Noise::Realistic, Noise::Stereo}) {
      // The stereo row renders the carton.
      orva::sim::Scene& sc = noise == Noise::Stereo ? carton : scene;
      sc.noise = noise;
      // Like the driver's frame thread: one frame whose buffers are reused.
      orva::sim::Frame f;
      orva::sim::renderInto(sc, sz.w, sz.h, 0, f);  // warm-up: tables, buffers
      std::vector<double> ms;
      ms.reserve(frames);
      for (int i = 0; i < frames; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        orva::sim::renderInto(sc, sz.w, sz.h, static_cast<uint64_t>(i), f);
        const auto t1 = std::chrono::steady_clock::now();
        if (f.depth_mm.empty()) return 1;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      double mean = 0;
      for (double m : ms) mean += m;
      mean /= ms.size();
      std::sort(ms.begin(), ms.end());
      const double p95 = ms[static_cast<size_t>(0.95 * (ms.size() - 1))];
      const char* name = noise == Noise::None        ? "none"
                         : noise == Noise::Realistic ? "realistic"
                                                     : "carton";
      std::printf("%4dx%-5d %-10s %10.2f %10.2f %10d\n", sz.w, sz.h, name, mean, p95, frames);
    }
  }
  return 0;
}
