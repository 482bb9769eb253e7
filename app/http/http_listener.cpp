#include "http/http_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orva_log/logging.h"
#include "support/failure_text.h"

namespace orva {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Long enough that a listener out of file descriptors does not spin, short
// enough that clients queued in the backlog hardly notice.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Descriptors no client may take: the record store, the measurement images,
// the station file, the camera and the logging need some of their own, and
// so do the sanitizers of a test build. Clients beyond what is left wait in
// the kernel's backlog, as they would if accepting failed.
constexpr rlim_t kReservedDescriptors = 64;

// Clients open over every listener of the process, which share one
// descriptor table.
std::atomic<size_t> openClients{0};

size_t clientCap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  if (limit.rlim_cur > 2 * kReservedDescriptors) return limit.rlim_cur - kReservedDescriptors;
  return limit.rlim_cur / 2;
}

std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "?";
  return remote.address().to_string() + ":" + std::to_string(remote.port());
}

}  // namespace

HttpConnection::HttpConnection(tcp::socket socket)
    : stream_(std::move(socket)), peer_(peerText(stream_.socket())) {}

void HttpConnection::close() {
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

struct HttpListener::State {
  State(asio::any_io_executor executor, std::string logTag)
      : acceptor(executor), retryTimer(executor), tag(std::move(logTag)) {}

  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::string tag;
  Handler handler;
  bool stopped = false;
  uint16_t port = 0;
  std::unordered_set<std::shared_ptr<HttpConnection>> connections;

  void stopAccepting() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
  }

  // Closing may end a coroutine synchronously on some paths; iterate a copy
  // so its completion handler can erase from the set meanwhile.
  std::vector<std::shared_ptr<HttpConnection>> snapshot() const {
    return {connections.begin(), connections.end()};
  }
};

namespace {

void serveClient(const std::shared_ptr<HttpListener::State>& state, tcp::socket socket) {
  boost::system::error_code ignored;
  // Answers are written whole; waiting to coalesce only adds latency.
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<HttpConnection>(std::move(socket));
  state->connections.insert(connection);
  ++openClients;
  if (state->stopped) connection->state().stopping = true;
  asio::co_spawn(state->acceptor.get_executor(), state->handler(connection),
                 [state, connection](std::exception_ptr error) {
                   state->connections.erase(connection);
                   --openClients;
                   connection->close();
                   if (error) {
                     logLine(state->tag + " Connection " + connection->peer() +
                             " ended with error: " + failureText(error));
                   }
                 });
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HttpListener::State> state) {
  bool atCap = false;
  while (!state->stopped) {
    boost::system::error_code ec;
    if (const size_t cap = clientCap(); openClients >= cap) {
      if (!atCap) {
        logLine(state->tag + " " + std::to_string(cap) +
                " clients open, the most this process may hold; new clients wait");
      }
      atCap = true;
      state->retryTimer.expires_after(kAcceptRetryDelay);
      co_await state->retryTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    atCap = false;
    tcp::socket socket =
        co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped) co_return;
    if (!ec) {
      serveClient(state, std::move(socket));
      continue;
    }
    logLine(state->tag + " Accept failed: " + ec.message() + "; retrying in 100 ms");
    state->retryTimer.expires_after(kAcceptRetryDelay);
    co_await state->retryTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

HttpListener::HttpListener(asio::any_io_executor executor, std::string logTag)
    : state_(std::make_shared<State>(std::move(executor), std::move(logTag))) {}

HttpListener::~HttpListener() { stop(); }

void HttpListener::listen(const tcp::endpoint& endpoint, Handler handler) {
  tcp::acceptor& acceptor = state_->acceptor;
  try {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (...) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw;
  }
  state_->port = acceptor.local_endpoint().port();
  state_->handler = std::move(handler);
  asio::co_spawn(acceptor.get_executor(), acceptLoop(state_),
                 [state = state_](std::exception_ptr error) {
                   // The loop only returns when stopped; anything else is a
                   // fault worth a line, not a reason to end the process.
                   if (error) logLine(state->tag + " Accept loop ended: " + failureText(error));
                 });
}

uint16_t HttpListener::port() const { return state_->port; }

bool HttpListener::listening() const { return state_->acceptor.is_open() && !state_->stopped; }

void HttpListener::stop() {
  state_->stopAccepting();
  for (const auto& connection : state_->snapshot()) {
    connection->state().stopping = true;
    if (connection->state().idle) connection->close();
  }
}

void HttpListener::closeAll() {
  state_->stopAccepting();
  for (const auto& connection : state_->snapshot()) {
    connection->state().stopping = true;
    connection->close();
  }
}

size_t HttpListener::connectionCount() const { return state_->connections.size(); }

}  // namespace orva
