// One station's record store and shipper without the camera: the real
// DatabaseController storing records (its thread, synchronous=FULL) and the
// real CentralShipper shipping them, driven by a clock instead of a box.
//
//   central_load FOLDER MODE [options]
//     MODE rate:  stores RATE records a second (0: as fast as the store
//                 takes them) for SECONDS while the shipper ships, then
//                 waits up to 60 s for the backlog to drain.
//     MODE fill:  stores COUNT records without shipping them.
//     MODE drain: ships what is waiting and prints how long it took.
//   options: --conninfo TEXT --station ID --rate R --seconds S --count N
//            --image FILE (a JPEG each record refers to; none: no images)
//
// Prints one line "stored N shipped M seconds T" on standard error; the
// store's and shipper's own log lines go to standard output.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "central/central_shipper.h"
#include "central/ship_queue.h"
#include "controllers/database_controller.h"
#include "store/store_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int64_t backlogOf(const fs::path& file) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM central_pending) + "
                           "(SELECT count(*) FROM central_deleted)",
                           -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: central_load FOLDER rate|fill|drain [options]\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const std::string mode = argv[2];
  std::string conninfo, station = "BENCH", image;
  double rate = 1.0, seconds = 10.0;
  long count = 1000;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--conninfo") conninfo = value;
    if (key == "--station") station = value;
    if (key == "--rate") rate = std::atof(value.c_str());
    if (key == "--seconds") seconds = std::atof(value.c_str());
    if (key == "--count") count = std::atol(value.c_str());
    if (key == "--image") image = value;
  }
  fs::create_directories(folder / "Images");

  boost::asio::io_context loop;
  orva::DatabaseController store(loop, folder);
  orva::testing::awaitOn(loop, store.onInit());
  orva::testing::awaitOn(loop, store.database());
  orva::testing::awaitOn(loop, store.keepStationId(station));

  orva::central::ShipperOptions options;
  options.recordFile = store.path();
  options.stationDir = folder;
  options.conninfo = conninfo;
  options.images = !image.empty();
  options.softwareVersion = "bench";
  orva::central::CentralShipper shipper(options);

  // A record as the measure endpoint writes it; its image, when there is
  // one, is a copy of the given JPEG under the name its tag gives.
  int64_t tag = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() *
                1000;
  auto storeOne = [&](long i) {
    nlohmann::ordered_json record = orva::testing::sampleRecord("PKG-" + std::to_string(i),
                                                                300.0 + static_cast<double>(i % 7));
    record["calibration_data"] = "measurement_" + std::to_string(++tag);
    record["station_id"] = station;
    if (!image.empty()) {
      std::error_code ec;
      fs::copy_file(image, folder / "Images" / (std::to_string(tag) + ".jpg"),
                    fs::copy_options::overwrite_existing, ec);
    }
    orva::testing::awaitOn(loop, store.addMeasurement(std::move(record)));
  };

  long stored = 0;
  const auto started = Clock::now();
  if (mode == "fill") {
    // The marks start with the shipper's first look at the file, as at a
    // station whose central store is configured but down.
    orva::central::ShipQueue(store.path()).open();
    for (long i = 0; i < count; ++i) storeOne(stored++);
  } else if (mode == "rate") {
    shipper.start();
    const auto end = started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
    auto next = started;
    const auto period = rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(1.0 / rate))
                                 : Clock::duration::zero();
    while (Clock::now() < end) {
      if (rate > 0) {
        std::this_thread::sleep_until(next);
        next += period;
      }
      storeOne(stored++);
    }
    const auto drainEnd = Clock::now() + std::chrono::seconds(60);
    while (backlogOf(store.path()) != 0 && Clock::now() < drainEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else if (mode == "drain") {
    shipper.start();
    while (backlogOf(store.path()) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  shipper.stop();
  orva::testing::awaitOn(loop, store.onClose());
  std::fprintf(stderr, "stored %ld backlog %lld seconds %.3f\n", stored,
               static_cast<long long>(backlogOf(store.path())), took);
  return 0;
}
