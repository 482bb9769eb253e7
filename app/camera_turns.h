// The camera does one thing at a time. Measure and calibrate requests take
// their turn here, one at a time and in the order they arrived; a request
// keeps its turn until its outcome is in and the camera is back in live
// preview, so no command of one request can meet another's half-done work
// in the plugin's mailbox.
//
// Thread: the loop thread only. A Turn may outlive the CameraTurns that gave
// it (a coroutine frame destroyed with the loop): both share the queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

namespace orva {

class CameraTurns {
  struct Waiter;
  struct Queue;

 public:
  // Held while its owner uses the camera; the next request's turn begins
  // when it is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : queue_(std::move(other.queue_)) {}
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class CameraTurns;
    explicit Turn(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<Queue> queue_;
  };

  explicit CameraTurns(boost::asio::any_io_executor executor);

  // The turn, once every earlier request has ended; std::nullopt when
  // `deadline` passes first (the request then leaves the queue). A
  // cancelled wait leaves the queue too and throws operation_canceled.
  boost::asio::awaitable<std::optional<Turn>> take(std::chrono::steady_clock::time_point deadline);

  // Requests waiting behind the one that has the turn.
  size_t waiting() const;
  bool busy() const;

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace orva
