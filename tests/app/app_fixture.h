// The application core on a real host with a stand-in plugin on the ruler
// channel: the test thread runs the loop in slices, so it is the loop
// thread, as main's thread is in the application. Each test has its own
// station folder, host, client, registry and event hub.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app_context.h"
#include "common/child_process.h"
#include "common/stdout_capture.h"
#include "orva_host/host.h"
#include "orva_host/plugin_api.h"
#include "orva_ruler_flow.h"
#include "scales/scales_repository.h"

namespace app_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orva::host::Value;
using orva::host::ValueList;
using orva::host::ValueMap;

// What the stand-in plugin saw, how it answers, and its event sink.
struct FakePlugin {
  std::vector<std::pair<std::string, Value>> calls;
  // method -> answer; methods without one succeed with null.
  std::map<std::string, std::function<void(orva::host::MethodResult&)>> answers;
  int listens = 0;
  int cancels = 0;
  std::unique_ptr<orva::host::EventSink> sink;

  size_t callsOf(const std::string& method) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.first == method;
    return n;
  }
};

inline FakePlugin*& currentFake() {
  static FakePlugin* fake = nullptr;
  return fake;
}

class FakeStreamHandler : public orva::host::StreamHandler {
 public:
  std::optional<orva::host::StreamHandlerError> OnListen(
      const Value&, std::unique_ptr<orva::host::EventSink> sink) override {
    ++currentFake()->listens;
    currentFake()->sink = std::move(sink);
    return std::nullopt;
  }
  std::optional<orva::host::StreamHandlerError> OnCancel(const Value&) override {
    ++currentFake()->cancels;
    currentFake()->sink.reset();
    return std::nullopt;
  }
};

struct FakeChannels : orva::host::Plugin {
  std::unique_ptr<orva::host::MethodChannel> methods;
  std::unique_ptr<orva::host::EventChannel> events;
};

inline void registerFakePlugin(OrvaRegistrar* handle) {
  auto& registrar = orva::host::PluginRegistrar::ForHandle(handle);
  auto plugin = std::make_unique<FakeChannels>();
  plugin->methods =
      std::make_unique<orva::host::MethodChannel>(registrar.GetMessenger(), "orva_ruler_flow");
  plugin->methods->SetMethodCallHandler(
      [](const orva::host::MethodCall& call, std::unique_ptr<orva::host::MethodResult> result) {
        FakePlugin* fake = currentFake();
        fake->calls.emplace_back(call.method_name(), call.arguments());
        auto it = fake->answers.find(call.method_name());
        if (it == fake->answers.end()) {
          result->Success();
        } else {
          it->second(*result);
        }
      });
  plugin->events = std::make_unique<orva::host::EventChannel>(registrar.GetMessenger(),
                                                              "orva_ruler_flow/events");
  plugin->events->SetStreamHandler(std::make_unique<FakeStreamHandler>());
  registrar.AddPlugin(std::move(plugin));
}

// A scale whose answers the test sets.
class FakeScale : public orva::ScalesRepository {
 public:
  bool connect(const std::string& portName) override {
    ports.push_back(portName);
    if (connectError) throw std::runtime_error(*connectError);
    return connectResult;
  }
  bool hc() const override { return healthy; }
  double weight() const override { return currentWeight; }

  std::vector<std::string> ports;
  bool connectResult = true;
  std::optional<std::string> connectError;
  bool healthy = true;
  double currentWeight = 0.0;
};

// The test thread as the loop thread: the loop runs in slices until what a
// test waits for has happened.
class LoopDriver {
 public:
  template <class Pred>
  bool runUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.run_for(2ms);
    }
    return true;
  }
  void runFor(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) loop.run_for(2ms);
  }
  // Lets everything already queued on the loop run.
  void drain() { runFor(20ms); }

  // Runs one coroutine to completion and rethrows its failure.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value = std::move(v);
      done = true;
    });
    EXPECT_TRUE(runUntil([&] { return done; }, limit));
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
  void run(asio::awaitable<void> op, std::chrono::milliseconds limit = 10s) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    EXPECT_TRUE(runUntil([&] { return done; }, limit));
    if (failure) std::rethrow_exception(failure);
  }

  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(loop);
};

class AppTest : public ::testing::Test, public LoopDriver {
 protected:
  void SetUp() override {
    currentFake() = &fake;
    host = std::make_unique<orva::host::Host>(loop, orva::host::HostOptions{false});
    host->registerPlugin(&registerFakePlugin);
    flow.emplace(*host);
    context.emplace(loop, *flow, station.path());
    context->makeScale = [this] { return scale; };
  }
  void TearDown() override {
    context.reset();
    host->shutdown();
    fake.sink.reset();
    currentFake() = nullptr;
  }

  // Sends an event from the stand-in plugin to the current listener.
  void sendEvent(const Value& event) {
    ASSERT_TRUE(fake.sink) << "nobody listens on the event channel";
    fake.sink->Success(event);
  }

  void writeStation(const std::string& text) {
    std::ofstream(station.file("test_type.yml"), std::ios::binary | std::ios::trunc) << text;
  }
  std::string readStation() const {
    std::ifstream in(station.file("test_type.yml"), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool stationExists() const { return std::filesystem::exists(station.file("test_type.yml")); }

  FakePlugin fake;
  std::shared_ptr<FakeScale> scale = std::make_shared<FakeScale>();
  orva::testing::TempDir station;
  std::unique_ptr<orva::host::Host> host;
  std::optional<orva_ruler_flow::OrvaRulerFlow> flow;
  std::optional<orva::AppContext> context;
};

// Lines of a capture, for order checks.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : linesOf(text))
    if (l == line) return true;
  return false;
}

}  // namespace app_test
