#include "orva_ruler_flow.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

#include "orva_host/host.h"
#include "support/logging.h"
#include "support/result_slot.h"

namespace orva_ruler_flow {

namespace {

orva::host::Host* g_host = nullptr;

orva::host::Host& host() {
  if (!g_host) throw MissingPluginError("No plugin host for channel orva_ruler_flow");
  return *g_host;
}

boost::asio::awaitable<void> sendRatio(const char* method, double ratio) {
  // NaN fails both comparisons and is passed on unchanged on purpose.
  if (ratio < 0.0 || ratio > 1.0) throw InvalidArgumentError("ROI比例必须在0.0到1.0之间");
  co_await OrvaRulerFlow::invoke(method, Value(ratio));
}

}  // namespace

PlatformError::PlatformError(std::string code, std::string message, Value details)
    : std::runtime_error(code + ": " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

void OrvaRulerFlow::bind(orva::host::Host* h) { g_host = h; }

boost::asio::awaitable<Value> OrvaRulerFlow::invoke(std::string method, Value argument) {
  auto executor = co_await boost::asio::this_coro::executor;
  orva::ResultSlot<orva::host::MethodOutcome> slot(executor);
  host().invokeMethod(kMethodChannel, method, std::move(argument),
                      [slot](orva::host::MethodOutcome outcome) mutable { slot.set(std::move(outcome)); });
  orva::host::MethodOutcome outcome = co_await slot.wait();
  switch (outcome.kind) {
    case orva::host::MethodOutcome::Kind::Success:
      co_return std::move(outcome.value);
    case orva::host::MethodOutcome::Kind::Error:
      throw PlatformError(outcome.code, outcome.message, outcome.details);
    case orva::host::MethodOutcome::Kind::NotImplemented:
    case orva::host::MethodOutcome::Kind::MissingPlugin:
      break;
  }
  throw MissingPluginError("No implementation found for method " + method + " on channel " +
                           kMethodChannel);
}

boost::asio::awaitable<void> OrvaRulerFlow::openCamera() { co_await invoke("openCamera"); }

boost::asio::awaitable<void> OrvaRulerFlow::setCommand(std::string command) {
  co_await invoke("SetCommand", Value(std::move(command)));
}

boost::asio::awaitable<void> OrvaRulerFlow::setShowROI(bool show) {
  co_await invoke("setShowROI", Value(show));
}

boost::asio::awaitable<void> OrvaRulerFlow::setMeasShow(bool show) {
  co_await invoke("setMeasShow", Value(show));
}

boost::asio::awaitable<void> OrvaRulerFlow::SetROIratioWidth(double ratio) {
  co_await sendRatio("SetROIratioWidth", ratio);
}
boost::asio::awaitable<void> OrvaRulerFlow::SetROIratioHeight(double ratio) {
  co_await sendRatio("SetROIratioHeight", ratio);
}
boost::asio::awaitable<void> OrvaRulerFlow::SetMeasROIratioWidth(double ratio) {
  co_await sendRatio("SetMeasROIratioWidth", ratio);
}
boost::asio::awaitable<void> OrvaRulerFlow::SetMeasROIratioHeight(double ratio) {
  co_await sendRatio("SetMeasROIratioHeight", ratio);
}

boost::asio::awaitable<std::optional<ValueMap>> OrvaRulerFlow::getCameraInfo() {
  std::string failure;
  try {
    Value reply = co_await invoke("getCameraInfo");
    if (reply.isNull()) co_return std::nullopt;
    const ValueMap* map = reply.getIf<ValueMap>();
    if (!map) throw std::runtime_error("camera info reply is not a map");
    co_return ValueMap(*map);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  orva::logLine("Failed to get camera info: " + failure);
  co_return std::nullopt;
}

// ---- events ---------------------------------------------------------------

struct EventStream::State {
  struct Listener {
    std::function<void(const ValueMap&)> onEvent;
    std::function<void(const std::string&)> onError;
    bool active = true;
  };
  std::vector<std::shared_ptr<Listener>> listeners;
  orva::host::Subscription channel;
  bool listening = false;

  void dropCancelled() {
    std::erase_if(listeners, [](const auto& l) { return !l->active; });
    if (listeners.empty() && listening) {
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
  if (!link_ || !link_->listener->active) return;
  link_->listener->active = false;
  link_->state->dropCancelled();
}

EventStream::Subscription EventStream::listen(std::function<void(const ValueMap&)> onEvent,
                                              std::function<void(const std::string&)> onError) {
  auto listener = std::make_shared<State::Listener>();
  listener->onEvent = std::move(onEvent);
  listener->onError = std::move(onError);
  state_->listeners.push_back(listener);

  if (!state_->listening) {
    state_->listening = true;
    std::weak_ptr<State> weak = state_;
    orva::host::StreamCallbacks callbacks;
    callbacks.onEvent = [weak](const Value& event) {
      auto state = weak.lock();
      if (!state) return;
      const ValueMap* map = event.getIf<ValueMap>();
      if (!map) return;  // every event of this channel is a map; anything else is noise
      auto targets = state->listeners;  // a listener may cancel while we iterate
      for (const auto& l : targets)
        if (l->active && l->onEvent) l->onEvent(*map);
    };
    callbacks.onError = [weak](const orva::host::StreamError& error) {
      auto state = weak.lock();
      if (!state) return;
      const std::string text = error.missingPlugin ? "No implementation found for event channel " +
                                                         std::string(OrvaRulerFlow::kEventChannel)
                                                   : error.code + ": " + error.message;
      auto targets = state->listeners;
      for (const auto& l : targets)
        if (l->active && l->onError) l->onError(text);
    };
    state_->channel = host().listen(OrvaRulerFlow::kEventChannel, std::move(callbacks));
  }

  Subscription sub;
  sub.link_ = std::make_shared<Subscription::Link>();
  sub.link_->state = state_;
  sub.link_->listener = std::move(listener);
  return sub;
}

EventStream OrvaRulerFlow::events() { return EventStream(std::make_shared<EventStream::State>()); }

}  // namespace orva_ruler_flow
