// The record store on a real SQLite file in a folder of its own, checked
// from the outside with the sqlite3 shell where the file itself matters.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/stdout_capture.h"
#include "controllers/database_controller.h"
#include "store_fixture.h"

namespace {

using namespace std::chrono_literals;
using orva::DatabaseController;
using orva::testing::awaitOn;
using orva::testing::ChildProcess;
using orva::testing::sampleRecord;
using orva::testing::StdoutCapture;
using orva::testing::TempDir;
using Record = DatabaseController::Record;

// What the sqlite3 shell prints for `sql` on `file`, trailing newline cut.
std::string shell(const std::string& file, const std::string& sql) {
  const std::string command = "sqlite3 '" + file + "' \"" + sql + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// yyyy-mm-ddThh:mm:ss.mmm with three more digits or none.
bool looksLikeCreatedAt(const std::string& t) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (t.size() != shape.size() && t.size() != shape.size() + 3) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char want = i < shape.size() ? shape[i] : 'd';
    if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != want) return false;
  }
  return true;
}

ChildProcess::Options command(std::vector<std::string> argv) {
  ChildProcess::Options options;
  options.argv = std::move(argv);
  return options;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  boost::asio::io_context loop;
  std::string file = dir.file(DatabaseController::kFileName);

  // A started controller, its open finished.
  std::unique_ptr<DatabaseController> started() {
    auto store = std::make_unique<DatabaseController>(loop, dir.path());
    awaitOn(loop, store->onInit());
    awaitOn(loop, store->database());
    return store;
  }
};

TEST_F(StoreTest, FirstStartCreatesTheFileAndASecondStartOpensIt) {
  // One capture over the whole first start: the open runs on the store's own thread and
  // may log at any moment after onInit.
  StdoutCapture opening;
  auto store = std::make_unique<DatabaseController>(loop, dir.path());
  awaitOn(loop, store->onInit());
  awaitOn(loop, store->addMeasurement(sampleRecord("FIRST")));
  loop.restart();
  loop.poll();
  const std::string firstLog = opening.finish();
  EXPECT_EQ(occurrences(firstLog, "[DatabaseController] Database path: " + file + "\n"), 1u)
      << firstLog;
  for (const char* line : {"Creating database tables...", "Database tables created successfully",
                           "Database opened successfully", "Database initialization completed"}) {
    EXPECT_EQ(occurrences(firstLog, std::string("[DatabaseController] ") + line + "\n"), 1u)
        << firstLog;
  }
  EXPECT_EQ(shell(file, "PRAGMA user_version"), "3");
  EXPECT_EQ(shell(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(
      shell(file,
            "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'measurements'"),
      "CREATE TABLE measurements (id INTEGER PRIMARY KEY AUTOINCREMENT, length REAL NOT NULL, "
      "width REAL NOT NULL, height REAL NOT NULL, weight REAL NOT NULL, temperature REAL NOT NULL, "
      "sn TEXT NOT NULL, created_at TEXT NOT NULL, device_id TEXT NOT NULL, measurement_type TEXT "
      "NOT NULL, calibration_data TEXT NOT NULL, image TEXT, station_id TEXT NOT NULL DEFAULT '')");
  // Beside the table, what replication to a central store needs.
  EXPECT_EQ(shell(file,
                  "SELECT group_concat(type || ' ' || name, ', ') FROM (SELECT type, name FROM "
                  "sqlite_master WHERE name NOT IN ('measurements', 'sqlite_sequence') AND "
                  "name NOT LIKE 'sqlite_autoindex%' ORDER BY name)"),
            "table central_deleted, trigger central_mark_delete, trigger central_mark_insert, "
            "table central_pending, table station_metadata");
  awaitOn(loop, store->onClose());
  store.reset();

  StdoutCapture second;
  auto again = started();
  EXPECT_EQ(awaitOn(loop, again->getRecordCount()), 1);
  const std::string secondLog = second.finish();
  EXPECT_EQ(secondLog.find("Creating database tables"), std::string::npos) << secondLog;
  EXPECT_NE(secondLog.find("[DatabaseController] Database opened successfully"), std::string::npos);
  EXPECT_EQ(shell(file, "PRAGMA user_version"), "3");
}

TEST_F(StoreTest, ListsNewestFirstAndCounts) {
  auto store = started();
  EXPECT_TRUE(awaitOn(loop, store->getMeasurements()).empty());
  EXPECT_EQ(awaitOn(loop, store->getRecordCount()), 0);

  for (const char* sn : {"A", "B", "C"}) awaitOn(loop, store->addMeasurement(sampleRecord(sn)));
  StdoutCapture log;
  const auto rows = awaitOn(loop, store->getMeasurements());
  const auto count = awaitOn(loop, store->getRecordCount());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["sn"], "C");
  EXPECT_EQ(rows[1]["sn"], "B");
  EXPECT_EQ(rows[2]["sn"], "A");
  EXPECT_EQ(count, 3);
  EXPECT_NE(log.finish().find("[DatabaseController] Retrieved 3 measurements\n"),
            std::string::npos);
  EXPECT_NE(log.finish().find("[DatabaseController] Total record count: 3\n"), std::string::npos);

  // Every column, in table order, with the kinds SQLite stored.
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "length", "width", "height", "weight",
                                            "temperature", "sn", "created_at", "device_id",
                                            "measurement_type", "calibration_data", "image",
                                            "station_id"}));
  EXPECT_TRUE(rows[0]["id"].is_number_integer());
  EXPECT_TRUE(rows[0]["length"].is_number_float());
}

