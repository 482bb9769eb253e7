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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_listener.h"

namespace orva {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The rest of an answer whose body is made while it is sent: every record
// of the store is more than the station should hold at once, or keep its
// other clients waiting for. The session writes the header, then each piece
// as it comes, as one chunk of "Transfer-Encoding: chunked" (HTTP/1.0:
// the body ends where the connection does).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, empty pieces allowed; none once the body
  // is complete. Throws when the rest cannot be made: the answer then ends
  // without its last chunk and the connection closes, so the client sees
  // a cut answer rather than a complete-looking one. Whoever throws says
  // why in the log; the session says nothing more.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // The client could not be written to (gone, or not taking the answer
  // within the request time): no next() follows. Called at most once.
  virtual void clientLeft() {}
};

// An answer as handlers build it: a whole body in body(), or a body that
// is streamed (then body() is ignored and Content-Length never sent).
struct HttpResponse : boost::beast::http::response<boost::beast::http::string_body> {
  using Message = boost::beast::http::response<boost::beast::http::string_body>;
  using Message::Message;
  HttpResponse() = default;
  HttpResponse(Message&& message) : Message(std::move(message)) {}  // NOLINT: implicit on purpose

  std::shared_ptr<BodyStream> streamed;
};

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
  co_await boost::beast::http::async_write(stream, static_cast<HttpResponse::Message&>(response),
                                           asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Writes an answer whose body is `response.streamed`: the header (chunked
// on HTTP/1.1; on HTTP/1.0, which knows no chunks, without a length and
// with the connection closing after the body), then every piece the stream
// gives, each within `requestTime`, then the last chunk. `head`: the header
// only; the stream is never asked for a piece. True when the whole answer
// went out; false when the client could not be written to or the stream
// failed, and the connection must close.
template <class Stream>
boost::asio::awaitable<bool> writeStreamedResponse(Stream& stream, HttpResponse& response,
                                                   const HttpLimits& limits, bool head) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  const std::shared_ptr<BodyStream> body = std::move(response.streamed);
  response.body().clear();
  const bool chunked = response.version() >= 11;
  response.erase(bhttp::field::content_length);
  if (chunked) {
    response.chunked(true);
  } else {
    response.keep_alive(false);
  }
  boost::system::error_code ec;
  bhttp::response_serializer<bhttp::string_body> header(response);
  http_detail::setDeadline(stream, limits.requestTime);
  co_await bhttp::async_write_header(stream, header, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    body->clientLeft();
    co_return false;
  }
  if (head) co_return true;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await body->next();
    } catch (...) {
      co_return false;
    }
    if (!piece) break;
    // An empty chunk is the last one: nothing to send for an empty piece.
    if (piece->empty()) continue;
    http_detail::setDeadline(stream, limits.requestTime);
    if (chunked) {
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*piece)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(stream, asio::buffer(*piece),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      body->clientLeft();
      co_return false;
    }
  }
  if (!chunked) co_return true;
  http_detail::setDeadline(stream, limits.requestTime);
  co_await asio::async_write(stream, bhttp::make_chunk_last(),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) body->clientLeft();
  co_return !ec;
}

// Serves requests of one connection until the client closes, times out,
// sends something it may not, or the listener stops. `respond(request)`
// returns an awaitable<HttpResponse> for a whole request; `refuse(result)`
// builds the answer to a request that was too large or malformed, after
// which the connection is closed. Every answer gets its Content-Length (a
// streamed one its chunked framing instead) and the request's HTTP version
// and keep-alive choice here. An answer to HEAD never carries a body,
// whatever `respond` built (a failure answered 500 included): the client
// reads none, and bytes it does not expect would be taken for the start of
// the next answer on the connection.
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
    const bool head = isHeadRequest(request);
    if (head) response.body().clear();
    response.version(request.version());
    if (response.streamed) {
      response.keep_alive(keepAlive && !state.stopping);
      if (!co_await writeStreamedResponse(stream, response, limits, head)) break;
    } else {
      response.prepare_payload();
      response.keep_alive(keepAlive && !state.stopping);
      if (!co_await writeHttpResponse(stream, response, limits)) break;
    }
    if (!response.keep_alive() || state.stopping) break;
  }
  http_detail::closeStream(stream);
}

}  // namespace orva
