// Whole stations replicating to a real PostgreSQL server: what arrives, and
// what an outage, a cut connection, a killed station, a second station and
// the faults of a site (TLS refused, a wrong password, no database) do to
// it.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "central_fixture.h"
#include "tcp_proxy.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orva::testing::CentralStationTest;
using orva::testing::ChildProcess;
using orva::testing::linesWith;
using orva::testing::medianOf;
using orva::testing::Reply;
using orva::testing::TcpProxy;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '|')) fields.push_back(field);
  if (!line.empty() && line.back() == '|') fields.emplace_back();
  return fields;
}

std::string hexBytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string idsText(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (text.empty() ? "" : ",") + std::to_string(i);
  return text;
}

class CentralStoreTest : public CentralStationTest {};

TEST_F(CentralStoreTest, EveryRecordArrivesWithItsImageAndDeletionsStayAsRows) {
  startCentral();
  configure("DOCK-1", tcpConninfo());
  auto app = startStation();
  placeBox(*app);
  std::map<int64_t, json> answers;  // by local id, in the order measured
  for (int i = 1; i <= 20; ++i) answers[i] = measure("BOX-" + std::to_string(i)).data;
  ASSERT_FALSE(HasFailure()) << app->text();

  ASSERT_EQ(centralUntil("SELECT count(*) FROM measurements", "20\n"), "20\n") << app->text();
  const std::string rows = central(
      "SELECT local_id, station_id, sn, length, width, height, weight, device_id, "
      "measurement_type, calibration_data, created_at_local, created_at IS NOT NULL, "
      "deleted_at IS NULL, shipments FROM measurements ORDER BY local_id");
  const std::vector<std::string> local = splitLines(sqlite(
      "SELECT id, created_at, device_id, measurement_type, calibration_data FROM measurements "
      "ORDER BY id;"));
  ASSERT_EQ(local.size(), 20u);
  int n = 0;
  for (const std::string& line : splitLines(rows)) {
    const auto f = fieldsOf(line);
    ASSERT_EQ(f.size(), 14u) << line;
    const int64_t id = std::stoll(f[0]);
    SCOPED_TRACE("local id " + f[0]);
    ASSERT_EQ(id, ++n);
    const json& a = answers[id];
    EXPECT_EQ(f[1], "DOCK-1");
    EXPECT_EQ(f[2], "BOX-" + std::to_string(id));
    // The very numbers the station answered, not near ones.
    EXPECT_EQ(std::stod(f[3]), a["length"].get<double>());
    EXPECT_EQ(std::stod(f[4]), a["width"].get<double>());
    EXPECT_EQ(std::stod(f[5]), a["height"].get<double>());
    EXPECT_EQ(std::stod(f[6]), 2.5);
    const auto l = fieldsOf(local[static_cast<size_t>(id - 1)]);
    EXPECT_EQ(f[10], l[1]);
    EXPECT_EQ(f[7], l[2]);
    EXPECT_EQ(f[8], l[3]);
    EXPECT_EQ(f[9], "measurement_" + std::to_string(a["timestamp"].get<int64_t>()));
    EXPECT_EQ(f[9], l[4]);
    EXPECT_EQ(f[11], "t");
    EXPECT_EQ(f[12], "t");
    EXPECT_EQ(f[13], "1");
  }
  EXPECT_EQ(n, 20);

  // The images, byte for byte the station's files, and JPEGs that decode.
  const auto images = splitLines(central(
      "SELECT m.local_id, m.calibration_data, encode(i.jpeg, 'hex') FROM measurement_images i "
      "JOIN measurements m USING (station_id, local_id) ORDER BY m.local_id"));
  ASSERT_EQ(images.size(), 20u);
  for (const std::string& line : images) {
    const auto f = fieldsOf(line);
    ASSERT_EQ(f.size(), 3u);
    const std::string bytes = hexBytes(f[2]);
    EXPECT_EQ(bytes, orva::testing::readFile(station.file("Images/" + f[1].substr(12) + ".jpg")))
        << f[0];
    const std::vector<uchar> data(bytes.begin(), bytes.end());
    EXPECT_FALSE(cv::imdecode(data, cv::IMREAD_COLOR).empty()) << f[0];
  }

  // The station's own answers are what they were: no new keys in a record.
  const Reply listed = curl("GET", "/v1/record");
  ASSERT_EQ(listed.status, 200);
  std::vector<std::string> keys;
  const json first = listed.envelope()["data"]["recordList"][0];
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"calibrationData", "createdAt", "deviceId", "height",
                                            "id", "image", "length", "measurementType", "sn",
                                            "temperature", "weight", "width"}))
      << listed.body;

  // The station's state, every 10 s; the backlog comes down to nothing.
  EXPECT_EQ(centralUntil("SELECT station_id, camera_serial, camera_model <> '', camera_connected, "
                         "scale_connected, backlog, software_version FROM stations",
                         "DOCK-1|VCAM0001|t|t|t|0|1.3.5\n", 25s),
            "DOCK-1|VCAM0001|t|t|t|0|1.3.5\n");

  // Deleted at the station: marked centrally, never removed.
  EXPECT_EQ(curl("DELETE", "/v1/record", 60s, R"({"idList": [3, 7]})").status, 200);
  EXPECT_EQ(centralUntil("SELECT string_agg(local_id::text, ',' ORDER BY local_id) FROM "
                         "measurements WHERE deleted_at IS NOT NULL",
                         "3,7\n"),
            "3,7\n");
  EXPECT_EQ(central("SELECT count(*), sum(shipments) FROM measurements"), "20|22\n");
  EXPECT_EQ(central("SELECT count(*) FROM measurements WHERE deleted_at > received_at AND "
                    "deleted_at <= now()"),
            "2\n");

  // The analyst's views.
  EXPECT_EQ(central("SELECT station_id, local_id, sn FROM latest_measurement_per_station"),
            "DOCK-1|20|BOX-20\n");
  const std::string today = sqlite("SELECT substr(created_at, 1, 10) FROM measurements LIMIT 1;");
  EXPECT_EQ(central("SELECT station_id, day, records, deleted FROM "
                    "measurements_per_station_per_day"),
            "DOCK-1|" + today.substr(0, 10) + "|18|2\n");
  EXPECT_EQ(central("SELECT count(*) FROM stations_not_seen_for_a_minute"), "0\n");
  // Not heard from for two minutes: listed, until its next state comes.
  central("UPDATE stations SET last_seen = now() - interval '2 minutes'");
  EXPECT_EQ(central("SELECT station_id FROM stations_not_seen_for_a_minute"), "DOCK-1\n");
  EXPECT_EQ(centralUntil("SELECT count(*) FROM stations_not_seen_for_a_minute", "0\n", 25s),
            "0\n");
  stop(app);
  if (HasFailure()) std::cout << app->text();
}

