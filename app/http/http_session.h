// Request reading and the keep-alive exchange loop shared by the station's
// HTTP servers. The code is written once over any Beast stream, so the
// sockets of a listener and the in-memory streams of the fuzzer go through
// the same parser settings, limits and error mapping.
//
// Threads: everything runs on the loop that owns the stream; nothing here
// is safe to call from another thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "http/http_listener.h"

namespace orva {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What one client may cost the process: the header and body it may send and
// the time it may take.
struct HttpLimits {
  std::size_t headerBytes = 16 * 1024;    // request line + fields
  std::uint64_t bodyBytes = 1024 * 1024;  // decoded body
  std::chrono::steady_clock::duration requestTime = std::chrono::seconds(30);  // first byte to last
  std::chrono::steady_clock::duration idleTime = std::chrono::seconds(60);     // between requests
};

enum class HttpReadResult {
  Request,         // a whole request was read
  Closed,          // the client went away, timed out or the listener stopped: nothing to answer
  HeaderTooLarge,  // answer, then close
  BodyTooLarge,    // answer, then close
  Malformed,       // answer, then close
};

// What a failed request read means for the connection.
HttpReadResult classifyReadError(const boost::system::error_code& ec);

// Whether the request's method is HEAD, in any case, as the API's routes
// compare methods ("head" is HEAD too).
inline bool isHeadRequest(const HttpRequest& request) {
  const std::string_view method = request.method_string();
  constexpr std::string_view kHead = "HEAD";
  if (method.size() != kHead.size()) return false;
  for (std::size_t i = 0; i < kHead.size(); ++i) {
    const char c = method[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != kHead[i]) return false;
  }
  return true;
}

namespace http_detail {

// Only socket streams carry deadlines and half-close; the in-memory stream
// of the fuzzer has neither and needs neither (it ends when its bytes do).
template <class Stream>
void setDeadline(Stream& stream, std::chrono::steady_clock::duration limit) {
  if constexpr (requires { stream.expires_after(limit); }) stream.expires_after(limit);
}

template <class Stream>
void shutdownSend(Stream& stream) {
  if constexpr (requires { stream.socket(); }) {
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }
}

template <class Stream>
void closeStream(Stream& stream) {
  if constexpr (requires { stream.socket(); }) {
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    stream.socket().close(ignored);
  } else {
    stream.close();
  }
}

// Bytes asked for per read while waiting for the next request.
constexpr std::size_t kReadChunk = 4096;
// After a refusal the client may still be sending the body we refused;
// reading it away for a moment lets the refusal reach the client instead of
// a reset. Bounded in time and bytes, so refusing stays cheap.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

template <class Stream>
boost::asio::awaitable<void> lingeringClose(Stream& stream) {
  if constexpr (requires { stream.socket(); }) {
    shutdownSend(stream);
    setDeadline(stream, kLingerTime);
    char sink[kReadChunk];
    std::size_t drained = 0;
    boost::system::error_code ec;
    while (!ec && drained < kLingerBytes) {
      drained += co_await stream.async_read_some(
          boost::asio::buffer(sink), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
  closeStream(stream);
}

}  // namespace http_detail

// Reads the next request of a connection into `request`. With nothing
// buffered it first waits up to `idleTime` for a byte (marking the
// connection idle meanwhile, so a stopping listener may close it); from
// then on the whole request must arrive within `requestTime`. A client
// that announces "Expect: 100-continue" with an acceptable body is told to
// go on. Bytes after the request stay in `buffer` for the next one.
template <class Stream>
boost::asio::awaitable<HttpReadResult> readHttpRequest(Stream& stream,
                                                       boost::beast::flat_buffer& buffer,
                                                       HttpRequest& request,
                                                       const HttpLimits& limits,
                                                       HttpConnectionState& state) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  if (buffer.size() == 0) {
    if (state.stopping) co_return HttpReadResult::Closed;
    state.idle = true;
    http_detail::setDeadline(stream, limits.idleTime);
    const std::size_t n = co_await stream.async_read_some(
        buffer.prepare(http_detail::kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
    state.idle = false;
    buffer.commit(n);
    if (n == 0) co_return HttpReadResult::Closed;
  }

  http_detail::setDeadline(stream, limits.requestTime);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(limits.bodyBytes);
  co_await bhttp::async_read_header(stream, buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return classifyReadError(ec);

  if (!parser.is_done() && parser.get().version() >= 11 &&
      boost::beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(kContinue, sizeof kContinue - 1),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return HttpReadResult::Closed;
  }
  if (!parser.is_done()) {
    co_await bhttp::async_read(stream, buffer, parser,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return classifyReadError(ec);
  }
  request = parser.release();
  co_return HttpReadResult::Request;
}

// Writes one answer, giving the client `requestTime` to take it. False when
// the client could not be written to (gone, or not reading).
template <class Stream>
boost::asio::awaitable<bool> writeHttpResponse(Stream& stream, HttpResponse& response,
                                               const HttpLimits& limits) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  http_detail::setDeadline(stream, limits.requestTime);
  co_await boost::beast::http::async_write(stream, response,
                                           asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Serves requests of one connection until the client closes, times out,
// sends something it may not, or the listener stops. `respond(request)`
// returns an awaitable<HttpResponse> for a whole request; `refuse(result)`
// builds the answer to a request that was too large or malformed, after
// which the connection is closed. Every answer gets its Content-Length and
// the request's HTTP version and keep-alive choice here. An answer to HEAD
// never carries a body, whatever `respond` built (a failure answered 500
// included): the client reads none, and bytes it does not expect would be
// taken for the start of the next answer on the connection.
template <class Stream, class Respond, class Refuse>
boost::asio::awaitable<void> serveHttp(Stream& stream, HttpConnectionState& state,
                                       const HttpLimits& limits, Respond respond, Refuse refuse) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    HttpRequest request;
    const HttpReadResult result = co_await readHttpRequest(stream, buffer, request, limits, state);
    if (result == HttpReadResult::Closed) break;
    if (result != HttpReadResult::Request) {
      HttpResponse refusal = refuse(result);
      refusal.keep_alive(false);
      refusal.prepare_payload();
      if (co_await writeHttpResponse(stream, refusal, limits)) {
        co_await http_detail::lingeringClose(stream);
      }
      break;
    }
    const bool keepAlive = request.keep_alive();
    HttpResponse response = co_await respond(request);
    if (isHeadRequest(request)) response.body().clear();
    response.version(request.version());
    response.prepare_payload();
    response.keep_alive(keepAlive && !state.stopping);
    if (!co_await writeHttpResponse(stream, response, limits)) break;
    if (!response.keep_alive() || state.stopping) break;
  }
  http_detail::closeStream(stream);
}

}  // namespace orva
