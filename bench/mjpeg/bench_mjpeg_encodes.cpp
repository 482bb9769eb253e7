// JPEG encodes per second inside the plugin while 0, 1, 10, 20 and 50
// viewers watch the preview stream: the real host, plugin, camera worker,
// OpenNI2 and virtual camera, with the stream server in the same process so
// the plugin's encode counter can be read. The camera delivers 30 frames a
// second, so no viewer count may push the encodes above 30. Run it under the
// launcher, once per camera model (0: 1280 x 720, 1: 640 x 400):
//   with_virtual_camera -- bench_mjpeg_encodes MODEL [seconds per point]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mjpeg_stream_server.h"
#include "orva_host/host.h"
#include "orva_ruler_flow.h"
#include "orva_ruler_flow_plugin.h"
#include "stream_viewers.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace mjpeg_bench;

namespace {

const char* kScene =
    "serial: VCAMENCODE\ncamera_height_mm: 1000.0\nnoise: realistic\nseed: 1\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n    yaw_deg: 20.0\n";

// Runs the loop for `d`; the loop is this thread, as in the station.
void runFor(asio::io_context& io, std::chrono::steady_clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) io.run_for(until - Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const int model = argc > 1 ? std::atoi(argv[1]) : 0;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const char* size = model == 0 ? "1280x720" : "640x400";
  char tmpl[] = "/tmp/orva_bench_encodes_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  fs::current_path(dir);
  std::ofstream("test_type.yml") << "%YAML:1.0\n---\nCameraModel: " << model << "\n";
  std::ofstream("scene.yml") << kScene;
  setenv("ORVA_VCAM_SCENE", (dir / "scene.yml").c_str(), 1);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  orva::host::Host host(io);
  // The temporary folder is the plugin's station folder.
  orva_ruler_flow::OrvaRulerFlowPlugin::RegisterWithRegistrar(
      &orva::host::PluginRegistrar::ForHandle(host.registrar()), dir);
  orva_ruler_flow::OrvaRulerFlow client(host);
  std::optional<orva::MjpegStreamServer> server;
  server.emplace(0, orva::MjpegStreamServer::pluginImageSource(client));
  bool started = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client.openCamera();
        started = co_await server->startServer();
      },
      asio::detached);
  runFor(io, std::chrono::seconds(3));  // camera up, first frames published
  if (!started) {
    std::fprintf(stderr, "bench_mjpeg_encodes: the stream server did not start\n");
    return 1;
  }

  using Plugin = orva_ruler_flow::OrvaRulerFlowPlugin;
  for (size_t count : {0, 1, 10, 20, 50}) {
    Viewers viewers(server->port(), count);
    runFor(io, std::chrono::seconds(2));
    const auto before = viewers.parts();
    const uint64_t encodesBefore = Plugin::StillEncodeCount();
    const auto start = Clock::now();
    runFor(io, std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double encodes = double(Plugin::StillEncodeCount() - encodesBefore) / wall;
    const RateSummary r = rates(before, viewers.parts(), wall);
    std::printf(
        "%-9s viewers %2zu  plugin JPEG encodes %5.1f /s  fps/viewer min %5.2f mean %5.2f\n", size,
        count, encodes, r.min, r.mean);
    std::fflush(stdout);
  }
  server.reset();
  host.shutdown();
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