TEST_F(CentralStoreTest, AnOutageLosesNothingShipsInIdOrderAndHoldsUpNoMeasurement) {
  // First without a central store: the station as it always was.
  configure("DOCK-2", "");
  auto app = startStation();
  placeBox(*app);
  std::vector<double> alone;
  for (int i = 1; i <= 10; ++i) alone.push_back(measure("BOX-" + std::to_string(i)).seconds);
  EXPECT_EQ(sqlite("SELECT count(*) FROM central_pending;"), "0\n");
  stop(app);
  ASSERT_FALSE(HasFailure());

  // Then with one that does not answer: its server is down, and the way to
  // it swallows every connection like a host gone silent.
  startCentral();
  TcpProxy proxy(pg->port());
  pg->stop();
  proxy.blackHole(true);
  configure("DOCK-2", tcpConninfo(proxy.port()));
  app = startStation();
  widenMeasuringRegion();
  std::vector<double> during;
  for (int i = 11; i <= 40; ++i) during.push_back(measure("BOX-" + std::to_string(i)).seconds);
  // Deleted before they were ever shipped: one from before the central
  // store, one from the outage.
  EXPECT_EQ(curl("DELETE", "/v1/record", 60s, R"({"idList": [4, 25]})").status, 200);
  EXPECT_TRUE(app->waitForLine("[CentralStore] ❌ Central store unreachable", 30s)) << app->text();
  EXPECT_GE(proxy.accepted(), 1);

  pg->start();
  proxy.blackHole(false);
  ASSERT_EQ(centralUntil("SELECT count(*) FROM measurements", "40\n", 90s), "40\n")
      << app->text();
  // Each once, in the order of the station's ids, the deleted ones marked.
  EXPECT_EQ(central("SELECT string_agg(local_id::text, ',' ORDER BY arrival) FROM measurements"),
            idsText(1, 40) + "\n");
  EXPECT_EQ(central("SELECT count(*) FROM measurements WHERE shipments <> 1"), "0\n");
  EXPECT_EQ(central("SELECT string_agg(local_id::text, ',' ORDER BY local_id) FROM measurements "
                    "WHERE deleted_at IS NOT NULL"),
            "4,25\n");
  EXPECT_EQ(central("SELECT string_agg(sn, ',' ORDER BY local_id) FROM measurements WHERE "
                    "local_id IN (1, 40)"),
            "BOX-1,BOX-40\n");
  EXPECT_EQ(centralUntil("SELECT count(*) FROM measurement_images", "38\n", 10s), "38\n");
  EXPECT_EQ(sqlite("SELECT (SELECT count(*) FROM central_pending) + "
                   "(SELECT count(*) FROM central_deleted);"),
            "0\n");

  // Said once for the outage, however many tries it took, and once when it
  // ended.
  const auto lines = app->lines();
  EXPECT_EQ(linesWith(lines, "Central store unreachable"), 1u) << app->text();
  EXPECT_EQ(linesWith(lines, "Central store reachable again"), 1u) << app->text();
  EXPECT_EQ(linesWith(lines, "10 records stored before are queued for the central store"), 1u);

  // The measure answers did not wait for the central store: no slower than
  // without one, and none as long as one connect's limit (10 s).
  const double withoutMedian = medianOf(alone);
  const double duringMedian = medianOf(during);
  const double duringMax = *std::max_element(during.begin(), during.end());
  std::cout << "[central outage] measure answer median " << withoutMedian
            << " s without a central store, " << duringMedian << " s (max " << duringMax
            << " s) with it unreachable\n";
  EXPECT_LT(duringMedian, 2.0 * withoutMedian + 0.5);
  EXPECT_LT(duringMax, 5.0);
  stop(app);
  if (HasFailure()) std::cout << app->text();
}

