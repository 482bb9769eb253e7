// Five hundred clients that each trickle a request header at one byte a
// second, never finishing it, while a normal client keeps asking the API:
// the normal client is answered every time, and every slow connection is
// closed by the station's 30-second limit on one request.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "common/own_network.h"
#include "mjpeg/stream_client.h"
#include "station_run.h"

namespace {

using namespace orva::reliability;
using Clock = std::chrono::steady_clock;

constexpr int kSlowClients = 500;

struct SlowClient {
  mjpeg_test::Socket socket;
  size_t sent = 0;
  Clock::time_point firstByte;
  std::optional<Clock::duration> closedAfter;  // from the first byte
  bool answered = false;
};

TEST(SlowClients, AreClosedByTheRequestLimitWhileNormalRequestsAreAnswered) {
  orva::testing::enterOwnNetwork();
  ASSERT_GE(raiseOwnFileLimit(), size_t(kSlowClients + 100));
  StationFolder station;
  auto app = station.start();
  ASSERT_FALSE(HasFailure());

  // Never complete: no blank line within the time the trickle takes.
  const std::string header =
      "GET /v1/record/count HTTP/1.1\r\nHost: station\r\nX-Slow: " + std::string(200, 's');
  std::vector<SlowClient> slow(kSlowClients);
  for (SlowClient& c : slow) {
    c.socket = mjpeg_test::Socket::connectTo(kApiPort);
    ASSERT_TRUE(c.socket.ok());
    ASSERT_TRUE(c.socket.send(header.substr(0, 1)));
    c.firstByte = Clock::now();
    c.sent = 1;
  }

  // The normal client: one request on a fresh connection every 50 ms.
  std::atomic<bool> attackOver{false};
  std::vector<std::chrono::microseconds> took;
  std::vector<int> statuses;
  std::thread normal([&] {
    while (!attackOver) {
      const TimedReply r = request(kApiPort, "GET", "/v1/record/count");
      statuses.push_back(r.status);
      took.push_back(r.took);
      std::this_thread::sleep_for(50ms);
    }
  });

  // One more byte a second to each slow client still open, and note when
  // the station ends it. 40 s covers the 30 s limit with room for a loaded
  // machine.
  const auto giveUp = Clock::now() + 40s;
  size_t open = slow.size();
  auto nextByte = Clock::now() + 1s;
  while (open > 0 && Clock::now() < giveUp) {
    std::vector<pollfd> fds;
    std::vector<SlowClient*> owners;
    for (SlowClient& c : slow) {
      if (c.closedAfter) continue;
      fds.push_back({c.socket.fd(), POLLIN, 0});
      owners.push_back(&c);
    }
    ::poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      SlowClient& c = *owners[i];
      char sink[4096];
      const ssize_t n = ::recv(c.socket.fd(), sink, sizeof sink, 0);
      if (n > 0) {
        c.answered = true;  // a timeout answer is fine; the close still has to come
        continue;
      }
      c.closedAfter = Clock::now() - c.firstByte;
      --open;
    }
    if (Clock::now() >= nextByte) {
      nextByte += 1s;
      for (SlowClient& c : slow) {
        if (c.closedAfter || c.sent >= header.size()) continue;
        // A failed send means the station has closed; the poll sees it.
        c.socket.send(header.substr(c.sent++, 1));
      }
    }
  }
  attackOver = true;
  normal.join();

  size_t answered = 0;
  Clock::duration latest{0};
  for (const SlowClient& c : slow) {
    answered += c.answered;
    if (c.closedAfter) latest = std::max(latest, *c.closedAfter);
  }
  EXPECT_EQ(open, 0u) << "slow connections still open after 40 s";
  // Not before the limit: the slow clients were within it until 30 s.
  EXPECT_GE(latest, 29s);

  ASSERT_GT(statuses.size(), 100u);
  size_t ok = std::count(statuses.begin(), statuses.end(), 200);
  EXPECT_EQ(ok, statuses.size()) << "normal requests unanswered or refused under the attack";
  const auto p50 = percentile(took, 50);
  const auto p99 = percentile(took, 99);
  std::cout << "[slow clients] " << kSlowClients << " slow connections closed, the last after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count()
            << " ms from its first byte; " << answered << " got an answer first\n"
            << "[slow clients] normal requests: " << statuses.size() << ", " << ok
            << " answered 200; p50 " << p50.count() / 1000.0 << " ms, p99 " << p99.count() / 1000.0
            << " ms, max " << took.back().count() / 1000.0 << " ms\n";

  // The p99 is printed, not asserted: alone it measures about a tenth of
  // the 100 ms the station aims for, but beside another station test on a
  // two-core machine with the sanitizers on it has reached the aim itself.

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), std::optional<int>(0));
  if (HasFailure()) std::cout << app->text();
}

}  // namespace
