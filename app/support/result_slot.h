#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

namespace orva {

// A value that arrives once, later, on the loop, and a coroutine that waits
// for it. Copies share the same slot, so a callback can keep a copy to fill
// it while a coroutine awaits another copy. The first set()/fail() wins;
// later ones are ignored. Loop-thread only: a producer on another thread
// posts to the loop first.
template <class T>
class ResultSlot {
 public:
  explicit ResultSlot(boost::asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  bool set(T value) {
    if (state_->done) return false;
    state_->value.emplace(std::move(value));
    finish();
    return true;
  }

  bool fail(std::exception_ptr error) {
    if (state_->done) return false;
    state_->error = std::move(error);
    finish();
    return true;
  }

  bool ready() const { return state_->done; }

  // Completes with the value or rethrows the failure. Cancelling the
  // awaiting coroutine (for example when it loses a race against a timer)
  // ends the wait with operation_aborted and leaves the slot usable.
  boost::asio::awaitable<T> wait() {
    auto state = state_;  // keep alive across suspension
    while (!state->done) {
      boost::system::error_code ec;
      co_await state->signal.async_wait(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!state->done) {
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) {
          throw std::system_error(std::make_error_code(std::errc::operation_canceled));
        }
      }
    }
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex)
        : signal(std::move(ex), boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer signal;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };

  void finish() {
    state_->done = true;
    state_->signal.cancel();
  }

  std::shared_ptr<State> state_;
};

// Waits for `operation` but at most `limit`; the operation is cancelled when
// the time runs out first. std::nullopt means the time ran out.
template <class T, class Rep, class Period>
boost::asio::awaitable<std::optional<T>> firstOf(boost::asio::awaitable<T> operation,
                                                 std::chrono::duration<Rep, Period> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

}  // namespace orva
