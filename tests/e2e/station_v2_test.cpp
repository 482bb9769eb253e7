// The second version's station routes end to end on the virtual camera: the
// access token, the health of the station's parts through a camera
// unplugged and plugged back, the settings and the calibration, and a
// barcode scanner (the virtual scale's line playing scanner lines) whose
// scan names the next record, and keyset paging while records come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "station_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orva::testing::ChildProcess;
using orva::testing::Reply;

// SHA-256 of "s3cret-token".
constexpr const char* kTokenDigest =
    "a81e611a041b13f078bf8ebe5dab4d4fd63fcc5594661c918bec093a2f416a7e";
const std::string kRight = "Authorization: Bearer s3cret-token";

// Adds the steps its tests share to the station fixture. Tests start the program themselves
// through startStation(), because some first write their own test_type.yml or scale script, and
// they end by calling stop().
class StationV2Test : public orva::testing::StationTest {
 protected:
  // Waits for the process to end and expects exit code 0. The wait matters where a test starts the
  // program twice: assigning a new process to `app` destroys the old object only after
  // startStation() has returned, so the old process has to be gone before that call.
  static void stop(std::unique_ptr<ChildProcess>& app) {
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->text();
  }

  // Polls the health route until it answers `status`; the reply seen last.
  Reply healthUntil(int status, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Reply r;
    // The deadline is looked at after a request and a sleep, so at least one request is made
    // however small `limit` is, and the call can run somewhat past it.
    do {
      r = curl("GET", "/v2/health", 5s);
      if (r.status == status) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    // Running out of time is not reported here. The reply then carries some other status, so
    // callers have to check r.status themselves.
    return r;
  }

  // Looks for the header as plain text, case included. A parameter after the media type, such as a
  // charset, would still match.
  static bool isProblem(const Reply& r) {
    return r.headers.find("Content-Type: application/problem+json") != std::string::npos;
  }
};

TEST_F(StationV2Test, TheTokenGuardsChangesAndVersionTwoAndReadsOnlyWhenAsked) {
  station.write("test_type.yml", std::string(kStationFile) + "StationId: \"DOCK-7\"\n" +
                                     "ApiTokenSha256: " + kTokenDigest + "\n");
  auto app = startStation();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::vector<std::string> headers;
    int status;
  };
  // Kept in a named string because Case stores bare char pointers; c_str() of a temporary would
  // dangle by the time the loop reads it.
  const std::string roi = R"({"width": 0.5, "height": 0.5, "type": "measure"})";
  // The method alone does not decide who needs a token: /v1/measure and /v1/calibrate are GETs and
  // still answer 401 without one, while the record count and system info stay open. The lower-case
  // "bearer" row expects 200 because the scheme name is case-insensitive in HTTP.
  const std::vector<Case> cases = {
      {"GET", "/v1/record/count", "", {}, 200},
      {"GET", "/v1/system_info", "", {}, 200},
      {"PUT", "/v1/set_roi", roi.c_str(), {}, 401},
      {"PUT", "/v1/set_roi", roi.c_str(), {"Authorization: Bearer wrong"}, 401},
      {"PUT", "/v1/set_roi", roi.c_str(), {"Authorization: Basic czNjcmV0LXRva2Vu"}, 401},
      {"PUT", "/v1/set_roi", roi.c_str(), {"Authorization: Bearer"}, 401},
      {"PUT", "/v1/set_roi", roi.c_str(), {kRight}, 200},
      {"PUT", "/v1/set_roi", roi.c_str(), {"Authorization: bearer s3cret-token"}, 200},
      {"PUT", "/v1/set_draw_roi", R"({"enable": true, "type": "measure"})", {}, 401},
      {"GET", "/v1/measure", "", {}, 401},
      {"GET", "/v1/calibrate", "", {}, 401},
      {"DELETE", "/v1/record", "[1]", {}, 401},
      {"GET", "/v2/settings", "", {}, 401},
      {"GET", "/v2/settings", "", {"Authorization: Bearer wrong"}, 401},
      {"GET", "/v2/settings", "", {kRight}, 200},
      {"GET", "/v2/health", "", {}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " +
                 (c.headers.empty() ? "(none)" : c.headers[0]));
    const Reply r = curl(c.method, c.path, 30s, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The checks below describe the shape of a refusal, so accepted requests skip them.
    if (c.status != 401) continue;
    EXPECT_NE(r.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << r.headers;
    // rfind with position 0 can match only at the start, which makes it a prefix test. Version 2
    // paths answer with a problem document, version 1 paths with their older envelope.
    if (std::string(c.path).rfind("/v2/", 0) == 0) {
      EXPECT_TRUE(isProblem(r)) << r.headers;
      EXPECT_EQ(json::parse(r.body)["status"], 401);
    } else {
      // Compared as text rather than as parsed JSON, so key order and spacing of the version 1
      // answer are fixed too.
      EXPECT_EQ(r.body, R"({"code":401,"data":null,"info":"Unauthorized"})");
    }
  }
  // A refused change changed nothing; the preflight stays open and lets
  // the header through.
  EXPECT_EQ(recordCount(), 0);
  // Sent without a token on purpose: browsers leave Authorization out of a preflight, so demanding
  // it here would keep pages of another origin from making the real request.
  const Reply preflight = curl("OPTIONS", "/v2/settings");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_NE(preflight.headers.find("Authorization"), std::string::npos) << preflight.headers;
  const Reply health = curl("GET", "/v2/health", 10s, "", {kRight});
  EXPECT_EQ(json::parse(health.body)["station_id"], "DOCK-7") << health.body;
  stop(app);

  // Reads closed too.
  station.write("test_type.yml", std::string(kStationFile) + "ApiTokenSha256: " + kTokenDigest +
                                     "\nApiTokenForReads: 1\n");
  app = startStation();
  // The same two reads answered 200 without a token in the first run; ApiTokenForReads is what
  // closes them.
  EXPECT_EQ(curl("GET", "/v1/record/count").status, 401);
  EXPECT_EQ(curl("GET", "/v1/system_info").status, 401);
  EXPECT_EQ(curl("GET", "/v1/record/count", 30s, "", {kRight}).status, 200);
  stop(app);
}

TEST_F(StationV2Test, HealthFollowsTheCameraAndCalibrationAndSettingsAnswerInJson) {
  auto app = startStation();
  // Polled rather than asked once, since the parts may need a moment after the start before the
  // route answers 200.
  Reply r = healthUntil(200, 10s);
  ASSERT_EQ(r.status, 200) << r.body << app->text();
  json health = json::parse(r.body);
  EXPECT_EQ(health["station_id"], "VCAM0001") << health;
  for (const char* part : {"camera", "scale", "record_store", "api"}) {
    EXPECT_EQ(health["parts"][part]["state"], "ok") << part << " " << health;
    const std::string since = health["parts"][part]["since"];
    // 24 characters ending in Z fit a UTC time with milliseconds, YYYY-MM-DDThh:mm:ss.sssZ: 10 for
    // the date, 1 for the T, 12 for the time and 1 for the Z.
    EXPECT_EQ(since.size(), 24u) << since;
    EXPECT_EQ(since.back(), 'Z') << since;
  }

  // Settings: the plugin's start values, a change, then refusals that
  // change nothing.
  r = curl("GET", "/v2/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"measuring_region": {"width": 0.15, "height": 0.15, "overlay": false},
                            "calibration_region": {"width": 0.15, "height": 0.15, "overlay": false}})"));
  r = curl("PUT", "/v2/settings", 30s,
           R"({"measuring_region": {"width": 0.6, "height": 0.6, "overlay": true}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Kept whole as the baseline that the settings are compared with after the refused requests.
  const json changed = json::parse(r.body);
  EXPECT_EQ(changed["measuring_region"],
            json::parse(R"({"width": 0.6, "height": 0.6, "overlay": true})"));
  // The request named only the measuring region, so the calibration region must keep its start
  // value: a PUT here merges and does not replace.
  EXPECT_EQ(changed["calibration_region"]["width"], 0.15);
  // The last entry pairs a valid calibration width of 0.3 with a measuring width of 2. It must be
  // refused as a whole; if the valid half were applied first, the comparison after the loop would
  // find 0.3 instead of 0.15.
  for (const char* bad : {
           "not json",
           "[1]",
           R"({"measuring_region": {"width": 1.5}})",
           R"({"measuring_region": {"width": -0.1}})",
           R"({"measuring_region": {"height": "0.5"}})",
           R"({"calibration_region": {"overlay": "yes"}})",
           R"({"calibration_region": {"depth": 0.5}})",
           R"({"calibration_region": 0.5})",
           R"({"region": {"width": 0.5}})",
           R"({"calibration_region": {"width": 0.3}, "measuring_region": {"width": 2}})",
       }) {
    SCOPED_TRACE(bad);
    const Reply refused = curl("PUT", "/v2/settings", 30s, bad);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(isProblem(refused)) << refused.headers;
    EXPECT_FALSE(json::parse(refused.body)["detail"].get<std::string>().empty());
  }
  EXPECT_EQ(json::parse(curl("GET", "/v2/settings").body), changed);

  // Calibration on the empty floor.
  setScene(false);
  // Gives frames of the new scene time to arrive, so that the calibration does not work on frames
  // from before the change.
  std::this_thread::sleep_for(1500ms);
  r = curl("POST", "/v2/calibration");
  ASSERT_EQ(r.status, 200) << r.body << app->text();
  EXPECT_NEAR(json::parse(r.body)["camera_height_mm"].get<double>(), 1000.0, 3.0);

  // Unplugged: failing once no frame has come for 2 s, well before the
  // plugin gives the camera up after its 5 s frame wait; no calibration
  // once it has.
  const std::string upSince = health["parts"]["camera"]["since"];
  setScene(false, false);
  const auto pulled = std::chrono::steady_clock::now();
  r = healthUntil(503, 10s);
  const auto noticed = std::chrono::steady_clock::now() - pulled;
  ASSERT_EQ(r.status, 503) << r.body << app->text();
  // The 3 s bound lies between the 2 s without frames and the plugin's 5 s wait, so noticing the
  // loss only through the latter would fail here. The measured time also includes the 100 ms
  // polling steps.
  EXPECT_LT(noticed, 3s);
  health = json::parse(r.body);
  EXPECT_EQ(health["status"], "failing");
  EXPECT_EQ(health["parts"]["camera"]["state"], "failing") << health;
  EXPECT_NE(health["parts"]["camera"]["detail"], "") << health;
  EXPECT_NE(health["parts"]["camera"]["since"], upSince);
  EXPECT_EQ(health["parts"]["record_store"]["state"], "ok") << health;
  // The state is already failing in both phases, so the detail text is what tells them apart: it
  // starts with "connected" until the plugin gives the camera up. The loop ends on that change or
  // after 10 s, and the check after it tells which.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       health["parts"]["camera"]["detail"].get<std::string>().starts_with("connected") &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    health = json::parse(curl("GET", "/v2/health", 5s).body);
  }
  EXPECT_FALSE(health["parts"]["camera"]["detail"].get<std::string>().starts_with("connected"))
      << health;
  r = curl("POST", "/v2/calibration", 10s);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_TRUE(isProblem(r)) << r.headers;

  // Plugged back: healthy again without a restart.
  setScene(false, true);
  // The same process is polled throughout, so a 200 here means that it found the camera again by
  // itself.
  r = healthUntil(200, 20s);
  ASSERT_EQ(r.status, 200) << r.body << app->text();
  EXPECT_EQ(json::parse(r.body)["parts"]["camera"]["state"], "ok");
  std::cout << "[v2 health] failing " << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
            << " ms after the unplug\n";
  stop(app);
}

TEST_F(StationV2Test, AScanNamesTheNextRecordOnlyAndTheScaleIsNotConfigured) {
  // The scanner on the virtual line; no scale configured.
  station.write("test_type.yml",
                "%YAML:1.0\n---\nCameraModel: 1\nImageBufferCount: 3\nMeasureCount: 5\n"
                "DepthDistanceFilter: 0.08\nLenghtThreshold: 12.0\nWidthThreshold: 12.0\n"
                "HeightThreshold: 12.0\nBarcodeScanner: \"/dev/ttyS0\"\n");
  // Set before the start so that the line stays silent until the test sends its scan.
  setScaleScript("pause\n");
  auto app = startStation();
  ASSERT_TRUE(app->waitForLine("[BarcodeScanner] ✓ Barcode scanner connected on /dev/ttyS0", 10s))
      << app->text();
  const Reply health = curl("GET", "/v2/health");
  EXPECT_EQ(json::parse(health.body)["parts"]["scale"]["state"], "not configured")
      << health.body;

  setScene(false);
  // The order matters from here on: calibrate on the empty floor, widen the region, and only then
  // put the box in view, with a pause after each scene change for new frames to arrive.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(curl("GET", "/v1/calibrate").status, 200);
  widenMeasuringRegion();
  setScene(true);
  std::this_thread::sleep_for(1500ms);

  // Taken before the script changes, so the wait for the scan starts from this point in the output
  // and cannot miss a line printed in between.
  size_t before = app->lines().size();
  setScaleScript("frame \"BOX-00000000042\" for 100ms\npause\n");
  ASSERT_TRUE(app->waitForLine("[BarcodeScanner] Scanned: BOX-00000000042", 5s, before))
      << app->text();
  Reply r = curl("GET", "/v1/measure");
  ASSERT_EQ(r.status, 200) << r.body << app->text();
  EXPECT_EQ(r.envelope()["data"]["sn"], "BOX-00000000042");
  // With no new scan in between, this record must fall back to the default name instead of
  // repeating the last one.
  r = curl("GET", "/v1/measure");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.envelope()["data"]["sn"], "TEST_BARCODE_001") << "a scan is used once";
  EXPECT_EQ(sqlite("SELECT sn FROM measurements ORDER BY id;"),
            "BOX-00000000042\nTEST_BARCODE_001\n");
  stop(app);
}

