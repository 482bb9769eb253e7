/*
 * Queues coroutines for one exclusive turn on the camera. A caller takes a free turn at once or
 * sleeps on a timer of its own that expires at its deadline. Destroying a Turn releases it, which
 * marks the oldest waiter as granted and cancels its timer to wake it.
 */
#include "camera_turns.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace orva {

namespace asio = boost::asio;

struct CameraTurns::Waiter {
  explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor)) {}
  asio::steady_timer wake;
  bool granted = false;
};

struct CameraTurns::Queue {
  explicit Queue(asio::any_io_executor executor) : executor(std::move(executor)) {}

  // Hands the turn to the oldest waiter, or frees it.
  void release() {
    busy = false;
    if (waiters.empty()) return;
    std::shared_ptr<Waiter> next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    // Set again before the waiter resumes, so a request that calls take in between finds the
    // camera busy and cannot jump the queue.
    busy = true;
    next->wake.cancel();
  }

  asio::any_io_executor executor;
  bool busy = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

CameraTurns::Turn& CameraTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The turn held so far is given back first; overwriting queue_ alone would leave the camera
    // busy for good.
    if (queue_) queue_->release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

CameraTurns::Turn::~Turn() {
  if (queue_) queue_->release();
}

CameraTurns::CameraTurns(asio::any_io_executor executor)
    : queue_(std::make_shared<Queue>(std::move(executor))) {}

asio::awaitable<std::optional<CameraTurns::Turn>> CameraTurns::take(
    std::chrono::steady_clock::time_point deadline) {
  // A copy in the coroutine frame keeps the queue alive if the CameraTurns goes away during the
  // wait.
  std::shared_ptr<Queue> queue = queue_;
  // A free turn is granted without looking at the deadline, even one already past.
  if (!queue->busy && queue->waiters.empty()) {
    queue->busy = true;
    co_return Turn(queue);
  }
  auto waiter = std::make_shared<Waiter>(queue->executor);
  waiter->wake.expires_at(deadline);
  queue->waiters.push_back(waiter);
  boost::system::error_code ec;
  co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Granted wins over a deadline or a cancellation that came at the same
  // moment: the turn is then held, and its owner decides.
  if (waiter->granted) co_return Turn(queue);
  // Must precede both exits below, or a later release would grant the turn to a request that has
  // gone.
  std::erase(queue->waiters, waiter);
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  }
  co_return std::nullopt;
}

size_t CameraTurns::waiting() const { return queue_->waiters.size(); }

bool CameraTurns::busy() const { return queue_->busy; }

}  // namespace orva
