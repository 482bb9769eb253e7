// The station killed outright (SIGKILL) in the middle of a stream of
// measure and calibrate requests, ten times over in one station folder:
// after every kill the record store passes SQLite's integrity check, every
// measurement that was answered 200 has its record, and the station file
// still parses with the keys it had.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/own_network.h"
#include "station_run.h"

namespace {

using namespace orva::reliability;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;

// Top-level keys of a station file in their order; empty when it does not
// parse.
std::vector<std::string> stationKeys(const std::string& path) {
  std::vector<std::string> keys;
  try {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    if (!fs.isOpened()) return keys;
    for (const cv::FileNode& node : fs.root()) keys.push_back(node.name());
  } catch (const cv::Exception&) {
    keys.clear();
  }
  return keys;
}

TEST(CrashRecovery, KillMidStreamLosesNoAnsweredRecordAndKeepsTheFiles) {
  orva::testing::enterOwnNetwork();
  StationFolder station;
  std::vector<std::string> keys = stationKeys(station.file("test_type.yml"));
  ASSERT_EQ(keys.size(), 9u);
  // The region set in each round is kept in the file, after the others.
  keys.insert(keys.end(), {"MeasureRoiWidth", "MeasureRoiHeight"});
  const std::string sqlite = "sqlite3 '" + station.file("orva_vtm.sqlite") + "' ";

  std::vector<int64_t> answered;  // timestamps of measurements answered 200
  int calibrations = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto app = station.start();
    ASSERT_FALSE(HasFailure()) << app->text();
    // The region is kept in the file from the first round on; set anew, it
    // rewrites those lines too while the kills come.
    ASSERT_EQ(request(kApiPort, "PUT", "/v1/set_roi",
                      R"({"width": 0.6, "height": 0.6, "type": "measure"})")
                  .status,
              200);

    std::atomic<int> replies{0};
    std::mutex mutex;
    std::vector<int64_t> got;
    std::thread client([&] {
      // Every third request calibrates, which rewrites the station file.
      for (int i = 0;; ++i) {
        const bool calibrate = i % 3 == 2;
        const TimedReply r =
            request(kApiPort, "GET", calibrate ? "/v1/calibrate" : "/v1/measure", "", 60s);
        if (r.status == 0) return;  // killed under it, or gone
        if (r.status == 200) {
          std::lock_guard<std::mutex> lock(mutex);
          if (calibrate) {
            ++calibrations;
          } else {
            got.push_back(nlohmann::json::parse(r.body)["data"]["timestamp"].get<int64_t>());
          }
        }
        ++replies;
      }
    });
    // A different moment each round: after one to three answers, and some
    // way into the next request.
    const auto deadline = Clock::now() + 60s;
    while (replies < 1 + round % 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * round));
    app->signal(SIGKILL);
    EXPECT_EQ(app->wait(10s), std::optional<int>(128 + SIGKILL));
    client.join();
    EXPECT_GE(replies.load(), 1 + round % 3) << app->text();
    answered.insert(answered.end(), got.begin(), got.end());

    EXPECT_EQ(orva::testing::shellOutput(sqlite + "'PRAGMA integrity_check;'"), "ok\n");
    std::set<std::string> stored;
    std::string rows =
        orva::testing::shellOutput(sqlite + "'SELECT calibration_data FROM measurements;'");
    for (size_t start = 0, end; (end = rows.find('\n', start)) != std::string::npos;
         start = end + 1) {
      stored.insert(rows.substr(start, end - start));
    }
    for (const int64_t t : answered) {
      EXPECT_TRUE(stored.count("measurement_" + std::to_string(t))) << "no record of " << t;
    }
    EXPECT_EQ(stationKeys(station.file("test_type.yml")), keys);
    if (HasFailure()) {
      std::cout << app->text();
      break;
    }
  }
  std::cout << "[crash recovery] " << kRounds << " kills; " << answered.size()
            << " measurements answered 200, each with its record; " << calibrations
            << " calibrations answered 200\n";
  EXPECT_GE(answered.size(), size_t(kRounds));
}

}  // namespace