TEST_F(StoreTest, GivenIdAndCreatedAtAreReplaced) {
  auto store = started();
  awaitOn(loop, store->addMeasurement(sampleRecord("FIRST")));
  Record record = sampleRecord("SECOND");
  record["id"] = 4242;
  record["created_at"] = "1999-01-01T00:00:00.000";
  record["width"] = 0;  // an integer where a real belongs: stored as a real
  StdoutCapture log;
  awaitOn(loop, store->addMeasurement(record));
  EXPECT_NE(log.finish().find("[DatabaseController] Added measurement with id: 2\n"),
            std::string::npos)
      << log.finish();
  const auto rows = awaitOn(loop, store->getMeasurements());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], 2);
  EXPECT_EQ(rows[0]["sn"], "SECOND");
  const std::string createdAt = rows[0]["created_at"];
  EXPECT_TRUE(looksLikeCreatedAt(createdAt)) << createdAt;
  EXPECT_NE(createdAt, "1999-01-01T00:00:00.000");
  EXPECT_TRUE(rows[0]["width"].is_number_float());
  EXPECT_EQ(shell(file, "SELECT typeof(width) FROM measurements WHERE id = 2"), "real");
}

TEST_F(StoreTest, DeletesTheGivenIdsAndCountsWhatExisted) {
  auto store = started();
  for (int i = 1; i <= 6; ++i)
    awaitOn(loop, store->addMeasurement(sampleRecord("R" + std::to_string(i))));
  struct Case {
    std::vector<int64_t> ids;
    int64_t deleted;
    const char* logged;  // nullptr: no line at all
  } cases[] = {
      {{5, 999}, 1, "[DatabaseController] Deleted 1 measurements\n"},
      {{}, 0, nullptr},
      {{5}, 0, "[DatabaseController] Deleted 0 measurements\n"},  // already gone
      {{1, 2, 2, 3}, 3, "[DatabaseController] Deleted 3 measurements\n"},
      {{-1, 0, INT64_MAX}, 0, "[DatabaseController] Deleted 0 measurements\n"},
  };
  for (const auto& c : cases) {
    StdoutCapture log;
    EXPECT_EQ(awaitOn(loop, store->deleteMeasurements(c.ids)), c.deleted)
        << ::testing::PrintToString(c.ids);
    if (c.logged != nullptr) {
      EXPECT_EQ(log.finish(), c.logged);
    } else {
      EXPECT_EQ(log.finish(), "");
    }
  }
  EXPECT_EQ(shell(file, "SELECT group_concat(id) FROM measurements"), "4,6");
}

