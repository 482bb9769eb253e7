/*
 * Fills a server's own route table with small handlers whose answers are fixed or follow directly
 * from the request. The handlers are coroutines that return a finished HttpResponse, except for
 * one that throws. The streaming one attaches a Pieces object, which hands out the body one next()
 * at a time until it gives nullopt or throws. The echo handler also counts its calls in the
 * caller's RouteCounters.
 */
#include "api/test_routes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace orva::api::testing {

namespace asio = boost::asio;

namespace {

class Pieces final : public BodyStream {
 public:
  explicit Pieces(bool fails) : fails_(fails) {}
  asio::awaitable<std::optional<std::string>> next() override {
    // A turn of the loop between pieces, as a store read would take.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // With fails_ set, the first call gives "a" and moves given_ to 1, so the second throws;
    // given_ stays at 1, and further calls throw again.
    if (fails_ && given_ == 1) throw std::runtime_error("the rest is lost");
    static const char* const kPieces[] = {"a", "", "bc"};
    // Only nullopt marks the end. The empty second piece is a normal result, and a reader must go
    // on past it to get "bc".
    if (given_ == 3) co_return std::nullopt;
    co_return std::string(kPieces[given_++]);
  }

 private:
  bool fails_;
  int given_ = 0;
};

}  // namespace

void addTestRoutes(ApiServer& server, RouteCounters& counters) {
  Router& router = server.router();
  // The handler keeps a reference to counters, so they must outlive the route.
  router.add(
      "GET", "/v1/echo/<name>",
      [&counters](const HttpRequest&, const RouteParams& params) -> asio::awaitable<HttpResponse> {
        ++counters.echoCalls;
        ordered_json data = ordered_json::object();
        data["name"] = std::string(paramOf(params, "name"));
        data["ratio"] = 30.0;
        data["count"] = 3;
        HttpResponse response = envelopeResponse(200, 200, std::move(data), "ok");
        response.set("X-Test", "1");
        co_return response;
      });
  router.add("PUT", "/v1/body",
             [](const HttpRequest& request, const RouteParams&) -> asio::awaitable<HttpResponse> {
               auto body = readJsonObjectBody(request, "Received test body: ");
               if (auto* refusal = std::get_if<BodyRefusal>(&body)) {
                 co_return envelopeResponse(refusal->code, refusal->code, nullptr, refusal->info);
               }
               co_return envelopeResponse(200, 200, std::get<ordered_json>(body), "echo");
             });
  router.add("GET", "/v1/slow",
             [](const HttpRequest&, const RouteParams&) -> asio::awaitable<HttpResponse> {
               asio::steady_timer timer(co_await asio::this_coro::executor,
                                        std::chrono::seconds(1));
               co_await timer.async_wait(asio::use_awaitable);
               co_return untypedTextResponse(200, "slow");
             });
  router.add("GET", "/v1/throws",
             [](const HttpRequest&, const RouteParams&) -> asio::awaitable<HttpResponse> {
               throw std::runtime_error("boom");
               // Never reached, but the co_return makes this lambda a coroutine: the exception
               // comes out when the handler is awaited, not when it is called.
               co_return HttpResponse{};
             });
  router.add("GET", "/v1/record",
             [](const HttpRequest&, const RouteParams&) -> asio::awaitable<HttpResponse> {
               co_return envelopeResponse(200, 200, nullptr, "list");
             });
  router.add("GET", "/v1/stream/<how>",
             [](const HttpRequest&, const RouteParams& params) -> asio::awaitable<HttpResponse> {
               HttpResponse response = plainTextResponse(200, "");
               // Each request gets its own Pieces, since given_ holds the progress of one stream.
               // Any value other than exactly "fails" streams to the end.
               response.streamed = std::make_shared<Pieces>(paramOf(params, "how") == "fails");
               co_return response;
             });
  router.add("GET", "/v1/record/count",
             [](const HttpRequest&, const RouteParams&) -> asio::awaitable<HttpResponse> {
               co_return envelopeResponse(200, 200, nullptr, "count");
             });
}

}  // namespace orva::api::testing
