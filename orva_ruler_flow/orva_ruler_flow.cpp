/*
 * Carries typed calls and event subscriptions between the application and the camera plugin. The
 * operations await call(), which passes through invokeMethod to startCall; there the host's answer
 * and a terminal cancellation compete, and a shared flag lets just the first of them complete the
 * call. Events take a separate path: the State behind an EventStream holds one host subscription
 * and hands each map to its active listeners, and cancelling the last listener gives that
 * subscription up.
 */
#include "orva_ruler_flow.h"

#include <boost/asio/use_awaitable.hpp>

#include <system_error>
#include <vector>

#include "orva_host/host.h"
#include "orva_log/logging.h"

namespace orva_ruler_flow {

namespace asio = boost::asio;
using orva::host::MethodOutcome;

namespace {

// The caller's view of an outcome: the value, or the exception to raise.
std::exception_ptr failureOf(const MethodOutcome& outcome, const std::string& method) {
  // A null exception_ptr stands for success. Both missing kinds leave the switch and share the
  // error built after it.
  switch (outcome.kind) {
    case MethodOutcome::Kind::Success: return nullptr;
    case MethodOutcome::Kind::Error:
      return std::make_exception_ptr(PlatformError(outcome.code, outcome.message, outcome.details));
    case MethodOutcome::Kind::NotImplemented:
    case MethodOutcome::Kind::MissingPlugin: break;
  }
  return std::make_exception_ptr(MissingPluginError("No implementation found for method " + method +
                                                    " on channel " + protocol::kMethodChannel));
}

}  // namespace

// what() reads "code: message", so code "E1" with message "busy" gives "E1: busy". The base is
// initialised before the members, so the strings are joined before they are moved from.
PlatformError::PlatformError(std::string code, std::string message, Value details)
    : std::runtime_error(code + ": " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

void OrvaRulerFlow::startCall(std::string method, Value argument, asio::cancellation_slot slot,
                              Completion complete) {
  // Shared by the host's callback and the cancellation handler. Whichever runs first sets finished
  // before completing, and the other then returns without touching complete.
  struct Call {
    Completion complete;
    bool finished = false;
  };
  auto call = std::make_shared<Call>(Call{std::move(complete)});

  // A slot that is not connected has no signal behind it, and assigning a handler to it is not
  // allowed.
  if (slot.is_connected()) {
    // Only terminal cancellation fits: the call may already have reached
    // the plugin, so nothing is undone, the caller just stops waiting.
    slot.assign([weak = std::weak_ptr<Call>(call)](asio::cancellation_type type) {
      // The type is a bit mask: a request that includes terminal passes, one that asks for total
      // or partial alone is ignored and the call goes on waiting.
      if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
      // The handler holds the call weakly, so a handler left in the slot does not keep the
      // caller's completion alive.
      auto c = weak.lock();
      if (!c || c->finished) return;
      c->finished = true;
      c->complete(std::make_exception_ptr(
                      std::system_error(std::make_error_code(std::errc::operation_canceled))),
                  Value(), /*deferred=*/true);
    });
  }

  // The callback copies method instead of moving it, because the same expression also passes it to
  // the host; failureOf needs the name later for its message.
  host_->invokeMethod(protocol::kMethodChannel, method, std::move(argument),
                      [call, slot, method](MethodOutcome outcome) mutable {
                        if (call->finished) return;  // cancelled; the late reply goes nowhere
                        call->finished = true;
                        // Still ours: the slot is only reassigned once the
                        // caller resumes.
                        if (slot.is_connected()) slot.clear();
                        // Built before the next line moves the value out of outcome.
                        std::exception_ptr failure = failureOf(outcome, method);
                        call->complete(failure, failure ? Value() : std::move(outcome.value),
                                       /*deferred=*/false);
                      });
}

// Asio awaitables start when first awaited, so the text behind method must still exist then; from
// there on the call works on its own copy.
asio::awaitable<Value> OrvaRulerFlow::call(std::string_view method, Value argument) {
  co_return co_await invokeMethod(std::string(method), std::move(argument), asio::use_awaitable);
}

// Both ends are accepted: 0.0 and 1.0 are sent, 1.01 throws. As this is a coroutine, the exception
// appears when the result is awaited, not when the function is called.
asio::awaitable<void> OrvaRulerFlow::sendRatio(std::string_view method, double ratio) {
  // NaN fails both comparisons and is passed on unchanged on purpose.
  if (ratio < 0.0 || ratio > 1.0) throw InvalidArgumentError("ROI比例必须在0.0到1.0之间");
  co_await call(method, Value(ratio));
}

// The reply's value is dropped here and in the setters below; a failure still reaches the awaiting
// caller as an exception.
asio::awaitable<void> OrvaRulerFlow::openCamera() { co_await call(protocol::method::kOpenCamera); }

// Taken by value so that the coroutine owns the string however late it is awaited.
asio::awaitable<void> OrvaRulerFlow::setCommand(std::string command) {
  co_await call(protocol::method::kSetCommand, Value(std::move(command)));
}

asio::awaitable<void> OrvaRulerFlow::setShowROI(bool show) {
  co_await call(protocol::method::kSetShowROI, Value(show));
}

asio::awaitable<void> OrvaRulerFlow::setMeasShow(bool show) {
  co_await call(protocol::method::kSetMeasShow, Value(show));
}

asio::awaitable<void> OrvaRulerFlow::SetROIratioWidth(double ratio) {
  co_await sendRatio(protocol::method::kSetROIratioWidth, ratio);
}
asio::awaitable<void> OrvaRulerFlow::SetROIratioHeight(double ratio) {
  co_await sendRatio(protocol::method::kSetROIratioHeight, ratio);
}
asio::awaitable<void> OrvaRulerFlow::SetMeasROIratioWidth(double ratio) {
  co_await sendRatio(protocol::method::kSetMeasROIratioWidth, ratio);
}
asio::awaitable<void> OrvaRulerFlow::SetMeasROIratioHeight(double ratio) {
  co_await sendRatio(protocol::method::kSetMeasROIratioHeight, ratio);
}

asio::awaitable<std::optional<ValueMap>> OrvaRulerFlow::getCameraInfo() {
  std::string failure;
  try {
    Value reply = co_await call(protocol::method::kGetCameraInfo);
    // A null reply means no info rather than a failure, so it ends without a log line.
    if (reply.isNull()) co_return std::nullopt;
    const ValueMap* map = reply.getIf<ValueMap>();
    // Thrown into the handler below, so a malformed reply is logged like a failed call.
    if (!map) throw std::runtime_error("camera info reply is not a map");
    // map points into reply, which ends with this coroutine, so the caller gets a copy.
    co_return ValueMap(*map);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  orva::logLine("Failed to get camera info: " + failure);
  co_return std::nullopt;
}

asio::awaitable<std::optional<int64_t>> OrvaRulerFlow::getFrameAge() {
  std::optional<int64_t> age;
  try {
    Value reply = co_await call(protocol::method::kGetFrameAge);
    const ValueMap* map = reply.getIf<ValueMap>();
    const Value* found = map ? map->find(protocol::key::kFrameAgeMs) : nullptr;
    // Both integer widths are accepted and widened to 64 bits. A reply that is not a map, a
    // missing key or a value of another kind, a double included, leaves age empty.
    if (found && found->is<int64_t>()) age = found->get<int64_t>();
    if (found && found->is<int32_t>()) age = found->get<int32_t>();
  } catch (const std::exception&) {
    age.reset();
  }
  co_return age;
}

// ---- events ---------------------------------------------------------------

struct EventStream::State {
  struct Listener {
    std::function<void(const ValueMap&)> onEvent;
    std::function<void(const std::string&)> onError;
    bool active = true;
  };
  explicit State(orva::host::Host& h) : host(h) {}

  orva::host::Host& host;
  std::vector<std::shared_ptr<Listener>> listeners;
  orva::host::Subscription channel;
  bool listening = false;

  void dropCancelled() {
    std::erase_if(listeners, [](const auto& l) { return !l->active; });
    if (listeners.empty() && listening) {
      // Cleared before cancel(), so a call that comes back in here during it does not cancel a
      // second time. With two listeners, cancelling one just removes it; cancelling the other
      // gives up the channel.
      listening = false;
      channel.cancel();
    }
  }
};

// A subscription keeps its stream's state alive: callers typically drop the
// stream object returned by events() right after listening.
struct EventStream::Subscription::Link {
  std::shared_ptr<EventStream::State> state;
  std::shared_ptr<EventStream::State::Listener> listener;
};

void EventStream::Subscription::cancel() {
  // Copies of a Subscription share one link, so cancelling one ends them all. Repeating it, or
  // cancelling a default-constructed one, does nothing.
  if (!link_ || !link_->listener->active) return;
  link_->listener->active = false;
  link_->state->dropCancelled();
}

bool EventStream::Subscription::active() const {
  return link_ && link_->listener->active && link_->state->channel.active();
}

EventStream::Subscription EventStream::listen(std::function<void(const ValueMap&)> onEvent,
                                              std::function<void(const std::string&)> onError) {
  auto listener = std::make_shared<State::Listener>();
  listener->onEvent = std::move(onEvent);
  listener->onError = std::move(onError);
  // Added before the host is asked to listen, so an event or error delivered during that request
  // already finds it.
  state_->listeners.push_back(listener);

  if (!state_->listening) {
    state_->listening = true;
    // State owns the channel, so callbacks holding it strongly could keep it alive after its last
    // user is gone.
    std::weak_ptr<State> weak = state_;
    orva::host::StreamCallbacks callbacks;
    callbacks.onEvent = [weak](const Value& event) {
      // The locked pointer keeps the state alive through the loop even if a listener drops the
      // last subscription.
      auto state = weak.lock();
      if (!state) return;
      const ValueMap* map = event.getIf<ValueMap>();
      if (!map) return;  // every event of this channel is a map; anything else is noise
      auto targets = state->listeners;  // a listener may cancel while we iterate
      // active is tested again at each turn, so a listener cancelled by an earlier one misses this
      // same event. One added during the loop is not in the copy and starts with the next event.
      for (const auto& l : targets)
        if (l->active && l->onEvent) l->onEvent(*map);
    };
    callbacks.onError = [weak](const orva::host::StreamError& error) {
      auto state = weak.lock();
      if (!state) return;
      const std::string text = error.missingPlugin ? "No implementation found for event channel " +
                                                         std::string(protocol::kEventChannel)
                                                   : error.code + ": " + error.message;
      // An error is passed on but leaves the listeners in place; active() reports the channel's
      // end through the host subscription.
      auto targets = state->listeners;
      for (const auto& l : targets)
        if (l->active && l->onError) l->onError(text);
    };
    state_->channel = state_->host.listen(protocol::kEventChannel, std::move(callbacks));
  }

  Subscription sub;
  sub.link_ = std::make_shared<Subscription::Link>();
  sub.link_->state = state_;
  sub.link_->listener = std::move(listener);
  return sub;
}

EventStream OrvaRulerFlow::events() {
  // Each call makes a separate State, so listeners share a host subscription only when added
  // through the same stream object or a copy of it.
  return EventStream(std::make_shared<EventStream::State>(*host_));
}

}  // namespace orva_ruler_flow