TEST_F(StoreTest, RefusedRecordsAreNotStored) {
  auto store = started();
  Record noSn = sampleRecord("X");
  noSn.erase("sn");
  Record unknownColumn = sampleRecord("X");
  // A key is never pasted into the statement, however it reads.
  unknownColumn["sn) VALUES ('x'); DROP TABLE measurements; --"] = "y";
  Record nested = sampleRecord("X");
  nested["image"] = nlohmann::ordered_json::array({1, 2});
  struct Case {
    const char* name;
    Record record;
    const char* error;
  } cases[] = {
      {"no sn", noSn, "NOT NULL constraint failed: measurements.sn"},
      {"unknown column", unknownColumn, "no column named"},
      {"list value", nested, "unsupported value for column image"},
      {"not a map", nlohmann::ordered_json::array({1}), "a record is a map"},
  };
  for (const auto& c : cases) {
    StdoutCapture log;
    EXPECT_ANY_THROW(awaitOn(loop, store->addMeasurement(c.record))) << c.name;
    const std::string text = log.finish();
    EXPECT_NE(text.find("[DatabaseController] Error adding measurement: "), std::string::npos)
        << c.name;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_EQ(awaitOn(loop, store->getRecordCount()), 0);
  EXPECT_EQ(shell(file, "SELECT count(*) FROM measurements"), "0");
}

TEST_F(StoreTest, HostileTextsAreStoredAndReadBackUnchanged) {
  auto store = started();
  Record record = sampleRecord("x'); DROP TABLE measurements; --");
  record["device_id"] = "\"quoted\" 'single' ; semicolon";
  record["measurement_type"] = "SELECT * FROM measurements WHERE 1=1 OR ''=''";
  record["calibration_data"] = std::string("line\nbreak\ttab \\ backslash NUL-free ünïcødé 📦");
  record["image"] = nullptr;
  awaitOn(loop, store->addMeasurement(record));
  const auto rows = awaitOn(loop, store->getMeasurements());
  ASSERT_EQ(rows.size(), 1u);
  for (const char* key : {"sn", "device_id", "measurement_type", "calibration_data"}) {
    EXPECT_EQ(rows[0][key], record[key]) << key;
  }
  EXPECT_TRUE(rows[0]["image"].is_null());
  EXPECT_EQ(shell(file, "SELECT count(*) FROM sqlite_master WHERE name = 'measurements'"), "1");
}

TEST_F(StoreTest, UsesThatStartTogetherShareOneOpen) {
  StdoutCapture log;
  DatabaseController a(loop, dir.path());
  DatabaseController b(loop, dir.path());
  std::shared_ptr<orva::SqliteDatabase> first;
  std::shared_ptr<orva::SqliteDatabase> second;
  int done = 0;
  auto keep = [&done](std::shared_ptr<orva::SqliteDatabase>& into) {
    return [&into, &done](std::exception_ptr e, std::shared_ptr<orva::SqliteDatabase> db) {
      if (!e) into = std::move(db);
      ++done;
    };
  };
  boost::asio::co_spawn(loop, a.database(), keep(first));
  boost::asio::co_spawn(loop, b.database(), keep(second));
  while (done < 2) loop.run_one();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  const std::string text = log.finish();
  EXPECT_EQ(occurrences(text, "Database path: "), 1u) << text;
  EXPECT_EQ(occurrences(text, "Creating database tables..."), 1u) << text;
}

// An unreadable store is not an empty one: every operation fails.
TEST_F(StoreTest, NotADatabaseIsLoggedAndFailsEveryOperation) {
  { std::ofstream(file, std::ios::binary) << std::string(4096, 'x'); }
  StdoutCapture log;
  DatabaseController store(loop, dir.path());
  awaitOn(loop, store.onInit());  // SQLite itself is fine
  EXPECT_ANY_THROW(awaitOn(loop, store.getMeasurements()));
  EXPECT_ANY_THROW(awaitOn(loop, store.getRecordCount()));
  EXPECT_ANY_THROW(awaitOn(loop, store.deleteMeasurements({1})));
  EXPECT_ANY_THROW(awaitOn(loop, store.addMeasurement(sampleRecord("X"))));
  loop.restart();
  loop.poll();
  const std::string text = log.finish();
  for (const char* line :
       {"[DatabaseController] Error initializing database: file is not a database",
        "[DatabaseController] Database initialization failed: file is not a database",
        "[DatabaseController] Error getting measurements: file is not a database",
        "[DatabaseController] Error getting record count: file is not a database",
        "[DatabaseController] Error deleting measurements: file is not a database",
        "[DatabaseController] Error adding measurement: file is not a database"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Each use after a failed open tries again (the first list may still share
  // onInit's open); the file was never touched.
  EXPECT_GE(occurrences(text, "Database path: "), 4u);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
}

TEST(CreatedAt, MillisecondsAlwaysMicrosecondsWhenNotZero) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 3 / 5} + 14h + 7min + 9s;
  struct Case {
    microseconds sub;
    const char* text;
  } cases[] = {
      {123456us, "2026-03-05T14:07:09.123456"}, {120000us, "2026-03-05T14:07:09.120"},
      {0us, "2026-03-05T14:07:09.000"},         {1us, "2026-03-05T14:07:09.000001"},
      {999999us, "2026-03-05T14:07:09.999999"}, {5000us, "2026-03-05T14:07:09.005"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatabaseController::createdAtText(system_clock::time_point(base + c.sub)), c.text);
  }
  // Text order is time order across the two lengths, which the listing relies on.
  EXPECT_LT(DatabaseController::createdAtText(system_clock::time_point(base + 120000us)),
            DatabaseController::createdAtText(system_clock::time_point(base + 120001us)));
}

// Another writer holds the file's write lock, so the store's thread sits on
// its first insert while more jobs arrive. The queue takes kJobLimit of them;
// every job past that fails at once the way each operation fails, and every
// accepted insert is stored once the writer lets go.
TEST_F(StoreTest, AFullQueueRefusesFurtherJobsAndKeepsTheAcceptedOnes) {
  auto store = started();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::set<std::string> added;
  std::set<std::string> refused;
  auto add = [&](const std::string& sn) {
    boost::asio::co_spawn(loop, store->addMeasurement(sampleRecord(sn)),
                          [&, sn](std::exception_ptr e, int64_t) { (e ? refused : added).insert(sn); });
    loop.restart();
    loop.poll();
  };
  StdoutCapture log;
  add("HELD");
  // Long enough for the store's thread to take that insert and wait on the
  // lock (well within the store's five-second busy wait).
  std::this_thread::sleep_for(300ms);
  const size_t extra = 5;
  for (size_t i = 0; i < DatabaseController::kJobLimit + extra; ++i) add("Q" + std::to_string(i));
  EXPECT_EQ(refused.size(), extra);
  EXPECT_TRUE(added.empty());

  // The readers meet the same full queue and fail the same way.
  EXPECT_ANY_THROW(awaitOn(loop, store->getMeasurements()));
  EXPECT_ANY_THROW(awaitOn(loop, store->getRecordCount()));
  EXPECT_ANY_THROW(awaitOn(loop, store->deleteMeasurements({1})));

  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  const size_t offered = DatabaseController::kJobLimit + extra + 1;
  loop.restart();
  while (added.size() + refused.size() < offered) loop.run_one();
  const std::string text = log.finish();

  EXPECT_EQ(added.size(), DatabaseController::kJobLimit + 1);
  EXPECT_TRUE(added.count("HELD"));
  const std::string busy = "the record store is busy: " +
                           std::to_string(DatabaseController::kJobLimit) + " jobs are waiting\n";
  EXPECT_EQ(occurrences(text, "[DatabaseController] Error adding measurement: " + busy), extra)
      << text;
  for (const char* line : {"Error getting measurements: ", "Error getting record count: ",
                           "Error deleting measurements: "}) {
    EXPECT_EQ(occurrences(text, std::string("[DatabaseController] ") + line + busy), 1u)
        << line << "\n"
        << text;
  }
  EXPECT_EQ(occurrences(text, "[DatabaseController] Added measurement with id: "), added.size());
  std::set<std::string> stored;
  std::istringstream sns(shell(file, "SELECT sn FROM measurements"));
  for (std::string sn; sns >> sn;) stored.insert(sn);
  EXPECT_EQ(stored, added);
  // The queue drained, so the store takes work again.
  awaitOn(loop, store->addMeasurement(sampleRecord("AFTER")));
  EXPECT_EQ(awaitOn(loop, store->getRecordCount()), static_cast<int64_t>(added.size() + 1));
}

// A child adding records as fast as it can is killed at random moments;
// every insert it reported complete must be in an intact file afterwards.
TEST_F(StoreTest, CompletedInsertsSurviveSigkill) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(30, 600);
  std::set<int64_t> reported;
  const std::string added = "[DatabaseController] Added measurement with id: ";
  for (int round = 0; round < 20; ++round) {
    ChildProcess writer(
        command({orva::testing::stationBinDir() + "/store_tool", "insert-loop", dir.path()}));
    writer.waitForLine("Database opened successfully", 20s);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    writer.signal(SIGKILL);
    ASSERT_EQ(writer.wait(20s), std::optional<int>(128 + SIGKILL)) << writer.text();
    for (const auto& line : writer.lines()) {
      // The line is written in one piece after the commit, so a kill
      // cannot leave half of one.
      const size_t at = line.find(added);
      if (at != std::string::npos) reported.insert(std::stoll(line.substr(at + added.size())));
    }
  }
  ASSERT_FALSE(reported.empty()) << "no insert ever completed (seed " << seed << ")";
  EXPECT_EQ(shell(file, "PRAGMA integrity_check"), "ok");
  std::set<int64_t> stored;
  std::istringstream ids(shell(file, "SELECT id FROM measurements"));
  for (int64_t id; ids >> id;) stored.insert(id);
  for (const int64_t id : reported)
    EXPECT_TRUE(stored.count(id)) << "lost id " << id << " (seed " << seed << ")";
}

// On a read-only file system the file cannot be opened for writing; each
// operation logs and fails, and the process carries on to the end.
TEST_F(StoreTest, ReadOnlyFileSystemIsLoggedAndSurvived) {
  {
    auto store = started();
    awaitOn(loop, store->addMeasurement(sampleRecord("BEFORE")));
    awaitOn(loop, store->onClose());
  }
  const std::string tool = orva::testing::stationBinDir() + "/store_tool";
  // The folder is remounted read-only in a mount namespace of the probe's own.
  const std::string script =
      "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && exec \"$2\" probe \"$1\"";
  ChildProcess probe(command({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                              script, "sh", dir.path(), tool}));
  ASSERT_EQ(probe.wait(30s), std::optional<int>(0)) << probe.text();
  const std::string text = probe.text();
  for (const char* line : {"[DatabaseController] Error initializing database: ",
                           "[DatabaseController] Error adding measurement: ", "probe: add failed: ",
                           "[DatabaseController] Error getting measurements: ",
                           "probe: rows failed: ",
                           "[DatabaseController] Error getting record count: ",
                           "probe: count failed: ",
                           "[DatabaseController] Error deleting measurements: ",
                           "probe: deleted failed: ", "probe done\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(shell(file, "SELECT group_concat(sn) FROM measurements"), "BEFORE");
}

// The file removed, then replaced by another one, while the store has it
// open: each time the next record goes into the file under the name, never
// into one nobody can reach.
TEST_F(StoreTest, ARemovedOrReplacedFileIsOpenedAgainUnderItsName) {
  auto store = started();
  awaitOn(loop, store->addMeasurement(sampleRecord("FIRST")));
  // The file alone, as a person would: its log stays behind and must not
  // bring the old record into the new file.
  std::filesystem::remove(file);
  StdoutCapture log;
  awaitOn(loop, store->addMeasurement(sampleRecord("AFTER_REMOVE")));
  EXPECT_NE(log.finish().find("[DatabaseController] Database file was removed or replaced, "
                              "opening it again: " + file + "\n"),
            std::string::npos)
      << log.finish();
  EXPECT_EQ(shell(file, "SELECT group_concat(sn) FROM measurements"), "AFTER_REMOVE");
  EXPECT_EQ(shell(file, "PRAGMA user_version"), "3");

  // Another store file moved into its place (a restore from a backup).
  TempDir other;
  {
    DatabaseController elsewhere(loop, other.path());
    awaitOn(loop, elsewhere.onInit());
    awaitOn(loop, elsewhere.addMeasurement(sampleRecord("RESTORED")));
    awaitOn(loop, elsewhere.onClose());
  }
  std::filesystem::rename(other.file(DatabaseController::kFileName), file);
  awaitOn(loop, store->addMeasurement(sampleRecord("AFTER_RESTORE")));
  EXPECT_EQ(awaitOn(loop, store->getRecordCount()), 2);
  EXPECT_EQ(shell(file, "SELECT group_concat(sn) FROM measurements ORDER BY id"),
            "RESTORED,AFTER_RESTORE");
}

// A large delete commits a batch at a time and takes each deleted record's
// image with it; the images of the records that stay, and files that are
// no record's image, stay.
TEST_F(StoreTest, ALargeDeleteRemovesTheRecordsAndTheirImagesOnly) {
  auto store = started();
  const int64_t rows = 2 * static_cast<int64_t>(DatabaseController::kDeleteBatch) + 500;
  shell(file, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(rows) +
                  ") INSERT INTO measurements (length, width, height, weight, temperature, sn, "
                  "created_at, device_id, measurement_type, calibration_data) SELECT 1, 1, 1, 0, "
                  "0, 'S', '2026', 'D', 'KIOSK', 'measurement_' || (1000 + i) FROM n");
  const std::filesystem::path images = dir.file("Images");
  std::filesystem::create_directory(images);
  for (const int64_t id : {1, 2, 3, 2500}) {
    std::ofstream(images / (std::to_string(1000 + id) + ".jpg")) << "jpeg";
  }
  std::ofstream(images / "notes.txt") << "kept";

  std::vector<int64_t> ids;
  for (int64_t id = 2; id <= rows; ++id) ids.push_back(id);
  ids.push_back(rows + 7);  // names no record
  StdoutCapture log;
  EXPECT_EQ(awaitOn(loop, store->deleteMeasurements(ids)), rows - 1);
  EXPECT_EQ(log.finish(), "[DatabaseController] Deleted " + std::to_string(rows - 1) +
                              " measurements\n");
  EXPECT_EQ(shell(file, "SELECT group_concat(id) FROM measurements"), "1");
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(images))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"1001.jpg", "notes.txt"}));
}

