// The application's typed entry to the camera plugin: one operation per
// plugin method it uses, over the "orva_ruler_flow" method channel and the
// "orva_ruler_flow/events" event channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "orva_host/value.h"

namespace orva::host {
class Host;
}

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
  static constexpr const char* kMethodChannel = "orva_ruler_flow";
  static constexpr const char* kEventChannel = "orva_ruler_flow/events";

  // The channels live on the process's host; the application binds it once
  // at start-up (tests bind their own). Loop-thread only, like every call.
  static void bind(orva::host::Host* host);

  static boost::asio::awaitable<void> openCamera();
  static boost::asio::awaitable<void> setCommand(std::string command);
  static boost::asio::awaitable<void> setShowROI(bool show);
  static boost::asio::awaitable<void> setMeasShow(bool show);
  static boost::asio::awaitable<void> SetROIratioWidth(double ratio);
  static boost::asio::awaitable<void> SetROIratioHeight(double ratio);
  static boost::asio::awaitable<void> SetMeasROIratioWidth(double ratio);
  static boost::asio::awaitable<void> SetMeasROIratioHeight(double ratio);
  // Never fails: any failure becomes std::nullopt and one log line.
  static boost::asio::awaitable<std::optional<ValueMap>> getCameraInfo();

  static EventStream events();

  // The raw call the operations above are made of; the MJPEG server uses it
  // for "getCurrentImage". Throws PlatformError or MissingPluginError.
  static boost::asio::awaitable<Value> invoke(std::string method, Value argument = Value());
};

}  // namespace orva_ruler_flow
