// The application core on a real host with a stand-in plugin on the ruler
// channel: the test thread runs the loop in slices, so it is the loop thread,
// as main's thread is in the application. Each test has its own station
// folder, host, client, registry and event hub.
#pragma once

#include <gtest/gtest.h>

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
#include "common/fake_ruler_plugin.h"
#include "common/loop.h"
#include "common/stdout_capture.h"
#include "orva_host/host.h"
#include "orva_ruler_flow.h"
#include "scales/scales_repository.h"

namespace app_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orva::host::Value;
using orva::host::ValueList;
using orva::host::ValueMap;

// A scale whose answers the test sets.
class FakeScale : public orva::ScalesRepository {
 public:
  bool connect(const std::string& portName) override {
    ports.push_back(portName);
    open = false;
    if (connectError) throw std::runtime_error(*connectError);
    open = connectResult;
    return connectResult;
  }
  bool lineOpen() const override { return open; }
  bool hc() const override { return healthy; }
  orva::ScaleReading lastReading() const override {
    return {status, status == orva::ScaleReading::Status::Ok ? currentWeight : 0.0};
  }

  std::vector<std::string> ports;
  bool connectResult = true;
  std::optional<std::string> connectError;
  bool open = false;  // set by connect; a test clears it to hang the line up
  bool healthy = true;
  orva::ScaleReading::Status status = orva::ScaleReading::Status::Ok;
  double currentWeight = 0.0;  // kg, while the status is Ok
};

class AppTest : public ::testing::Test, public orva::testing::Loop {
 protected:
  void SetUp() override {
    host = std::make_unique<orva::host::Host>(io, orva::host::HostOptions{false});
    fake.registerWith(*host);
    flow.emplace(*host);
    context.emplace(io, *flow, station.path());
    context->makeScale = [this] { return scale; };
  }
  void TearDown() override {
    context.reset();
    host->shutdown();
    fake.sink.reset();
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

  orva::testing::FakeRulerPlugin fake;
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
