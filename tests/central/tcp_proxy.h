// A TCP proxy between the station and its central PostgreSQL server, under
// the test's control: it forwards bytes both ways, and can cut a connection
// at the worst moments of a transaction (it watches the client's side for
// the simple-protocol message of a COMMIT), hold that COMMIT while the test
// kills the station, or swallow everything like a host that stopped
// answering.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orva::testing {

class TcpProxy {
 public:
  enum class Cut {
    kNone,
    // The COMMIT never reaches the server: both sides are cut and the
    // server rolls the transaction back.
    kBeforeCommit,
    // The COMMIT reaches the server and commits; its answer is dropped and
    // both sides cut, so the client cannot know it went through.
    kAfterCommit,
    // The COMMIT is held until release(), which then does what
    // kAfterCommit does.
    kHoldCommit,
  };

  // Listens on 127.0.0.1 (a free port) and forwards to that port.
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  // Connections taken from now on are accepted and then never answered nor
  // forwarded (true; open ones are cut), or forwarded again (false; those
  // swallowed meanwhile stay swallowed until their clients give up).
  void blackHole(bool on);
  // The next COMMIT seen on any connection meets `cut` (once).
  void arm(Cut cut);
  // Waits until the armed cut has happened (for kHoldCommit: the COMMIT is
  // held).
  bool waitCut(std::chrono::milliseconds limit);
  // Lets a held COMMIT through to the server; its answer is dropped.
  void release();
  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  struct Link;
  void acceptLoop();
  void serve(std::shared_ptr<Link> link);
  void cutAll();

  int listener_ = -1;
  int port_ = 0;
  int upstreamPort_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool blackHole_ = false;
  Cut armed_ = Cut::kNone;
  bool cutDone_ = false;
  bool released_ = false;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> servers_;
};

}  // namespace orva::testing
