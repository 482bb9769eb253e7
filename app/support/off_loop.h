// Work too long for one turn of the loop (turning thousands of records into
// an answer) runs on a worker thread while the loop goes on serving the
// other clients; the awaiting coroutine resumes on its own executor with the
// result, or with the exception the work threw.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "support/result_slot.h"

namespace orva {

// One thread: such work is rare, and one at a time keeps it from taking
// both cores away from the camera worker.
inline boost::asio::thread_pool& offLoopPool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

// `work` must own everything it touches: it runs, and is destroyed, on the
// worker thread. Pass a named std::function (moved), not a lambda made in
// the co_await expression: this compiler destroys such a temporary twice.
template <class T>
boost::asio::awaitable<T> offLoop(std::function<T()> work) {
  auto executor = co_await boost::asio::this_coro::executor;
  ResultSlot<std::shared_ptr<T>> slot(executor);
  boost::asio::post(offLoopPool(), [executor, slot, work = std::move(work)]() mutable {
    std::exception_ptr error;
    std::shared_ptr<T> value;
    try {
      value = std::make_shared<T>(work());
    } catch (...) {
      error = std::current_exception();
    }
    // The slot is the loop's: this thread hands over its share with the
    // message and touches it no more.
    boost::asio::post(executor, [slot = std::move(slot), error = std::move(error),
                                 value = std::move(value)]() mutable {
      if (error) {
        slot.fail(error);
      } else {
        slot.set(std::move(value));
      }
    });
  });
  std::shared_ptr<T> result = co_await slot.wait();
  co_return std::move(*result);
}

}  // namespace orva
