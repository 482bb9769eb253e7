// GET /metrics on the real station: the counts move with what the station
// does (measures, a refused body, 404s, listings, a preflight, a header too
// large, a preview viewer), request labels stay route patterns, the states agree with the
// station, promtool accepts the whole answer, and the access token treats
// the route as a version 1 read.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "station_fixture.h"

namespace {

using namespace std::chrono_literals;
using orva::testing::ChildProcess;
using orva::testing::Reply;

// Sample line "name{labels} value" -> value, keyed by everything before
// the last blank, exactly as written.
using Samples = std::map<std::string, double>;

Samples samplesOf(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    const std::string value = line.substr(blank + 1);
    samples[line.substr(0, blank)] = value == "+Inf" ? HUGE_VAL : std::stod(value);
  }
  return samples;
}

class MetricsTest : public orva::testing::StationTest {
 protected:
  static void stop(std::unique_ptr<ChildProcess>& app) {
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->text();
  }

  Samples scrape() {
    const Reply r = curl("GET", "/metrics", 30s);
    EXPECT_EQ(r.status, 200) << r.body;
    last = r.body;
    return samplesOf(r.body);
  }

  // The value of one sample, 0 when it is not there (a series not yet seen).
  static double at(const Samples& s, const std::string& key) {
    const auto found = s.find(key);
    return found == s.end() ? 0.0 : found->second;
  }
  static double moved(const Samples& before, const Samples& after, const std::string& key) {
    return at(after, key) - at(before, key);
  }

  static std::string requests(const std::string& method, const std::string& route, int status) {
    return "orva_http_requests_total{method=\"" + method + "\",route=\"" + route +
           "\",status=\"" + std::to_string(status) + "\"}";
  }

  std::string last;  // the body of the last scrape
};

constexpr const char* kStored = "orva_measurements_total{outcome=\"stored\"}";
constexpr const char* kMeasureCount = "orva_measure_duration_seconds_count";
constexpr const char* kMeasureSum = "orva_measure_duration_seconds_sum";
constexpr const char* kInsertCount = "orva_record_store_insert_duration_seconds_count";

