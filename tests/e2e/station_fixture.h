// A whole station in a folder of its own for end-to-end tests: the real
// orva_ruler_flow_app on the virtual camera and the virtual scale, driven
// with curl and read with the sqlite3 shell, as an integrator would.
//
// Each test runs in a network namespace of its own (the tests run as root),
// so its station has port 8080 to itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "common/own_network.h"
#include "common/station.h"
#include "common/v2_exchange_log.h"

namespace orva::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One box of 300 x 200 x 150 mm, or an empty measuring area.
inline std::string sceneText(bool box, bool connected = true) {
  std::string text = std::string("connected: ") + (connected ? "true" : "false") +
                     "\nserial: VCAM0001\ncamera_height_mm: 1000.0\nnoise: realistic\nseed: 1\n";
  if (!box) return text + "boxes: []\n";
  return text +
         "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n"
         "    yaw_deg: 20.0\n";
}

struct Reply {
  int status = 0;  // 0: no answer within the client's limit
  std::string body;
  std::string headers;
  nlohmann::json envelope() const { return nlohmann::json::parse(body); }
};

class StationTest : public ::testing::Test {
 protected:
  // The station's configuration as its integrator would write it; the
  // virtual scale starts with a 2.5 kg parcel on it.
  static constexpr const char* kStationFile =
      "%YAML:1.0\n---\nCameraModel: 1\nImageBufferCount: 3\nMeasureCount: 5\n"
      "DepthDistanceFilter: 0.08\nLenghtThreshold: 12.0\nWidthThreshold: 12.0\n"
      "HeightThreshold: 12.0\nSerialPort: \"/dev/ttyS0\"\n";

  void SetUp() override {
    enterOwnNetwork();
    setScaleScript("weight 2.50\n");
    station.write("test_type.yml", kStationFile);
    setScene(false);
  }

  void setScene(bool box, bool connected = true) {
    station.write("scene.yml", sceneText(box, connected));
  }
  void setScaleScript(const std::string& script) { station.write("scale.scale", script); }

  // The station on both the virtual camera and the virtual scale, once its
  // API listens and its camera has been opened. It is started from its own
  // folder unless `workingDirectory` names another.
  std::unique_ptr<ChildProcess> startStation(const std::string& workingDirectory = "") {
    StationLaunch how;
    how.scaleDevice = "/dev/ttyS0";
    how.workingDirectory = workingDirectory;
    return station.start(how);
  }

  // Paths and bodies here are the test's own constants: no shell quoting
  // beyond single quotes is needed.
  // `headers` are whole header lines ("Authorization: Bearer x").
  Reply curl(const std::string& method, const std::string& path,
             std::chrono::seconds limit = std::chrono::seconds(60), const std::string& body = "",
             const std::vector<std::string>& headers = {}) {
    const std::string bodyFile = station.file("reply.body");
    const std::string headerFile = station.file("reply.headers");
    std::remove(bodyFile.c_str());
    std::remove(headerFile.c_str());
    std::string command = "curl -s -o '" + bodyFile + "' -D '" + headerFile +
                          "' -w '%{http_code}' --max-time " + std::to_string(limit.count()) +
                          " -X " + method;
    // The path goes out as written: curl would otherwise resolve "/images/.." to "/" itself.
    command += " --path-as-is";
    if (!body.empty()) command += " -H 'Content-Type: application/json' -d '" + body + "'";
    for (const std::string& header : headers) command += " -H '" + header + "'";
    command += " 'http://127.0.0.1:8080" + path + "'";
    Reply r;
    r.status = std::atoi(shellOutput(command).c_str());
    r.body = readFile(bodyFile);
    r.headers = readFile(headerFile);
    recordV2Exchange(method, path, r.status, headersOfLastResponse(r.headers), r.body);
    return r;
  }

  // The measuring region wide enough for the box; the plugin keeps it for
  // one run only.
  void widenMeasuringRegion() {
    EXPECT_EQ(curl("PUT", "/v1/set_roi", std::chrono::seconds(60),
                   R"({"width": 0.6, "height": 0.6, "type": "measure"})")
                  .status,
              200);
  }

  std::string sqlite(const std::string& query) {
    return shellOutput("sqlite3 '" + station.file("orva_vtm.sqlite") + "' \"" + query + "\"");
  }
  int recordCount() {
    const std::string n = sqlite("SELECT count(*) FROM measurements;");
    EXPECT_FALSE(n.empty()) << "the sqlite3 shell gave no answer";
    return std::atoi(n.c_str());
  }

  StationFolder station;
};

}  // namespace orva::testing