TEST_F(CentralStoreTest, CutConnectionsAndAKilledStationLoseAndDoubleNothing) {
  startCentral();
  TcpProxy proxy(pg->port());
  configure("DOCK-3", tcpConninfo(proxy.port()));
  auto app = startStation();
  placeBox(*app);
  measure("BOX-1");
  ASSERT_EQ(centralUntil("SELECT count(*) FROM measurements", "1\n"), "1\n") << app->text();

  // Cut before the COMMIT reaches the server: rolled back, shipped again.
  proxy.arm(TcpProxy::Cut::kBeforeCommit);
  measure("BOX-2");
  ASSERT_TRUE(proxy.waitCut(30s)) << app->text();
  EXPECT_EQ(centralUntil("SELECT count(*), sum(shipments) FROM measurements", "2|2\n"), "2|2\n")
      << app->text();

  // Cut after the server committed but before the station heard it: the
  // station ships the batch again and the server keeps one row.
  proxy.arm(TcpProxy::Cut::kAfterCommit);
  measure("BOX-3");
  ASSERT_TRUE(proxy.waitCut(30s)) << app->text();
  EXPECT_EQ(centralUntil("SELECT local_id, shipments FROM measurements WHERE local_id = 3",
                         "3|2\n"),
            "3|2\n")
      << app->text();

  // Killed in the middle of a batch: its COMMIT held, the station killed,
  // the COMMIT let through after it died. Nothing marked it shipped.
  proxy.arm(TcpProxy::Cut::kHoldCommit);
  measure("BOX-4");
  ASSERT_TRUE(proxy.waitCut(30s)) << app->text();
  measure("BOX-5");
  killStation(station.path());
  EXPECT_EQ(app->wait(30s), std::optional<int>(128 + SIGKILL));
  proxy.release();
  ASSERT_TRUE(proxy.waitCut(30s));
  EXPECT_EQ(central("SELECT string_agg(local_id::text, ',' ORDER BY local_id) FROM measurements"),
            "1,2,3,4\n");
  EXPECT_EQ(sqlite("SELECT group_concat(id) FROM central_pending;"), "4,5\n");

  app = startStation();
  EXPECT_EQ(centralUntil("SELECT string_agg(local_id || ':' || shipments, ',' ORDER BY local_id) "
                         "FROM measurements",
                         "1:1,2:1,3:2,4:2,5:1\n"),
            "1:1,2:1,3:2,4:2,5:1\n")
      << app->text();
  EXPECT_EQ(central("SELECT count(*) FROM measurement_images"), "5\n");
  EXPECT_EQ(central("SELECT string_agg(sn, ',' ORDER BY arrival) FROM measurements"),
            "BOX-1,BOX-2,BOX-3,BOX-4,BOX-5\n");
  stop(app);
  if (HasFailure()) std::cout << app->text();
}

