// The server side of the API benchmark. Two servers of the same build:
//
//   bench_api_server frame   the API frame as the station runs it (limits,
//                            deadlines, CORS stage, route table, envelope);
//                            no routes, so OPTIONS and "Route not found"
//                            are what it answers
//   bench_api_server bare    the least a Beast server does: read a request,
//                            answer a fixed 200, keep the connection
//
// Each listens on 127.0.0.1 at a free port, prints "port N" and serves on
// one thread until SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <cstdio>
#include <string>

#include "api/api_server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

asio::awaitable<void> bareSession(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    boost::system::error_code ec;
    co_await bhttp::async_read(stream, buffer, request,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
    response.body() = "ok";
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> bareAccept(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), bareSession(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "frame" && mode != "bare") {
    std::fprintf(stderr, "usage: bench_api_server frame|bare\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  tcp::acceptor bare(io);
  orva::api::ApiServer frame(0);
  if (mode == "bare") {
    bare.open(tcp::v4());
    bare.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    bare.listen();
    std::printf("port %u\n", bare.local_endpoint().port());
    std::fflush(stdout);
    asio::co_spawn(io, bareAccept(bare), asio::detached);
  } else {
    asio::co_spawn(io, frame.start(), [&frame](std::exception_ptr error) {
      if (error) std::exit(1);
      std::printf("port %u\n", frame.port());
      std::fflush(stdout);
    });
  }
  io.run();
  return 0;
}
