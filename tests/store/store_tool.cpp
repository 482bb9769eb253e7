// A process that uses the record store the way the station does, for the
// tests that need a separate process: one to kill mid-write, one to run
// where the file system is read-only.
//
//   store_tool insert-loop DIR   add records until killed; each completed
//                                insert prints its "Added measurement" line
//   store_tool probe DIR         each operation once, then "probe done"
#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>

#include "controllers/database_controller.h"
#include "store_fixture.h"
#include "orva_log/logging.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_tool insert-loop|probe DIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  boost::asio::io_context loop;
  orva::DatabaseController store(loop, argv[2]);
  using orva::testing::awaitOn;
  using orva::testing::sampleRecord;

  awaitOn(loop, store.onInit());
  if (mode == "insert-loop") {
    for (int i = 0;; ++i)
      awaitOn(loop, store.addMeasurement(sampleRecord("CRASH_" + std::to_string(i))));
  }
  if (mode == "probe") {
    try {
      awaitOn(loop, store.addMeasurement(sampleRecord("PROBE")));
      orva::logLine("probe: add succeeded");
    } catch (const std::exception& e) {
      orva::logLine(std::string("probe: add failed: ") + e.what());
    }
    // Each reader either answers or fails; a failure is never an empty answer.
    auto attempt = [](const char* what, auto&& operation) {
      try {
        orva::logLine(std::string("probe: ") + what + " " + std::to_string(operation()));
      } catch (const std::exception& e) {
        orva::logLine(std::string("probe: ") + what + " failed: " + e.what());
      }
    };
    attempt("rows", [&] { return awaitOn(loop, store.getMeasurements()).size(); });
    attempt("count", [&] { return awaitOn(loop, store.getRecordCount()); });
    attempt("deleted", [&] { return awaitOn(loop, store.deleteMeasurements({1})); });
    orva::logLine("probe done");
    return 0;
  }
  return 2;
}
