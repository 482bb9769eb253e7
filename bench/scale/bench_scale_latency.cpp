// Time from a frame leaving the virtual scale to the driver's weight
// changing on the loop: the pseudo-terminal, the reader's wait and read, the
// post to the loop and the frame search. Run it under the virtual scale with
// a frame log, which gives each frame's send time on the same clock:
//   with_virtual_scale --frame-log FILE -- bench_scale_latency [changes]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "scales/and_fg_impl.h"

namespace {

int64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(5, std::atoi(argv[1])) : 100;
  const std::string device = env("ORVA_VSCALE_DEVICE");
  const std::string script = env("ORVA_VSCALE_SCRIPT");
  const std::string frameLog = env("ORVA_VSCALE_FRAME_LOG");
  if (device.empty() || frameLog.empty()) {
    std::fprintf(stderr, "run under: with_virtual_scale --frame-log FILE -- bench_scale_latency\n");
    return 2;
  }

  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  orva::AndFgImpl scale(loop);
  if (!scale.connect(device)) return 1;

  // Each change is a new weight; the time it shows on the loop is taken in
  // the first loop turn after the chunk that carried it.
  std::map<std::string, int64_t> seenAt;  // weight field text -> ns
  for (int i = 1; i <= changes; ++i) {
    char field[16];
    std::snprintf(field, sizeof field, "%07.2f", 1.0 + i * 0.01);
    const double target = std::strtod(field, nullptr);
    {
      std::ofstream(script + ".new", std::ios::trunc) << "weight " << field << "\n";
      std::rename((script + ".new").c_str(), script.c_str());
    }
    const int64_t deadline = monotonicNs() + 3'000'000'000LL;
    while (scale.weight() != target && monotonicNs() < deadline)
      loop.run_one_for(std::chrono::milliseconds(50));
    if (scale.weight() != target) {
      std::fprintf(stderr, "weight %s never arrived\n", field);
      return 1;
    }
    seenAt[std::string(field) + " "] = monotonicNs();
  }

  // The first frame of each weight in the scale's log is the one that
  // changed it.
  std::ifstream log(frameLog);
  std::map<std::string, int64_t> sentAt;
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream in(line);
    long long ns = 0;
    std::string what;
    if (!(in >> ns >> what) || what != "frame") continue;
    std::string fieldText = line.substr(line.find("frame ") + 6);
    sentAt.emplace(fieldText, ns);  // keeps the first
  }
  std::vector<double> latencies;
  for (const auto& [field, seen] : seenAt) {
    const auto sent = sentAt.find(field);
    if (sent != sentAt.end()) latencies.push_back((seen - sent->second) / 1e6);
  }
  if (latencies.size() < seenAt.size()) {
    std::fprintf(stderr, "only %zu of %zu changes found in the frame log\n", latencies.size(),
                 seenAt.size());
    return 1;
  }
  std::printf(
      "frame leaves the virtual scale -> weight on the loop, %zu changes: p50 %.3f ms, p95 %.3f "
      "ms, max %.3f ms\n",
      latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95),
      *std::max_element(latencies.begin(), latencies.end()));
  return 0;
}
