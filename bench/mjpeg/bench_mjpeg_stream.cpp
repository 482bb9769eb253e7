// What watching the preview stream costs the station: the real program on
// the virtual camera at 1280 x 720 and at 640 x 400, with 0, 1, 10, 20 and 50
// viewers. Prints per point the station process's CPU (percent of one core),
// the frames per second each viewer receives (lowest and mean), and with 20
// viewers the latency of GET /v1/system_info on the API port. Then the long
// runs: a reader that stops reading for a minute beside a watcher (resident
// memory, the watcher's rate, whether the stalled one is closed), and 200
// viewers coming and going for a minute (descriptors before and after).
//
//   bench_mjpeg_stream [seconds per point, default 10] [seconds of the long runs, default 60]
//                      [viewer counts, default 0,1,10,20,50] [sizes: both (default), 720p, 400p]
//
// Long runs of 0 seconds are left out, so other benchmarks can take only the
// points they print.
//
// Runs as root: it takes a network namespace of its own, so it never meets a
// station already running on this machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_watch.h"
#include "stream_viewers.h"

namespace fs = std::filesystem;
using namespace mjpeg_bench;

namespace {

constexpr uint16_t kStreamPort = 7777;
constexpr uint16_t kApiPort = 8080;

const char* kScene =
    "serial: VCAMBENCH\ncamera_height_mm: 1000.0\nnoise: realistic\nseed: 1\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n    yaw_deg: 20.0\n";

fs::path programFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The station program with its console read line by line.
class Station {
 public:
  Station(const fs::path& bin, int cameraModel) {
    char tmpl[] = "/tmp/orva_bench_mjpeg_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ / "test_type.yml") << "%YAML:1.0\n---\nCameraModel: " << cameraModel << "\n";
    std::ofstream(dir_ / "scene.yml") << kScene;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      if (chdir(dir_.c_str()) != 0) _exit(127);
      setenv("ORVA_VCAM_SCENE", (dir_ / "scene.yml").c_str(), 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const std::string launcher = (bin / "with_virtual_camera").string();
      const std::string app = (bin / "orva_ruler_flow_app").string();
      execl(launcher.c_str(), launcher.c_str(), "--", app.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) log_.feed(buf, static_cast<size_t>(n));
      close(fd);
    });
  }
  ~Station() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    fs::remove_all(dir_);
  }
  bool waitForLine(const std::string& needle, std::chrono::seconds limit) {
    return log_.waitFor(needle, limit);
  }
  size_t count(const std::string& needle) const { return log_.count(needle); }
  pid_t pid() const { return pid_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::thread reader_;
  LineLog log_;
};

// One keep-alive client of the API: GET requests, latency of each.
class ApiClient {
 public:
  ApiClient() : fd_(connectLoopback(kApiPort)) {}
  ~ApiClient() {
    if (fd_ >= 0) close(fd_);
  }
  // Milliseconds for one whole answer, or a negative value on failure.
  double get(const std::string& path, int& status) {
    const auto start = Clock::now();
    if (fd_ < 0 || !sendAll(fd_, "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n")) return -1;
    std::string in;
    char buf[8192];
    size_t need = std::string::npos;
    while (in.size() < need) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      in.append(buf, static_cast<size_t>(n));
      const size_t head = in.find("\r\n\r\n");
      if (need == std::string::npos && head != std::string::npos) {
        status = std::atoi(in.c_str() + 9);
        const size_t at = in.find("Content-Length: ");
        need =
            head + 4 + (at != std::string::npos && at < head ? std::stoul(in.substr(at + 16)) : 0);
      }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  int fd_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * double(v.size() - 1))];
}

// Waits until the stream carries camera frames rather than the placeholder.
bool waitForCameraFrames() {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    Viewers probe(kStreamPort, 1);
    std::this_thread::sleep_for(1s);
    const auto parts = probe.parts();
    if (parts[0] > probe.placeholders()) return true;
  }
  return false;
}

