// Figures of the record store on this machine's disk, through the real
// controller (its thread, the loop hand-over, the log lines):
//   - insert latency with synchronous=FULL: p50, p99, max over N inserts;
//   - the newest-first listing of 10,000 and 100,000 records.
// usage: bench_store [inserts] (runs in a temporary folder of the current
// TMPDIR, /tmp by default)
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "controllers/database_controller.h"
#include "store/store_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;
using orva::testing::awaitOn;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and takes the element at the rounded-down rank: p99 of 300 values is index
// 296, the median of 5 is index 2. The list must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The store's own log lines would drown the figures: they go to /dev/null
// while it works, the figures to the real standard output.
class Quiet {
 public:
  Quiet() : saved_(dup(STDOUT_FILENO)) {
    // Text still buffered has to leave before the descriptor is redirected, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  // Writes straight to the saved descriptor, past the redirected stdout. All values arrive as
  // double, so formats need %f conversions even for counts, as in %.0f.
  void say(const char* format, double a, double b = 0, double c = 0) {
    dprintf(saved_, format, a, b, c);
  }
  ~Quiet() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// Adds rows straight through SQLite in one transaction, up to `total`, with
// created_at values a second apart: filling is not what is measured.
void fillTo(const std::string& file, int64_t total) {
  // Opens a second connection to the file the store is using; the rows become visible to the store
  // with the COMMIT.
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM measurements", -1, &count, nullptr);
  sqlite3_step(count);
  // Existing rows count towards the total: after 300 timed inserts the first call adds 9,700 rows,
  // the second 90,000.
  const int64_t have = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at, "
      "device_id, measurement_type, calibration_data, image) VALUES "
      "(301.5, 201.25, 150.75, 2.5, 0.0, 'TEST_BARCODE_001', ?, 'ORVA Camera', 'KIOSK', ?, '')",
      -1, &insert, nullptr);
  for (int64_t i = have; i < total; ++i) {
    const std::string createdAt = orva::DatabaseController::createdAtText(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + i)));
    const std::string tag = "measurement_" + std::to_string(1'700'000'000'000 + i * 1000);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_text(insert, 1, createdAt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, tag.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A statement has to be reset before it can take new values and run again.
    sqlite3_reset(insert);
  }
  // Finalized before closing, since sqlite3_close refuses while a statement is open.
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const int inserts = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/orva_bench_store_XXXXXX";
  // mkdtemp replaces the X characters in place, so the path is valid only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  {
    // Declared before the store, so it is destroyed after it and the store's closing lines stay
    // hidden too.
    Quiet quiet;
    boost::asio::io_context loop;
    orva::DatabaseController store(loop, dir);
    awaitOn(loop, store.onInit());
    awaitOn(loop, store.database());

    std::vector<double> latencies;
    for (int i = 0; i < inserts; ++i) {
      nlohmann::ordered_json record{{"length", 301.5},
                                    {"width", 201.25},
                                    {"height", 150.75},
                                    {"weight", 2.5},
                                    {"temperature", 0.0},
                                    {"sn", "TEST_BARCODE_001"},
                                    {"device_id", "ORVA Camera"},
                                    {"measurement_type", "KIOSK"},
                                    {"calibration_data", "measurement_" + std::to_string(i)},
                                    {"image", ""}};
      // The clock starts once the record is built, so the figure covers the hand-over to the
      // store, the insert and the way back through the loop.
      const auto start = clock_type::now();
      awaitOn(loop, store.addMeasurement(std::move(record)));
      latencies.push_back(ms(clock_type::now() - start));
    }
    quiet.say("insert (synchronous=FULL, WAL), %.0f inserts:", inserts);
    quiet.say(" p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99), *std::max_element(latencies.begin(), latencies.end()));

    // The totals must rise, because fillTo() only adds rows.
    for (const int64_t total : {10'000, 100'000}) {
      fillTo((dir / orva::DatabaseController::kFileName).string(), total);
      std::vector<double> listing;
      std::vector<double> counting;
      size_t rows = 0;
      // Five rounds per size: the median is the third fastest, and a slow first round shows up in
      // the maximum.
      for (int round = 0; round < 5; ++round) {
        auto start = clock_type::now();
        rows = awaitOn(loop, store.getMeasurements()).size();
        listing.push_back(ms(clock_type::now() - start));
        start = clock_type::now();
        awaitOn(loop, store.getRecordCount());
        counting.push_back(ms(clock_type::now() - start));
      }
      quiet.say("listing %.0f records, newest first: median %.1f ms, max %.1f ms",
                static_cast<double>(rows), percentile(listing, 0.5),
                *std::max_element(listing.begin(), listing.end()));
      quiet.say("; count: median %.2f ms\n", percentile(counting, 0.5));
    }
    // The store is closed and leaves scope before its folder is deleted below.
    awaitOn(loop, store.onClose());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
