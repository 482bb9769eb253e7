// The listener in a server process whose descriptors run out: a failed
// accept is logged and retried, and the waiting client is served once a
// descriptor is free again.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/raw_client.h"
#include "common/child_process.h"

namespace {

using namespace std::chrono_literals;
using orva::api::testing::RawClient;
using orva::api::testing::RawResponse;
using orva::testing::ChildProcess;

constexpr char kGet[] = "GET /v1/record HTTP/1.1\r\nHost: station\r\n\r\n";

TEST(ApiListener, AFailedAcceptIsLoggedAndRetriedUntilTheClientIsServed) {
  ChildProcess server({.argv = {orva::testing::stationBinDir() + "/api_test_server", "2"}});
  const auto started = server.waitForLine("started successfully on port ", 30s);
  ASSERT_TRUE(started);
  const std::string line = server.lines()[*started];
  const auto port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(' ') + 1)));

  // This client stays connected, so exactly two descriptors are left.
  RawClient limiter(port);
  limiter.send("GET /test/limit-descriptors HTTP/1.1\r\n\r\n");
  auto limited = limiter.read();
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->result_int(), 200);

  // Two clients take the two free descriptors and stay connected.
  RawClient first(port), second(port);
  for (RawClient* client : {&first, &second}) {
    client->send(kGet);
    auto answer = client->read();
    ASSERT_TRUE(answer) << server.text();
    EXPECT_EQ(answer->result_int(), 200);
  }
  // The third waits in the backlog while the accept fails, repeatedly, and
  // each failure is reported with the system's reason.
  RawClient third(port);
  const size_t linesBefore = server.lines().size();
  third.send(kGet);
  ASSERT_TRUE(server.waitUntil(
      [&](const std::vector<std::string>& lines) {
        size_t reported = 0;
        for (size_t i = linesBefore; i < lines.size(); ++i)
          reported += lines[i].find(std::strerror(EMFILE)) != std::string::npos;
        return reported >= 2;
      },
      30s))
      << server.text();

  // A descriptor comes free: the next retry accepts and serves the client.
  first.close();
  auto answer = third.read();
  ASSERT_TRUE(answer) << server.text();
  EXPECT_EQ(answer->result_int(), 200);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(30s), 0);
}

}  // namespace
