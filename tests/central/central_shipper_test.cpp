// The shipper's parts on their own: the station file's keys for the central
// store, the central schema's migrations against a real server (started
// together by several stations, and refused when the server's schema is
// newer), and the shipper on a real record file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "central/central_config.h"
#include "central/central_schema.h"
#include "central/central_shipper.h"
#include "central/pg_connection.h"
#include "common/child_process.h"
#include "common/own_network.h"
#include "common/stdout_capture.h"
#include "controllers/database_controller.h"
#include "postgres_server.h"
#include "store/store_fixture.h"
#include "support/yaml.h"

namespace {

using namespace std::chrono_literals;
using orva::central::CentralSettingsError;
using orva::central::centralSettingsOf;
using orva::testing::PostgresServer;

// Checks the path to the central store one layer at a time. Station file text is parsed and turned
// into optional central settings; then connections to a server made fresh for each test carry the
// migrations; last, a running shipper moves records from a station's own file to that server. The
// server tests share a fixture that creates an empty database and hands out the connection string.
// In them a connection is opened before it migrates, and the record file is initialised before
// records go in. The shipper is stopped before its captured output is read.
orva::StationSettings settingsOf(const std::string& text) {
  return orva::StationSettings(orva::parseStationText(text, "test_type.yml"));
}

TEST(CentralSettings, TakeAConnectionStringWithoutAPasswordAndSayWhatIsWrong) {
  // A non-empty error decides that the row must throw, and then conninfo and images are not looked
  // at. Otherwise an empty conninfo expects no settings at all, and images counts only where a
  // connection string is expected.
  struct Case {
    std::string file;
    std::string conninfo;  // "": no central store
    bool images;
    std::string error;  // start of the error text; "": none
  };
  // Rows without CentralImages expect true, so images are shipped unless the station file turns
  // them off. A key with no value or only blanks counts as no central store, not as an error.
  const std::vector<Case> cases = {
      {"ProductType: 0\n", "", true, ""},
      {"CentralStore:\n", "", true, ""},
      {"CentralStore: \"  \"\n", "", true, ""},
      {"CentralStore: \"host=db port=5432 dbname=orva user=st sslmode=require\"\n",
       "host=db port=5432 dbname=orva user=st sslmode=require", true, ""},
      {"CentralStore: postgresql://st@db:5432/orva?sslmode=require\nCentralImages: 0\n",
       "postgresql://st@db:5432/orva?sslmode=require", false, ""},
      {"CentralStore: \"dbname=orva passfile=/etc/orva/pgpass\"\nCentralImages: 1\n",
       "dbname=orva passfile=/etc/orva/pgpass", true, ""},
      {"CentralStore: dbname=orva\nCentralImages: false\n", "dbname=orva", false, ""},
      {"CentralStore: \"dbname=orva password=hunter2\"\n", "", true,
       "CentralStore holds a password"},
      {"CentralStore: postgresql://st:hunter2@db/orva\n", "", true,
       "CentralStore holds a password"},
      {"CentralStore: \"host=db dbname\"\n", "", true,
       "CentralStore is not a libpq connection string: missing \"=\" after \"dbname\""},
      {"CentralStore: \"host='db\"\n", "", true,
       "CentralStore is not a libpq connection string: unterminated quoted string"},
      {"CentralStore: \"colour=blue\"\n", "", true,
       "CentralStore is not a libpq connection string: invalid connection option \"colour\""},
      {"CentralStore: postgresql://db/orva?colour=blue\n", "", true,
       "CentralStore is not a libpq connection string: invalid URI query parameter: \"colour\""},
      {"CentralStore: [host=db]\n", "", true, "CentralStore is not a text: [host=db]"},
      {"CentralStore: {host: db}\n", "", true, "CentralStore is not a text"},
      {"CentralStore: dbname=orva\nCentralImages: 2\n", "", true, "CentralImages is not 0 or 1: 2"},
      {"CentralStore: dbname=orva\nCentralImages: [0]\n", "", true,
       "CentralImages is not 0 or 1: [0]"},
      {"CentralStore: dbname=orva\nCentralImages: no\n", "", true,
       "CentralImages is not 0 or 1: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const orva::StationSettings settings = settingsOf("%YAML:1.0\n---\n" + c.file);
    if (!c.error.empty()) {
      try {
        centralSettingsOf(settings);
        // Reached only if nothing was thrown. It records the failure without throwing, so the
        // remaining rows still run.
        ADD_FAILURE() << "taken";
      } catch (const CentralSettingsError& e) {
        // Only the start is compared, so a row may leave out whatever follows in the message.
        EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
        // A refused connection string must not be echoed with its password, since the message may
        // end up in a log. This bites in the two rows that contain hunter2.
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
      }
      continue;
    }
    const auto got = centralSettingsOf(settings);
    if (c.conninfo.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // Must be an ASSERT: the next lines dereference the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->conninfo, c.conninfo);
    EXPECT_EQ(got->images, c.images);
  }
}

class CentralServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orva::testing::enterOwnNetwork();
    pg = std::make_unique<PostgresServer>();
    pg->start();
    pg->sql("CREATE DATABASE central");
  }
  // The server's socket, trusted: no password needed.
  std::string conninfo() const {
    // libpq takes a host that begins with a slash as the directory of the Unix socket, and the
    // port then picks the socket file inside it.
    return "host=" + pg->socketDir() + " port=" + std::to_string(pg->port()) +
           " dbname=central user=postgres";
  }
  std::unique_ptr<PostgresServer> pg;
};

TEST_F(CentralServerTest, MigrationsRunOnceInOrderEvenWhenStationsStartTogether) {
  const int known = orva::central::knownCentralVersion();
  // With a single migration there would be no order to check.
  ASSERT_GE(known, 2);
  // Four stations at once on an empty database: one applies each
  // migration, the others find it applied.
  std::atomic<int> applied{0};
  // Sized before the threads start and never resized: each thread writes only its own element, so
  // no lock is needed. The counter is shared by all four and therefore atomic.
  std::vector<std::string> failures(4);
  std::vector<int> versions(4, 0);
  std::vector<std::thread> stations;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    stations.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole test program, so its text is
      // kept and compared after the join.
      try {
        // Declared before the connection that is given it, and so destroyed after it.
        orva::central::Waker waker;
        orva::central::PgConnection c(conninfo(), waker);
        c.connect();
        versions[static_cast<size_t>(i)] =
            orva::central::migrateCentralSchema(c, [&](const std::string&) { ++applied; });
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(i)] = e.what();
      }
    });
  }
  for (auto& t : stations) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(failures[static_cast<size_t>(i)], "");
    EXPECT_EQ(versions[static_cast<size_t>(i)], known);
  }
  // The total over all four stations: with two migrations it must be 2, not 8.
  EXPECT_EQ(applied.load(), known);
  std::string expected;
  // Built from the program's own list, so a new migration needs no change here, while one that
  // adds a table or view must also be entered in the list of names below.
  for (const auto& m : orva::central::centralMigrations()) {
    expected += std::to_string(m.version) + "|" + m.name + "\n";
  }
  EXPECT_EQ(pg->sql("SELECT version, name FROM central_schema_version ORDER BY version",
                    "central"),
            expected);
  // information_schema.tables lists views as well as tables, so the analyst's views appear among
  // the names.
  EXPECT_EQ(pg->sql("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM "
                    "information_schema.tables WHERE table_schema = 'public'",
                    "central"),
            "central_schema_version,latest_measurement_per_station,measurement_images,"
            "measurements,measurements_per_station_per_day,stations,"
            "stations_not_seen_for_a_minute\n");

  // A newer schema than this program knows: refused, and nothing changed.
  pg->sql("INSERT INTO central_schema_version (version, name) VALUES (" +
              std::to_string(known + 1) + ", 'from a newer station')",
          "central");
  orva::central::Waker waker;
  orva::central::PgConnection c(conninfo(), waker);
  c.connect();
  try {
    orva::central::migrateCentralSchema(c, [](const std::string&) {});
    ADD_FAILURE() << "a newer schema was taken";
  } catch (const orva::central::NewerCentralSchema& e) {
    EXPECT_EQ(e.found, known + 1);
    EXPECT_EQ(std::string(e.what()),
              "the central schema is at version " + std::to_string(known + 1) +
                  ", newer than the " + std::to_string(known) +
                  " this station knows; the station writes nothing there until it is updated");
  }
}

