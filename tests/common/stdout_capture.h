// Captures everything written to file descriptor 1 while it lives, through a
// pipe drained by a reader thread so writers never block on a full pipe.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace orva::testing {

class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~StdoutCapture() { finish(); }

  // Restores standard output and returns what was written meanwhile.
  const std::string& finish() {
    if (saved_ >= 0) {
      fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
      close(fds_[1]);
      reader_.join();
      close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2]{-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace orva::testing
