// A stand-in for the camera plugin on the ruler channel, registered on a
// real host: it keeps every method call it gets, answers as the test tells
// it (success with null when told nothing), may keep calls unanswered, and
// hands the test the event sink of the current listener.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orva_host/host.h"
#include "orva_host/plugin_api.h"
#include "protocol.h"

namespace orva::testing {

class FakeRulerPlugin {
 public:
  FakeRulerPlugin() = default;
  FakeRulerPlugin(const FakeRulerPlugin&) = delete;
  FakeRulerPlugin& operator=(const FakeRulerPlugin&) = delete;
  ~FakeRulerPlugin() {
    if (current() == this) current() = nullptr;
  }

  // Registers the stand-in's channels on `host`. The host's registration
  // entry is a plain function, so one stand-in at a time answers: this one,
  // until it is destroyed or another registers.
  void registerWith(orva::host::Host& host) {
    current() = this;
    host.registerPlugin(&registerEntry);
  }

  size_t callsOf(const std::string& method) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.first == method;
    return n;
  }

  std::vector<std::pair<std::string, orva::host::Value>> calls;
  // method -> answer; methods without one succeed with null.
  std::map<std::string, std::function<void(orva::host::MethodResult&)>> answers;
  // Calls to these methods are kept unanswered in `held`.
  std::set<std::string> hold;
  std::vector<std::unique_ptr<orva::host::MethodResult>> held;
  int listens = 0;
  int cancels = 0;
  std::unique_ptr<orva::host::EventSink> sink;

 private:
  static FakeRulerPlugin*& current() {
    static FakeRulerPlugin* plugin = nullptr;
    return plugin;
  }

  class Stream : public orva::host::StreamHandler {
   public:
    std::optional<orva::host::StreamHandlerError> OnListen(
        const orva::host::Value&, std::unique_ptr<orva::host::EventSink> sink) override {
      ++current()->listens;
      current()->sink = std::move(sink);
      return std::nullopt;
    }
    std::optional<orva::host::StreamHandlerError> OnCancel(const orva::host::Value&) override {
      ++current()->cancels;
      current()->sink.reset();
      return std::nullopt;
    }
  };

  struct Channels : orva::host::Plugin {
    std::unique_ptr<orva::host::MethodChannel> methods;
    std::unique_ptr<orva::host::EventChannel> events;
  };

  static void onCall(const orva::host::MethodCall& call,
                     std::unique_ptr<orva::host::MethodResult> result) {
    FakeRulerPlugin* self = current();
    self->calls.emplace_back(call.method_name(), call.arguments());
    if (self->hold.count(call.method_name())) {
      self->held.push_back(std::move(result));
      return;
    }
    auto it = self->answers.find(call.method_name());
    if (it == self->answers.end()) {
      result->Success();
    } else {
      it->second(*result);
    }
  }

  static void registerEntry(OrvaRegistrar* handle) {
    namespace protocol = orva_ruler_flow::protocol;
    auto& registrar = orva::host::PluginRegistrar::ForHandle(handle);
    auto plugin = std::make_unique<Channels>();
    plugin->methods = std::make_unique<orva::host::MethodChannel>(registrar.GetMessenger(),
                                                                  protocol::kMethodChannel);
    plugin->methods->SetMethodCallHandler(&onCall);
    plugin->events = std::make_unique<orva::host::EventChannel>(registrar.GetMessenger(),
                                                                protocol::kEventChannel);
    plugin->events->SetStreamHandler(std::make_unique<Stream>());
    registrar.AddPlugin(std::move(plugin));
  }
};

}  // namespace orva::testing