TEST(ImageNameOfTag, OnlyAMeasurementTagWithDigitsNamesAnImage) {
  struct Case {
    const char* tag;
    std::optional<std::string> name;
  } cases[] = {
      {"measurement_1765800000123", "1765800000123.jpg"},
      {"measurement_0", std::nullopt},
      {"measurement_", std::nullopt},
      {"measurement_12/../../x", std::nullopt},
      {"measurement_-5", std::nullopt},
      {"calibration_12", std::nullopt},
      {"measurement_99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DatabaseController::imageNameOfTag(c.tag), c.name) << c.tag;
}

}  // namespace

namespace {

// The table of schema version 1, as the station wrote it before records
// named their station.
constexpr const char* kVersion1Table =
    "CREATE TABLE measurements (id INTEGER PRIMARY KEY AUTOINCREMENT, length REAL NOT NULL, "
    "width REAL NOT NULL, height REAL NOT NULL, weight REAL NOT NULL, temperature REAL NOT NULL, "
    "sn TEXT NOT NULL, created_at TEXT NOT NULL, device_id TEXT NOT NULL, measurement_type TEXT "
    "NOT NULL, calibration_data TEXT NOT NULL, image TEXT)";

TEST_F(StoreTest, AVersion1FileGetsTheStationColumnOnceAndKeepsItsRows) {
  shell(file, std::string(kVersion1Table) +
                  "; INSERT INTO measurements VALUES (7, 300.0, 200.0, 150.0, 2.5, 0.0, 'OLD', "
                  "'2026-01-02T03:04:05.678', 'VCAM', 'KIOSK', 'measurement_1', NULL); "
                  "PRAGMA user_version=1;");
  ASSERT_EQ(shell(file, "PRAGMA user_version"), "1");
  StdoutCapture log;
  {
    auto store = started();
    const auto rows = awaitOn(loop, store->getMeasurements());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], 7);
    EXPECT_EQ(rows[0]["sn"], "OLD");
    EXPECT_EQ(rows[0]["created_at"], "2026-01-02T03:04:05.678");
    EXPECT_EQ(rows[0]["station_id"], "");
    EXPECT_TRUE(rows[0]["image"].is_null());
    Record record = sampleRecord("NEW");
    record["station_id"] = "ST-1";
    EXPECT_EQ(awaitOn(loop, store->addMeasurement(record)), 8);
    awaitOn(loop, store->onClose());
  }
  EXPECT_EQ(shell(file, "PRAGMA user_version"), "3");
  EXPECT_EQ(shell(file, "SELECT id, sn, station_id FROM measurements ORDER BY id"),
            "7|OLD|\n8|NEW|ST-1");
  // A second start finds version 3 and leaves the table alone.
  auto again = started();
  EXPECT_EQ(awaitOn(loop, again->getRecordCount()), 2);
  const std::string text = log.finish();
  EXPECT_EQ(occurrences(text, "[DatabaseController] Database migrated successfully"), 1u) << text;
}

