/*
 * Checks ResultSlot, which carries one value or one failure to a waiting coroutine, and firstOf,
 * which limits such a wait by time. The tests run a coroutine to its end with runCoroutine and
 * then look at what it stored in local variables.
 */
#include "support/result_slot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the coroutine until the loop has no work left and throws its exception on to the caller.
// body is a parameter held until the loop ends because a coroutine lambda keeps its captures in
// the lambda object, not in the coroutine.
template <class F>
void runCoroutine(asio::io_context& loop, F body) {
  std::exception_ptr failure;
  asio::co_spawn(loop, body(), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(ResultSlot, ValueSetBeforeOrAfterTheWaitArrives) {
  asio::io_context loop;
  orva::ResultSlot<std::string> early(loop.get_executor());
  orva::ResultSlot<std::string> late(loop.get_executor());
  early.set("early");
  std::string got1, got2;
  runCoroutine(loop, [&]() -> asio::awaitable<void> {
    // Runs only once the coroutine suspends, as both share one thread. The lambda sets a copy of
    // the slot, so copies must share one answer.
    asio::post(loop, [late]() mutable { late.set("late"); });
    got1 = co_await early.wait();
    got2 = co_await late.wait();
  });
  EXPECT_EQ(got1, "early");
  EXPECT_EQ(got2, "late");
}

TEST(ResultSlot, FirstAnswerWinsAndFailureRethrows) {
  asio::io_context loop;
  orva::ResultSlot<int> slot(loop.get_executor());
  EXPECT_TRUE(slot.fail(std::make_exception_ptr(std::runtime_error("boom"))));
  EXPECT_FALSE(slot.set(3));
  EXPECT_THROW(runCoroutine(loop, [&]() -> asio::awaitable<void> { co_await slot.wait(); }),
               std::runtime_error);
}

TEST(FirstOf, TimerWinsWhenNoValueComesAndTheLateValueIsHarmless) {
  asio::io_context loop;
  orva::ResultSlot<int> slot(loop.get_executor());
  // Starts filled, so an empty result can only come from firstOf.
  std::optional<int> got = 42;
  runCoroutine(loop, [&]() -> asio::awaitable<void> {
    got = co_await orva::firstOf(slot.wait(), 20ms);
    slot.set(5);  // the producer answering after the deadline
  });
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(slot.ready());
}

TEST(FirstOf, ValueWinsBeforeTheTimer) {
  asio::io_context loop;
  orva::ResultSlot<int> slot(loop.get_executor());
  std::optional<int> got;
  auto started = std::chrono::steady_clock::now();
  runCoroutine(loop, [&]() -> asio::awaitable<void> {
    asio::post(loop, [slot]() mutable { slot.set(9); });
    got = co_await orva::firstOf(slot.wait(), 10s);
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 9);
  // The losing timer must have been cancelled, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
