// The application's typed entry to the camera plugin: one operation per
// plugin method it uses, over the ruler channel of one host.
//
// Thread: everything here runs on the host's loop thread, where the host
// also delivers replies and events. A client refers to its host and does not
// own it; the host outlives every client made over it.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orva_host/value.h"
#include "protocol.h"

namespace orva::host {
class Host;
class Subscription;
}  // namespace orva::host

namespace orva_ruler_flow {

using orva::host::Value;
using orva::host::ValueMap;

// The plugin answered a call with an error.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string code, std::string message, Value details);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const Value& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  Value details_;
};

// Nobody handles the channel (no plugin loaded), or the plugin does not know
// the method.
class MissingPluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A ratio outside 0.0 .. 1.0; nothing was sent.
class InvalidArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One access of the event stream. The first subscription sends the plugin a
// listen, cancelling the last one sends a cancel. A subscription made
// through a newer stream object takes the channel over; older ones then
// receive nothing more.
class EventStream {
 public:
  class Subscription {
   public:
    Subscription() = default;
    void cancel();
    // True while this subscription still gets the channel's events: not
    // cancelled, and its channel not refused, taken over by a newer stream
    // object or ended by the host shutting down.
    bool active() const;

   private:
    friend class EventStream;
    struct Link;
    std::shared_ptr<Link> link_;
  };

  Subscription listen(std::function<void(const ValueMap&)> onEvent,
                      std::function<void(const std::string&)> onError = {});

 private:
  friend class OrvaRulerFlow;
  struct State;
  explicit EventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class OrvaRulerFlow {
 public:
  explicit OrvaRulerFlow(orva::host::Host& host) : host_(&host) {}

  // Calls one method of the ruler channel. Completion signature
  // void(std::exception_ptr, Value): the plugin's result, or PlatformError
  // (the plugin's error reply) or MissingPluginError (no plugin, or a method
  // it does not implement). With use_awaitable the coroutine gets the Value
  // or the exception. Terminal cancellation through the token's slot ends
  // the wait with std::system_error(operation_canceled); the call itself has
  // gone out and its late reply is dropped.
  template <class CompletionToken>
  auto invokeMethod(std::string method, Value argument, CompletionToken&& token);

  boost::asio::awaitable<void> openCamera();
  boost::asio::awaitable<void> setCommand(std::string command);
  boost::asio::awaitable<void> setShowROI(bool show);
  boost::asio::awaitable<void> setMeasShow(bool show);
  // Refused with InvalidArgumentError outside 0.0 .. 1.0, before sending.
  boost::asio::awaitable<void> SetROIratioWidth(double ratio);
  boost::asio::awaitable<void> SetROIratioHeight(double ratio);
  boost::asio::awaitable<void> SetMeasROIratioWidth(double ratio);
  boost::asio::awaitable<void> SetMeasROIratioHeight(double ratio);
  // Never fails: any failure becomes std::nullopt and one log line.
  boost::asio::awaitable<std::optional<ValueMap>> getCameraInfo();
  // Milliseconds since the plugin's newest preview frame; std::nullopt when
  // it holds none or the call fails (quietly: the health route asks often).
  boost::asio::awaitable<std::optional<int64_t>> getFrameAge();

  // A new stream object on every access; see EventStream.
  EventStream events();

 private:
  // How a call ends. `deferred` is set when the end comes from inside a
  // cancellation handler, where the caller's handler must not run inline.
  using Completion = std::function<void(std::exception_ptr error, Value result, bool deferred)>;

  // Sends the call and arranges exactly one run of `complete`: with the
  // host's answer, or earlier on terminal cancellation through `slot`.
  void startCall(std::string method, Value argument, boost::asio::cancellation_slot slot,
                 Completion complete);

  boost::asio::awaitable<Value> call(std::string_view method, Value argument = Value());
  boost::asio::awaitable<void> sendRatio(std::string_view method, double ratio);

  orva::host::Host* host_;
};

template <class CompletionToken>
auto OrvaRulerFlow::invokeMethod(std::string method, Value argument, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr, Value)>(
      [this](auto handler, std::string method, Value argument) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        // The host stores a copyable callback while asio handlers are
        // move-only, so the handler sits in a shared box. The guard keeps
        // the handler's loop running while the plugin still holds the call.
        struct Box {
          Handler handler;
          decltype(guard) work;
        };
        auto box = std::make_shared<Box>(Box{std::move(handler), std::move(guard)});
        startCall(
            std::move(method), std::move(argument), slot,
            [box](std::exception_ptr error, Value result, bool deferred) {
              auto executor = box->work.get_executor();
              auto finish = [handler = std::move(box->handler), error,
                             result = std::move(result)]() mutable {
                std::move(handler)(error, std::move(result));
              };
              box->work.reset();
              // A handler with no executor of its own runs where the
              // host answers: on the loop, never on a system thread.
              if constexpr (std::is_same_v<decltype(executor), boost::asio::system_executor>) {
                finish();
              } else if (deferred) {
                boost::asio::post(executor, std::move(finish));
              } else {
                boost::asio::dispatch(executor, std::move(finish));
              }
            });
      },
      token, std::move(method), std::move(argument));
}

}  // namespace orva_ruler_flow
