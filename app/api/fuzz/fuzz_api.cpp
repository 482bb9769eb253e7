// libFuzzer entry for the API frame: the raw bytes of one client connection
// go through the same request reader, limits, CORS stage, route table and
// envelope answers as a socket's, over an in-memory stream. Whatever comes
// in, the server must end the connection by itself and everything it wrote
// must be well-formed HTTP answers: JSON bodies are objects with exactly
// "code", "data" and "info", and an answer that closes the connection (a
// refusal among them) is the last one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <variant>

#include "api/api_server.h"
#include "orva_log/logging.h"

// The fuzzer runs without the host, whose line writer the station uses.
void orva::logLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace orva;
using namespace orva::api;

ApiServer& fuzzServer() {
  static ApiServer* server = [] {
    auto* s = new ApiServer(0);
    Router& router = s->router();
    router.add("GET", "/v1/echo/<name>",
               [](const HttpRequest&, const RouteParams& params) -> asio::awaitable<HttpResponse> {
                 ordered_json data = ordered_json::object();
                 data["name"] = std::string(paramOf(params, "name"));
                 data["ratio"] = 30.0;
                 co_return envelopeResponse(200, 200, std::move(data), "ok");
               });
    router.add("PUT", "/v1/body",
               [](const HttpRequest& request, const RouteParams&) -> asio::awaitable<HttpResponse> {
                 auto body = readJsonObjectBody(request, "fuzz body: ");
                 if (auto* refusal = std::get_if<BodyRefusal>(&body)) {
                   co_return envelopeResponse(refusal->code, refusal->code, false, refusal->info);
                 }
                 co_return envelopeResponse(200, 200, std::get<ordered_json>(body), "echo");
               });
    router.add("GET", "/v1/throws",
               [](const HttpRequest& request, const RouteParams&) -> asio::awaitable<HttpResponse> {
                 throw std::runtime_error(std::string(request.target()));
                 co_return HttpResponse{};
               });
    router.add("GET", "/images/<filename>",
               [](const HttpRequest&, const RouteParams& params) -> asio::awaitable<HttpResponse> {
                 co_return binaryResponse(200, "image/jpeg",
                                          std::string(paramOf(params, "filename")));
               });
    return s;
  }();
  return *server;
}

bool isEnvelope(const std::string& body) {
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!parsed.is_object() || parsed.size() != 3) return false;
  auto key = parsed.begin();
  if (key.key() != "code" || !key->is_number_integer()) return false;
  ++key;
  if (key.key() != "data") return false;
  ++key;
  return key.key() == "info" && key->is_string();
}

// Every byte the server wrote must belong to a whole answer.
void checkAnswers(std::string_view out) {
  bool closed = false;
  while (!out.empty()) {
    if (closed) std::abort();  // an answer after one that closed the connection
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    const size_t used = parser.put(asio::buffer(out.data(), out.size()), ec);
    if (ec || !parser.is_done()) std::abort();
    out.remove_prefix(used);
    const auto& response = parser.get();
    // The go-ahead for "Expect: 100-continue" is an interim answer: no body,
    // and the real answer follows it.
    if (response.result_int() == 100) continue;
    if (!response.has_content_length()) std::abort();
    const unsigned status = response.result_int();
    const std::string_view type = response[bhttp::field::content_type];
    // A HEAD answer carries the headers of its GET and no body.
    if (type == kJsonType && !response.body().empty() && !isEnvelope(response.body()))
      std::abort();
    switch (status) {
      case 200:
      case 400:
      case 404:
      case 413:
      case 431:
      case 500: break;
      default: std::abort();
    }
    closed = !response.keep_alive();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  boost::beast::test::stream server(io);
  boost::beast::test::stream client(io);
  server.connect(client);
  // The first byte picks how the bytes arrive: anything from one byte per
  // read to whole buffers.
  server.read_size(1 + (data[0] % 8 == 0 ? 1 << 20 : data[0] % 64));
  server.append(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // The client has sent all it will: the server reads its bytes, then the end.
  server.close_remote();

  HttpConnectionState state;
  bool finished = false;
  asio::co_spawn(io, fuzzServer().serveConnection(server, state),
                 [&finished](std::exception_ptr error) {
                   if (error) std::abort();
                   finished = true;
                 });
  io.run();
  if (!finished) std::abort();
  checkAnswers(client.str());
  return 0;
}
