// The camera preview as a Motion-JPEG stream on port 7777: "/camera" streams
// one part per 100 ms tick to every client, "/" serves a small viewer page.
//
// Threads: loop thread only. startServer() binds the listener to the
// executor of the coroutine that awaits it (the application's one
// io_context); every client, timer and image request then runs on that loop.
// Nothing here is safe to call from another thread; post to the loop first.
//
// Ownership: the server owns its listener and, through shared state, the
// bookkeeping of its stream clients; a client's coroutines hold their own
// share, so destroying the server while clients are still open is safe (they
// are closed, and end on the loop).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orva_host/value.h"

namespace orva_ruler_flow {
class OrvaRulerFlow;
}

namespace orva {

// Where the frames come from: the reply of the plugin's "getCurrentImage"
// (a map with "success", and "imageData" or "error"), a null value when
// there was no reply at all; throws when the call itself failed. Runs on
// the loop; the server calls it once per tick of each client.
using StreamImageSource = std::function<boost::asio::awaitable<orva::host::Value>()>;

struct MjpegStreamOptions {
  // Time between two parts of one client; the first part goes out after one.
  std::chrono::milliseconds framePeriod{100};
  // A client that has not taken a single part (or the headers) in this time
  // is closed: its socket has stopped draining.
  std::chrono::steady_clock::duration drainLimit = std::chrono::seconds(30);
  // At most one line per client in this time about frames it skipped.
  std::chrono::steady_clock::duration skipLogInterval = std::chrono::minutes(1);
};

class MjpegStreamServer {
 public:
  static constexpr uint16_t kPort = 7777;

  // `port` 0 lets the system choose (tests); the log lines and the viewer
  // page then name the port actually bound.
  MjpegStreamServer(uint16_t port, StreamImageSource source, MjpegStreamOptions options = {});
  // Ends every stream and stops listening, as stopServer does.
  ~MjpegStreamServer();
  MjpegStreamServer(const MjpegStreamServer&) = delete;
  MjpegStreamServer& operator=(const MjpegStreamServer&) = delete;

  // True when the server listens, also when it already did (then it logs so
  // and binds nothing); false with a log line when the port cannot be had.
  boost::asio::awaitable<bool> startServer();
  // Ends every stream (its timer is cancelled and its connection closed, so
  // the client sees the body end) and stops listening; a page or 404 being
  // written finishes first. Does nothing when not running.
  boost::asio::awaitable<void> stopServer();

  bool isRunning() const;
  // The port bound while running, else the port asked for.
  uint16_t port() const;
  // Stream clients whose frame timer is alive.
  size_t streamCount() const;
  // Open connections of any kind (streams, page requests, idle clients).
  size_t connectionCount() const;
  // Frames skipped over all clients since construction because the client's
  // previous part was still being written.
  uint64_t framesSkipped() const;

  // The stream's address on this machine, e.g. "http://localhost:7777/camera".
  static std::string streamUrl(uint16_t port);
  // The viewer page served on "/".
  static std::string viewerPage(uint16_t port);

  // The frame sent when the plugin has none: a 1 x 1 baseline JPEG of
  // constant bytes.
  static constexpr size_t kPlaceholderSize = 159;
  static const std::array<uint8_t, kPlaceholderSize>& placeholderFrame();

  // A source asking the plugin over `client`, which must outlive the server.
  static StreamImageSource pluginImageSource(orva_ruler_flow::OrvaRulerFlow& client);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orva
