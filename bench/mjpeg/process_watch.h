// Watching a process from outside, for the stream benchmarks and tests: its
// console lines as they arrive, and what /proc says about its CPU time,
// resident memory and open descriptors.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace mjpeg_bench {

// Lines of text fed in arbitrary pieces (as a pipe delivers them), kept for
// counting and waiting on. Any thread may feed and any thread may wait.
class LineLog {
 public:
  void feed(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    partial_.append(data, size);
    size_t start = 0, end;
    while ((end = partial_.find('\n', start)) != std::string::npos) {
      lines_.push_back(partial_.substr(start, end - start));
      start = end + 1;
    }
    partial_.erase(0, start);
    changed_.notify_all();
  }
  // Lines containing `needle`.
  size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(needle);
  }
  // Waits until at least `n` lines contain `needle`.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return countLocked(needle) >= n; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  size_t countLocked(const std::string& needle) const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string partial_;
  std::vector<std::string> lines_;
};

inline std::string procPath(pid_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

// User plus system CPU seconds the process has used so far.
inline double cpuSeconds(pid_t pid) {
  std::ifstream stat(procPath(pid, "stat"));
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name = text.rfind(')');
  if (name == std::string::npos) return 0;
  // Fields after the command name, which may hold spaces: state is field 3,
  // utime 14 and stime 15.
  std::istringstream rest(text.substr(name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Resident memory in KiB, -1 when unknown.
inline long residentKiB(pid_t pid) {
  std::ifstream status(procPath(pid, "status"));
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      break;
    }
    status.ignore(4096, '\n');
  }
  return value;
}

inline size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* dir = opendir(procPath(pid, "fd").c_str())) {
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

}  // namespace mjpeg_bench
