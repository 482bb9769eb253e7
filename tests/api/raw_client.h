// A blocking HTTP client over a plain TCP socket that sends exactly the
// bytes a test gives it, so malformed, oversized, trickled and abandoned
// requests reach the server as written. Test thread only.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/v2_exchange_log.h"

namespace orva::api::testing {

using RawResponse = boost::beast::http::response<boost::beast::http::string_body>;

class RawClient {
 public:
  explicit RawClient(uint16_t port, std::chrono::seconds readLimit = std::chrono::seconds(10))
      : socket_(io_) {
    namespace asio = boost::asio;
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // A server that never answers fails the test instead of hanging it.
    timeval tv{static_cast<time_t>(readLimit.count()), 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // False when the server had already closed the connection.
  bool send(std::string_view bytes) {
    if (orva::testing::v2ExchangeFolder() != nullptr) unanswered_.append(bytes);
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  bool sendByteByByte(std::string_view bytes, std::chrono::milliseconds gap) {
    for (char c : bytes) {
      if (!send(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }

  // The next response; std::nullopt when the connection ended (or the read
  // limit passed) before a whole one arrived. `forHead`: the answer to a
  // HEAD request, which has no body whatever its Content-Length says.
  std::optional<RawResponse> read(bool forHead = false) {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    if (forHead) parser.skip(true);
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    RawResponse response = parser.release();
    if (orva::testing::v2ExchangeFolder() != nullptr) recordAnswer(response);
    return response;
  }

  // True once the server has closed the connection (end of stream or
  // reset) with no further bytes; false if bytes or nothing came first.
  bool closedByServer() {
    if (buffer_.size() != 0) return false;
    char c;
    boost::system::error_code ec;
    const size_t n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
    if (n > 0) return false;
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Pairs the answer with the first whole request among the bytes sent and
  // not yet answered, for the record of version 2 exchanges. Bytes that are
  // no whole request (a malformed or unfinished one) end the pairing: what
  // follows them cannot be told apart.
  void recordAnswer(const RawResponse& response) {
    namespace bhttp = boost::beast::http;
    bhttp::request_parser<bhttp::string_body> request;
    request.eager(true);
    request.body_limit(boost::none);
    request.header_limit(1024 * 1024);
    boost::system::error_code ec;
    size_t used = 0;
    while (!ec && !request.is_done() && used < unanswered_.size()) {
      const size_t n = request.put(
          boost::asio::buffer(unanswered_.data() + used, unanswered_.size() - used), ec);
      if (n == 0) break;
      used += n;
    }
    if (ec || !request.is_done()) {
      unanswered_.clear();
      return;
    }
    unanswered_.erase(0, used);
    const auto& sent = request.get();
    orva::testing::ExchangeHeaders headers;
    for (const auto& field : response.base()) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    orva::testing::recordV2Exchange(sent.method_string(), sent.target(), response.result_int(),
                                    headers, response.body());
  }

  std::string unanswered_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Header names of a response in the order they came on the wire.
inline std::vector<std::string> headerNames(const RawResponse& response) {
  std::vector<std::string> names;
  for (const auto& field : response.base()) names.emplace_back(field.name_string());
  return names;
}

}  // namespace orva::api::testing