// A file of version 2 gains what replication needs and nothing else: its
// records stay, and no marks are written until a central store is
// configured (the shipper's 'central_marks'); from then on the mark comes
// with the record, and a deletion keeps the whole record for shipping.
TEST_F(StoreTest, AVersion2FileGetsReplicationMarksOnlyOnceACentralStoreTakesThem) {
  shell(file, std::string(kVersion1Table) +
                  "; ALTER TABLE measurements ADD COLUMN station_id TEXT NOT NULL DEFAULT ''; "
                  "INSERT INTO measurements VALUES (3, 300.0, 200.0, 150.0, 2.5, 0.0, 'OLD', "
                  "'2026-01-02T03:04:05.678', 'VCAM', 'KIOSK', 'measurement_1', NULL, 'A'); "
                  "PRAGMA user_version=2;");
  auto store = started();
  EXPECT_EQ(shell(file, "PRAGMA user_version"), "3");
  EXPECT_EQ(awaitOn(loop, store->addMeasurement(sampleRecord("UNMARKED"))), 4);
  EXPECT_EQ(shell(file, "SELECT count(*) FROM central_pending"), "0");

  shell(file, "INSERT INTO station_metadata VALUES ('central_marks', 'now')");
  EXPECT_EQ(awaitOn(loop, store->addMeasurement(sampleRecord("MARKED"))), 5);
  EXPECT_EQ(awaitOn(loop, store->addMeasurement(sampleRecord("MARKED TOO"))), 6);
  EXPECT_EQ(shell(file, "SELECT group_concat(id) FROM central_pending"), "5,6");
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(awaitOn(loop, store->deleteMeasurements({3, 5, 42})), 2);
  EXPECT_EQ(shell(file, "SELECT group_concat(id) FROM central_pending"), "6");
  EXPECT_EQ(shell(file,
                  "SELECT id, json_extract(record, '$.sn'), json_extract(record, '$.length'), "
                  "json_extract(record, '$.station_id') FROM central_deleted ORDER BY id"),
            "3|OLD|300.0|A\n5|MARKED|300.0|");
  EXPECT_EQ(shell(file, "SELECT json_extract(record, '$.created_at') FROM central_deleted "
                        "WHERE id = 3"),
            "2026-01-02T03:04:05.678");
  const int64_t deletedAt = std::stoll(shell(file, "SELECT max(deleted_at_ms) FROM central_deleted"));
  const int64_t beforeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               before.time_since_epoch()).count();
  EXPECT_GE(deletedAt, beforeMs - 1000);
  EXPECT_LE(deletedAt, beforeMs + 60000);
  // The listing is what it was: the table's columns only.
  const auto rows = awaitOn(loop, store->getMeasurements());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 13u);
}

