// Reads this process's own console while the test runs: standard output is
// passed on unchanged and every line is also kept, so a test can wait for a
// log line the code under test writes on the loop thread.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "process_watch.h"

namespace mjpeg_test {

class LogTap : public mjpeg_bench::LineLog {
 public:
  LogTap() {
    fflush(stdout);
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
        for (ssize_t done = 0, w; done < n; done += w) {
          if ((w = write(saved_, buf + done, static_cast<size_t>(n - done))) <= 0) break;
        }
        feed(buf, static_cast<size_t>(n));
      }
    });
  }
  ~LogTap() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
    close(saved_);
  }
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

 private:
  int fds_[2]{-1, -1};
  int saved_ = -1;
  std::thread reader_;
};

}  // namespace mjpeg_test
