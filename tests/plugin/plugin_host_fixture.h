// A host on a loop that the test thread runs in slices, so the test thread
// is the host's loop thread, as in the application.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/loop.h"
#include "orva_host/host.h"
#include "protocol.h"

// Gives the tests a host, blocking method calls and a recorded event stream. Requests are answered
// only while the inherited loop runs, so Call and Listen run it themselves before they return.
// Events gather in one list that tests read after running the loop.
class PluginHostTest : public ::testing::Test, protected orva::testing::Loop {
 protected:
  using Value = orva::host::Value;
  using ValueMap = orva::host::ValueMap;
  using MethodOutcome = orva::host::MethodOutcome;

  static constexpr const char* kMethods = orva_ruler_flow::protocol::kMethodChannel;
  static constexpr const char* kEvents = orva_ruler_flow::protocol::kEventChannel;

  std::unique_ptr<orva::host::Host> host;
  // Grows across listeners and is not cleared by NewHost, so tests compare sizes.
  std::vector<Value> events;

  void TearDown() override {
    if (host) host->shutdown();
  }

  void NewHost(orva::host::HostOptions options = {}) {
    // The new host is built before the assignment destroys the old one, so the old one is shut
    // down first.
    if (host) host->shutdown();
    host = std::make_unique<orva::host::Host>(io, options);
  }

  MethodOutcome Call(const std::string& method, Value argument = Value()) {
    std::optional<MethodOutcome> outcome;
    host->invokeMethod(kMethods, method, std::move(argument),
                       [&](MethodOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(runUntil([&] { return outcome.has_value(); })) << method << " never answered";
    // After a timeout the failure is already recorded, and the caller gets a default outcome.
    return outcome.value_or(MethodOutcome{});
  }

  orva::host::Subscription Listen() {
    orva::host::StreamCallbacks callbacks;
    callbacks.onEvent = [this](const Value& v) { events.push_back(v); };
    callbacks.onError = [](const orva::host::StreamError& e) {
      ADD_FAILURE() << "stream error " << e.code << ": " << e.message;
    };
    auto sub = host->listen(kEvents, std::move(callbacks));
    drain();  // the listen reaches the plugin on the loop
    return sub;
  }

  // The reference points into v and is valid only as long as v is.
  static const ValueMap& AsMap(const Value& v) { return v.get<ValueMap>(); }
};
