// Reads this process's own console while the test runs: standard output is
// passed on unchanged and every line is also kept, so a test can wait for a
// log line the code under test writes on the loop thread.
#pragma once

#include "common/stdout_capture.h"
#include "process_watch.h"

namespace mjpeg_test {

class LogTap : public mjpeg_bench::LineLog {
 public:
  LogTap() : capture_([this](const char* data, size_t size) { feed(data, size); }) {}

 private:
  orva::testing::StdoutCapture capture_;
};

}  // namespace mjpeg_test
