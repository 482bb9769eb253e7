// Captures everything written to file descriptor 1 while it lives, through a
// pipe drained by a reader thread so writers never block on a full pipe.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace orva::testing {

class StdoutCapture {
 public:
  // Every chunk read is kept. With `tee`, each chunk is also handed to it
  // (on the reader thread) and passed on to the real standard output, so a
  // test can watch lines as they come while the console still shows them.
  using Tee = std::function<void(const char* data, size_t size)>;

  explicit StdoutCapture(Tee tee = {}) : tee_(std::move(tee)) {
    fflush(stdout);
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
        text_.append(buf, static_cast<size_t>(n));
        if (!tee_) continue;
        for (ssize_t done = 0, w; done < n; done += w) {
          if ((w = write(saved_, buf + done, static_cast<size_t>(n - done))) <= 0) break;
        }
        tee_(buf, static_cast<size_t>(n));
      }
    });
  }
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores standard output and returns what was written meanwhile.
  const std::string& finish() {
    if (saved_ >= 0) {
      fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(fds_[1]);
      reader_.join();
      close(fds_[0]);
      close(saved_);
      saved_ = -1;
    }
    return text_;
  }

 private:
  Tee tee_;
  int fds_[2]{-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace orva::testing
