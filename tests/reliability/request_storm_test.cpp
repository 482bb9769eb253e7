// Every route at once for 25 seconds against the real station on the
// virtual camera: nothing goes unanswered, and every measurement answered
// 200 is one record of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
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

// Plain pointers to string literals, so copying a Route into a client thread leaves nothing to
// free and nothing that can dangle.
struct Route {
  const char* method;
  const char* target;
  const char* body;
};

TEST(RequestStorm, EveryRouteAtOnceIsAnsweredAndEachMeasurementStoredOnce) {
  orva::testing::enterOwnNetwork();
  StationFolder station;
  auto app = station.start();
  // start() reports a missing start-up line with EXPECT only; this turns it into the end of the
  // test.
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(
      request(kApiPort, "PUT", "/v1/set_roi", R"({"width": 0.6, "height": 0.6, "type": "measure"})")
          .status,
      200);

  // Twelve clients, one thread per entry. GET /v1/measure stands here twice so that two measuring
  // clients also compete with each other; both count under the same name in `answered`.
  const std::vector<Route> routes = {
      {"GET", "/v1/measure", ""},
      {"GET", "/v1/measure", ""},
      {"GET", "/v1/calibrate", ""},
      {"HEAD", "/v1/measure", ""},
      {"GET", "/v1/system_info", ""},
      {"GET", "/v1/record", ""},
      {"GET", "/v1/record/count", ""},
      {"GET", "/v1/test_event_manager", ""},
      {"GET", "/images/none.jpg", ""},
      {"PUT", "/v1/set_roi", R"({"width": 0.6, "height": 0.6, "type": "measure"})"},
      {"PUT", "/v1/set_draw_roi", R"({"enable": true, "type": "measure"})"},
      {"POST", "/v1/peripheral/print_label", ""},
  };
  const auto end = Clock::now() + 25s;
  std::mutex mutex;
  std::map<std::string, int> answered;
  std::vector<std::string> unanswered;
  std::set<int64_t> measured;
  int measuredAnswers = 0;
  std::vector<std::thread> clients;
  for (const Route& route : routes) {
    clients.emplace_back([&, route] {
      // The time is checked only before a request is sent, so one begun just before `end` still
      // runs to its answer or its own limit.
      while (Clock::now() < end) {
        // 60 s instead of the default 10 s: an answer that had to wait behind the other clients is
        // late, not missing.
        const TimedReply r = request(kApiPort, route.method, route.target, route.body, 60s);
        // Taken after the request has returned, so the clients overlap on the station and queue
        // only for the bookkeeping.
        std::lock_guard<std::mutex> lock(mutex);
        const std::string name = std::string(route.method) + " " + route.target;
        if (r.status == 0) {
          unanswered.push_back(name);
          continue;
        }
        ++answered[name];
        // HEAD on the same target is left out, as its answer has no body to take a timestamp from.
        if (std::string(route.method) == "GET" && std::string(route.target) == "/v1/measure" &&
            r.status == 200) {
          ++measuredAnswers;
          // The set drops repeats: answers stamped 5, 5 and 9 leave two entries against a count of
          // three, which the size comparison below reports.
          measured.insert(nlohmann::json::parse(r.body)["data"]["timestamp"].get<int64_t>());
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();

  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " unanswered, first "
                                  << unanswered.front();
  const std::string sqlite = "sqlite3 '" + station.file("orva_vtm.sqlite") + "' ";
  const int records = std::atoi(
      orva::testing::shellOutput(sqlite + "'SELECT count(*) FROM measurements;'").c_str());
  const int distinct =
      std::atoi(orva::testing::shellOutput(
                    sqlite + "'SELECT count(DISTINCT calibration_data) FROM measurements;'")
                    .c_str());
  // Without this, a run in which no measurement succeeded would pass the comparisons below as 0
  // against 0.
  EXPECT_GT(measuredAnswers, 0);
  EXPECT_EQ(static_cast<int>(measured.size()), measuredAnswers) << "one measurement, two answers";
  EXPECT_EQ(records, measuredAnswers);
  EXPECT_EQ(distinct, records);
  std::cout << "[request storm] 25 s, " << routes.size() << " clients:";
  for (const auto& [name, n] : answered) std::cout << " " << name << " " << n << ";";
  std::cout << " measurements answered 200: " << measuredAnswers << ", records: " << records
            << ", distinct: " << distinct << ", unanswered: " << unanswered.size() << "\n";
  if (HasFailure()) std::cout << app->text();
}

}  // namespace
