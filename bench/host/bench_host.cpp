// Figures for the plugin host: codec throughput and the round trip of a
// method call app -> plugin -> app through the loop, raw on the host and
// through the application's client (its awaitable layer on top). Prints,
// asserts nothing.
//
//   bench_host [round-trip calls, default 100000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orva_host/host.h"
#include "orva_host/plugin_api.h"
#include "orva_ruler_flow.h"

using namespace orva::host;
using Clock = std::chrono::steady_clock;
namespace protocol = orva_ruler_flow::protocol;
namespace key = protocol::key;

namespace {

// Stands in for a small event made of many short fields: four nested vertex maps, x running 612 to
// 615 and y 388.5 down to 385.5, beside numbers and strings. Its codec cost lies in walking keys
// and values rather than in copying bytes.
Value measureEvent() {
  ValueList points;
  for (int i = 0; i < 4; ++i)
    points.push_back(ValueMap{{key::kX, 612.0 + i}, {key::kY, 388.5 - i}});
  return ValueMap{{key::kType, protocol::event_type::kMeasure},
                  {key::kVertex, int32_t(4)},
                  {key::kVertexList, points},
                  {key::kLength, 412.5},
                  {key::kWidth, 300.25},
                  {key::kHeight, 150.0},
                  {key::kInROI, int32_t(1)},
                  {key::kImageFilename, "Images/1704110400123.jpg"},
                  {key::kSN, "ORVA-0001"}};
}

Value jpegReply() {
  // A 1280x720 preview encodes to roughly 200 KB of JPEG.
  Bytes jpeg(200 * 1024);
  // The multiplication binds before the shift and the cast keeps the low eight bits, so i = 1
  // gives 324027 and stores 187. The bytes vary along the buffer but are the same on every run.
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return ValueMap{{key::kSuccess, true},
                  {key::kImageData, std::move(jpeg)},
                  {key::kCameraWidth, int32_t(1280)},
                  {key::kCameraHeight, int32_t(720)}};
}

// Writes to a volatile must really happen, so the compiler cannot drop the encode and decode calls
// whose results end up here.
volatile size_t g_sink;

// Runs f repeatedly for about `budget` and returns seconds per call.
double perCall(const std::function<void()>& f, std::chrono::milliseconds budget) {
  for (int i = 0; i < 10; ++i) f();  // warm up
  size_t n = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < budget) {
    // The clock is read once per 16 calls, which keeps its own cost out of short measurements. The
    // loop may overrun the budget by up to one batch, so the result divides by the time really
    // elapsed.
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
    const double enc =
        perCall([&] { g_sink = encode(c.value).size(); }, std::chrono::milliseconds(1000));
    const double dec = perCall([&] { g_sink = decode(wire).kind() == ValueKind::Map; },
                               std::chrono::milliseconds(1000));
    // Decimal megabytes of encoded data, used for both directions. At 0.2 MB and 0.0005 s per call
    // the row shows 2000 calls/s and 400 MB/s.
    const double mb = double(wire.size()) / 1e6;
    std::printf("%-20s %8zu %14.0f %12.1f %14.0f %12.1f\n", c.name, wire.size(), 1 / enc, mb / enc,
                1 / dec, mb / dec);
  }
}

// The handler answers at once with the arguments it was given, so the round trip holds no plugin
// work beyond the echo.
void registerEcho(OrvaRegistrar* handle) {
  PluginRegistrar& registrar = PluginRegistrar::ForHandle(handle);
  MethodChannel(registrar.GetMessenger(), protocol::kMethodChannel)
      .SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        result->Success(call.arguments());
      });
}

// Sorts its own copy of the samples. The rate comes from total, the wall time of the whole run in
// seconds, not from the sum of the latencies.
void printRoundTrip(const char* what, std::vector<double> micros, size_t failures, double total) {
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    // With 100000 samples p50 reads index 50000 and p99 index 99000; the clamp keeps a p of 1.0 on
    // the last element.
    return micros[std::min(micros.size() - 1, size_t(p * micros.size()))];
  };
  std::printf("\n%s, %zu calls (%zu failed)\n", what, micros.size(), failures);
  std::printf("  p50 %.2f us   p99 %.2f us   max %.2f us   %.0f calls/s\n", pct(0.50), pct(0.99),
              micros.back(), double(micros.size()) / total);
}

void roundTripFigures(size_t calls) {
  boost::asio::io_context io;
  Host host(io, HostOptions{.textures = false});
  host.registerPlugin(&registerEcho);
  const std::string method(protocol::method::kSetCommand);
  const std::string command(protocol::command::kMeasure);

  std::vector<double> micros;
  micros.reserve(calls);
  // One timestamp is enough because both runs start a call only after the previous one has been
  // answered.
  Clock::time_point sent;
  size_t failures = 0;
  // A std::function held by name lets the callback start the next call through it. Everything is
  // captured by reference, so these locals must outlive io.run().
  std::function<void()> next = [&] {
    sent = Clock::now();
    host.invokeMethod(protocol::kMethodChannel, method, Value(command), [&](MethodOutcome out) {
      // Taken before any bookkeeping, so the latency excludes it. Failed calls are recorded as
      // samples too.
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      if (!out.ok()) ++failures;
      if (micros.size() < calls) next();
    });
  };
  auto start = Clock::now();
  next();
  io.run();
  printRoundTrip("method round trip app -> plugin -> app on the loop, raw host call", micros,
                 failures, std::chrono::duration<double>(Clock::now() - start).count());

  // The same call as the application's coroutines make it.
  orva_ruler_flow::OrvaRulerFlow client(host);
  micros.clear();
  failures = 0;
  // The coroutine reaches its captures through this closure object, so the closure needs a name
  // that lives until the second io.run() returns.
  auto loop = [&]() -> boost::asio::awaitable<void> {
    for (size_t i = 0; i < calls; ++i) {
      sent = Clock::now();
      try {
        co_await client.setCommand(command);
      } catch (const std::exception&) {
        ++failures;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
  };
  start = Clock::now();
  boost::asio::co_spawn(io, loop(), [](std::exception_ptr) {});
  // The first run() ended by running out of work, which leaves the context stopped; without the
  // restart the next run() would return at once and the coroutine would never proceed.
  io.restart();
  io.run();
  printRoundTrip("the same through OrvaRulerFlow::setCommand (co_await)", micros, failures,
                 std::chrono::duration<double>(Clock::now() - start).count());
  host.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  codecFigures();
  roundTripFigures(calls);
  return 0;
}