// The station's name is kept once: the first one given stays, whatever
// comes later, and a reopened file knows it at once.
TEST_F(StoreTest, TheStationIdentityIsKeptOnceAndKnownAfterAReopen) {
  {
    auto store = started();
    EXPECT_FALSE(store->keptStationId().has_value());
    EXPECT_EQ(awaitOn(loop, store->keepStationId("")), "");
    EXPECT_FALSE(store->keptStationId().has_value());
    EXPECT_EQ(awaitOn(loop, store->keepStationId("VCAM0001")), "VCAM0001");
    EXPECT_EQ(awaitOn(loop, store->keepStationId("VCAM0002")), "VCAM0001");
    EXPECT_EQ(store->keptStationId(), std::optional<std::string>("VCAM0001"));
    awaitOn(loop, store->onClose());
  }
  auto again = started();
  EXPECT_EQ(again->keptStationId(), std::optional<std::string>("VCAM0001"));
  EXPECT_EQ(shell(file, "SELECT key, value FROM station_metadata"), "station_id|VCAM0001");
}

TEST_F(StoreTest, PagesByIdNeitherSkipNorRepeatWhileRecordsComeAndGo) {
  auto store = started();
  for (int i = 0; i < 7; ++i) awaitOn(loop, store->addMeasurement(sampleRecord("A")));
  for (const bool newest : {true, false}) {
    SCOPED_TRACE(newest ? "newest" : "oldest");
    // Ids of the records that exist all along, as a reader must see them.
    std::vector<int64_t> seen;
    DatabaseController::Selection selection;
    selection.newestFirst = newest;
    selection.limit = 3;
    selection.sn = "A";
    for (int page = 0; page < 10; ++page) {
      const auto rows = awaitOn(loop, store->selectMeasurements(selection));
      for (const auto& row : rows) seen.push_back(row["id"].get<int64_t>());
      if (rows.size() < selection.limit) break;
      selection.afterId = rows.back()["id"].get<int64_t>();
      // Between pages: a record of the next page goes, a new one comes, and
      // one already seen goes. None of them moves the rest.
      awaitOn(loop, store->deleteMeasurements(
                        {seen.front(), *selection.afterId + (newest ? -1 : 1)}));
      awaitOn(loop, store->addMeasurement(sampleRecord("B")));
    }
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_TRUE(newest ? seen[i] < seen[i - 1] : seen[i] > seen[i - 1]);
    }
    const std::set<int64_t> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "a record was repeated";
    // Every "A" record that was never deleted was seen.
    DatabaseController::Selection all;
    all.sn = "A";
    all.limit = 1000;
    for (const auto& row : awaitOn(loop, store->selectMeasurements(all))) {
      EXPECT_TRUE(unique.count(row["id"].get<int64_t>())) << row["id"];
    }
  }
}

