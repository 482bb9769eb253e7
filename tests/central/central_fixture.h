// Stations that ship to a central PostgreSQL server of the test's own: the
// real orva_ruler_flow_app on the virtual camera and scale, a real server
// made by initdb, the test reading the central rows with psql as an analyst
// would.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/station_fixture.h"
#include "postgres_server.h"

namespace orva::testing {

using namespace std::chrono_literals;

// Lines of `text` that contain `needle`.
inline size_t linesWith(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class CentralStationTest : public StationTest {
 protected:
  static constexpr const char* kPassword = "s3cret-of-the-site";

  void SetUp() override {
    StationTest::SetUp();
    pg = std::make_unique<PostgresServer>();
    passfile = writePassfile(station.file("central.pgpass"), "station", kPassword);
  }

  // The usual central side: the server running, the station's role with
  // the password of its password file, the database it owns.
  void startCentral(bool tls = false) {
    pg->start(tls);
    pg->createRole("station", kPassword);
    pg->sql("CREATE DATABASE central OWNER station");
  }

  // A connection string to the server over TCP (or the given port: a
  // proxy in front of it), the password from the password file.
  std::string tcpConninfo(int port = 0, const std::string& sslmode = "disable") const {
    return "host=127.0.0.1 port=" + std::to_string(port != 0 ? port : pg->port()) +
           " dbname=central user=station sslmode=" + sslmode + " passfile=" + passfile;
  }

  // The station file with this identity and central store (none: "").
  void configure(const std::string& stationId, const std::string& conninfo,
                 const std::string& more = "") {
    std::string text = std::string(kStationFile) + "StationId: \"" + stationId + "\"\n";
    if (!conninfo.empty()) text += "CentralStore: \"" + conninfo + "\"\n";
    station.write("test_type.yml", text + more);
  }

  std::string central(const std::string& query) { return pg->sql(query, "central"); }

  // Polls `query` until it answers `expected` or `limit` passes; the last
  // answer.
  std::string centralUntil(const std::string& query, const std::string& expected,
                           std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
      got = central(query);
      if (got == expected || std::chrono::steady_clock::now() >= end) return got;
      std::this_thread::sleep_for(200ms);
    }
  }

  // Calibrates on the empty floor, widens the region and puts the box down.
  void placeBox(ChildProcess& app) {
    setScene(false);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(curl("GET", "/v1/calibrate").status, 200) << app.text();
    widenMeasuringRegion();
    setScene(true);
    std::this_thread::sleep_for(1500ms);
  }

  struct Measured {
    nlohmann::json data;
    double seconds = 0.0;
  };
  // One measurement with this barcode, answered 200, and how long the
  // answer took.
  Measured measure(const std::string& barcode) {
    const auto started = std::chrono::steady_clock::now();
    const Reply r = curl("GET", "/v1/measure?barcode=" + barcode);
    Measured m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status == 200) m.data = r.envelope()["data"];
    return m;
  }

  static void stop(std::unique_ptr<ChildProcess>& app) {
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(60s), 0) << app->text();
  }

  // The station program of `folder` killed outright (the launchers in
  // front of it would pass on only a signal that can be caught).
  static void killStation(const std::string& folder) {
    char wanted[PATH_MAX];
    ASSERT_NE(::realpath((folder + "/orva_ruler_flow_app").c_str(), wanted), nullptr);
    bool killed = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe == wanted) {
        ::kill(std::atoi(name.c_str()), SIGKILL);
        killed = true;
      }
    }
    ASSERT_TRUE(killed) << "no running " << wanted;
  }

  std::unique_ptr<PostgresServer> pg;
  std::string passfile;
};

}  // namespace orva::testing
