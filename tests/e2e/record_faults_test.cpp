// The record file through the faults of an unlucky site, end to end on the
// real station: a write lock held by another program, a full disk, the file
// deleted or turned to garbage under the running station, and a delete of
// tens of thousands of records while boxes are measured and while the
// station is told to stop.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/child_process.h"
#include "station_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orva::testing::ChildProcess;
using orva::testing::Reply;
using orva::testing::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNotStored = "Measurement done, but the record was not stored: ";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class RecordFaultsTest : public orva::testing::StationTest {
 protected:
  void placeBoxOnCalibratedFloor(ChildProcess& app) {
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(curl("GET", "/v1/calibrate").status, 200) << app.text();
    widenMeasuringRegion();
    setScene(true);
    std::this_thread::sleep_for(1500ms);
  }

  std::string images() const { return station.file("Images"); }
  static size_t filesIn(const std::string& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
  }

  // A measure that could not be stored: the box measured and answered with
  // code 500, and no image left behind for it.
  void expectNotStored(const Reply& r, const std::string& reason, ChildProcess& app) {
    ASSERT_EQ(r.status, 500) << r.body << app.text();
    const json body = r.envelope();
    EXPECT_EQ(body["code"], 500);
    EXPECT_TRUE(body["info"].get<std::string>().starts_with(kNotStored + reason)) << body["info"];
    EXPECT_NEAR(body["data"]["height"].get<double>(), 150.0, 3.0);
    const std::string image = std::to_string(body["data"]["timestamp"].get<int64_t>()) + ".jpg";
    EXPECT_FALSE(fs::exists(fs::path(images()) / image)) << image;
  }

  // "DELETE /v1/record" for ids 1..n, sent by curl in the background.
  std::unique_ptr<ChildProcess> deleteInBackground(int n) {
    std::string body = "{\"idList\":[";
    for (int id = 1; id <= n; ++id) body += (id > 1 ? "," : "") + std::to_string(id);
    body += "]}";
    station.write("delete.json", body);
    ChildProcess::Options options;
    options.argv = {"/usr/bin/curl", "-s", "--max-time", "120", "-X", "DELETE", "-H",
                    "Content-Type: application/json", "--data-binary",
                    "@" + station.file("delete.json"), "http://127.0.0.1:8080/v1/record"};
    return std::make_unique<ChildProcess>(options);
  }

  void insertRows(int n) {
    sqlite("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
           std::to_string(n) +
           ") INSERT INTO measurements (length, width, height, weight, temperature, sn, "
           "created_at, device_id, measurement_type, calibration_data) SELECT 1, 1, 1, 0, 0, "
           "'BULK', '2026', 'D', 'KIOSK', 'measurement_0' FROM k;");
  }
};

// The record file lives on a 4 MiB file system of the test's own (the
// station folder links to it), so that the disk can be filled.
TEST_F(RecordFaultsTest, ALockedFullDeletedOrGarbledFileIsNeverAnsweredAsStored) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  TempDir small;
  ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=4m"), 0);
  const std::string file = small.file("orva_vtm.sqlite");
  fs::create_symlink(file, station.file("orva_vtm.sqlite"));

  auto app = startStation();
  placeBoxOnCalibratedFloor(*app);
  ASSERT_EQ(curl("GET", "/v1/measure").status, 200);

  // Another program holds the write lock longer than the station waits.
  ChildProcess::Options locker;
  locker.argv = {"/usr/bin/sqlite3", file, "BEGIN IMMEDIATE;", ".shell sleep 7", "COMMIT;"};
  auto lock = std::make_unique<ChildProcess>(locker);
  std::this_thread::sleep_for(300ms);
  auto started = Clock::now();
  expectNotStored(curl("GET", "/v1/measure"), "database is locked", *app);
  EXPECT_GE(secondsSince(started), 5.0);
  ASSERT_EQ(lock->wait(10s), std::optional<int>(0)) << lock->text();

  // The disk full.
  {
    std::ofstream filler(small.file("filler"), std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  // A record may still fit into room the file already has (a write-ahead
  // log that starts over after a checkpoint takes no new space): such a
  // record is stored and answered 200. The one that needs new room is not.
  int storedWhileFull = 0;
  Reply full = curl("GET", "/v1/measure");
  for (int tries = 1; full.status == 200 && tries < 10; ++tries) {
    ++storedWhileFull;
    full = curl("GET", "/v1/measure");
  }
  expectNotStored(full, "database or disk is full", *app);
  fs::remove(small.file("filler"));
  ASSERT_EQ(curl("GET", "/v1/measure").status, 200);
  EXPECT_EQ(recordCount(), 2 + storedWhileFull);

  // Deleted while the station runs: the next record goes into a new file
  // under the name, which a restart finds.
  fs::remove(file);
  ASSERT_EQ(curl("GET", "/v1/measure").status, 200);
  EXPECT_TRUE(app->waitForLine("[DatabaseController] Database file was removed or replaced", 1s));
  EXPECT_EQ(recordCount(), 1);
  EXPECT_EQ(filesIn(images()), 3u + storedWhileFull)
      << "one image for each record stored, old ones included";

  // Garbage in its place: nothing is shown as empty, nothing as stored.
  {
    std::ofstream(file + ".new", std::ios::binary) << std::string(8192, 'g');
  }
  fs::rename(file + ".new", file);
  EXPECT_EQ(curl("GET", "/v1/record/count").status, 500);
  const Reply list = curl("GET", "/v1/record");
  EXPECT_EQ(list.status, 500);
  EXPECT_TRUE(list.envelope()["info"].get<std::string>().starts_with(
      "Failed to retrieve measurement records: file is not a database"))
      << list.body;
  expectNotStored(curl("GET", "/v1/measure"), "file is not a database", *app);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->text();
}

// 50,000 ids in one request: measures go on meanwhile at their usual pace;
// a stop during a 30,000-id delete completes within seconds.
TEST_F(RecordFaultsTest, ALargeDeleteHoldsNoMeasureAndAStopDuringOneIsQuick) {
  auto app = startStation();
  placeBoxOnCalibratedFloor(*app);
  auto started = Clock::now();
  ASSERT_EQ(curl("GET", "/v1/measure").status, 200);
  const double alone = secondsSince(started);

  insertRows(50000);
  started = Clock::now();
  auto remove = deleteInBackground(50001);
  std::this_thread::sleep_for(100ms);
  const auto measureStarted = Clock::now();
  const Reply measured = curl("GET", "/v1/measure");
  const double during = secondsSince(measureStarted);
  ASSERT_EQ(remove->wait(60s), std::optional<int>(0));
  const double deleting = secondsSince(started);
  EXPECT_EQ(measured.status, 200) << measured.body;
  // Every bulk row and the first box's record are gone; the box measured
  // meanwhile is stored.
  const json answer = json::parse(remove->text());
  EXPECT_EQ(answer["data"]["deletedCount"], 50001) << answer["info"];
  EXPECT_EQ(recordCount(), 1);
  EXPECT_LT(during, alone + 2.0) << "a measure waited for the delete";
  std::cout << "[figures] measure alone " << alone << " s, during a 50000-id delete " << during
            << " s; the delete answered in " << deleting << " s\n";

  insertRows(30000);
  remove = deleteInBackground(80001);
  std::this_thread::sleep_for(200ms);
  started = Clock::now();
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(20s), 0) << app->text();
  const double stopping = secondsSince(started);
  EXPECT_LT(stopping, 5.0);
  EXPECT_TRUE(remove->wait(10s).has_value());
  std::cout << "[figures] stop during a 30000-id delete: " << stopping << " s\n";
}

}  // namespace
