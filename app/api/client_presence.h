// Whether the client of a request is still there. A handler that waits on
// the station for as long as it takes (a measurement, a calibration) races
// its wait against clientGone(request), so a client that hangs up frees what
// it was waiting for instead of leaving it to a result nobody will read.
//
// Threads: loop thread only. The connection registers its socket for the
// time its handler runs; handlers only ask.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>

#include <chrono>
#include <map>

#include "http/http_session.h"

namespace orva::api {

// How often a waiting handler looks at its client's socket. A closed
// connection cannot be seen any other way while pipelined bytes may still
// sit unread in front of the end of the stream.
inline constexpr std::chrono::milliseconds kClientCheckPeriod{200};

namespace client_detail {

// Request being answered -> the socket it came on. Entries live exactly as
// long as the handler's call.
inline std::map<const HttpRequest*, int>& socketsInFlight() {
  static std::map<const HttpRequest*, int> sockets;
  return sockets;
}

// True once the peer has ended its side of the connection or it failed.
// A client that only half-closes (shutdown of its sending side) counts as
// gone too: nothing tells it apart from one that closed, and HTTP clients
// keep their side open while they wait for an answer.
inline bool socketEnded(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace client_detail

// The socket of a stream, or -1 for streams without one (in memory).
template <class Stream>
int clientHandleOf(Stream& stream) {
  if constexpr (requires { stream.socket().native_handle(); }) {
    return static_cast<int>(stream.socket().native_handle());
  } else {
    return -1;
  }
}

// Registers the socket of `request` for the lifetime of this object.
class ClientPresence {
 public:
  ClientPresence(const HttpRequest& request, int socket) : request_(&request) {
    client_detail::socketsInFlight()[request_] = socket;
  }
  ~ClientPresence() { client_detail::socketsInFlight().erase(request_); }
  ClientPresence(const ClientPresence&) = delete;
  ClientPresence& operator=(const ClientPresence&) = delete;

 private:
  const HttpRequest* request_;
};

// Whether the client of `request` has gone by now; false for a request with
// no socket registered.
inline bool clientHasGone(const HttpRequest& request) {
  const auto it = client_detail::socketsInFlight().find(&request);
  return it != client_detail::socketsInFlight().end() && it->second >= 0 &&
         client_detail::socketEnded(it->second);
}

// Completes when the client of `request` has gone; never for a request with
// no socket registered. Meant to lose races: cancelling it ends the wait.
inline boost::asio::awaitable<void> clientGone(const HttpRequest& request) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (clientHasGone(request)) co_return;
    const auto it = client_detail::socketsInFlight().find(&request);
    const int fd = it == client_detail::socketsInFlight().end() ? -1 : it->second;
    if (fd < 0) {
      timer.expires_at(boost::asio::steady_timer::time_point::max());
    } else {
      timer.expires_after(kClientCheckPeriod);
    }
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace orva::api
