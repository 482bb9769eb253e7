// The API frame over real sockets: a server on its own loop thread, clients
// on the test thread sending exactly the bytes each case needs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "api/raw_client.h"
#include "api/station_routes.h"
#include "api/test_routes.h"
#include "app_context.h"
#include "common/stdout_capture.h"
#include "orva_log/logging.h"
#include "orva_host/host.h"
#include "orva_ruler_flow.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orva::HttpLimits;
using orva::api::ApiServer;
using orva::api::testing::headerNames;
using orva::api::testing::RawClient;
using orva::api::testing::RawResponse;
using Names = std::vector<std::string>;

// Sends hand-built requests to an ApiServer on loopback and compares its answers down to header
// order and, where framing matters, raw bytes. A test built on the fixture calls startServer
// first, which puts the server's io_context on a second thread; blocking clients then run on the
// test thread, while questions to the running server go through onLoop and awaitOnLoop. TearDown
// stops the server while that loop still runs and then joins the thread. The later tests do
// without the fixture: they run an io_context on the test thread for a bounded time and look at
// start, stop, the startup log and the calibration envelope.
class ApiFrameTest : public ::testing::Test {
 protected:
  // Runs f on the loop thread and hands back its result. An exception from f travels through the
  // future and is rethrown here. The loop must already be running and the caller must not be on
  // it, or get() waits for a task that nobody can run.
  template <class F>
  auto onLoop(F f) {
    // The posted lambda holds just a reference to this local; the blocking get() keeps the frame
    // alive until the result is there.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  // Runs the coroutine `make()` returns on the loop; its failure, if any.
  template <class Make>
  std::exception_ptr awaitOnLoop(Make make) {
    // The completion handler gets a null exception_ptr when the coroutine ends normally, which is
    // why callers compare the result with nullptr. Waiting on the future also keeps make and done
    // alive while the loop refers to them.
    std::promise<std::exception_ptr> done;
    asio::post(io, [&] {
      asio::co_spawn(io, make(), [&done](std::exception_ptr e) { done.set_value(e); });
    });
    return done.get_future().get();
  }

  // Port 0 lets the system choose a free port, so tests do not collide on a fixed one. The routes
  // go in before the loop thread exists, so nothing else can be reading the router at that moment.
  void startServer(HttpLimits limits = {}) {
    server = std::make_unique<ApiServer>(0, limits);
    orva::api::testing::addTestRoutes(*server, counters);
    loop = std::thread([this] { io.run(); });
    // The start has to be complete before the port is asked for: the server was built with port 0,
    // and the number the clients connect to is known once it is bound.
    ASSERT_EQ(awaitOnLoop([this] { return server->start(); }), nullptr);
    port = onLoop([this] { return server->port(); });
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    // A test that did not get as far as starting the thread has nothing to stop, and awaitOnLoop
    // would then block forever.
    if (loop.joinable()) {
      // Must come before the loop is halted, since stop() is a coroutine that needs the loop to
      // run. Tests that have already stopped the server stop it a second time here.
      awaitOnLoop([this] { return server->stop(); });
      guard.reset();
      // Drops whatever is still queued, so join() does not wait for a handler or timer left over
      // from the test. The join itself is required: destroying a joinable std::thread ends the
      // process.
      io.stop();
      loop.join();
    }
  }

  // Asks on the loop thread, where the connections' coroutines run, so the count is not read while
  // it is being changed.
  size_t connections() {
    return onLoop([this] { return server->connectionCount(); });
  }

  // Waits until the server holds `count` connections (it counts a client
  // from its accept to the end of its coroutine).
  bool waitForConnections(size_t count) {
    // Up to 1000 polls with 10 ms between them, so a missing connection costs at least ten seconds
    // before the result is false. The method does not fail the test itself; the caller asserts on
    // the result.
    for (int i = 0; i < 1000; ++i) {
      if (connections() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Uses a fresh connection that ends with the client at return, so no state carries over between
  // calls. forHead has to be true for a HEAD request, because the header of a HEAD answer may
  // describe a body that does not follow, such as a chunked one.
  std::optional<RawResponse> exchange(const std::string& request, bool forHead = false) {
    RawClient client(port);
    client.send(request);
    return client.read(forHead);
  }

  // Members are destroyed in reverse order, so the server goes before the counters its handlers
  // use and before the io_context it runs on. Keep io first when adding members.
  asio::io_context io;
  // Keeps io.run() from returning while the server has no pending work, for example before start()
  // is posted. TearDown releases it.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread loop;
  // Updated by the test handlers on the loop thread; the tests read it after the answers have
  // arrived.
  orva::api::testing::RouteCounters counters;
  std::unique_ptr<ApiServer> server;
  uint16_t port = 0;
};

// Builds a request without a body for whatever method is given, malformed targets included. The
// text ends with the blank line that closes the header, so two results can be joined into one
// pipelined send.
std::string get(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: station\r\n\r\n";
}

// Content-Length counts the bytes of body, not its characters, so bodies with non-ASCII or invalid
// UTF-8 bytes are framed correctly too.
std::string put(const std::string& target, const std::string& body,
                const std::string& contentType = "application/json") {
  return "PUT " + target + " HTTP/1.1\r\nHost: station\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ApiFrameTest, OptionsOnAnyPathIsAnsweredByTheCorsStageAlone) {
  startServer();
  // The targets mix paths without a route, a route with a parameter, one with a query and one
  // whose handler throws. The last would answer 500 if the preflight were passed on to it.
  for (const char* target : {"/anything", "/v1/echo/x", "/v1/throws", "/", "/v1/record?x=1"}) {
    SCOPED_TRACE(target);
    auto response = exchange(get("OPTIONS", target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(response->body(), "");
    // Compares the complete list in order, so an additional or a moved header fails as well as a
    // missing one.
    EXPECT_EQ(headerNames(*response),
              (Names{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                     "Access-Control-Allow-Headers", "Content-Type", "Content-Length"}));
    EXPECT_EQ((*response)["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ((*response)["Access-Control-Allow-Methods"], "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ((*response)["Access-Control-Allow-Headers"], "Origin, Content-Type, Authorization");
    EXPECT_EQ((*response)["Content-Type"], "application/octet-stream; charset=utf-8");
    EXPECT_EQ((*response)["Content-Length"], "0");
  }
  // The preflight never reached the handler behind the path.
  EXPECT_EQ(counters.echoCalls, 0);
}

TEST_F(ApiFrameTest, UnmatchedRequestsGetRouteNotFoundWithTheOriginHeader) {
  startServer();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/v1/record/"},   // trailing slash: patterns are anchored
      {"POST", "/v1/echo/x"},   // right path, other method
      {"GET", "/v1/echo/"},     // a parameter never matches an empty segment
      {"GET", "/v1/echo/a/b"},  // nor more than one segment
      {"GET", "/v1/nothing"},  {"DELETE", "/v1/record/count"},
      {"GET", "v1/record"},  // not a path at all
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(method + " " + target);
    auto response = exchange(get(method, target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 404);
    // Plain text, unlike the JSON envelope that the 400, 413, 431 and 500 answers carry.
    EXPECT_EQ(response->body(), "Route not found");
    EXPECT_EQ(headerNames(*response),
              (Names{"Access-Control-Allow-Origin", "Content-Type", "Content-Length"}));
    EXPECT_EQ((*response)["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ((*response)["Content-Type"], "text/plain; charset=utf-8");
  }
}

// A HEAD answer that carried bytes would be read by a keep-alive client as
// the start of its next answer: after every kind of HEAD answer (a route's,
// the 404 of a path without a GET route, the 500 of a failing handler) the
// next answer on the same connection must start right after the header.
TEST_F(ApiFrameTest, NoHeadAnswerCarriesABodySoTheNextAnswerOnTheConnectionParses) {
  startServer();
  struct Case {
    std::string target;
    int status;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"/v1/echo/a", 200, "application/json; charset=utf-8"},
      {"/v1/nothing", 404, "text/plain; charset=utf-8"},  // no route at all
      {"/v1/body", 404, "text/plain; charset=utf-8"},     // a PUT route only
      {"/v1/record/", 404, "text/plain; charset=utf-8"},
      {"/v1/throws", 500, "application/json; charset=utf-8"},
  };
  // One connection serves all ten rounds, two spellings of the method times five targets. A stray
  // body byte after any HEAD answer would therefore end up in front of the next answer and break
  // its parsing.
  RawClient client(port);
  for (const std::string method : {"HEAD", "head"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(method + " " + c.target);
      client.send(get(method, c.target));
      auto answer = client.read(/*forHead=*/true);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result_int(), c.status);
      EXPECT_EQ(std::string((*answer)["Content-Type"]), c.contentType);
      // Zero even where the same GET has a body, so a client that goes by the length does not wait
      // for bytes either.
      EXPECT_EQ(std::string((*answer)["Content-Length"]), "0");
      EXPECT_EQ(std::string((*answer)["Access-Control-Allow-Origin"]), "*");
      EXPECT_TRUE(answer->keep_alive());
      // The probe: a GET with a known body, sent on the same connection right after the HEAD
      // answer was read.
      client.send(get("GET", "/v1/record/count"));
      auto next = client.read();
      ASSERT_TRUE(next) << "the answer after the HEAD answer did not parse";
      EXPECT_EQ(next->result_int(), 200);
      EXPECT_EQ(next->body(), R"({"code":200,"data":null,"info":"count"})");
    }
  }
}

TEST_F(ApiFrameTest, RoutesMatchWholePathsInOrderAndPassParametersUndecoded) {
  startServer();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/record", R"("info":"list")"},          {"/v1/record/count", R"("info":"count")"},
      {"/v1/record?limit=3", R"("info":"list")"},  // the query is not part of the path
      {"/v1/echo/a%20b", R"("name":"a%20b")"},     // escapes reach the handler as written
      {"/v1/echo/x.jpg?v=2", R"("name":"x.jpg")"},
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    auto response = exchange(get("GET", target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_NE(response->body().find(expected), std::string::npos) << response->body();
  }
  // Methods compare in upper case.
  auto lower = exchange(get("get", "/v1/record"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->result_int(), 200);
}

TEST_F(ApiFrameTest, EnvelopeKeepsKeyOrderRealNumbersAndOriginFirst) {
  startServer();
  auto response = exchange(get("GET", "/v1/echo/box"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  // The keys are not in alphabetical order, so an object type that sorts them would give count,
  // name, ratio and fail. 30.0 must keep its decimal to remain a real number, while the integer 3
  // has none.
  EXPECT_EQ(response->body(),
            R"({"code":200,"data":{"name":"box","ratio":30.0,"count":3},"info":"ok"})");
  // X-Test comes from the handler. It keeps its place after Content-Type, with the origin header
  // put in front and the length at the end.
  EXPECT_EQ(headerNames(*response),
            (Names{"Access-Control-Allow-Origin", "Content-Type", "X-Test", "Content-Length"}));
  EXPECT_EQ((*response)["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ((*response)["Content-Length"], std::to_string(response->body().size()));
}

TEST_F(ApiFrameTest, HeadRunsTheGetHandlerAndAnswersItsHeadersWithoutBody) {
  startServer();
  auto getAnswer = exchange(get("GET", "/v1/echo/box"));
  auto headAnswer = exchange(get("HEAD", "/v1/echo/box"), /*forHead=*/true);
  ASSERT_TRUE(getAnswer && headAnswer);
  // One call for the GET and one for the HEAD, which shows that HEAD really runs the handler and
  // is not answered from the route table alone.
  EXPECT_EQ(counters.echoCalls, 2);
  EXPECT_EQ(headAnswer->result_int(), getAnswer->result_int());
  EXPECT_EQ(headerNames(*headAnswer), headerNames(*getAnswer));
  EXPECT_EQ((*headAnswer)["Content-Type"], (*getAnswer)["Content-Type"]);
  EXPECT_EQ((*headAnswer)["Content-Length"], "0");

  // No body bytes follow on the wire: the next answer on the same
  // connection starts right after the header.
  RawClient client(port);
  client.send(get("HEAD", "/v1/echo/a") + get("GET", "/v1/record"));
  auto first = client.read(/*forHead=*/true);
  auto second = client.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->body(), R"({"code":200,"data":null,"info":"list"})");
}

TEST_F(ApiFrameTest, AStreamedAnswerGoesOutInChunksAndOneThatFailsEndsCut) {
  startServer();
  // Chunked, no length, the CORS header as on every answer; HEAD gets the
  // header alone; the connection goes on after both. The empty piece is no
  // chunk: it would end the body early.
  RawClient client(port);
  // Three requests in a single send, so the second and third answers parse only if the ones before
  // them end exactly where their framing says.
  client.send(get("GET", "/v1/stream/whole") + get("HEAD", "/v1/stream/whole") +
              get("GET", "/v1/record"));
  auto streamed = client.read();
  auto head = client.read(/*forHead=*/true);
  auto after = client.read();
  ASSERT_TRUE(streamed && head && after);
  EXPECT_EQ(streamed->result_int(), 200u);
  // The parser has already joined the chunks, so this checks the content; the framing is checked
  // on raw bytes further down.
  EXPECT_EQ(streamed->body(), "abc");
  EXPECT_EQ(headerNames(*streamed),
            (Names{"Access-Control-Allow-Origin", "Content-Type", "Transfer-Encoding"}));
  EXPECT_EQ((*streamed)["Transfer-Encoding"], "chunked");
  EXPECT_EQ(headerNames(*head), headerNames(*streamed));
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_EQ(after->body(), R"({"code":200,"data":null,"info":"list"})");

  // Exact bytes: a failing stream leaves its first chunk and no last one,
  // and the connection closes (the request behind it is not answered);
  // HTTP/1.0 gets the pieces unframed up to the close.
  auto wire = [this](const std::string& request) {
    // A plain blocking socket with a context of its own, because a parsing client would hide the
    // chunk framing that is under test.
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string bytes;
    boost::system::error_code ec;
    // Reads until the connection ends, so it returns only once the server closes. Expecting eof
    // rather than any other error tells an orderly close from a reset.
    asio::read(socket, asio::dynamic_buffer(bytes), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return bytes;
  };
  const std::string cut = wire(get("GET", "/v1/stream/fails") + get("GET", "/v1/record"));
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n")) << cut;
  // After the blank line comes one chunk of size 1 holding "a", and then nothing. A finished body
  // would end in "0\r\n\r\n"; its absence is how the client can tell that the answer was cut
  // short, as the 200 has already gone out.
  EXPECT_TRUE(cut.ends_with("\r\n\r\n1\r\na\r\n")) << cut;
  const std::string old = wire("GET /v1/stream/whole HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old;
  EXPECT_TRUE(old.ends_with("\r\n\r\nabc")) << old;
  // Chunked coding does not exist in HTTP/1.0 and the length of a stream is not known in advance.
  // With neither header present, the close itself marks the end of the body.
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos) << old;
  EXPECT_EQ(old.find("Content-Length"), std::string::npos) << old;
}

TEST_F(ApiFrameTest, JsonBodyConventions) {
  startServer();
  struct Case {
    std::string body;
    std::string contentType;
    int code;
    // Compared as a prefix: the parser's own wording follows "Invalid JSON format: ". Where the
    // answer is fully known, the whole body stands here.
    std::string bodyStart;
  };
  // The array "[1,2]" is valid JSON and still refused, so the body has to be an object. In the
  // last case byte E9 is é in ISO-8859-1 and comes back as the UTF-8 pair C3 A9, so the charset of
  // the Content-Type is applied before parsing.
  const std::vector<Case> cases = {
      {"", "application/json", 400, R"({"code":400,"data":null,"info":"Request body is empty"})"},
      {"not json", "application/json", 400,
       R"({"code":400,"data":null,"info":"Invalid JSON format: )"},
      {"[1,2]", "application/json", 400,
       R"({"code":400,"data":null,"info":"Invalid JSON format: )"},
      {"{\"a\":", "application/json", 400,
       R"({"code":400,"data":null,"info":"Invalid JSON format: )"},
      // Invalid UTF-8 quoted back by the parser still makes a valid answer.
      {"\"\xff\xfe", "application/json", 400,
       R"({"code":400,"data":null,"info":"Invalid JSON format: )"},
      {R"({"b":2,"a":1.5})", "application/json", 200,
       R"({"code":200,"data":{"b":2,"a":1.5},"info":"echo"})"},
      {"{\"n\":\"\xe9\"}", "application/json; charset=ISO-8859-1", 200,
       "{\"code\":200,\"data\":{\"n\":\"\xc3\xa9\"},\"info\":\"echo\"}"},
  };
  orva::testing::StdoutCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = exchange(put("/v1/body", c.body, c.contentType));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.code);
    EXPECT_EQ(response->body().substr(0, c.bodyStart.size()), c.bodyStart);
    // accept() also rejects invalid UTF-8, so the bytes FF FE must not reach the answer unchanged
    // inside the quoted error text.
    EXPECT_TRUE(nlohmann::json::accept(response->body())) << response->body();
  }
  const std::string log = capture.finish();
  // The empty body is logged as well, so the handler writes its line before the body is refused.
  // The second check shows the text logged as received, with its key order kept.
  EXPECT_NE(log.find("Received test body: \"\"\n"), std::string::npos);
  EXPECT_NE(log.find("Received test body: \"{\"b\":2,\"a\":1.5}\"\n"), std::string::npos);
}

TEST_F(ApiFrameTest, AFailureThatEscapesItsHandlerIsAnswered500AndTheServerGoesOn) {
  startServer();
  orva::testing::StdoutCapture quiet;
  auto response = exchange(get("GET", "/v1/throws"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 500);
  EXPECT_EQ(response->body(), R"({"code":500,"data":null,"info":"Internal server error: boom"})");
  EXPECT_EQ((*response)["Access-Control-Allow-Origin"], "*");
  // Goes over a new connection, so it shows that accepting and routing survived the exception.
  ASSERT_TRUE(exchange(get("GET", "/v1/record")));
}

TEST_F(ApiFrameTest, KeepAliveServesSeveralRequestsAndPipelinedOnesInOrder) {
  startServer();
  RawClient client(port);
  for (const char* name : {"a", "b"}) {
    client.send(get("GET", std::string("/v1/echo/") + name));
    auto response = client.read();
    ASSERT_TRUE(response);
    // The quotes around the name make this an exact match of the value, so an answer left over
    // from the previous round is noticed.
    EXPECT_NE(response->body().find(std::string("\"name\":\"") + name + "\""), std::string::npos);
    EXPECT_TRUE(response->keep_alive());
  }
  // Both requests leave in one send, so the server has to keep the bytes it read beyond the first
  // request and answer them second.
  client.send(get("GET", "/v1/record") + get("GET", "/v1/record/count"));
  auto first = client.read();
  auto second = client.read();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->body().find("\"list\""), std::string::npos);
  EXPECT_NE(second->body().find("\"count\""), std::string::npos);

  // "Connection: close" and HTTP/1.0 without keep-alive end the connection
  // after their answer.
  for (const std::string& request :
       {std::string("GET /v1/record HTTP/1.1\r\nConnection: close\r\n\r\n"),
        std::string("GET /v1/record HTTP/1.0\r\n\r\n")}) {
    // A separate client for each request, since both are expected to end their connection.
    RawClient once(port);
    once.send(request);
    auto answer = once.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_TRUE(once.closedByServer());
  }
}

TEST_F(ApiFrameTest, OversizedHeaderAndBodyAreRefusedAndTheConnectionClosed) {
  startServer();
  const std::string tooLarge = R"({"code":413,"data":null,"info":"Request body too large"})";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // empty: not checked
  };
  // 17 × 1024 = 17408 bytes in one field value, already above the 16384 allowed for the whole
  // header.
  const std::string bigField(17 * 1024, 'x');
  // 1048577 is one byte over 1 MiB, and a single body byte is sent, so the refusal must come from
  // the announced length. In the chunked case no total is announced: the first chunk, hex 100000,
  // is exactly 1048576 bytes and fits, and the second, hex 10, adds 16 and goes over.
  const std::vector<Case> cases = {
      {"header over 16 KiB", "GET /v1/record HTTP/1.1\r\nX-Big: " + bigField + "\r\n\r\n", 431,
       R"({"code":431,"data":null,"info":"Request header too large"})"},
      {"announced body over 1 MiB", "PUT /v1/body HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n{",
       413, tooLarge},
      {"chunked body growing over 1 MiB",
       "PUT /v1/body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(0x100000, ' ') + "\r\n10\r\n" + std::string(16, ' ') + "\r\n0\r\n\r\n",
       413, tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    client.send(c.request);
    auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), c.status);
    EXPECT_EQ(response->body(), c.body);
    EXPECT_EQ((*response)["Access-Control-Allow-Origin"], "*");
    // The rest of a refused request may still be on its way and cannot be told from a new one, so
    // the answer announces the close and the connection then ends.
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(client.closedByServer());
  }
  // Right at the limits the request is served.
  const std::string fits(15 * 1024, 'x');
  auto header = exchange("GET /v1/record HTTP/1.1\r\nX-Big: " + fits + "\r\n\r\n");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->result_int(), 200);
  std::string body = R"({"pad":")";
  // The opening text is 8 bytes and the closing quote and brace are 2, so 1048576 - 8 - 2 =
  // 1048566 letters fill the body to exactly 1 MiB.
  body += std::string(1024 * 1024 - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 1024u * 1024u);
  auto full = exchange(put("/v1/body", body));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->result_int(), 200);
  // The echo is written without spaces, just as it was sent, so the answer is longer by the
  // envelope alone: 34 bytes.
  EXPECT_EQ(full->body().size(),
            body.size() + std::string(R"({"code":200,"data":,"info":"echo"})").size());
}

TEST_F(ApiFrameTest, MalformedRequestsGet400AndCloseWhileOthersAreServed) {
  startServer();
  // Covers the request line, the version, a field without a colon, a length that is no number, two
  // lengths that disagree and a chunk size that is not hex. The last string needs its explicit
  // length of 27, because a plain literal would end at the NUL inside the path.
  const std::vector<std::string> cases = {
      "GARBAGE\r\n\r\n",
      "GET /v1/record HTTP/9\r\n\r\n",
      "GET /v1/record HTTP/1.1\r\nNo colon here\r\n\r\n",
      "PUT /v1/body HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "PUT /v1/body HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
      "PUT /v1/body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string("GET /v1/rec\0rd HTTP/1.1\r\n\r\n", 27),
  };
  RawClient bystander(port);  // a keep-alive client of its own, before and after
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    RawClient client(port);
    client.send(request);
    auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 400);
    EXPECT_EQ(response->body(), R"({"code":400,"data":null,"info":"Malformed request"})");
    EXPECT_TRUE(client.closedByServer());
    // Asked after each bad request on a connection that stays open throughout, so an error that
    // spread beyond its own client would show at once.
    bystander.send(get("GET", "/v1/record"));
    auto served = bystander.read();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->result_int(), 200);
  }
}

TEST_F(ApiFrameTest, ARequestArrivingOneByteAtATimeIsServed) {
  startServer();
  RawClient client(port);
  // Splits the request at every possible point, also between CR and LF and inside the body. Its
  // 103 bytes at 2 ms apiece take about 0.2 s.
  ASSERT_TRUE(client.sendByteByByte(put("/v1/body", R"({"k":[1,2]})"), 2ms));
  auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), R"({"code":200,"data":{"k":[1,2]},"info":"echo"})");
}

TEST_F(ApiFrameTest, ClientsThatLeaveMidRequestFreeTheirConnection) {
  startServer();
  const std::vector<std::string> partials = {
      "GET /v1/rec",                                                  // inside the request line
      "PUT /v1/body HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":",  // inside the body
      "PUT /v1/body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
  };
  for (const std::string& partial : partials) {
    SCOPED_TRACE(partial);
    {
      RawClient client(port);
      client.send(partial);
      // Makes sure that the server has accepted the client before it leaves. Otherwise the wait
      // for zero below could succeed without a connection ever having been counted.
      ASSERT_TRUE(waitForConnections(1));
    }
    // The inner scope has ended here and taken the client with it, so the server meets the end of
    // the stream in the middle of a request.
    EXPECT_TRUE(waitForConnections(0));
  }
  // A client gone while its slow answer is being prepared frees it too.
  {
    RawClient client(port);
    client.send(get("GET", "/v1/slow"));
    ASSERT_TRUE(waitForConnections(1));
  }
  EXPECT_TRUE(waitForConnections(0));
  auto next = exchange(get("GET", "/v1/record"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->result_int(), 200);
}

TEST_F(ApiFrameTest, DeadlinesCloseIdleAndTricklingClients) {
  // Shortened so that the closes come within a fraction of a second; the two values differ because
  // they bound different waits.
  HttpLimits limits;
  limits.requestTime = 400ms;
  limits.idleTime = 300ms;
  startServer(limits);

  // Idle after an answer: closed once the keep-alive time is up.
  RawClient idle(port);
  idle.send(get("GET", "/v1/record"));
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.closedByServer());

  // Connected but silent.
  RawClient silent(port);
  EXPECT_TRUE(silent.closedByServer());

  // A request that keeps trickling in never gets past the whole-request
  // deadline, however steadily its bytes come.
  RawClient trickle(port);
  // The 4000 letters stay well under the 16 KiB header limit, so size cannot be what ends the
  // connection. At 5 ms or more per byte, sending them would take at least 20 s against a request
  // time of 400 ms.
  const std::string endless = "GET /v1/record HTTP/1.1\r\n" + std::string(4000, 'X');
  bool cutOff = false;
  for (char c : endless) {
    // A send can still succeed for a moment after the peer has closed, so the loop watches the
    // server's connection count too. That count can reach zero because the idle and silent clients
    // above are already gone.
    if (!trickle.send(std::string(1, c))) {
      cutOff = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
    if (connections() == 0) {
      cutOff = true;
      break;
    }
  }
  EXPECT_TRUE(cutOff);
  EXPECT_TRUE(waitForConnections(0));
}

TEST_F(ApiFrameTest, StopClosesIdleClientsLetsBusyOnesFinishAndRefusesNewOnes) {
  startServer();
  RawClient idle(port);
  idle.send(get("GET", "/v1/record"));
  ASSERT_TRUE(idle.read());
  RawClient busy(port);
  busy.send(get("GET", "/v1/slow"));
  // Both clients must be counted before the stop, so that one is known to be idle and the other to
  // have been accepted.
  ASSERT_TRUE(waitForConnections(2));

  ASSERT_EQ(awaitOnLoop([this] { return server->stop(); }), nullptr);
  EXPECT_FALSE(onLoop([this] { return server->listening(); }));
  EXPECT_TRUE(idle.closedByServer());
  auto finished = busy.read();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->body(), "slow");
  // The slow request asked for keep-alive by default, being HTTP/1.1. The stop turns its answer
  // into a last one and tells the client so.
  EXPECT_FALSE(finished->keep_alive());
  EXPECT_TRUE(busy.closedByServer());

  // The listening socket is closed, so the constructor's connect is refused and throws.
  EXPECT_THROW(RawClient{port}, boost::system::system_error);
  // A second stop does nothing.
  EXPECT_EQ(awaitOnLoop([this] { return server->stop(); }), nullptr);
}

TEST(ApiServerLifecycle, StopBeforeStartDoesNothing) {
  asio::io_context io;
  ApiServer server(0);
  std::exception_ptr failure;
  // Needed beside failure, which is null from the start and would look like success even if the
  // coroutine had not finished.
  bool done = false;
  asio::co_spawn(io, server.stop(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // Returns when no work is left, so a stop() that waited for something that was not started would
  // hang here.
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(failure, nullptr);
  EXPECT_FALSE(server.listening());
}

// Starts `server` on a loop of its own and returns what it logged.
std::string startAndCapture(ApiServer& server, asio::io_context& io) {
  // Has to exist before start() runs, or the first log lines would be missed.
  orva::testing::StdoutCapture capture;
  std::exception_ptr failure;
  asio::co_spawn(io, server.start(), [&](std::exception_ptr e) { failure = e; });
  // A listening server always has an accept pending, so run() would not return; the time limit
  // ends the run instead. Afterwards the server still listens, but nothing is served until the
  // caller runs io again.
  io.run_for(1s);
  EXPECT_EQ(failure, nullptr);
  return capture.finish();
}

TEST(ApiServerLifecycle, StartInitialisesControllersFirstThenListensAndLogsItsRoutes) {
  asio::io_context io;
  ApiServer server(0);
  orva::api::testing::RouteCounters counters;
  orva::api::testing::addTestRoutes(server, counters);
  auto nothing = [](const orva::HttpRequest&,
                    const orva::api::RouteParams&) -> asio::awaitable<orva::HttpResponse> {
    co_return orva::HttpResponse{};
  };
  // Added in lower case and expected as DELETE in the log below, so the router brings methods to
  // upper case.
  server.router().add("delete", "/v1/gone", nothing);
  server.router().add("POST", "/v1/post", nothing);
  // Starts as true so that the false expected later also proves that the initialiser ran.
  bool listeningDuringInit = true;
  server.setControllerInitializer([&]() -> asio::awaitable<void> {
    listeningDuringInit = server.listening();
    orva::logLine("[Test] controllers initialised");
    co_return;
  });
  const std::string log = startAndCapture(server, io);
  EXPECT_FALSE(listeningDuringInit);
  ASSERT_TRUE(server.listening());
  // The complete log is compared, which fixes the order as well: controllers first, then the port,
  // then the routes as they were added. Methods are padded to four characters plus a space, hence
  // two spaces after GET and one after POST and DELETE.
  const std::string expected =
      "[ApiServer] Starting API server...\n"
      "[Test] controllers initialised\n"
      "[ApiServer] ✅ API server started successfully on port " +
      std::to_string(server.port()) +
      "\n"
      "[ApiServer] Available endpoints:\n"
      "[ApiServer] - GET  /v1/echo/<name>\n"
      "[ApiServer] - PUT  /v1/body\n"
      "[ApiServer] - GET  /v1/slow\n"
      "[ApiServer] - GET  /v1/throws\n"
      "[ApiServer] - GET  /v1/record\n"
      "[ApiServer] - GET  /v1/stream/<how>\n"
      "[ApiServer] - GET  /v1/record/count\n"
      "[ApiServer] - DELETE /v1/gone\n"
      "[ApiServer] - POST /v1/post\n";
  EXPECT_EQ(log, expected);
}

// The station's list is its route table: every route once, in table order,
// none missing (print label and the registry check included).
TEST(ApiServerLifecycle, TheStationListsEveryRouteOfItsTable) {
  asio::io_context io;
  // The handlers are bound to a station context; none of them runs here.
  orva::host::Host host(io);
  orva_ruler_flow::OrvaRulerFlow flow(host);
  orva::AppContext context(io, flow, std::filesystem::temp_directory_path());
  auto server = ApiServer::withStationRoutes(0, context);
  const std::string log = startAndCapture(*server, io);
  const std::string heading = "[ApiServer] Available endpoints:\n";
  const size_t at = log.find(heading);
  ASSERT_NE(at, std::string::npos) << log;
  std::vector<std::pair<std::string, std::string>> listed;
  std::vector<std::string> lines;
  std::istringstream rest(log.substr(at + heading.size()));
  for (std::string line; std::getline(rest, line);) {
    lines.push_back(line);
    // Cuts off the 14 characters of the prefix. The lines after the heading are expected to be
    // route lines up to the end of the log; substr throws on one shorter than the prefix.
    std::istringstream fields(line.substr(std::string("[ApiServer] - ").size()));
    std::string method, pattern;
    // Extraction skips any run of spaces, so the padding after GET does not end up in the pattern.
    fields >> method >> pattern;
    listed.emplace_back(method, pattern);
  }
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& route : orva::api::stationRoutes())
    table.emplace_back(std::string(route.method), std::string(route.pattern));
  // Comparing the vectors covers order, duplicates and missing entries together.
  EXPECT_EQ(listed, table) << log;
  // Looks for whole lines, which also checks the padding and the <filename> form that the parsed
  // comparison ignores or takes from the table itself.
  for (const char* documented :
       {"[ApiServer] - GET  /v1/system_info", "[ApiServer] - PUT  /v1/set_draw_roi",
        "[ApiServer] - DELETE /v1/record", "[ApiServer] - GET  /images/<filename>",
        "[ApiServer] - POST /v1/peripheral/print_label"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), documented), lines.end()) << documented;
  }
  // The earlier run ended by its time limit with work still pending, so io is not in the stopped
  // state and can go on without restart().
  asio::co_spawn(io, server->stop(), asio::detached);
  io.run_for(100ms);
}

TEST(ApiServerLifecycle, StartFailuresAreLoggedWithTheStackAndRethrown) {
  asio::io_context io;
  // Keeps its port open for the whole test, so both cases below meet a port that is taken.
  ApiServer first(0);
  std::exception_ptr firstFailure;
  asio::co_spawn(io, first.start(), [&](std::exception_ptr e) { firstFailure = e; });
  io.run_for(500ms);
  ASSERT_EQ(firstFailure, nullptr);

  struct Case {
    std::string name;
    std::function<void(ApiServer&)> arrange;
    std::string error;
  };
  // The first case needs no arrangement. In the second the port is taken as well, yet the
  // initialiser's error is the one expected, because it runs before the server tries to listen.
  // The text of the first error is the system's own message for the failed bind.
  const std::vector<Case> cases = {
      {"port taken", [](ApiServer&) {}, "Address already in use"},
      {"controller initialisation throws",
       [](ApiServer& s) {
         // The co_return after the throw is what makes this lambda a coroutine. Without it the
         // exception would leave the call itself instead of surfacing when the result is awaited.
         s.setControllerInitializer([]() -> asio::awaitable<void> {
           throw std::runtime_error("registry broken");
           co_return;
         });
       },
       "registry broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiServer second(first.port());
    c.arrange(second);
    orva::testing::StdoutCapture capture;
    std::exception_ptr failure;
    // Clears the stopped state in case an earlier run has left it; run_for would otherwise return
    // at once and start() would not run.
    io.restart();
    asio::co_spawn(io, second.start(), [&](std::exception_ptr e) { failure = e; });
    io.run_for(500ms);
    const std::string log = capture.finish();
    ASSERT_NE(failure, nullptr);
    EXPECT_FALSE(second.listening());
    // The two searches after this begin at the failure line, so an error text printed earlier in
    // the log would not satisfy them.
    const size_t failed = log.find("[ApiServer] ❌ Failed to start API server: ");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find(c.error, failed), std::string::npos) << log;
    EXPECT_NE(log.find("[ApiServer] Stack trace: ", failed), std::string::npos) << log;
    EXPECT_EQ(log.find("started successfully"), std::string::npos);
  }
}

TEST(ApiServerResponses, CreateResponseBuildsTheCalibrationEnvelope) {
  using orva::api::ordered_json;
  struct Case {
    int code;
    // Holds a JSON value rather than a number so that a non-numeric height can be passed. With no
    // value at all, data becomes null instead of an object.
    std::optional<ordered_json> height;
    std::optional<std::string> info;
    int status;
    std::string body;
  };
  // Code 200 gives HTTP status 200 and the other codes give 400, while the body keeps the code
  // itself: 411 goes out as status 400 with "code":411. success is true for 1234.5, 30.0 and 0.0,
  // and false for -2.5 and for the string "tall", so it takes a number that is not negative. An
  // absent info is filled with the same default text for 500 as for 200.
  const std::vector<Case> cases = {
      {200, ordered_json(1234.5), std::nullopt, 200,
       R"({"code":200,"data":{"height":1234.5,"success":true},"info":"Calibration successful"})"},
      {200, ordered_json(30.0), std::nullopt, 200,
       R"({"code":200,"data":{"height":30.0,"success":true},"info":"Calibration successful"})"},
      {200, ordered_json(0.0), std::nullopt, 200,
       R"({"code":200,"data":{"height":0.0,"success":true},"info":"Calibration successful"})"},
      {411, ordered_json(-2.5), "Calibration failed with negative height", 400,
       R"({"code":411,"data":{"height":-2.5,"success":false},"info":"Calibration failed with negative height"})"},
      {200, ordered_json("tall"), std::nullopt, 200,
       R"({"code":200,"data":{"height":"tall","success":false},"info":"Calibration successful"})"},
      {408, std::nullopt, "Calibration timeout", 400,
       R"({"code":408,"data":null,"info":"Calibration timeout"})"},
      {500, std::nullopt, std::nullopt, 400,
       R"({"code":500,"data":null,"info":"Calibration successful"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    orva::HttpResponse response = ApiServer::_createResponse(c.code, c.height, c.info);
    EXPECT_EQ(response.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json; charset=utf-8");
  }
}

}  // namespace
