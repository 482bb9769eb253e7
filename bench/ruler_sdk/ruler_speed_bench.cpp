// Time of calibRef and of measureMultiple (3 frames) through the station's
// own class, on one core, at both camera sizes. Runs in a temporary working
// directory because calibRef writes the camera's reference file there.
//
//   ruler_speed_bench [repetitions]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ORVA3DRuler.h"
#include "scenes.h"

namespace {

struct Stats {
  double median = 0, p90 = 0, max = 0, cpuMedian = 0;
};

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

Stats statsOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

template <class F>
Stats timeIt(int reps, F&& f) {
  std::vector<double> t, cpu;
  f();  // warm-up: first-touch of the scratch buffers
  for (int i = 0; i < reps; ++i) {
    const double c0 = threadCpuMs();
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    cpu.push_back(threadCpuMs() - c0);
  }
  Stats s = statsOf(t);
  s.cpuMedian = statsOf(cpu).median;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  char tmpl[] = "/tmp/ruler_speed_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::filesystem::current_path(tmpl);
  // One core: no OpenCV worker threads; the thread's CPU time is printed
  // beside the wall time because a shared machine inflates the latter.
  cv::setNumThreads(1);
  std::printf("%-10s %-28s %12s %9s %9s %12s\n", "size", "operation", "wall median", "p90", "max",
              "cpu median");
  for (const auto& [w, h] : {std::pair{640, 400}, std::pair{1280, 720}}) {
    orva::sim::Scene scene;
    scene.camera_height_mm = 1000;
    scene.pitch_deg = 1.0;
    scene.seed = 7;
    const orva::sim::Scene empty = scene;
    scene.boxes.push_back({300, 200, 150, 60, -40, 23});
    const auto cam = orva::ruler::bench::cameraFor(scene, w, h);
    ORVA3DRuler ruler(static_cast<float>(cam.fx), static_cast<float>(cam.fy),
                      static_cast<float>(cam.cx), static_cast<float>(cam.cy), w, h, "SPEED", false,
                      "");
    ruler.setFilterWeight(0.08f);
    // The station's default ratios would give a small centre region; the
    // whole image is the expensive case.
    ruler.setCalibrationRoI({0, 0, w, h});
    ruler.setEffectiveRegionInArea({0, 0, w, h});
    const auto ref = orva::ruler::bench::renderFrame(empty, w, h, 100);
    ruler.getCameraFrame(ref.color, ref.depth, cv::Mat());
    float camH = -1;
    const Stats sc = timeIt(reps, [&] { ruler.calibRef(camH, 0.0f); });
    std::vector<cv::Mat> colors, depths;
    for (int f = 0; f < 3; ++f) {
      const auto r = orva::ruler::bench::renderFrame(scene, w, h, f);
      colors.push_back(r.color);
      depths.push_back(r.depth);
    }
    ruler.getCameraMultipleFrame(colors, depths);
    const Stats sm = timeIt(reps, [&] { ruler.measureMultiple(12, 12, 12); });
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::printf("%-10s %-28s %9.2f ms %6.2f ms %6.2f ms %9.2f ms\n", size.c_str(),
                "calibRef (whole image)", sc.median, sc.p90, sc.max, sc.cpuMedian);
    std::printf("%-10s %-28s %9.2f ms %6.2f ms %6.2f ms %9.2f ms\n", size.c_str(),
                "measureMultiple (3 frames)", sm.median, sm.p90, sm.max, sm.cpuMedian);
    std::printf("%-10s   camera height %.2f mm, box %.2f x %.2f x %.2f mm, inROI %d\n", "", camH,
                ruler.result.length, ruler.result.width, ruler.result.height, ruler.result.inROI);
  }
  std::error_code ec;
  std::filesystem::current_path("/");
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
