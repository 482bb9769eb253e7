// The test thread as the loop thread: an io_context the test runs in short
// slices until what it waits for has happened, the way main's thread runs
// the application's loop. Everything posted to the loop therefore runs on
// the test thread, between the test's own statements.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orva::testing {

class Loop {
 public:
  // Runs the loop until `done()` holds; false when `limit` passed first.
  template <class Pred>
  bool runUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_for(kSlice);
    }
    return true;
  }
  void runFor(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) io.run_for(kSlice);
  }
  // Lets everything already queued on the loop run.
  void drain() { runFor(std::chrono::milliseconds(30)); }

  // Runs one coroutine to its end and rethrows its failure; one that does
  // not end within `limit` fails the test.
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value = std::move(v);
      done = true;
    });
    awaitEnd(done, limit);
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
  void run(boost::asio::awaitable<void> op,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    awaitEnd(done, limit);
    if (failure) std::rethrow_exception(failure);
  }

  boost::asio::io_context io;

 private:
  static constexpr std::chrono::milliseconds kSlice{2};

  void awaitEnd(const bool& done, std::chrono::milliseconds limit) {
    if (runUntil([&] { return done; }, limit)) return;
    // The coroutine still refers to the caller's frame: the caller must not
    // go on as if it had a result.
    ADD_FAILURE() << "the coroutine did not end within " << limit.count() << " ms";
    throw std::runtime_error("coroutine did not end");
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io);
};

}  // namespace orva::testing
