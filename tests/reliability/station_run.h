// The real station for the reliability tests: the program copied into a
// station folder of its own, on the virtual camera looking at one box, and
// plain-socket clients that time and judge its answers. The caller enters a
// network namespace of its own first (orva::testing::enterOwnNetwork), so
// ports 8080 and 7777 are the station's alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/station.h"

namespace orva::reliability {

using namespace std::chrono_literals;

constexpr uint16_t kApiPort = 8080;
constexpr uint16_t kStreamPort = 7777;

// The station file the tests start from; it carries a calibration height
// already, so a calibration rewrites a value and adds no key.
extern const char* const kStationFile;

struct StartOptions {
  int cameraModel = 1;  // 0: 1280 x 720, 1: 640 x 400
  // Open descriptors the station may hold (its RLIMIT_NOFILE); 0 leaves the
  // inherited limit.
  int fileLimit = 0;
  // Added to (or replacing) the inherited environment.
  std::map<std::string, std::string> env;
};

// A station folder looking at one box. The program and the scene are
// written once; start() may be called again after the station ended (or was
// killed), on the same files.
class StationFolder : public orva::testing::StationFolder {
 public:
  StationFolder();

  // Starts the station and waits until both servers listen and the camera
  // worker runs. The child's pid is the station's own (the launchers exec).
  std::unique_ptr<orva::testing::ChildProcess> start(const StartOptions& options = {});
};

// One request on a fresh connection, "Connection: close"; the status is 0
// when no whole answer came within `limit` (refused, reset, silent).
struct TimedReply {
  int status = 0;
  std::string body;
  std::chrono::microseconds took{0};
};
TimedReply request(uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body = "", std::chrono::seconds limit = 10s);

// What a server did with bytes sent on a fresh connection that was then
// half-closed: the status of its answer (0 when none) and whether it closed
// the connection within `limit`.
struct RawOutcome {
  int status = 0;
  bool closed = false;
  std::string head;  // the first line of the answer, for messages
  std::string text;  // all of it
};
RawOutcome sendRaw(uint16_t port, const std::string& bytes, std::chrono::seconds limit = 10s);

// The process's open descriptors, waited for until they are back to
// `expected` (or `limit` passed); returns the last count.
size_t descriptorsSettleAt(pid_t pid, size_t expected, std::chrono::milliseconds limit);

// Raises this process's descriptor limit to its hard limit; returns it.
size_t raiseOwnFileLimit();

// The p-th percentile (0..100) of the samples, which it sorts.
std::chrono::microseconds percentile(std::vector<std::chrono::microseconds>& samples, double p);

}  // namespace orva::reliability