TEST_F(CentralStoreTest, TwoStationsShareOneCentralStoreAndStayApart) {
  startCentral();
  // The second station runs in a network of its own (both take port 8080)
  // and reaches the server through its Unix socket; it keeps its images.
  orva::testing::StationFolder second;
  second.write("scale.scale", "weight 1.25\n");
  second.write("scene.yml", orva::testing::sceneText(false));
  second.write("test_type.yml", std::string(kStationFile) +
                                    "StationId: \"DOCK-B\"\nCentralImages: 0\n"
                                    "CentralStore: \"host=" + pg->socketDir() + " port=" +
                                    std::to_string(pg->port()) +
                                    " dbname=central user=station\"\n");
  configure("DOCK-A", tcpConninfo());
  auto a = startStation();
  orva::testing::StationLaunch how;
  how.before = {orva::testing::stationBinDir() + "/private_network", "--"};
  how.scaleDevice = "/dev/ttyS0";
  auto b = second.start(how);
  // curl in the second station's network.
  const std::string inB = "nsenter -t " + std::to_string(b->pid()) + " -n ";
  auto curlB = [&](const std::string& method, const std::string& path,
                   const std::string& body = "") {
    std::string command = inB + "curl -s -o /dev/null -w '%{http_code}' --max-time 60 -X " + method;
    if (!body.empty()) command += " -H 'Content-Type: application/json' -d '" + body + "'";
    return std::atoi(orva::testing::shellOutput(command + " 'http://127.0.0.1:8080" + path + "'")
                         .c_str());
  };

  placeBox(*a);
  second.write("scene.yml", orva::testing::sceneText(false));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(curlB("GET", "/v1/calibrate"), 200) << b->text();
  ASSERT_EQ(curlB("PUT", "/v1/set_roi", R"({"width": 0.6, "height": 0.6, "type": "measure"})"),
            200);
  second.write("scene.yml", orva::testing::sceneText(true));
  std::this_thread::sleep_for(1500ms);
  for (int i = 1; i <= 5; ++i) {
    measure("A-" + std::to_string(i));
    EXPECT_EQ(curlB("GET", "/v1/measure?barcode=B-" + std::to_string(i)), 200) << b->text();
  }

  ASSERT_EQ(centralUntil("SELECT count(*) FROM measurements", "10\n"), "10\n")
      << a->text() << b->text();
  EXPECT_EQ(central("SELECT station_id, string_agg(local_id || '=' || sn || '/' || weight, ',' "
                    "ORDER BY local_id) FROM measurements GROUP BY station_id ORDER BY 1"),
            "DOCK-A|1=A-1/2.5,2=A-2/2.5,3=A-3/2.5,4=A-4/2.5,5=A-5/2.5\n"
            "DOCK-B|1=B-1/1.25,2=B-2/1.25,3=B-3/1.25,4=B-4/1.25,5=B-5/1.25\n");
  // Images from the station that ships them only.
  EXPECT_EQ(centralUntil("SELECT station_id, count(*) FROM measurement_images GROUP BY 1",
                         "DOCK-A|5\n", 10s),
            "DOCK-A|5\n");
  EXPECT_EQ(centralUntil("SELECT string_agg(station_id, ',' ORDER BY station_id) FROM stations",
                         "DOCK-A,DOCK-B\n", 25s),
            "DOCK-A,DOCK-B\n");
  // Same local ids, two stations: a deletion at one leaves the other's be.
  ASSERT_EQ(curlB("DELETE", "/v1/record", R"({"idList": [2]})"), 200);
  EXPECT_EQ(centralUntil("SELECT station_id, local_id FROM measurements WHERE deleted_at IS NOT "
                         "NULL",
                         "DOCK-B|2\n"),
            "DOCK-B|2\n");
  stop(a);
  stop(b);
  if (HasFailure()) std::cout << a->text() << b->text();
}

