// Figures for the plugin host: codec throughput and the round trip of a
// method call app -> plugin -> app through the loop. Prints, asserts nothing.
//
//   bench_host [round-trip calls, default 100000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "orva_host/host.h"
#include "orva_host/plugin_api.h"

using namespace orva::host;
using Clock = std::chrono::steady_clock;

namespace {

Value measureEvent() {
  ValueList points;
  for (int i = 0; i < 4; ++i) points.push_back(ValueMap{{"x", 612.0 + i}, {"y", 388.5 - i}});
  return ValueMap{{"type", "measure"},   {"Vertex", int32_t(4)},
                  {"VertexList", points}, {"Length", 412.5},
                  {"Width", 300.25},      {"Height", 150.0},
                  {"InROI", int32_t(1)},  {"ImageFilename", "Images/20240101_120000_123.jpg"},
                  {"SN", "ORVA-0001"}};
}

Value jpegReply() {
  // A 1280x720 preview encodes to roughly 200 KB of JPEG.
  Bytes jpeg(200 * 1024);
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return ValueMap{{"success", true}, {"imageData", std::move(jpeg)},
                  {"width", int32_t(1280)}, {"height", int32_t(720)}};
}

volatile size_t g_sink;

// Runs f repeatedly for about `budget` and returns seconds per call.
double perCall(const std::function<void()>& f, std::chrono::milliseconds budget) {
  for (int i = 0; i < 10; ++i) f();  // warm up
  size_t n = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < budget) {
    for (int i = 0; i < 16; ++i) f();
    n += 16;
    now = Clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / double(n);
}

void codecFigures() {
  const struct {
    const char* name;
    Value value;
  } cases[] = {{"measure event map", measureEvent()}, {"200 KB JPEG reply", jpegReply()}};
  std::printf("%-20s %8s %14s %12s %14s %12s\n", "codec", "bytes", "encode/s", "encode MB/s",
              "decode/s", "decode MB/s");
  for (const auto& c : cases) {
    const Bytes wire = encode(c.value);
    const double enc = perCall([&] { g_sink = encode(c.value).size(); },
                               std::chrono::milliseconds(1000));
    const double dec = perCall([&] { g_sink = decode(wire).kind() == ValueKind::Map; },
                               std::chrono::milliseconds(1000));
    const double mb = double(wire.size()) / 1e6;
    std::printf("%-20s %8zu %14.0f %12.1f %14.0f %12.1f\n", c.name, wire.size(), 1 / enc,
                mb / enc, 1 / dec, mb / dec);
  }
}

void registerEcho(OrvaRegistrar* handle) {
  PluginRegistrar& registrar = PluginRegistrar::ForHandle(handle);
  MethodChannel(registrar.GetMessenger(), "bench").SetMethodCallHandler(
      [](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        result->Success(call.arguments());
      });
}

void roundTripFigures(size_t calls) {
  boost::asio::io_context io;
  Host host(io, HostOptions{.textures = false});
  host.registerPlugin(&registerEcho);

  std::vector<double> micros;
  micros.reserve(calls);
  const Value arg = Value("Measure");  // what SetCommand carries
  Clock::time_point sent;
  size_t failures = 0;
  std::function<void()> next = [&] {
    sent = Clock::now();
    host.invokeMethod("bench", "SetCommand", arg, [&](MethodOutcome out) {
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      if (!out.ok()) ++failures;
      if (micros.size() < calls) next();
    });
  };
  const auto start = Clock::now();
  next();
  io.run();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  host.shutdown();

  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) { return sorted[std::min(sorted.size() - 1, size_t(p * sorted.size()))]; };
  std::printf("\nmethod round trip app -> plugin -> app on the loop, %zu calls (%zu failed)\n",
              sorted.size(), failures);
  std::printf("  p50 %.2f us   p99 %.2f us   max %.2f us   %.0f calls/s\n", pct(0.50),
              pct(0.99), sorted.back(), double(sorted.size()) / total);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  codecFigures();
  roundTripFigures(calls);
  return 0;
}
