// Measure and calibrate requests from clients that behave badly or all at
// once, against the real station on the virtual camera: each request is
// answered once, from a measurement of its own, and nothing a client does
// leaves the camera holding a result for nobody.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/own_network.h"
#include "station_run.h"

namespace {

using namespace orva::reliability;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* const kWideRegion = R"({"width": 0.6, "height": 0.6, "type": "measure"})";

// The answer's "info" text, or "" when the object has none. A body that cannot be read that way is
// returned whole behind a mark, so a failed comparison shows what came instead of ending in an
// exception.
std::string info(const TimedReply& r) {
  try {
    return json::parse(r.body).value("info", "");
  } catch (const json::exception&) {
    return "(not JSON) " + r.body;
  }
}

// Throws when the body carries no such number, so callers assert status 200 first.
int64_t timestampOf(const TimedReply& r) {
  return json::parse(r.body)["data"]["timestamp"].get<int64_t>();
}

double ms(std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1000.0; }

class RequestTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    orva::testing::enterOwnNetwork();
    app = station.start();
    // start() returns a child even when its start-up line never came; stopping here keeps the test
    // body from running against it.
    ASSERT_FALSE(HasFailure());
  }
  // GoogleTest calls this after a failed SetUp too, when `app` may still be null.
  void TearDown() override {
    if (HasFailure() && app) std::cout << app->text();
  }

  // The default region does not hold the whole box, and a measurement is then refused with 400.
  // Tests that expect a 200 from /v1/measure call this first.
  void widenRegion() {
    ASSERT_EQ(request(kApiPort, "PUT", "/v1/set_roi", kWideRegion).status, 200);
  }

  std::string sqlite(const std::string& query) {
    // The query stands in double quotes for the shell, so it must not contain any itself.
    return orva::testing::shellOutput("sqlite3 '" + station.file("orva_vtm.sqlite") + "' \"" +
                                      query + "\"");
  }
  int records() { return std::atoi(sqlite("SELECT count(*) FROM measurements;").c_str()); }
  int distinctRecords() {
    return std::atoi(sqlite("SELECT count(DISTINCT calibration_data) FROM measurements;").c_str());
  }

  StationFolder station;
  // Declared after `station` and therefore destroyed before it: the child object goes while the
  // folder it was started in still exists.
  std::unique_ptr<orva::testing::ChildProcess> app;
};

TEST_F(RequestTurns, AClientThatLeavesMidMeasureStopsNothing) {
  widenRegion();
  // Half-closed at once: gone before its result.
  const RawOutcome gone = sendRaw(kApiPort, "GET /v1/measure HTTP/1.1\r\nHost: station\r\n\r\n");
  // sendRaw shuts down only its sending side, so the refusal can still be read here.
  EXPECT_EQ(gone.status, 400) << gone.text;
  EXPECT_NE(gone.text.find("Measure failed: client gone"), std::string::npos) << gone.text;
  // The next client is measured as usual, and promptly.
  for (int i = 0; i < 3; ++i) {
    const TimedReply r = request(kApiPort, "GET", "/v1/measure");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(r.took, 2s);
    std::cout << "[request turns] measure after a client left: " << ms(r.took) << " ms\n";
  }
  // Three, not four: the abandoned request stored nothing.
  EXPECT_EQ(records(), 3);
}

