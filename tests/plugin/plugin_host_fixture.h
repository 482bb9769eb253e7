// A host on an io_context that the test thread runs in slices, so the test
// thread is the host's loop thread, as in the application.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "orva_host/host.h"
#include "protocol.h"

class PluginHostTest : public ::testing::Test {
 protected:
  using Value = orva::host::Value;
  using ValueMap = orva::host::ValueMap;
  using MethodOutcome = orva::host::MethodOutcome;

  static constexpr const char* kMethods = orva_ruler_flow::protocol::kMethodChannel;
  static constexpr const char* kEvents = orva_ruler_flow::protocol::kEventChannel;

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  std::unique_ptr<orva::host::Host> host;
  std::vector<Value> events;

  void TearDown() override {
    if (host) host->shutdown();
  }

  void NewHost(orva::host::HostOptions options = {}) {
    if (host) host->shutdown();
    host = std::make_unique<orva::host::Host>(io, options);
  }

  template <class Pred>
  bool RunUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void RunFor(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(2));
  }
  // Lets everything already queued on the loop run.
  void Drain() { RunFor(std::chrono::milliseconds(30)); }

  MethodOutcome Call(const std::string& method, Value argument = Value()) {
    std::optional<MethodOutcome> outcome;
    host->invokeMethod(kMethods, method, std::move(argument),
                       [&](MethodOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(RunUntil([&] { return outcome.has_value(); })) << method << " never answered";
    return outcome.value_or(MethodOutcome{});
  }

  orva::host::Subscription Listen() {
    orva::host::StreamCallbacks callbacks;
    callbacks.onEvent = [this](const Value& v) { events.push_back(v); };
    callbacks.onError = [](const orva::host::StreamError& e) {
      ADD_FAILURE() << "stream error " << e.code << ": " << e.message;
    };
    auto sub = host->listen(kEvents, std::move(callbacks));
    Drain();  // the listen reaches the plugin on the loop
    return sub;
  }

  static const ValueMap& AsMap(const Value& v) { return v.get<ValueMap>(); }
};