TEST_F(CentralServerTest, AStationMeetingANewerSchemaSaysSoOnceShipsNothingThenShips) {
  // A record file of the station's own, with two records and its identity.
  orva::testing::TempDir folder;
  boost::asio::io_context loop;
  orva::DatabaseController store(loop, folder.path());
  orva::testing::awaitOn(loop, store.onInit());
  EXPECT_EQ(orva::testing::awaitOn(loop, store.keepStationId("ST-9")), "ST-9");
  // Kept once: a later name (another camera's serial) is not taken.
  EXPECT_EQ(orva::testing::awaitOn(loop, store.keepStationId("OTHER")), "ST-9");
  orva::testing::awaitOn(loop, store.addMeasurement(orva::testing::sampleRecord("ONE")));
  orva::testing::awaitOn(loop, store.addMeasurement(orva::testing::sampleRecord("TWO")));

  {
    orva::central::Waker waker;
    orva::central::PgConnection c(conninfo(), waker);
    c.connect();
    // The tables must exist first: the version row is inserted into one of them and the count
    // below reads another.
    orva::central::migrateCentralSchema(c, [](const std::string&) {});
  }
  pg->sql("INSERT INTO central_schema_version (version, name) VALUES (99, 'newer')", "central");

  orva::central::ShipperOptions options;
  options.recordFile = store.path();
  options.stationDir = folder.path();
  options.conninfo = conninfo();
  // Keeps the retries short, so that the four seconds below leave room for several tries and a
  // single message means the repeats were held back.
  options.maxRetry = 1s;
  // Started before the shipper, so that its first lines are captured too.
  orva::testing::StdoutCapture log;
  orva::central::CentralShipper shipper(options);
  shipper.start();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(pg->sql("SELECT count(*) FROM measurements", "central"), "0\n");
  // Takes away the only obstacle while the shipper keeps running; it has to recover by itself,
  // without a restart.
  pg->sql("DELETE FROM central_schema_version WHERE version = 99", "central");
  std::string shipped;
  // Up to 100 rounds of 100 ms, so about ten seconds plus the queries. It ends early once both
  // rows are there, and the last answer is judged after the log is available to explain a failure.
  for (int i = 0; i < 100 && shipped != "ST-9|1|ONE\nST-9|2|TWO\n"; ++i) {
    std::this_thread::sleep_for(100ms);
    shipped = pg->sql("SELECT station_id, local_id, sn FROM measurements ORDER BY 2", "central");
  }
  shipper.stop();
  const std::string text = log.finish();
  EXPECT_EQ(shipped, "ST-9|1|ONE\nST-9|2|TWO\n") << text;
  EXPECT_NE(text.find("[CentralStore] 2 records stored before are queued for the central store"),
            std::string::npos)
      << text;
  size_t said = 0;
  // Each search resumes one character past the last match; from the same position it would find
  // that match again without end.
  for (size_t at = text.find("newer than the"); at != std::string::npos;
       at = text.find("newer than the", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << text;
  EXPECT_NE(text.find("[CentralStore] ❌ Central store unreachable, records wait in the station: "
                      "the central schema is at version 99, newer than the "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[CentralStore] ✅ Central store reachable again after "), std::string::npos)
      << text;
  orva::testing::awaitOn(loop, store.onClose());
}

}  // namespace
