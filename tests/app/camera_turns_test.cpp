// The queue in front of the camera on a loop of its own: turns in arrival
// order, a deadline that passes while waiting, a waiter cancelled away.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "camera_turns.h"
#include "common/loop.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CameraTurnsTest : public ::testing::Test, protected orva::testing::Loop {
 protected:
  // A request that holds its turn until `release` is set, noting its name
  // in `order` when the turn comes, or "<name> timed out".
  void request(std::string name, Clock::duration limit, const bool& release) {
    asio::co_spawn(
        io,
        [this, name, limit, &release]() -> asio::awaitable<void> {
          auto turn = co_await turns.take(Clock::now() + limit);
          if (!turn) {
            order.push_back(name + " timed out");
            co_return;
          }
          order.push_back(name);
          asio::steady_timer poll(io);
          while (!release) {
            poll.expires_after(5ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
  }

  orva::CameraTurns turns{io.get_executor()};
  std::vector<std::string> order;
};

TEST_F(CameraTurnsTest, TurnsComeInArrivalOrderAndALateWaiterLeavesTheQueue) {
  bool releaseA = false, releaseB = false, releaseC = false, never = false;
  request("a", 5s, releaseA);
  drain();
  request("b", 5s, releaseB);
  request("late", 100ms, never);
  request("c", 5s, releaseC);
  drain();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(turns.waiting(), 3u);

  // "late" gives up while "a" still holds the turn, and leaves the queue.
  runFor(200ms);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "late timed out"}));
  EXPECT_EQ(turns.waiting(), 2u);

  releaseA = true;
  ASSERT_TRUE(runUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order.back(), "b");
  releaseB = true;
  ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order.back(), "c");
  releaseC = true;
  ASSERT_TRUE(runUntil([&] { return !turns.busy(); }));
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST_F(CameraTurnsTest, AWaiterCancelledAwayNeitherKeepsNorLosesTheNextTurn) {
  using namespace asio::experimental::awaitable_operators;
  bool releaseA = false, releaseB = false;
  request("a", 5s, releaseA);
  drain();
  // A waiter that loses a race (its client left) is gone from the queue.
  std::optional<bool> cancelled;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer clientGone(io, 50ms);
        auto won =
            co_await (turns.take(Clock::now() + 5s) || clientGone.async_wait(asio::use_awaitable));
        cancelled = won.index() == 1;
      },
      asio::detached);
  request("b", 5s, releaseB);
  ASSERT_TRUE(runUntil([&] { return cancelled.has_value(); }));
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(turns.waiting(), 1u);
  releaseA = true;
  ASSERT_TRUE(runUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order.back(), "b");
  releaseB = true;
  ASSERT_TRUE(runUntil([&] { return !turns.busy(); }));
}

}  // namespace