// A listing read in batches by id: the ids in the listing's order (records
// of the same time oldest id first, as the whole listing has them), then
// each batch written on the store's thread in the order asked, without the
// records deleted meanwhile.
TEST_F(StoreTest, AListingReadByIdKeepsItsOrderAndLeavesOutWhatWentMeanwhile) {
  auto store = started();
  shell(file,
        "INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at, "
        "device_id, measurement_type, calibration_data) VALUES "
        "(1, 1, 1, 1, 0, 'one', '2026-01-01T00:00:01.000', 'D', 'KIOSK', 'x'), "
        "(1, 1, 1, 1, 0, 'two', '2026-01-01T00:00:02.000', 'D', 'KIOSK', 'x'), "
        "(1, 1, 1, 1, 0, 'three', '2026-01-01T00:00:02.000', 'D', 'KIOSK', 'x'), "
        "(1, 1, 1, 1, 0, 'four', '2026-01-01T00:00:00.500', 'D', 'KIOSK', 'x')");
  const std::vector<int64_t> ids = awaitOn(loop, store->getMeasurementIds());
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 1, 4}));
  std::vector<int64_t> listed;
  for (const auto& row : awaitOn(loop, store->getMeasurements())) {
    listed.push_back(row["id"].get<int64_t>());
  }
  EXPECT_EQ(listed, ids);

  awaitOn(loop, store->deleteMeasurements({3}));
  const std::thread::id loopThread = std::this_thread::get_id();
  auto writtenOn = std::make_shared<std::thread::id>();
  DatabaseController::BatchWriter write = [writtenOn](std::vector<Record>& rows) {
    *writtenOn = std::this_thread::get_id();
    std::string text;
    for (const auto& row : rows) text += row["sn"].get<std::string>() + ";";
    return text;
  };
  const auto batch =
      awaitOn(loop, store->writeMeasurementsById({2, 3, 1, 99}, std::move(write)));
  EXPECT_EQ(batch.text, "two;one;");
  EXPECT_EQ(batch.rows, 2u);
  EXPECT_EQ(batch.lastId, std::optional<int64_t>(1));
  EXPECT_NE(*writtenOn, loopThread);
  EXPECT_NE(*writtenOn, std::thread::id());

  DatabaseController::BatchWriter never = [](std::vector<Record>&) -> std::string {
    throw std::logic_error("no rows, nothing to write");
  };
  const auto none = awaitOn(loop, store->writeMeasurementsById({3, 99}, std::move(never)));
  EXPECT_EQ(none.rows, 0u);
  EXPECT_TRUE(none.text.empty());
  EXPECT_FALSE(none.lastId);
}

