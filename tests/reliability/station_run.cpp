/*
 * Prepares a station folder, starts the station in it and asks it things over plain sockets.
 * Construction writes the scene and the station file; start() adapts the latter to the options,
 * launches the program and waits for a line of its output before handing the child back. request()
 * and sendRaw() each open a fresh connection, read until the server closes it and get the status
 * through statusOf(), with 0 standing for no usable answer. request() gives up on an incomplete
 * exchange, while sendRaw() keeps whatever arrived. The remaining helpers watch descriptors, raise
 * the limit on them and summarise timings.
 */
#include "station_run.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "mjpeg/stream_client.h"
#include "process_watch.h"

namespace orva::reliability {

using orva::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// start() searches this text for "CameraModel: 1", so that entry must keep its spelling. The
// calibration height equals the camera height in kScene.
const char* const kStationFile =
    "%YAML:1.0\n---\nCameraModel: 1\nImageBufferCount: 3\nMeasureCount: 5\n"
    "DepthDistanceFilter: 0.08\nLenghtThreshold: 12.0\nWidthThreshold: 12.0\n"
    "HeightThreshold: 12.0\nSerialPort: \"/dev/ttyS0\"\nCalibrationHeight: 1000.0\n";

namespace {

// One box of 300 x 200 x 150 mm in the middle of the floor.
const char* const kScene =
    "connected: true\nserial: VCAMRELY\ncamera_height_mm: 1000.0\nnoise: realistic\nseed: 1\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n    yaw_deg: 20.0\n";

int statusOf(const std::string& bytes) {
  // "HTTP/1.1 200 ..."
  if (bytes.compare(0, 5, "HTTP/") != 0) return 0;
  const size_t space = bytes.find(' ');
  // Three characters must follow the space. In "HTTP/1.1 200 OK" the space is at 8, 8 + 4 is
  // within the text, and atoi reads 200 from position 9 up to the next space.
  if (space == std::string::npos || space + 4 > bytes.size()) return 0;
  return std::atoi(bytes.c_str() + space + 1);
}

}  // namespace

StationFolder::StationFolder() {
  write("scene.yml", kScene);
  write("test_type.yml", kStationFile);
}

std::unique_ptr<ChildProcess> StationFolder::start(const StartOptions& options) {
  if (options.cameraModel != 1) {
    std::string text = kStationFile;
    // 14 is the length of "CameraModel: 1", so key and value are replaced together.
    text.replace(text.find("CameraModel: 1"), 14,
                 "CameraModel: " + std::to_string(options.cameraModel));
    write("test_type.yml", text);
  }
  orva::testing::StationLaunch how;
  // prlimit sets the limit and then runs the command in its own place, as
  // the launchers do, so the child stays the station itself.
  if (options.fileLimit > 0) {
    const std::string n = std::to_string(options.fileLimit);
    // Soft and hard limit get the same number, 256 becoming "--nofile=256:256", so an unprivileged
    // station cannot raise its own limit again. The "--" ends prlimit's options before the
    // station's command.
    how.before = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"};
  }
  how.env = options.env;
  auto app = orva::testing::StationFolder::start(how);
  // EXPECT lets the child be returned even on failure; callers check HasFailure() and can still
  // print its output.
  EXPECT_TRUE(app->waitForLine("MJPEG stream server started on", 60s)) << app->text();
  return app;
}

TimedReply request(uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body, std::chrono::seconds limit) {
  TimedReply reply;
  // Started before connecting, so `took` covers the connection, the request and the answer up to
  // the close.
  const auto started = Clock::now();
  mjpeg_test::Socket socket = mjpeg_test::Socket::connectTo(port);
  if (!socket.ok()) return reply;
  // "Connection: close" makes the end of the answer visible as the end of the connection, which
  // readUntilClosed waits for.
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: station\r\nConnection: close\r\n";
  if (!body.empty()) {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
  }
  if (!socket.send(text + "\r\n" + body)) return reply;
  if (!socket.readUntilClosed(limit)) return reply;
  reply.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  const std::string& bytes = socket.buffer();
  const size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  reply.status = statusOf(bytes);
  reply.body = bytes.substr(headEnd + 4);
  return reply;
}

RawOutcome sendRaw(uint16_t port, const std::string& bytes, std::chrono::seconds limit) {
  RawOutcome outcome;
  mjpeg_test::Socket socket = mjpeg_test::Socket::connectTo(port);
  if (!socket.ok()) return outcome;
  // A server that stops reading without closing must not hang the test.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Sending may fail halfway once the server has refused and closed: what
  // it answered before that is what counts.
  socket.send(bytes);
  ::shutdown(socket.fd(), SHUT_WR);
  // Running out of time is no early return here: `closed` stays false and the status and text are
  // still taken from what came.
  outcome.closed = socket.readUntilClosed(limit);
  outcome.status = statusOf(socket.buffer());
  outcome.head = socket.buffer().substr(0, socket.buffer().find("\r\n"));
  outcome.text = socket.buffer();
  return outcome;
}

size_t descriptorsSettleAt(pid_t pid, size_t expected, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  size_t now = 0;
  // The count is read before the deadline is looked at, so a limit of 0 ms gives one plain reading
  // without a sleep.
  while ((now = mjpeg_bench::openDescriptors(pid)) != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  return now;
}

size_t raiseOwnFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Read back, so the result is the limit in force even if setrlimit refused the change.
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<size_t>(limit.rlim_cur);
}

std::chrono::microseconds percentile(std::vector<std::chrono::microseconds>& samples, double p) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  // For 4 samples p50 gives index 2, the third smallest; p100 would give 4 and is held at 3.
  // Because the caller's vector is left sorted, its back() is the maximum afterwards.
  const size_t index = std::min(
      samples.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(samples.size())));
  return samples[index];
}

}  // namespace orva::reliability
