// A plain-socket client of the preview stream, the way the tests see it: the
// bytes exactly as they come off the wire, read with time limits, and a
// strict reader of the multipart body that refuses any byte out of place.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mjpeg_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Socket {
 public:
  Socket() = default;
  // Connects to 127.0.0.1:port. A receive buffer given here is set before
  // connecting, so the window the peer sees is small from the start.
  static Socket connectTo(uint16_t port, int receiveBuffer = 0) {
    Socket s;
    s.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(s.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) s.close();
    return s;
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}
  Socket& operator=(Socket&& o) noexcept {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    return *this;
  }
  ~Socket() { close(); }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  bool send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what arrives within `limit` into the buffer. False when the peer
  // closed (or reset) the connection.
  bool readSome(std::chrono::milliseconds limit, size_t maxBytes = 65536) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, maxBytes), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Reads until the buffer holds at least `size` bytes, the peer closes or
  // the time is up.
  bool readAtLeast(size_t size, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (buffer_.size() < size && Clock::now() < deadline) {
      if (!readSome(50ms)) return buffer_.size() >= size;
    }
    return buffer_.size() >= size;
  }

  // Reads until the buffer contains `needle`.
  bool readUntil(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (buffer_.find(needle) == std::string::npos && Clock::now() < deadline) {
      if (!readSome(50ms)) break;
    }
    return buffer_.find(needle) != std::string::npos;
  }

  // Reads until the peer closes; true when it did within the limit.
  bool readUntilClosed(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!closed_ && Clock::now() < deadline) readSome(50ms);
    return closed_;
  }

  std::string& buffer() { return buffer_; }
  bool peerClosed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// Splits "HTTP/1.1 200 OK\r\n...\r\n\r\n" off the front of `bytes`.
inline std::optional<std::string> takeHead(std::string& bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string head = bytes.substr(0, end + 4);
  bytes.erase(0, end + 4);
  return head;
}

// Takes whole parts off the front of a "/camera" body. Every part must be
// exactly CR LF "--frame" CR LF "Content-Type: image/jpeg" CR LF
// "Content-Length: N" CR LF CR LF, N bytes, CR LF.
struct PartReader {
  std::optional<std::string> head;  // the response head, once read
  std::vector<std::string> parts;   // the payloads, in order
  std::string error;                // first violation of the layout

  // Consumes as many whole parts as `bytes` holds; false on a violation.
  bool take(std::string& bytes) {
    static const std::string kStart = "\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    while (error.empty()) {
      if (bytes.size() < kStart.size()) {
        if (kStart.compare(0, bytes.size(), bytes) != 0) error = "bad part start";
        break;
      }
      if (bytes.compare(0, kStart.size(), kStart) != 0) {
        error = "bad part start: " + bytes.substr(0, 80);
        break;
      }
      const size_t lineEnd = bytes.find("\r\n", kStart.size());
      if (lineEnd == std::string::npos) break;
      const std::string digits = bytes.substr(kStart.size(), lineEnd - kStart.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        error = "bad Content-Length: " + digits;
        break;
      }
      const size_t length = std::stoul(digits);
      const size_t payload = lineEnd + 4;
      if (bytes.size() < payload + length + 2) break;
      if (bytes.compare(lineEnd, 4, "\r\n\r\n") != 0) {
        error = "no blank line after Content-Length";
        break;
      }
      if (bytes.compare(payload + length, 2, "\r\n") != 0) {
        error = "part does not end in CR LF after exactly Content-Length bytes";
        break;
      }
      parts.push_back(bytes.substr(payload, length));
      bytes.erase(0, payload + length + 2);
    }
    return error.empty();
  }
};

// Reads a "/camera" response from `socket` until `reader` holds `count`
// parts; returns the head.
inline std::string readStream(Socket& socket, PartReader& reader, size_t count,
                              std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  auto takeAll = [&] {
    if (!reader.head) reader.head = takeHead(socket.buffer());
    if (reader.head) reader.take(socket.buffer());
  };
  for (;;) {
    takeAll();
    if (reader.parts.size() >= count || !reader.error.empty()) break;
    if (Clock::now() >= deadline ||
        !socket.readSome(std::min<std::chrono::milliseconds>(50ms, limit))) {
      takeAll();
      break;
    }
  }
  return reader.head.value_or("");
}

// The client's address as the server sees it, "127.0.0.1:<port>".
inline std::string addressOf(const Socket& socket) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

// The stream server's own lines (its tag) that name a client's address. Its
// one documented line about a client, the connection line, carries no tag:
// the tagged ones report trouble with that client, such as a reader it has
// to skip frames for, whatever their words.
inline size_t linesAbout(const std::vector<std::string>& lines, const std::string& address) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("[MjpegStreamServer] ", 0) == 0 && l.find(address) != std::string::npos;
  }));
}

}  // namespace mjpeg_test