void measureViewers(Station& station, const char* size, int seconds,
                    const std::vector<size_t>& counts) {
  double idleCpu = 0;
  for (size_t count : counts) {
    Viewers viewers(kStreamPort, count);
    std::this_thread::sleep_for(2s);  // connected and streaming
    const auto before = viewers.parts();
    const double cpuBefore = cpuSeconds(station.pid());
    const auto start = Clock::now();
    std::vector<double> api;
    int status = 0;
    if (count == 20 || count == 0) {
      // The API answers one request every 20 ms meanwhile.
      ApiClient client;
      while (Clock::now() - start < std::chrono::seconds(seconds)) {
        const double ms = client.get("/v1/system_info", status);
        if (ms >= 0) api.push_back(ms);
        std::this_thread::sleep_for(20ms);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = 100.0 * (cpuSeconds(station.pid()) - cpuBefore) / wall;
    const RateSummary r = rates(before, viewers.parts(), wall);
    if (count == 0) idleCpu = cpu;
    std::printf(
        "%-9s viewers %2zu  station cpu %6.2f %%  per extra viewer %5.3f %%  "
        "fps/viewer min %5.2f mean %5.2f",
        size, count, cpu, count ? (cpu - idleCpu) / double(count) : 0.0, r.min, r.mean);
    if (!api.empty()) {
      std::printf("  GET /v1/system_info (HTTP %d) p50 %.2f ms p99 %.2f ms n=%zu", status,
                  percentile(api, 0.5), percentile(api, 0.99), api.size());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

// A watcher and a reader that never reads (tiny window) for `seconds`.
void stalledReader(Station& station, int seconds) {
  Viewers watcher(kStreamPort, 1);
  std::this_thread::sleep_for(3s);
  const long rssStart = residentKiB(station.pid());
  const int stalled = connectLoopback(kStreamPort, 4096);
  sendAll(stalled, "GET /camera HTTP/1.1\r\n\r\n");
  const auto before = watcher.parts();
  const auto start = Clock::now();
  long rssMax = rssStart;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(1s);
    rssMax = std::max(rssMax, residentKiB(station.pid()));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const RateSummary r = rates(before, watcher.parts(), wall);
  const bool closed =
      station.count("Error writing MJPEG frame: The socket was closed due to a timeout") > 0;
  std::printf(
      "stalled reader %d s (1280x720): resident %ld KiB at start, max %ld KiB (+%ld KiB), "
      "watcher %.2f fps, stalled reader closed by the station: %s\n",
      seconds, rssStart, rssMax, rssMax - rssStart, r.mean, closed ? "yes" : "no");
  close(stalled);
}

// 200 viewers connecting and leaving in a loop for `seconds`.
void churn(Station& station, int seconds) {
  {
    Viewers warm(kStreamPort, 1);
    std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(1s);
  const size_t before = openDescriptors(station.pid());
  const auto start = Clock::now();
  uint64_t connections = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
      const int fd = connectLoopback(kStreamPort);
      if (fd < 0) continue;
      if (i % 4 != 0) sendAll(fd, "GET /camera HTTP/1.1\r\n\r\n");
      fds.push_back(fd);
      ++connections;
    }
    std::this_thread::sleep_for(150ms);
    for (int fd : fds) close(fd);
  }
  size_t after = openDescriptors(station.pid());
  const auto settle = Clock::now();
  while (after != before && Clock::now() - settle < 15s) {
    std::this_thread::sleep_for(100ms);
    after = openDescriptors(station.pid());
  }
  std::printf("churn %d s (640x400): %llu connections, station descriptors before %zu, after %zu\n",
              seconds, static_cast<unsigned long long>(connections), before, after);
}

// "0,10,20" as numbers; anything unreadable is left out.
std::vector<size_t> viewerCounts(const char* text) {
  std::vector<size_t> counts;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos) {
      counts.push_back(std::stoul(item));
    }
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int longSeconds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 60;
  const std::vector<size_t> counts = viewerCounts(argc > 3 ? argv[3] : "0,1,10,20,50");
  const std::string sizes = argc > 4 ? argv[4] : "both";
  if (!enterPrivateNetwork()) {
    std::perror("bench_mjpeg_stream: private network namespace (run as root)");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const fs::path bin = programFolder();
  for (auto [model, size] : {std::pair{0, "1280x720"}, std::pair{1, "640x400"}}) {
    if (sizes != "both" && sizes != (model == 0 ? "720p" : "400p")) continue;
    Station station(bin, model);
    if (!station.waitForLine("MJPEG stream server started", 60s) || !waitForCameraFrames()) {
      std::fprintf(stderr, "bench_mjpeg_stream: the station did not stream camera frames\n");
      return 1;
    }
    measureViewers(station, size, seconds, counts);
    if (longSeconds > 0 && model == 0) stalledReader(station, longSeconds);
    if (longSeconds > 0 && model == 1) churn(station, longSeconds);
  }
  return 0;
}