TEST_F(CentralStoreTest, RefusedTlsAWrongPasswordAndNoDatabaseAreSaidOnceAndThenShipped) {
  // TLS required against a server without it; behind it, a role whose
  // password is not the one in the station's password file, and no
  // database.
  pg->start(false);
  pg->createRole("station", "not-the-one-in-the-file");
  configure("DOCK-4", tcpConninfo(0, "require"));
  auto app = startStation();
  placeBox(*app);

  struct Fault {
    std::string said;  // in the station's line
    std::function<void()> fix;
  };
  const std::vector<Fault> faults = {
      {"server does not support SSL, but SSL was required", [&] {
         pg->stop();
         pg->start(true);
       }},
      {"password authentication failed for user \"station\"",
       [&] { pg->sql("ALTER ROLE station PASSWORD '" + std::string(kPassword) + "'"); }},
      {"database \"central\" does not exist",
       [&] { pg->sql("CREATE DATABASE central OWNER station"); }},
  };
  int measured = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.said);
    EXPECT_TRUE(app->waitForLine(fault.said, 60s)) << app->text();
    // The station runs on and stores its records, while its tries go on.
    measure("BOX-" + std::to_string(++measured));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(linesWith(app->lines(), fault.said), 1u) << app->text();
    fault.fix();
  }
  ASSERT_EQ(centralUntil("SELECT count(*) FROM measurements", "3\n", 60s), "3\n") << app->text();
  EXPECT_EQ(central("SELECT string_agg(sn, ',' ORDER BY local_id) FROM measurements"),
            "BOX-1,BOX-2,BOX-3\n");
  // Over TLS, as required, on the server's self-signed certificate.
  EXPECT_EQ(central("SELECT bool_and(s.ssl) FROM pg_stat_ssl s JOIN pg_stat_activity a USING "
                    "(pid) WHERE a.application_name = 'orva-station'"),
            "t\n");
  EXPECT_EQ(linesWith(app->lines(), "over TLS, central schema version"), 1u) << app->text();
  // Nothing said the password.
  EXPECT_EQ(app->text().find(kPassword), std::string::npos);
  measure("BOX-4");
  EXPECT_EQ(centralUntil("SELECT count(*) FROM measurements", "4\n"), "4\n");
  stop(app);
  if (HasFailure()) std::cout << app->text();
}

}  // namespace
