// The station under a low descriptor limit, and more connections than it
// may hold: while it is out of descriptors it waits between accepts instead
// of spinning, and once the connections are gone it answers again and holds
// no more descriptors than before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "common/own_network.h"
#include "process_watch.h"
#include "station_run.h"

namespace {

using namespace orva::reliability;
using Clock = std::chrono::steady_clock;

constexpr int kStationFileLimit = 256;
constexpr int kAttempts = 2000;

// A connection attempt that does not wait for the handshake: past the
// station's backlog the kernel stops completing them, and a blocking
// connect would sit in its retries.
int attemptConnection(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Whether the process's open descriptors stayed the same for `still`, within
// `limit`.
bool descriptorsSteady(pid_t pid, std::chrono::milliseconds still,
                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  size_t last = mjpeg_bench::openDescriptors(pid);
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    const size_t now = mjpeg_bench::openDescriptors(pid);
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= still) {
      return true;
    }
  }
  return false;
}

TEST(DescriptorExhaustion, TheStationWaitsOutTheShortageAndAnswersOnceConnectionsAreGone) {
  orva::testing::enterOwnNetwork();
  ASSERT_GE(raiseOwnFileLimit(), size_t(kAttempts + 100));
  StationFolder station;
  auto app = station.start({.fileLimit = kStationFileLimit, .env = {}});
  ASSERT_FALSE(HasFailure());
  const pid_t pid = app->pid();
  ASSERT_EQ(request(kApiPort, "GET", "/v1/record/count").status, 200);
  std::this_thread::sleep_for(500ms);
  const size_t before = mjpeg_bench::openDescriptors(pid);
  ASSERT_LT(before, size_t(kStationFileLimit)) << "the station needs more than the limit idle";

  const double cpuIdle0 = mjpeg_bench::cpuSeconds(pid);
  std::this_thread::sleep_for(2s);
  const double idleShare = (mjpeg_bench::cpuSeconds(pid) - cpuIdle0) / 2.0;

  // Half on each port: both listeners run out.
  std::vector<int> held;
  for (int i = 0; i < kAttempts; ++i) {
    const int fd = attemptConnection(i % 2 ? kStreamPort : kApiPort);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    held.push_back(fd);
  }
  // The listeners stop taking clients while the station still has
  // descriptors of its own to spare: a station whose clients held them all
  // could not open its database, write an image or, in this sanitized
  // build, even check a pointer (the sanitizer needs a pipe for that).
  // Held back, the station's descriptors stop growing although most of the
  // attempts still wait.
  ASSERT_TRUE(descriptorsSteady(pid, 1s, 20s)) << "the listeners never held back";
  EXPECT_LT(mjpeg_bench::openDescriptors(pid), size_t(kStationFileLimit - 16));

  // Full: the accept loops wait on a timer, so the station logs a line at
  // most a few times a second and takes no more processor than when idle.
  // A loop that retried at once would log thousands of lines a second and
  // keep a core busy.
  const size_t lines0 = app->lines().size();
  const double cpu0 = mjpeg_bench::cpuSeconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double exhaustedShare = (mjpeg_bench::cpuSeconds(pid) - cpu0) / seconds;
  const double linesPerSecond = double(app->lines().size() - lines0) / seconds;
  std::cout << "[descriptors] limit " << kStationFileLimit << ", " << before
            << " open when idle, " << mjpeg_bench::openDescriptors(pid)
            << " when full; processor share idle " << idleShare << ", full " << exhaustedShare
            << "; " << linesPerSecond << " lines a second\n";
  // Two listeners, one retry each per 100 ms.
  EXPECT_LE(linesPerSecond, 2 * 10 * 1.5);
  EXPECT_LT(exhaustedShare, idleShare + 0.5);

  for (const int fd : held) ::close(fd);
  // Every connection the station took sees its client gone; those still in
  // the backlog are taken and closed in turn.
  const TimedReply after = [&] {
    const auto deadline = Clock::now() + 30s;
    TimedReply r;
    while ((r = request(kApiPort, "GET", "/v1/record/count")).status != 200 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    return r;
  }();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(request(kStreamPort, "GET", "/").status, 200);
  EXPECT_EQ(descriptorsSettleAt(pid, before, 30s), before);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), std::optional<int>(0));
  if (HasFailure()) std::cout << app->text();
}

}  // namespace
