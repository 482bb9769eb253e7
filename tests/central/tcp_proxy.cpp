/*
 * Relays TCP connections on loopback, with one thread that accepts and one more for each
 * connection it relays. Each connection is a Link shared between its serve() thread and links_,
 * through which other threads can cut it. mutex_ guards the links, the thread list and the fault
 * state; changed_ carries news both ways between the test and a serve() thread. A test calls
 * arm(), lets the client commit, then calls waitCut(), and for a held COMMIT release() after that.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace orva::testing {

namespace {

// The simple-protocol query message of a COMMIT: 'Q', its length (4 + 7)
// big-endian, the text with its terminating zero. libpq sends it in one
// write.
const std::string kCommit("Q\0\0\0\x0b" "COMMIT\0", 12);

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into a
// false result instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct TcpProxy::Link {
  int client = -1;
  int upstream = -1;
  // shutdown wakes a serve() thread blocked on the socket but leaves the descriptor open; that
  // thread alone closes it. The caller must hold mutex_, or the number could already be closed and
  // belong to something else.
  void cut() {
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
  }
};

TcpProxy::TcpProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0 here, so bind picks a free one and getsockname reports it. The thread starts
  // last, once the listener and the stop pipe it polls are ready.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("proxy: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  // The flag must be set before the byte is written, since the accept loop wakes on the pipe and
  // then tests the flag.
  stopping_ = true;
  [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], "x", 1);
  {
    std::lock_guard lock(mutex_);
    for (auto& link : links_) link->cut();
  }
  changed_.notify_all();
  // The acceptor is joined before servers_ is taken, as it may still be adding a thread. The
  // others are joined without the lock, because each serve() needs mutex_ to finish. A link added
  // after the cuts above notices stopping_ within its 200 ms poll.
  acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mutex_);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void TcpProxy::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    auto link = std::make_shared<Link>();
    link->client = client;
    // Held from the blackHole_ test until the link is stored, so blackHole(true) either finds this
    // link and cuts it or is seen by it. An upstream of -1 marks a swallowed connection from here
    // on.
    std::lock_guard lock(mutex_);
    if (!blackHole_) {
      link->upstream = connectTo(upstreamPort_);
      // The server is down: so is the way to it.
      if (link->upstream < 0) {
        ::close(client);
        continue;
      }
    }
    links_.push_back(link);
    servers_.emplace_back([this, link] { serve(link); });
  }
}

void TcpProxy::serve(std::shared_ptr<Link> link) {
  bool awaitingAnswer = false;
  bool clientGone = false;
  char buffer[65536];
  for (;;) {
    // A client gone after its COMMIT was passed on (killed while it was
    // held) is not listened to any more; the server's answer still is.
    pollfd fds[2] = {{clientGone ? -1 : link->client, POLLIN, 0}, {link->upstream, POLLIN, 0}};
    // Without an upstream only the client is polled. The timeout bounds how long a quiet
    // connection takes to notice stopping_. A descriptor of -1 is skipped by poll and reports no
    // events, which is how a departed client is ignored.
    const int n = ::poll(fds, link->upstream >= 0 ? 2 : 1, 200);
    if (stopping_) break;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t got = ::recv(link->client, buffer, sizeof buffer, 0);
      if (got <= 0 && awaitingAnswer) {
        clientGone = true;
        continue;
      }
      if (got <= 0) break;
      if (link->upstream < 0) continue;  // a black hole swallows it
      std::string data(buffer, static_cast<size_t>(got));
      Cut cut = Cut::kNone;
      // The search covers this one read, so the message has to lie whole within it. Taking armed_
      // and clearing it under one lock lets a single COMMIT use it up, even with several
      // connections open.
      if (data.find(kCommit) != std::string::npos) {
        std::lock_guard lock(mutex_);
        cut = armed_;
        armed_ = Cut::kNone;
      }
      if (cut == Cut::kBeforeCommit) {
        std::lock_guard lock(mutex_);
        cutDone_ = true;
        changed_.notify_all();
        break;
      }
      // This thread does not poll while it waits here, so a client killed meanwhile is noticed
      // only after release(), when the COMMIT has gone on.
      if (cut == Cut::kHoldCommit) {
        std::unique_lock lock(mutex_);
        cutDone_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_ || stopping_; });
        if (stopping_) break;
      }
      if (!sendAll(link->upstream, data.data(), data.size())) break;
      // Covers both kAfterCommit and a released kHoldCommit: the next bytes from the server are
      // taken as the answer and end the link.
      if (cut != Cut::kNone) awaitingAnswer = true;
    }
    if (link->upstream >= 0 && fds[1].revents != 0) {
      const ssize_t got = ::recv(link->upstream, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (awaitingAnswer) {
        // The server has answered the COMMIT: it committed. The answer
        // goes nowhere.
        std::lock_guard lock(mutex_);
        // For a held COMMIT this is the second report: release() cleared the first, so another
        // waitCut() returns once the server has answered.
        cutDone_ = true;
        changed_.notify_all();
        break;
      }
      if (!sendAll(link->client, buffer, static_cast<size_t>(got))) break;
    }
  }
  // Closing and removing the link under the lock keeps cut() from touching a descriptor after it
  // is closed.
  std::lock_guard lock(mutex_);
  ::close(link->client);
  if (link->upstream >= 0) ::close(link->upstream);
  link->client = link->upstream = -1;
  std::erase(links_, link);
}

// Takes no lock itself: blackHole() already holds mutex_, which cannot be locked twice by one
// thread.
void TcpProxy::cutAll() {
  for (auto& link : links_) link->cut();
}

void TcpProxy::blackHole(bool on) {
  std::lock_guard lock(mutex_);
  blackHole_ = on;
  // Connections already swallowed stay so, until their client gives up.
  if (on) cutAll();
}

void TcpProxy::arm(Cut cut) {
  // Clearing both flags keeps an earlier cut from satisfying the next waitCut(), and an earlier
  // release() from letting the next held COMMIT straight through.
  std::lock_guard lock(mutex_);
  armed_ = cut;
  cutDone_ = false;
  released_ = false;
}

bool TcpProxy::waitCut(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns false on timeout. A cut that happened before the call counts, since the condition is
  // tested before waiting.
  return changed_.wait_for(lock, limit, [this] { return cutDone_; });
}

void TcpProxy::release() {
  {
    std::lock_guard lock(mutex_);
    cutDone_ = false;
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace orva::testing