TEST_F(StoreTest, SelectsByTheInstantOfTheLocalTimeStored) {
  // A zone with summer time, named by its rule so no zone database is needed.
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  shell(file, std::string(kVersion1Table) +
                  "; INSERT INTO measurements (length, width, height, weight, temperature, sn, "
                  "created_at, device_id, measurement_type, calibration_data) VALUES "
                  "(1,1,1,1,0,'winter','2026-01-15T12:00:00.000','d','K','c'), "
                  "(1,1,1,1,0,'summer','2026-07-15T12:00:00.000','d','K','c'), "
                  "(1,1,1,1,0,'garbled','yesterday','d','K','c'); PRAGMA user_version=1;");
  auto store = started();
  auto sns = [&](std::optional<int64_t> since, std::optional<int64_t> until) {
    DatabaseController::Selection selection;
    selection.sinceMs = since;
    selection.untilMs = until;
    std::string out;
    for (const auto& row : awaitOn(loop, store->selectMeasurements(selection))) {
      out += row["sn"].get<std::string>() + " ";
    }
    return out;
  };
  // 12:00 local is 11:00 UTC in winter, 10:00 UTC in summer.
  const int64_t winter = 1768474800000;  // 2026-01-15T11:00:00Z
  const int64_t summer = 1784109600000;  // 2026-07-15T10:00:00Z
  EXPECT_EQ(sns(winter, winter), "winter ");
  EXPECT_EQ(sns(winter + 1, std::nullopt), "summer ");
  EXPECT_EQ(sns(std::nullopt, summer - 1), "winter ");
  EXPECT_EQ(sns(summer, summer), "summer ");
  const auto instant = DatabaseController::instantOfCreatedAt("2026-07-15T12:00:00.250");
  ASSERT_TRUE(instant);
  EXPECT_EQ(instant->millis, summer + 250);
  EXPECT_EQ(instant->offsetSeconds, 7200);
  EXPECT_EQ(DatabaseController::instantOfCreatedAt("2026-01-15T12:00:00.000")->offsetSeconds,
            3600);
  for (const char* bad : {"yesterday", "2026-01-15 12:00:00", "2026-01-15T12:00:00.", ""}) {
    EXPECT_FALSE(DatabaseController::instantOfCreatedAt(bad)) << bad;
  }
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
