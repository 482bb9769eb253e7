// The TCP side shared by the station's HTTP servers (the JSON API and the
// preview stream): one accept loop that survives failed accepts, one
// coroutine per client, and the bookkeeping that lets a server stop
// accepting, close its idle clients and later close everything.
//
// Threads: every function here runs on the loop thread that owns the
// executor handed to the listener (the application's one io_context). No
// function is safe to call from another thread; post to the loop first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orva {

// What a serving coroutine and its listener tell each other about one
// client. Plain data so that code serving an in-memory stream (the fuzzer)
// can hold one of its own.
struct HttpConnectionState {
  // Set by the serving coroutine while it waits for the next request of a
  // keep-alive client; such a client has nothing in progress, so a stopping
  // listener closes it at once.
  bool idle = false;
  // Set by the listener when it stops accepting: the exchange in progress
  // finishes, then the serving coroutine closes the connection.
  bool stopping = false;
};

// One accepted client. Owned jointly by the coroutine serving it and by the
// listener's list of open connections; the listener drops its share when the
// coroutine ends, so a client that goes away frees its socket, buffers and
// coroutine frame.
class HttpConnection {
 public:
  explicit HttpConnection(boost::asio::ip::tcp::socket socket);

  boost::beast::tcp_stream& stream() { return stream_; }
  HttpConnectionState& state() { return state_; }
  // The peer's address, captured at accept time; "?" when it was unknown.
  const std::string& peer() const { return peer_; }

  // Closes the socket: every pending read, write or wait of the serving
  // coroutine completes with an error. Idempotent.
  void close();

 private:
  boost::beast::tcp_stream stream_;
  HttpConnectionState state_;
  std::string peer_;
};

class HttpListener {
 public:
  // Serves one client until it is done with it. The returned coroutine owns
  // its share of the connection; an exception it lets escape is logged with
  // the listener's tag and ends only that client.
  using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<HttpConnection>)>;

  // `logTag` starts every line this listener logs, e.g. "[ApiServer]".
  HttpListener(boost::asio::any_io_executor executor, std::string logTag);
  // Does what stop() does: a server that drops its listener lets the
  // exchanges in progress finish (their coroutines keep the shared state
  // alive until they end). Call closeAll() first to cut them off instead.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Opens, binds and listens on `endpoint`, then accepts in the background.
  // Throws boost::system::system_error when the address cannot be had (port
  // in use, no permission); nothing is left open then. Call at most once.
  //
  // A failed accept (too many open files, a connection reset before it was
  // accepted) is logged as "<tag> Accept failed: <reason>" and retried after
  // 100 ms: the listener never ends the process and never stops by itself.
  // Nor does it accept while the clients of all listeners together hold
  // all but 64 of the process's descriptors (its RLIMIT_NOFILE); it logs
  // "<tag> <N> clients open, the most this process may hold; new clients
  // wait" once and tries again every 100 ms, new clients meanwhile waiting
  // in the backlog.
  void listen(const boost::asio::ip::tcp::endpoint& endpoint, Handler handler);

  // Port actually bound (useful when listening on port 0); 0 before listen.
  uint16_t port() const;
  bool listening() const;

  // Stops accepting new clients. Idle keep-alive clients are closed now;
  // clients in the middle of an exchange finish it and are closed after.
  // Safe to call repeatedly and before listen.
  void stop();

  // Stops accepting and closes every open connection now, busy or not (for
  // servers whose clients never go idle, such as a stream).
  void closeAll();

  // Clients currently open (accepted and their coroutine not yet ended).
  size_t connectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orva
