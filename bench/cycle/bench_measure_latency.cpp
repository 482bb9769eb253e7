// Time from "SetCommand Measure" to the measure event, through the real
// host, plugin, worker, OpenNI2 and the virtual camera at 640 x 400 with
// three buffered frames (the station's defaults). Run it under the launcher:
//   with_virtual_camera -- bench_measure_latency [count]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orva_host/host.h"
#include "orva_ruler_flow_plugin.h"
#include "protocol.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orva::host::Value;
using orva::host::ValueMap;
using clock_type = std::chrono::steady_clock;
namespace protocol = orva_ruler_flow::protocol;
namespace key = protocol::key;
namespace method = protocol::method;

namespace {

const char* kEmpty = "serial: BENCHCAM\ncamera_height_mm: 1000.0\nnoise: realistic\nseed: 5\n";
const char* kBox =
    "serial: BENCHCAM\ncamera_height_mm: 1000.0\nnoise: realistic\nseed: 5\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n    yaw_deg: 20.0\n";

// Writes a neighbouring file and renames it over the target, so a reader opening the scene mid-run
// finds the old text or the new one, never half of it.
void WriteScene(const fs::path& path, const char* yaml) {
  std::ofstream(path.string() + ".new", std::ios::trunc) << yaml;
  fs::rename(path.string() + ".new", path);
}

// Sorts its own copy, so the caller's order stays. The index is cut down, not rounded: with 50
// values, 0.95 * 49 = 46.55 picks index 46, and p = 1.0 picks the largest. The vector must hold at
// least one value, because size() - 1 wraps on an empty one.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number counts as 0 and is raised to 1, so the percentiles at the end have a
  // value to work on.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  char tmpl[] = "/tmp/orva_bench_latency_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  fs::current_path(dir);
  const fs::path scene = dir / "scene.yml";
  WriteScene(scene, kEmpty);
  setenv("ORVA_VCAM_SCENE", scene.c_str(), 1);

  boost::asio::io_context io;
  // Without this guard the loop would stop whenever it ran out of work, and later run_for calls
  // would return at once without delivering events.
  auto guard = boost::asio::make_work_guard(io);
  orva::host::Host host(io);
  // The temporary folder is the plugin's station folder.
  orva_ruler_flow::OrvaRulerFlowPlugin::RegisterWithRegistrar(
      &orva::host::PluginRegistrar::ForHandle(host.registrar()), dir);

  int measures = 0, calibrations = 0, accepted = 0;
  bool camera_up = false;
  clock_type::time_point last_event;
  orva::host::StreamCallbacks callbacks;
  callbacks.onEvent = [&](const Value& v) {
    const auto& m = v.get<ValueMap>();
    const std::string type = m.at(key::kType).get<std::string>();
    if (type == protocol::event_type::kMeasure) {
      // The time is taken inside the callback, so what remains of the current 1 ms loop slice does
      // not add to the latency.
      last_event = clock_type::now();
      ++measures;
      // A measurement outside the region still raises the measure count and ends the wait; only
      // this figure tells the two apart.
      if (m.at(key::kInROI) == Value(int32_t{1})) ++accepted;
    } else if (type == protocol::event_type::kCalibration) {
      ++calibrations;
    } else if (type == protocol::event_type::kCameraStatus) {
      camera_up = m.at(key::kConnected) == Value(true);
    }
  };
  auto sub = host.listen(protocol::kEventChannel, std::move(callbacks));
  auto call = [&](std::string_view name, Value arg) {
    host.invokeMethod(protocol::kMethodChannel, std::string(name), std::move(arg),
                      [](orva::host::MethodOutcome) {});
  };
  // Runs the loop in slices of up to 1 ms and tests the condition between them. The last test
  // after the deadline lets an event from the final slice still count.
  auto run_until = [&](auto pred, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (!pred() && clock_type::now() < deadline) io.run_for(1ms);
    return pred();
  };
  // The condition never holds, so the full time passes, but with the loop running: a plain sleep
  // would hold back events queued on it.
  auto run_for = [&](std::chrono::milliseconds d) { run_until([] { return false; }, d); };

  call(method::kSetMeasROIratioWidth, Value(0.6));
  call(method::kSetMeasROIratioHeight, Value(0.6));
  call(method::kOpenCamera, Value());
  if (!run_until([&] { return camera_up; }, 10s)) {
    std::fprintf(stderr, "camera did not come up (run under with_virtual_camera)\n");
    return 1;
  }
  run_for(500ms);
  // Calibration has to finish while the scene is still empty; the box is put in only afterwards.
  call(method::kSetCommand, Value(protocol::command::kCalibrate));
  if (!run_until([&] { return calibrations == 1; }, 10s)) return 1;
  WriteScene(scene, kBox);
  run_for(1500ms);

  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    // Read before the command goes out, so the wait ends on a count above the earlier one,
    // whatever number of measurements came before.
    const int before = measures;
    const auto start = clock_type::now();
    call(method::kSetCommand, Value(protocol::command::kMeasure));
    if (!run_until([&] { return measures > before; }, 20s)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(last_event - start).count());
    call(method::kSetCommand, Value(protocol::command::kClear));
    run_for(300ms);  // a few turns, so the buffers hold three frames again
  }
  std::fflush(stdout);
  std::printf(
      "Measure -> measure event, 640x400, ImageBufferCount 3, %d measurements (%d accepted): "
      "p50 %.1f ms  p95 %.1f ms  max %.1f ms\n",
      count, accepted, Percentile(ms, 0.5), Percentile(ms, 0.95), Percentile(ms, 1.0));
  sub.cancel();
  host.shutdown();
  // The working directory is inside the temporary folder, so the process steps out before deleting
  // it.
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
