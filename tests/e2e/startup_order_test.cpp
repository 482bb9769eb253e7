// The real orva_ruler_flow_app starting on the virtual camera in a station
// folder of its own: the order of its start-up lines, and a start with port
// 8080 already taken.
//
// Each test runs in a network namespace of its own (the tests run as root),
// so its app has port 8080 to itself and tests can run side by side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/own_network.h"
#include "common/station.h"

namespace {

using namespace std::chrono_literals;
using orva::testing::ChildProcess;
using orva::testing::enterOwnNetwork;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enterOwnNetwork();
    station.write("test_type.yml",
                  "%YAML:1.0\n---\nCameraModel: 1\nSerialPort: /dev/ttyORVA_none\n");
    station.write("scene.yml", "serial: VCAM0001\ncamera_height_mm: 1000.0\n");
  }

  orva::testing::StationFolder station;
};

// One expected line: the whole line, or its beginning when `prefix` is set.
struct Expect {
  std::string text;
  bool prefix = false;
  bool matches(const std::string& line) const {
    return prefix ? line.rfind(text, 0) == 0 : line == text;
  }
};

TEST_F(StartupTest, LogsTheStartUpStepsInOrder) {
  const auto app = station.launch();
  ChildProcess& p = *app;
  ASSERT_TRUE(p.waitForLine("[Main] API server started successfully", 60s)) << p.text();
  const std::vector<std::string> all = p.lines();

  // The lines from the first start-up line to the last. The record store
  // finishes opening on its own thread, so its later lines may fall
  // anywhere.
  std::vector<std::string> seen;
  bool inside = false;
  for (const std::string& line : all) {
    if (line == "[Main] Starting application...") inside = true;
    if (!inside) continue;
    // Only the station's own tagged lines: Qt's platform notes share the stream.
    if (line.empty() || line.front() != '[') continue;
    const bool storeLater = line.rfind("[DatabaseController] ", 0) == 0 &&
                            line.find("Database path: ") == std::string::npos;
    if (!storeLater) seen.push_back(line);
    if (line == "[Main] API server started successfully") break;
  }

  // The hub subscribes once, when main registers it; the API server's
  // controller initialisation finds it listening and leaves it alone.
  const std::vector<Expect> expected = {
      {"[Main] Starting application..."},
      {"[Main] Initializing EventManager..."},
      {"[EventManager] Initializing EventManager singleton"},
      {"[EventManager] onInit called"},
      {"[EventManager] Initializing event subscription..."},
      {"[EventManager] ✅ Event subscription initialized successfully"},
      {"[EventManager] ", true},  // its registration line, in words of its own
      {"[Main] Initializing API server..."},
      {"[ApiServer] Starting API server..."},
      {"[ApiServer] Starting controller initialization..."},
      {"[ApiServer] EventManager already registered"},
      {"[ApiServer] Initializing ParameterController..."},
      {"[ApiServer] ParameterController initialized successfully"},
      {"[ApiServer] Initializing MeasurementController..."},
      {"[MeasurementController] Using serial port from config: /dev/ttyORVA_none"},
      {"[MeasurementController] Error initializing scales: ", true},
      {"[ApiServer] MeasurementController initialized successfully"},
      {"[ApiServer] Initializing DatabaseController..."},
      {"[DatabaseController] Database path: " + station.file("orva_vtm.sqlite")},
      {"[ApiServer] DatabaseController initialized successfully"},
      {"[ApiServer] Initializing BarcodeController..."},
      {"[ApiServer] BarcodeController initialized successfully"},
      {"[ApiServer] Controller initialization completed"},
      {"[ApiServer] ✅ API server started successfully on port 8080"},
      {"[ApiServer] Available endpoints:"},
      {"[ApiServer] - GET  /v1/test_event_manager"},
      {"[ApiServer] - PUT  /v1/set_roi"},
      {"[ApiServer] - GET  /v1/calibrate"},
      {"[ApiServer] - GET  /v1/measure"},
      {"[ApiServer] - POST /v1/peripheral/print_label"},
      {"[ApiServer] - DELETE /v1/record"},
      {"[ApiServer] - GET  /v1/record"},
      {"[ApiServer] - GET  /v1/record/count"},
      {"[ApiServer] - GET  /images/<filename>"},
      {"[ApiServer] - GET  /v1/system_info"},
      {"[ApiServer] - PUT  /v1/set_draw_roi"},
      {"[ApiServer] - POST /v2/calibration"},
      {"[ApiServer] - GET  /v2/settings"},
      {"[ApiServer] - PUT  /v2/settings"},
      {"[ApiServer] - GET  /v2/health"},
      {"[ApiServer] - POST /v2/measurements"},
      {"[ApiServer] - GET  /v2/measurements"},
      {"[ApiServer] - GET  /v2/measurements/<id>"},
      {"[ApiServer] - DELETE /v2/measurements/<id>"},
      {"[ApiServer] - GET  /v2/measurements/<id>/image"},
      {"[ApiServer] - GET  /metrics"},
      {"[ApiServer] - GET  /v2/openapi.json"},
      {"[ApiServer] - GET  /"},
      {"[ApiServer] - GET  /page/<file>"},
      {"[Main] API server started successfully"},
  };
  std::string got;
  for (const auto& l : seen) got += l + "\n";
  ASSERT_EQ(seen.size(), expected.size()) << got;
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(expected[i].matches(seen[i])) << "line " << i << ": " << seen[i] << "\n" << got;

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), std::optional<int>(0)) << p.text();
}

TEST_F(StartupTest, WithPort8080TakenTheControllersAreStillThereAndTheProcessRunsOn) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ASSERT_EQ(listen(holder, 1), 0);

  const auto app = station.launch();
  ChildProcess& p = *app;
  const auto failed = p.waitForLine("[Main] ❌ Error starting application: ", 60s);
  ASSERT_TRUE(failed) << p.text();
  const std::vector<std::string> lines = p.lines();
  auto indexOf = [&](const std::string& needle) -> std::optional<size_t> {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(needle, 0) == 0) return i;
    return std::nullopt;
  };
  for (const char* registered :
       {"[ApiServer] ParameterController initialized successfully",
        "[ApiServer] MeasurementController initialized successfully",
        "[ApiServer] DatabaseController initialized successfully",
        "[ApiServer] BarcodeController initialized successfully",
        "[ApiServer] Controller initialization completed",
        "[ApiServer] ❌ Failed to start API server: ", "[ApiServer] Stack trace: "}) {
    const auto at = indexOf(registered);
    ASSERT_TRUE(at) << registered << "\n" << p.text();
    EXPECT_LT(*at, *failed) << registered;
  }
  // The user interface starts all the same: its page opens the camera.
  ASSERT_TRUE(p.waitForLine("[StatusPage] Starting camera stream...", 10s, *failed)) << p.text();
  EXPECT_FALSE(indexOf("[Main] API server started successfully"));
  EXPECT_FALSE(p.wait(1s).has_value()) << "the process must run on\n" << p.text();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), std::optional<int>(0)) << p.text();
  close(holder);
}

}  // namespace