TEST_F(MetricsTest, CountsFollowTheStationAndPromtoolAcceptsTheAnswer) {
  auto app = startStation();
  ASSERT_TRUE(app->waitForLine("MJPEG stream server started on", 60s)) << app->text();
  ASSERT_EQ(curl("GET", "/v1/calibrate").status, 200) << app->text();
  widenMeasuringRegion();
  setScene(true);
  std::this_thread::sleep_for(1500ms);

  const Reply first = curl("GET", "/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.headers.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << first.headers;
  const Samples s0 = samplesOf(first.body);
  for (const char* outcome :
       {"stored", "not_stored", "refused", "unavailable", "timed_out", "client_gone"}) {
    EXPECT_TRUE(s0.contains(std::string("orva_measurements_total{outcome=\"") + outcome + "\"}"))
        << "every outcome is shown from the start: " << outcome;
  }

  // Each measure, v1 and v2, moves the outcome counter, the latency
  // histogram and the insert histogram by exactly one.
  ASSERT_EQ(curl("GET", "/v1/measure").status, 200);
  const Samples s1 = scrape();
  EXPECT_EQ(moved(s0, s1, kStored), 1);
  EXPECT_EQ(moved(s0, s1, kMeasureCount), 1);
  EXPECT_GT(moved(s0, s1, kMeasureSum), 0.0);
  EXPECT_EQ(moved(s0, s1, kInsertCount), 1);
  EXPECT_EQ(at(s1, requests("GET", "/v1/measure", 200)), 1);
  EXPECT_EQ(at(s1, "orva_record_store_records"), 1);
  EXPECT_EQ(at(s1, "orva_record_store_file_bytes"),
            static_cast<double>(std::filesystem::file_size(station.file("orva_vtm.sqlite"))));

  ASSERT_EQ(curl("POST", "/v2/measurements", 60s, R"({"barcode": "PKG-7"})").status, 201);
  const Samples s2 = scrape();
  EXPECT_EQ(moved(s1, s2, kStored), 1);
  EXPECT_EQ(moved(s1, s2, kMeasureCount), 1);
  EXPECT_EQ(moved(s1, s2, kInsertCount), 1);
  EXPECT_EQ(at(s2, requests("POST", "/v2/measurements", 201)), 1);
  EXPECT_EQ(at(s2, "orva_record_store_records"), 2);

  // A body refused before measuring moves no measure count.
  ASSERT_EQ(curl("POST", "/v2/measurements", 30s, R"({"barcode": ""})").status, 400);
  // Unknown paths, ids and methods: one label each, never the raw path.
  EXPECT_EQ(curl("GET", "/no/such/path/123").status, 404);
  EXPECT_EQ(curl("GET", "/v1/record/count/extra").status, 404);
  EXPECT_EQ(curl("GET", "/v2/measurements/987654").status, 404);
  EXPECT_EQ(curl("GET", "/v2/measurements/abc").status, 404);
  EXPECT_EQ(curl("BREW", "/metrics").status, 404);
  EXPECT_EQ(curl("OPTIONS", "/v2/settings").status, 200);
  EXPECT_EQ(curl("GET", "/v1/record", 30s, "", {"X-Big: " + std::string(17000, 'a')}).status, 431);
  // Listings.
  EXPECT_EQ(curl("GET", "/v2/measurements").status, 200);
  EXPECT_EQ(curl("GET", "/v1/record").status, 200);

  // A viewer of the preview stream for a few seconds.
  ChildProcess viewer({{"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "4",
                        "http://127.0.0.1:7777/camera"}});
  std::this_thread::sleep_for(2s);
  const Samples watched = scrape();
  EXPECT_EQ(at(watched, "orva_mjpeg_viewers"), 1) << last;
  EXPECT_GT(moved(s2, watched, "orva_camera_frames_received_total"), 0) << last;
  viewer.wait(10s);
  std::this_thread::sleep_for(500ms);

  const Samples s3 = scrape();
  const std::string text = last;
  EXPECT_EQ(at(s3, "orva_mjpeg_viewers"), 0) << text;
  EXPECT_EQ(moved(s2, s3, kStored), 0);
  EXPECT_EQ(moved(s2, s3, kMeasureCount), 0);
  EXPECT_EQ(at(s3, requests("POST", "/v2/measurements", 400)), 1);
  EXPECT_EQ(at(s3, requests("GET", "unmatched", 404)), 2);
  EXPECT_EQ(at(s3, requests("GET", "/v2/measurements/<id>", 404)), 2);
  EXPECT_EQ(at(s3, requests("OTHER", "unmatched", 404)), 1);
  EXPECT_EQ(at(s3, requests("OPTIONS", "preflight", 200)), 1);
  EXPECT_EQ(at(s3, requests("OTHER", "refused", 431)), 1);
  EXPECT_EQ(at(s3, requests("GET", "/v2/measurements", 200)), 1);
  EXPECT_EQ(at(s3, requests("GET", "/v1/record", 200)), 1);
  // Every scrape before this one was counted as it was answered.
  EXPECT_EQ(at(s3, requests("GET", "/metrics", 200)), 4);
  for (const char* raw : {"987654", "/no/such", "abc", "BREW", "extra"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << raw << " made it into a label";
  }

  // The states agree with the station: camera and scale connected, every
  // part in exactly one state.
  EXPECT_EQ(at(s3, "orva_camera_connected"), 1);
  EXPECT_EQ(at(s3, "orva_scale_connected"), 1);
  EXPECT_GT(at(s3, "orva_scale_frames_total{state=\"ok\"}"), 0);
  for (const char* part : {"camera", "scale", "record_store", "api"}) {
    SCOPED_TRACE(part);
    const std::string key = std::string("orva_health_state{part=\"") + part + "\",state=\"";
    EXPECT_EQ(at(s3, key + "ok\"}"), 1);
    EXPECT_EQ(at(s3, key + "failing\"}"), 0);
    EXPECT_EQ(at(s3, key + "not configured\"}"), 0);
  }

  // Buckets cumulative and ending in +Inf equal to the count.
  double previous = 0;
  for (const char* le : {"0.25", "0.5", "1", "2", "3", "5", "8", "13", "20", "30", "+Inf"}) {
    const double bucket =
        at(s3, std::string("orva_measure_duration_seconds_bucket{le=\"") + le + "\"}");
    EXPECT_GE(bucket, previous) << le;
    previous = bucket;
  }
  EXPECT_EQ(previous, at(s3, kMeasureCount));

  station.write("metrics.txt", text);
  EXPECT_EQ(orva::testing::shellOutput("promtool check metrics < '" + station.file("metrics.txt") +
                                       "' 2>&1; echo \"exit $?\""),
            "exit 0\n")
      << text;
  stop(app);
}

// SHA-256 of "s3cret-token".
constexpr const char* kTokenDigest =
    "a81e611a041b13f078bf8ebe5dab4d4fd63fcc5594661c918bec093a2f416a7e";

TEST_F(MetricsTest, TheTokenGuardsMetricsOnlyWhenReadsAreGuarded) {
  station.write("test_type.yml",
                std::string(kStationFile) + "ApiTokenSha256: " + kTokenDigest + "\n");
  auto app = startStation();
  EXPECT_EQ(curl("GET", "/metrics").status, 200);
  stop(app);

  station.write("test_type.yml", std::string(kStationFile) + "ApiTokenSha256: " + kTokenDigest +
                                     "\nApiTokenForReads: 1\n");
  app = startStation();
  const Reply refused = curl("GET", "/metrics");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"code":401,"data":null,"info":"Unauthorized"})");
  const Reply admitted =
      curl("GET", "/metrics", 30s, "", {"Authorization: Bearer s3cret-token"});
  EXPECT_EQ(admitted.status, 200);
  // The refusal itself was counted.
  EXPECT_EQ(at(samplesOf(admitted.body), requests("GET", "/metrics", 401)), 1) << admitted.body;
  stop(app);
}

}  // namespace
