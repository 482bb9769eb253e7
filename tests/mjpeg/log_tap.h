// Reads this process's own console while the test runs: standard output is
// passed on unchanged and every line is also kept, so a test can wait for a
// log line the code under test writes on the loop thread.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mjpeg_test {

class LogTap {
 public:
  LogTap() {
    fflush(stdout);
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
    reader_ = std::thread([this] { readLoop(); });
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

  // Lines containing `needle`.
  size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  // Waits until at least `n` lines contain `needle`.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
               return l.find(needle) != std::string::npos;
             })) >= n;
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void readLoop() {
    char buf[4096];
    std::string partial;
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
      ssize_t written = 0;
      while (written < n) {
        const ssize_t w = write(saved_, buf + written, static_cast<size_t>(n - written));
        if (w <= 0) break;
        written += w;
      }
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      size_t start = 0, end;
      while ((end = partial.find('\n', start)) != std::string::npos) {
        lines_.push_back(partial.substr(start, end - start));
        start = end + 1;
      }
      partial.erase(0, start);
      changed_.notify_all();
    }
  }

  int fds_[2]{-1, -1};
  int saved_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace mjpeg_test
