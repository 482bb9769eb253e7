// Viewers of the preview stream for the benchmarks: many sockets read by one
// thread, each counting the whole parts it has received. Cheap enough that
// fifty of them leave the station's own cost measurable.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mjpeg_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Moves this process (and what it starts later) into a network namespace of
// its own with the loopback up, so the station's fixed ports are free.
inline bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return ok;
}

inline int connectLoopback(uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Counts the parts of one "/camera" body as its bytes arrive: skips the
// response head, then reads each part's Content-Length and skips its bytes.
class PartCounter {
 public:
  void feed(const char* data, size_t size) {
    while (size > 0) {
      if (skip_ > 0) {
        const size_t n = std::min<size_t>(skip_, size);
        skip_ -= n;
        data += n;
        size -= n;
        if (skip_ == 0 && inPayload_) {
          inPayload_ = false;
          ++parts_;
          if (placeholder_) ++placeholders_;
        }
        continue;
      }
      line_.push_back(*data++);
      --size;
      if (line_.size() > 4096) line_.clear();  // not a stream we understand
      if (line_.size() >= 2 && line_.compare(line_.size() - 2, 2, "\r\n") == 0) {
        const std::string line = line_.substr(0, line_.size() - 2);
        line_.clear();
        if (line.rfind("Content-Length: ", 0) == 0 && !headDone_) continue;
        if (line.rfind("Content-Length: ", 0) == 0) length_ = std::stoul(line.substr(16));
        if (line.empty()) {
          if (!headDone_) {
            headDone_ = true;
          } else if (length_ > 0) {
            // The payload, then its CR LF.
            skip_ = length_ + 2;
            placeholder_ = length_ == 159;
            length_ = 0;
            inPayload_ = true;
          }
        }
      }
    }
  }
  uint64_t parts() const { return parts_; }
  uint64_t placeholders() const { return placeholders_; }

 private:
  std::string line_;
  bool headDone_ = false;
  size_t length_ = 0;
  size_t skip_ = 0;
  bool inPayload_ = false;
  bool placeholder_ = false;
  uint64_t parts_ = 0;
  uint64_t placeholders_ = 0;
};

// N viewers of http://127.0.0.1:<port>/camera, read by one thread.
class Viewers {
 public:
  Viewers(uint16_t port, size_t count) : counters_(count) {
    for (size_t i = 0; i < count; ++i) {
      const int fd = connectLoopback(port);
      if (fd >= 0) sendAll(fd, "GET /camera HTTP/1.1\r\nHost: bench\r\n\r\n");
      fds_.push_back(fd);
    }
    reader_ = std::thread([this] { run(); });
  }
  ~Viewers() {
    done_ = true;
    reader_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  // Parts received so far by each viewer.
  std::vector<uint64_t> parts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> out;
    for (const auto& c : counters_) out.push_back(c.parts());
    return out;
  }
  uint64_t placeholders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = 0;
    for (const auto& c : counters_) n += c.placeholders();
    return n;
  }

 private:
  void run() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<char> buffer(256 * 1024);
    while (!done_) {
      if (poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(polls[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          polls[i].fd = -1;  // closed: poll ignores it from now on
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        counters_[i].feed(buffer.data(), static_cast<size_t>(n));
      }
    }
  }

  std::vector<int> fds_;
  std::vector<PartCounter> counters_;
  mutable std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// Frames per second each viewer received between two snapshots.
struct RateSummary {
  double min = 0, mean = 0;
};
inline RateSummary rates(const std::vector<uint64_t>& before, const std::vector<uint64_t>& after,
                         double seconds) {
  RateSummary r;
  if (before.empty()) return r;
  r.min = 1e9;
  for (size_t i = 0; i < before.size(); ++i) {
    const double fps = double(after[i] - before[i]) / seconds;
    r.min = std::min(r.min, fps);
    r.mean += fps / double(before.size());
  }
  return r;
}

}  // namespace mjpeg_bench