TEST_F(RequestTurns, TwoClientsAtOnceGetAMeasurementEach) {
  widenRegion();
  int answered = 0;
  // The offsets let the second request arrive at different moments of the first one's work, from
  // practically together to 100 ms behind.
  for (const int offsetMs : {0, 10, 25, 40, 60, 80, 100}) {
    SCOPED_TRACE("second client " + std::to_string(offsetMs) + " ms later");
    TimedReply first, second;
    std::thread a([&] { first = request(kApiPort, "GET", "/v1/measure"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(offsetMs));
    std::thread b([&] { second = request(kApiPort, "GET", "/v1/measure"); });
    a.join();
    b.join();
    // Asserted only after both joins, since leaving the test with a joinable std::thread would
    // terminate the process.
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_LT(first.took, 2s);
    EXPECT_LT(second.took, 2s);
    EXPECT_NE(timestampOf(first), timestampOf(second));
    answered += 2;
    std::cout << "[request turns] offset " << offsetMs << " ms: answers after " << ms(first.took)
              << " ms and " << ms(second.took) << " ms\n";
  }
  // Seven offsets with two answers each make 14 records, and 14 different values of
  // calibration_data.
  EXPECT_EQ(records(), answered);
  EXPECT_EQ(distinctRecords(), answered);
}

TEST_F(RequestTurns, ACalibrationDuringAMeasureLoopIsAnsweredPromptly) {
  widenRegion();
  std::atomic<bool> stop{false};
  std::atomic<int> measured{0};
  std::thread loop([&] {
    while (!stop) {
      if (request(kApiPort, "GET", "/v1/measure").status == 200) ++measured;
    }
  });
  while (measured < 2) std::this_thread::sleep_for(10ms);
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 3; ++i) {
    const TimedReply r = request(kApiPort, "GET", "/v1/calibrate");
    // EXPECT and not ASSERT: an early return would destroy the loop thread while it is joinable.
    // It also means `took` gets its three entries, which the printout indexes.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_LT(r.took, 2s);
    took.push_back(r.took);
    // Leaves the measuring loop time between two calibrations, so that the next one meets it at
    // work again.
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  // Joined before counting, so the request still under way when `stop` was set is both stored and
  // in `measured`.
  loop.join();
  EXPECT_EQ(records(), measured.load());
  std::cout << "[request turns] calibrations during a measure loop answered after " << ms(took[0])
            << ", " << ms(took[1]) << ", " << ms(took[2]) << " ms\n";
}

TEST_F(RequestTurns, ABoxNotWhollyInsideTheRegionIsAFailureAndNotStored) {
  // The default region is smaller than the box.
  const TimedReply r = request(kApiPort, "GET", "/v1/measure");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(info(r), "Measure failed: Box is not wholly inside the measuring region");
  // The refused measurement must leave no row; the count of 1 further down then belongs to the
  // widened one alone.
  EXPECT_EQ(records(), 0);
  // Widened, the same box is measured.
  widenRegion();
  EXPECT_EQ(request(kApiPort, "GET", "/v1/measure").status, 200);
  EXPECT_EQ(records(), 1);
}

TEST_F(RequestTurns, HeadAnswersEveryGetRouteAndChangesNothing) {
  widenRegion();
  ASSERT_EQ(request(kApiPort, "GET", "/v1/measure").status, 200);
  // Reads the station file afresh on each call. A calibration rewrites the height in it, so
  // unchanged text shows that HEAD /v1/calibrate did not calibrate.
  const auto stationFile = [&] {
    std::ifstream in(station.file("test_type.yml"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = stationFile();
  // A probe neither measures nor calibrates.
  for (const char* target : {"/v1/measure", "/v1/calibrate"}) {
    const TimedReply head = request(kApiPort, "HEAD", target);
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_TRUE(head.body.empty()) << target;
  }
  // Still the one record of the GET above; a HEAD that measured would have made it two.
  EXPECT_EQ(records(), 1);
  EXPECT_EQ(stationFile(), before);
  // The other GET routes answer HEAD as they answer GET, without a body.
  for (const char* target : {"/v1/system_info", "/v1/record", "/v1/record/count",
                             "/v1/test_event_manager", "/images/none.jpg"}) {
    const TimedReply get = request(kApiPort, "GET", target);
    const TimedReply head = request(kApiPort, "HEAD", target);
    // Two unanswered requests would both have status 0 and compare equal below. Apart from that
    // any status will do, as long as GET and HEAD agree.
    EXPECT_NE(get.status, 0) << target;
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_TRUE(head.body.empty()) << target;
  }
  EXPECT_EQ(records(), 1);
}

}  // namespace