// Records are added (by another program on the file, as fast as a busy line)
// and deleted through the API between pages; a walk in either order must
// still see every record that stayed, once, in order.
TEST_F(StationV2Test, PagingNeitherSkipsNorRepeatsWhileRecordsComeAndGo) {
  auto app = startStation();
  // Makes sure the program is up and answering before rows are written straight into its database.
  ASSERT_EQ(curl("GET", "/v1/record/count").status, 200) << app->text();
  // Runs on across calls of add(), so the names never repeat: add(23) writes P0 to P22, and the
  // next add(2) writes P23 and P24.
  int added = 0;
  auto add = [&](int n) {
    std::string values;
    for (int i = 0; i < n; ++i, ++added) {
      values += std::string(values.empty() ? "" : ",") +
                "(1,2,3,0,0,'P" + std::to_string(added) +
                "','2026-12-16T07:00:00.000','R120M','KIOSK','measurement_0',NULL,'ST')";
    }
    // The rows share one created_at, so time cannot order them and the walk has to rely on the id.
    sqlite("INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at, "
           "device_id, measurement_type, calibration_data, image, station_id) VALUES " + values +
           ";");
  };
  auto remove = [&](int64_t id) {
    EXPECT_EQ(curl("DELETE", "/v2/measurements/" + std::to_string(id)).status, 204) << id;
  };
  add(23);

  // The second walk runs on what the first one left behind, which is why `before` is read afresh
  // for each order.
  for (const std::string order : {"newest", "oldest"}) {
    SCOPED_TRACE(order);
    std::set<int64_t> before;
    std::istringstream ids(sqlite("SELECT id FROM measurements;"));
    for (std::string id; std::getline(ids, id);) before.insert(std::stoll(id));
    std::vector<int64_t> seen;
    std::set<int64_t> deletedUnseen;
    std::string after;
    // The cap keeps a cursor that never turns null from looping forever. Oldest first, a full page
    // takes 5 records while 2 are added, so the walk still catches up.
    for (int page = 0; page < 20; ++page) {
      const Reply r = curl("GET", "/v2/measurements?limit=5&order=" + order + after);
      ASSERT_EQ(r.status, 200) << r.body;
      const json body = json::parse(r.body);
      for (const auto& item : body["items"]) seen.push_back(item["id"].get<int64_t>());
      if (body["next_after_id"].is_null()) break;
      after = "&after_id=" + std::to_string(body["next_after_id"].get<int64_t>());
      // Between pages: two new records; the record the next page starts
      // after, and one not seen yet, deleted.
      add(2);
      // Deletes the very record the cursor names. With ids 1 to 23, newest first, page one ends at
      // 19; once 19 is gone the next page must still begin at 18, so the cursor has to work as a
      // bound and not as a row to look up.
      remove(seen.back());
      // Leaves out ids already deleted, because remove() expects a 204 and would fail on a second
      // attempt.
      auto unseen = [&](int64_t id) {
        return std::find(seen.begin(), seen.end(), id) == seen.end() && !deletedUnseen.count(id);
      };
      // Picks the unseen record the walk would reach last: the lowest id for newest first, the
      // highest for oldest first. base() turns the reverse iterator into a forward one, giving
      // both branches the same type, but it points one past the match.
      const auto ahead = order == "newest"
                             ? std::find_if(before.begin(), before.end(), unseen)
                             : std::find_if(before.rbegin(), before.rend(), unseen).base();
      // "Nothing found" therefore differs by order: end() for the forward search, begin() for the
      // reverse one. In the reverse case std::prev steps back to the match; if 9 is the highest
      // unseen id, `ahead` stands just after 9.
      if (order == "newest" ? ahead != before.end() : ahead != before.begin()) {
        const int64_t id = order == "newest" ? *ahead : *std::prev(ahead);
        remove(id);
        deletedUnseen.insert(id);
      }
    }
    std::vector<int64_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    // Equal ids are neighbours once sorted, so adjacent_find reaching the end means that no id
    // came twice.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a repeat";
    if (order == "newest") std::reverse(sorted.begin(), sorted.end());
    EXPECT_EQ(seen, sorted) << "out of order";
    // Every record there when the walk began and never deleted was seen;
    // none deleted before its page came was.
    for (const int64_t id : before) {
      if (deletedUnseen.count(id)) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0) << id;
      } else {
        // This covers records deleted after their page was read as well: they were seen once
        // before they went.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 1) << id;
      }
    }
    if (order == "oldest") {
      // Oldest first, the walk goes on into what was added meanwhile.
      EXPECT_GT(seen.back(), *before.rbegin());
    }
  }
  stop(app);
}

}  // namespace
