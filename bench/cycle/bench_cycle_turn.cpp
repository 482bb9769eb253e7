// Cost of one camera-loop turn apart from the frame wait: copying the two
// frames out of the driver's buffers (RGB to BGR, depth copy) and the cycle
// step with the real measuring library (regions, buffering, preview
// conversion and publish into the plugin's frame), at both camera sizes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ORVA3DRuler.h"
#include "measure_cycle.h"
#include "orva_ruler_flow_plugin.h"
#include "orva_sim/scene.h"
#include "shared_state.h"

using namespace orva_ruler_flow;
using clock_type = std::chrono::steady_clock;

namespace {

// Publishes the way the plugin does: one copy into a kept frame.
class CopyOutput : public CycleOutput {
 public:
  void Publish(const cv::Mat& rgba) override { rgba.copyTo(latest_); }
  void CalibrationReady() override {}
  void MeasureReady() override {}

 private:
  cv::Mat latest_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

void Run(int w, int h, bool overlays, int turns) {
  orva::sim::Scene scene;
  scene.noise = orva::sim::Noise::Realistic;
  scene.boxes.push_back({300, 200, 150, 0, 0, 20});
  std::vector<orva::sim::Frame> frames;
  for (int i = 0; i < 8; ++i)
    frames.push_back(orva::sim::render(scene, w, h, static_cast<uint64_t>(i)));
  const auto k = orva::sim::intrinsicsFor(scene, w, h);
  ORVA3DRuler ruler(static_cast<float>(k.fx), static_cast<float>(k.fy), static_cast<float>(k.cx),
                    static_cast<float>(k.cy), w, h, "BENCH", false, "");
  LibraryRuler library(ruler);
  CopyOutput output;
  CycleConfig config;
  config.width = w;
  config.height = h;
  SharedState state;
  MeasureCycle cycle(config, library, output, state);
  state.ShowRoiSlot().Write(overlays);
  state.MeasShowSlot().Write(overlays);

  std::vector<double> us;
  for (int t = 0; t < turns + 20; ++t) {
    const orva::sim::Frame& f = frames[static_cast<size_t>(t) % frames.size()];
    const auto start = clock_type::now();
    cv::Mat colour, depth;
    cv::cvtColor(cv::Mat(h, w, CV_8UC3, const_cast<uint8_t*>(f.rgb.data())), colour,
                 cv::COLOR_RGB2BGR);
    cv::Mat(h, w, CV_16UC1, const_cast<uint16_t*>(f.depth_mm.data())).copyTo(depth);
    cycle.Step(colour, depth);
    const double d = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
    if (t >= 20) us.push_back(d);  // the first turns warm the allocator up
  }
  double sum = 0;
  for (double d : us) sum += d;
  std::printf(
      "turn %4dx%-4d overlays %-3s  mean %8.1f us  p50 %8.1f us  p95 %8.1f us  (%d turns)\n", w, h,
      overlays ? "on" : "off", sum / us.size(), Percentile(us, 0.5), Percentile(us, 0.95), turns);
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  // The library may look for its reference file; keep it out of the caller's folder.
  const auto dir = std::filesystem::temp_directory_path() / "orva_bench_cycle";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  for (bool overlays : {false, true}) {
    Run(640, 400, overlays, turns);
    Run(1280, 720, overlays, turns);
  }
  return 0;
}
