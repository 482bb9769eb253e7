// Time the loop is blocked by "openCamera" (and by the host's shutdown) while
// the running worker waits for frames of a camera that has stopped
// delivering: the stop must not sit out the 5 s frame wait. Through the real
// host, plugin, worker, OpenNI2 and the virtual camera. Run it under the
// launcher:
//   with_virtual_camera -- bench_worker_stop [count]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orva_host/host.h"
#include "orva_ruler_flow_plugin.h"
#include "protocol.h"

namespace fs = std::filesystem;
namespace protocol = orva_ruler_flow::protocol;
using namespace std::chrono_literals;
using orva::host::Value;
using orva::host::ValueMap;
using clock_type = std::chrono::steady_clock;

namespace {

// The camera comes up and never delivers a frame.
const char* kSilent = "serial: BENCHCAM\ncamera_height_mm: 1000.0\nunplug_after_frames: 0\n";

double Ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char tmpl[] = "/tmp/orva_bench_stop_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  fs::current_path(dir);
  const fs::path scene = dir / "scene.yml";
  std::ofstream(scene) << kSilent;
  setenv("ORVA_VCAM_SCENE", scene.c_str(), 1);

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  orva::host::Host host(io);
  // The temporary folder is the plugin's station folder.
  orva_ruler_flow::OrvaRulerFlowPlugin::RegisterWithRegistrar(
      &orva::host::PluginRegistrar::ForHandle(host.registrar()), dir);

  int camera_ups = 0, disconnects = 0;
  orva::host::StreamCallbacks callbacks;
  callbacks.onEvent = [&](const Value& v) {
    const auto& m = v.get<ValueMap>();
    if (m.at(protocol::key::kType) != Value(protocol::event_type::kCameraStatus)) return;
    const std::string message = m.at(protocol::key::kMessage).get<std::string>();
    if (message == "Camera initialized successfully") ++camera_ups;
    if (message == "Camera disconnected - USB may be unplugged") ++disconnects;
  };
  auto sub = host.listen(protocol::kEventChannel, std::move(callbacks));
  auto run_until = [&](auto pred, std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (!pred() && clock_type::now() < deadline) io.run_for(1ms);
    return pred();
  };
  // The time from the call until its answer, which "openCamera" gives only
  // once the previous worker has been joined.
  auto open_camera = [&] {
    bool answered = false;
    const auto start = clock_type::now();
    host.invokeMethod(protocol::kMethodChannel, std::string(protocol::method::kOpenCamera), Value(),
                      [&](orva::host::MethodOutcome) { answered = true; });
    run_until([&] { return answered; }, 20s);
    return clock_type::now() - start;
  };

  open_camera();
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    if (!run_until([&] { return camera_ups == i + 1; }, 10s)) {
      std::fprintf(stderr, "camera did not come up (run under with_virtual_camera)\n");
      return 1;
    }
    run_until([] { return false; }, 300ms);  // the worker is in its frame wait now
    ms.push_back(Ms(open_camera()));
  }
  if (!run_until([&] { return camera_ups == count + 1; }, 10s)) return 1;
  run_until([] { return false; }, 300ms);
  sub.cancel();
  const auto shutdown_start = clock_type::now();
  host.shutdown();
  const double shutdown_ms = Ms(clock_type::now() - shutdown_start);

  std::printf(
      "openCamera while the worker awaits frames of a silent camera, %d stops: "
      "p50 %.1f ms  max %.1f ms; host shutdown %.1f ms; disconnections %d\n",
      count, Percentile(ms, 0.5), Percentile(ms, 1.0), shutdown_ms, disconnects);
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
