// libFuzzer target: arbitrary bytes on the scale's line, in arbitrary
// chunks, through the receive step. It must neither crash nor let the
// buffer hold a whole frame's worth of bytes between chunks.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "receive_checks.h"
#include "orva_log/logging.h"

// The driver's error lines would only slow the fuzzer down; the fuzzer's
// own verdict is what counts here.
void orva::logLine(std::string_view) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context loop;
  orva::AndFgImpl scale(loop, [] { return int64_t{1'700'000'000'000}; });
  const std::string broken = orva::feedChecked(scale, data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "fuzz_scale_frames: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
