#include "support/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace orva {

namespace {
std::mutex& lineMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void logLine(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');

  std::lock_guard<std::mutex> lock(lineMutex());
  // Anything still sitting in stdio's buffer must come out first, or lines
  // written through printf elsewhere would overtake it.
  std::fflush(stdout);
  const char* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console must not take the station down
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace orva
