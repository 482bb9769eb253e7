// The preview stream server on a real socket, fed by a stand-in image source
// so every reply the plugin can give (a frame, "no image", no reply, a
// failed call) can be chosen. The loop runs on its own thread, as the
// application's does; the test talks to the port with plain sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "log_tap.h"
#include "process_watch.h"
#include "mjpeg_stream_server.h"
#include "stream_client.h"
#include "orva_log/logging.h"

namespace {

using namespace mjpeg_test;
using mjpeg_bench::openDescriptors;
using orva::MjpegStreamOptions;
using orva::MjpegStreamServer;
using orva::host::Bytes;
using orva::host::Value;
using orva::host::ValueMap;
namespace asio = boost::asio;

// Compared as a whole with what the server sends, so the order of the header lines and the closing
// blank line count too. There is no Content-Length: a stream has no known end and finishes when
// the connection closes.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: close\r\n"
    "Pragma: no-cache\r\n\r\n";

const std::string kCameraRequest = "GET /camera HTTP/1.1\r\nHost: station\r\n\r\n";

// Copied into a string because the parts the test reads off the socket are strings, so the two can
// be compared byte for byte.
std::string placeholderBytes() {
  const auto& p = MjpegStreamServer::placeholderFrame();
  return std::string(p.begin(), p.end());
}

// The reply of a plugin that has a picture. The size is fixed at 64 x 48, as smallJpeg() makes it,
// and stays the same for bigFrame(), whose bytes are no JPEG at all: the tests expect the image
// bytes to reach the client unchanged, whatever they hold.
Value frameReply(const Bytes& jpeg) {
  return ValueMap{
      {"success", true}, {"imageData", jpeg}, {"width", int32_t{64}}, {"height", int32_t{48}}};
}

Bytes smallJpeg() {
  cv::Mat image(48, 64, CV_8UC3, cv::Scalar(0, 0, 255));
  Bytes jpeg;
  cv::imencode(".jpg", image, jpeg);
  return jpeg;
}

// Incompressible bytes: big parts that fill socket buffers quickly.
Bytes bigFrame(size_t size) {
  Bytes bytes(size);
  // A fixed seed gives the same bytes on every run. Each byte is the low eight bits of one random
  // number.
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

class MjpegServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No work is queued yet at this point; guard_ is what keeps run() from returning at once.
    loopThread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The servers go first, on their own thread, while guard_ still keeps the loop running. With
    // the guard released before this, run() could return and onLoop() would wait forever for a
    // task nobody runs. Once the guard is gone, run() returns when the remaining work is done, and
    // the join waits for that.
    for (auto& s : servers_) onLoop([&] { s.reset(); });
    guard_.reset();
    loopThread_.join();
  }

  // Runs `f` on the loop thread and waits for it.
  template <class F>
  std::invoke_result_t<F> onLoop(F f) {
    // The posted handler refers to the task on this stack frame, so the frame has to stay until
    // the result is there, which get() sees to. An exception thrown by `f` comes out of get() on
    // the test thread. Calling this from the loop thread would block the very thread that has to
    // run the task.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // What the stand-in plugin answers from now on; runs on the loop.
  void answer(std::function<Value()> reply) {
    // The loop copies the reply under the same mutex in askStandIn(). A request that has already
    // taken its copy still answers with the old reply; the next one gets the new.
    std::lock_guard<std::mutex> lock(replyMutex_);
    reply_ = std::move(reply);
  }

  // Port 0 lets the system choose a free port, which the tests then ask the server for. Each
  // server is held by pointer, so the returned reference stays valid when a second server makes
  // the vector grow.
  MjpegStreamServer& newServer(MjpegStreamOptions options = {}, uint16_t port = 0) {
    // The lambda is no coroutine itself; it passes `this` as an argument to a static one. The
    // pointer then lives in the coroutine's own frame and does not depend on the lambda object
    // while the coroutine is suspended.
    auto source = [this]() { return askStandIn(this); };
    servers_.push_back(std::make_unique<MjpegStreamServer>(port, source, options));
    return *servers_.back();
  }
  bool start(MjpegStreamServer& server) {
    // The coroutine runs on the loop while the test thread blocks on the future, so the server has
    // finished starting, or failed to, when this returns. As with onLoop(), calling it on the loop
    // thread would deadlock.
    return asio::co_spawn(io_, server.startServer(), asio::use_future).get();
  }
  void stop(MjpegStreamServer& server) {
    asio::co_spawn(io_, server.stopServer(), asio::use_future).get();
  }
  // A server on a free port, started.
  MjpegStreamServer& running(MjpegStreamOptions options = {}) {
    MjpegStreamServer& server = newServer(options);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(start(server));
    return server;
  }

  Socket openStream(MjpegStreamServer& server, int receiveBuffer = 0) {
    // The port is read on the loop at each call, so this also works for a server that was stopped
    // and started again, whatever port it has now.
    Socket s = Socket::connectTo(onLoop([&] { return server.port(); }), receiveBuffer);
    EXPECT_TRUE(s.send(kCameraRequest));
    return s;
  }

  size_t streams(MjpegStreamServer& server) {
    return onLoop([&] { return server.streamCount(); });
  }

  // Everything the loop logged so far has reached the tap.
  void syncLog() {
    // The number makes each marker new, so a later call does not take an earlier marker for its
    // own. The marker is logged by a task on the loop, behind the lines the loop has already
    // written; call this before checking an exact count, since count() looks only at what has
    // arrived.
    const std::string marker = "-- log mark " + std::to_string(++marks_);
    onLoop([&] { orva::logLine(marker); });
    EXPECT_TRUE(log_.waitFor(marker, 5s));
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    // The condition is tested before the first sleep, so one that already holds costs no delay.
    // The limit is checked between tries only: a slow condition can run past it, and one that
    // comes true on the last try still counts.
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  LogTap log_;  // first member: outlives the loop thread that writes lines
  std::atomic<int> calls_{0};
  int marks_ = 0;

 private:
  // Stands for the call to the plugin. With no reply set it returns an empty Value, the "no reply"
  // case; a reply that throws makes the awaiting server see a failed call.
  static asio::awaitable<Value> askStandIn(MjpegServerTest* test) {
    test->calls_++;
    std::function<Value()> reply;
    {
      // Only the copy is made under the lock. The reply itself runs afterwards, so it may throw or
      // take its time without blocking answer(), and replacing it meanwhile does not destroy the
      // one being run.
      std::lock_guard<std::mutex> lock(test->replyMutex_);
      reply = test->reply_;
    }
    co_return reply ? reply() : Value();
  }

  // Declared before the guard and the servers, which use it: members are built in this order and
  // destroyed in reverse.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread loopThread_;
  std::mutex replyMutex_;
  std::function<Value()> reply_;
  // TearDown() empties these pointers on the loop thread, so nothing is left for the vector to
  // destroy on the test thread.
  std::vector<std::unique_ptr<MjpegStreamServer>> servers_;
};

// Every kind of reply the plugin can give, and the exact bytes that reach the
// client for it: the plugin's JPEG, or the placeholder with the line that
// says why.
TEST_F(MjpegServerTest, EveryReplyGivesExactPartsAndTheLineThatExplainsIt) {
  const Bytes jpeg = smallJpeg();
  const std::string placeholder = placeholderBytes();
  struct Case {
    const char* name;
    std::function<Value()> reply;
    // What every part read must equal, byte for byte. The lines below it must each have been
    // logged at least three times, once for each of the three parts the test waits for.
    std::string part;
    std::vector<std::string> lines;
  } cases[] = {
      {"plugin frame", [&] { return frameReply(jpeg); }, std::string(jpeg.begin(), jpeg.end()), {}},
      {"plugin has no image",
       [] {
         // The plugin's own error text is expected at the end of the log line.
         return Value(ValueMap{{"success", false}, {"error", "No image available"}});
       },
       placeholder,
       {"[MjpegStreamServer] Image not available: No image available",
        "[MjpegStreamServer] Test frame sent: 159 bytes"}},
      {"no reply",
       [] { return Value(); },
       placeholder,
       {"[MjpegStreamServer] Image not available: Unknown error"}},
      {"failure without text",
       [] {
         return Value(ValueMap{{"success", false}});
       },
       placeholder,
       {"[MjpegStreamServer] Image not available: Unknown error"}},
      {"success not a boolean",
       [] {
         // The text "true" does not count as success. Without an error text the line falls back to
         // "Unknown error", as for an empty reply.
         return Value(ValueMap{{"success", "true"}});
       },
       placeholder,
       {"[MjpegStreamServer] Image not available: Unknown error"}},
      {"call failed",
       []() -> Value { throw std::runtime_error("channel closed"); },
       placeholder,
       {"[MjpegStreamServer] Error getting image from plugin: channel closed"}},
      {"success without bytes",
       [] {
         // Here success is a real boolean but the image is text. That is reported as an error in
         // getting the image, like a thrown exception, and not as "not available".
         return Value(ValueMap{{"success", true}, {"imageData", "not bytes"}});
       },
       placeholder,
       {"[MjpegStreamServer] Error getting image from plugin: reply has no image bytes"}},
  };
  MjpegStreamServer& server = running();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the client connects, so its stream starts with this case's reply.
    answer(c.reply);
    Socket client = openStream(server);
    PartReader reader;
    EXPECT_EQ(readStream(client, reader, 3), kStreamHead);
    ASSERT_EQ(reader.error, "");
    ASSERT_GE(reader.parts.size(), 3u);
    // Checks whatever has arrived, which may be more than the three parts asked for.
    for (const std::string& part : reader.parts) EXPECT_EQ(part, c.part);
    syncLog();
    for (const std::string& line : c.lines) EXPECT_GE(log_.count(line), 3u) << line;
  }
  // The expected text stops before the client's port, which differs for each connection. Seven
  // cases make seven connections and seven streams.
  EXPECT_EQ(log_.count("Client connected to MJPEG stream from 127.0.0.1:"), std::size(cases));
  EXPECT_EQ(log_.count("[MjpegStreamServer] Starting frame streaming..."), std::size(cases));
}

// The query is cut off before the path is compared, and the comparison minds case and a trailing
// slash: "/camera?x=1" streams, while "/camera/" and "/Camera" are not found. The method plays no
// part in these cases, so DELETE on "/" gets the page.
TEST_F(MjpegServerTest, RoutesByTheExactPathWhateverTheMethodOrQuery) {
  answer([] { return Value(ValueMap{{"success", false}, {"error", "No image available"}}); });
  MjpegStreamServer& server = running();
  const std::string port = std::to_string(onLoop([&] { return server.port(); }));
  enum Expect { kStream, kPage, kNotFound };
  struct Case {
    std::string request;
    Expect expect;
  } cases[] = {
      {"GET /camera?x=1 HTTP/1.1\r\nHost: s\r\n\r\n", kStream},
      {"POST /camera HTTP/1.1\r\nHost: s\r\nContent-Length: 3\r\n\r\nabc", kStream},
      {"GET /camera HTTP/1.0\r\n\r\n", kStream},
      {"GET /camera/ HTTP/1.1\r\nHost: s\r\n\r\n", kNotFound},
      {"GET /Camera HTTP/1.1\r\nHost: s\r\n\r\n", kNotFound},
      {"GET /other HTTP/1.1\r\nHost: s\r\n\r\n", kNotFound},
      {"DELETE /?a=b HTTP/1.1\r\nHost: s\r\n\r\n", kPage},
      {"GET / HTTP/1.1\r\nHost: s\r\n\r\n", kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Socket client = Socket::connectTo(onLoop([&] { return server.port(); }));
    ASSERT_TRUE(client.send(c.request));
    if (c.expect == kStream) {
      PartReader reader;
      const std::string head = readStream(client, reader, 1);
      // The version in front of the status is left open here, since one of the stream requests
      // uses HTTP/1.0.
      EXPECT_NE(head.find(" 200 OK\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"),
                std::string::npos);
      EXPECT_EQ(reader.error, "");
      EXPECT_EQ(reader.parts.size(), 1u);
      continue;
    }
    // The answer is whole and the connection is closed after it.
    ASSERT_TRUE(client.readUntilClosed());
    // A copy, because takeHead() cuts the header off its argument. What stays in `bytes` is the
    // body, and its size must match Content-Length: "404 - Not Found" has 15 characters, so the
    // header must say 15.
    std::string bytes = client.buffer();
    const auto head = takeHead(bytes);
    ASSERT_TRUE(head.has_value()) << bytes;
    EXPECT_NE(head->find("Connection: close\r\n"), std::string::npos) << *head;
    EXPECT_NE(head->find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"),
              std::string::npos)
        << *head;
    if (c.expect == kNotFound) {
      EXPECT_EQ(head->substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
      EXPECT_EQ(bytes, "404 - Not Found");
    } else {
      EXPECT_EQ(head->substr(0, 17), "HTTP/1.1 200 OK\r\n");
      EXPECT_NE(head->find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
      // The page must name the port the server really listens on, which the system chose here, so
      // a fixed number in the page would fail.
      for (const std::string& text :
           {std::string("<title>MJPEG Stream Viewer</title>"),
            std::string("ORVA Dozev Aruv MJPEG Stream"), std::string("src=\"/camera\""),
            std::string("alt=\"MJPEG Stream\""), std::string("Stream URL:"),
            "http://localhost:" + port + "/camera", std::string("Status:"), std::string("Online"),
            std::string("color: green"), std::string("sans-serif"),
            std::string("max-width: 800px")}) {
        EXPECT_NE(bytes.find(text), std::string::npos) << text;
      }
    }
  }
}

// HEAD gets exactly the header GET would get, Content-Length included, and
// not one byte more: no page, no 404 text, no frames. The connection then
// closes, as after every answer.
TEST_F(MjpegServerTest, HeadGetsTheHeaderOfTheGetAnswerAndNothingElse) {
  answer([] { return Value(ValueMap{{"success", false}, {"error", "No image available"}}); });
  MjpegStreamServer& server = running();
  const uint16_t port = onLoop([&] { return server.port(); });
  for (const std::string path : {"/", "/other", "/camera"}) {
    SCOPED_TRACE(path);
    // A GET of the stream does not end by itself, so its header cannot be fetched by reading until
    // the close as for the other paths. The known header stands in for it.
    std::string getHead = kStreamHead;
    if (path != "/camera") {
      Socket get = Socket::connectTo(port);
      ASSERT_TRUE(get.send("GET " + path + " HTTP/1.1\r\nHost: s\r\n\r\n"));
      ASSERT_TRUE(get.readUntilClosed());
      // Takes the header out of the socket's own buffer, so the check below sees only the body.
      const auto head = takeHead(get.buffer());
      ASSERT_TRUE(head.has_value());
      ASSERT_FALSE(get.buffer().empty()) << "the GET answer has a body";
      getHead = *head;
    }
    // The lower-case spelling must be treated as HEAD too.
    for (const char* method : {"HEAD", "head"}) {
      Socket client = Socket::connectTo(port);
      ASSERT_TRUE(client.send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: s\r\n\r\n"));
      ASSERT_TRUE(client.readUntilClosed()) << "HEAD " << path << " kept the connection";
      EXPECT_EQ(client.buffer(), getHead);
    }
  }
  // HEAD on the stream path must not leave a stream registered either.
  EXPECT_EQ(onLoop([&] { return server.streamCount(); }), 0u);
}

TEST_F(MjpegServerTest, RefusesMalformedRequestsAndKeepsServing) {
  answer([] { return Value(); });
  MjpegStreamServer& server = running();
  struct Case {
    const char* name;
    // A string and not a character pointer, because the first case contains a zero byte. Its
    // length is given for the same reason: 5 control bytes, 6 for " hello" and 4 for the line ends
    // make 15.
    std::string bytes;
    const char* status;
  } cases[] = {
      {"not HTTP", std::string("\x16\x03\x01\x02\x00 hello\r\n\r\n", 15), "HTTP/1.1 400 "},
      {"bad request line", "GET /camera HTTP/9\r\n\r\n", "HTTP/1.1 400 "},
      {"header over 16 KiB",
       "GET /camera HTTP/1.1\r\nX-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"body over 1 MiB", "POST /camera HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nabc",
       "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket client = Socket::connectTo(onLoop([&] { return server.port(); }));
    // The result is not checked: the server may answer and close before it has taken the whole
    // request. In the last case 2,000,000 bytes are announced and three are sent, so the refusal
    // has to come from the header alone, without waiting for the body.
    client.send(c.bytes);
    EXPECT_TRUE(client.readUntilClosed());
    // Thirteen characters reach just past the status code and its space; the reason phrase is left
    // open.
    EXPECT_EQ(client.buffer().substr(0, 13), c.status) << client.buffer().substr(0, 200);
  }
  // A client that leaves halfway through its request costs nothing either.
  {
    // The socket goes out of scope at the end of this block, with the request still unfinished.
    Socket half = Socket::connectTo(onLoop([&] { return server.port(); }));
    half.send("GET /cam");
  }
  Socket client = openStream(server);
  PartReader reader;
  EXPECT_EQ(readStream(client, reader, 1), kStreamHead);
  EXPECT_EQ(reader.parts.size(), 1u);
}

TEST_F(MjpegServerTest, ClosingOneClientLeavesTheOtherStreaming) {
  answer([] { return Value(); });
  MjpegStreamServer& server = running();
  Socket first = openStream(server);
  Socket second = openStream(server);
  PartReader firstParts, secondParts;
  // A part on each socket proves that both streams are up before they are counted.
  readStream(first, firstParts, 2);
  readStream(second, secondParts, 2);
  ASSERT_EQ(streams(server), 2u);

  first.close();
  EXPECT_TRUE(log_.waitFor("[MjpegStreamServer] Client disconnected: ", 5s));
  EXPECT_TRUE(eventually([&] { return streams(server) == 1; }));
  const size_t before = secondParts.parts.size();
  // The number passed is the total to reach, not how many more to read, hence the parts already
  // there plus five.
  readStream(second, secondParts, before + 5);
  EXPECT_EQ(secondParts.error, "");
  EXPECT_GE(secondParts.parts.size(), before + 5);
}

TEST_F(MjpegServerTest, StopEndsEveryStreamAndStartBindsOnce) {
  answer([] { return Value(); });
  MjpegStreamServer& server = newServer();
  EXPECT_TRUE(start(server));
  // Starting a running server succeeds but binds nothing: the "started" line must stay at one, and
  // the second call logs "already running" instead.
  EXPECT_TRUE(start(server));
  const uint16_t port = onLoop([&] { return server.port(); });
  syncLog();
  EXPECT_EQ(log_.count("MJPEG stream server started on http://localhost:" + std::to_string(port) +
                       "/camera"),
            1u);
  EXPECT_EQ(log_.count("MJPEG server is already running on port " + std::to_string(port)), 1u);

  // The port is really taken: another server cannot have it.
  MjpegStreamServer& other = newServer({}, port);
  // A taken port shows as a false result and a log line, not as an exception out of start().
  EXPECT_FALSE(start(other));
  EXPECT_TRUE(log_.waitFor("Error starting MJPEG server: ", 1s));
  EXPECT_FALSE(onLoop([&] { return other.isRunning(); }));

  Socket a = openStream(server);
  Socket b = openStream(server);
  PartReader aParts, bParts;
  readStream(a, aParts, 1);
  readStream(b, bParts, 1);
  stop(server);
  EXPECT_TRUE(a.readUntilClosed(5s));
  EXPECT_TRUE(b.readUntilClosed(5s));
  syncLog();
  EXPECT_EQ(log_.count("MJPEG stream server stopped"), 1u);
  EXPECT_FALSE(onLoop([&] { return server.isRunning(); }));
  EXPECT_EQ(streams(server), 0u);
  // The listening socket must be gone as well, not only the streams.
  EXPECT_FALSE(Socket::connectTo(port).ok());
  stop(server);  // not running: nothing happens
  syncLog();
  EXPECT_EQ(log_.count("MJPEG stream server stopped"), 1u);

  EXPECT_TRUE(start(server));
  // The port is asked for again, so the test does not rely on the restarted server getting its
  // earlier number.
  Socket again = openStream(server);
  PartReader againParts;
  EXPECT_EQ(readStream(again, againParts, 2), kStreamHead);
  EXPECT_EQ(againParts.parts.size(), 2u);
}

// A client whose link is slower than the frames gets fewer frames, never a
// queue of them; one that stops reading altogether is closed after the drain
// limit. Neither slows down a client that keeps up.
TEST_F(MjpegServerTest, SlowAndStalledReadersSkipFramesWithoutHoldingBackOthers) {
  const Bytes frame = bigFrame(256 * 1024);
  answer([&] { return frameReply(frame); });
  MjpegStreamOptions options;
  // Short enough for the stalled reader to be closed well within the 20 s wait below.
  options.drainLimit = 3s;
  MjpegStreamServer& server = running(options);

  Socket healthy = openStream(server);
  Socket stalled = openStream(server, 4096);  // never read from
  Socket slow = openStream(server);
  PartReader healthyParts, slowParts;
  std::atomic<bool> done{false};
  // Each reader on a thread of its own, at its own pace: the healthy one as
  // fast as it can, the slow one 64 KiB per 100 ms, some 2.5 frames a second.
  auto readPaced = [&](Socket& socket, PartReader& parts, std::chrono::milliseconds pause) {
    // The 50 ms wait lets the loop notice `done` soon even when nothing arrives. readStream() with
    // no parts wanted and no time to wait then only sorts what has been received into parts.
    while (!done && socket.readSome(50ms)) {
      readStream(socket, parts, 0, 0ms);
      std::this_thread::sleep_for(pause);
    }
  };
  std::thread healthyReader([&] { readPaced(healthy, healthyParts, 0ms); });
  std::thread slowReader([&] { readPaced(slow, slowParts, 100ms); });

  // The stalled reader is closed once it has drained nothing for the limit.
  EXPECT_TRUE(
      log_.waitFor("Error writing MJPEG frame: The socket was closed due to a timeout", 20s));
  EXPECT_TRUE(log_.waitFor("[MjpegStreamServer] Error streaming frame: ", 1s));
  const size_t healthyAtClose = healthyParts.parts.size();
  std::this_thread::sleep_for(1s);
  done = true;
  healthyReader.join();
  slowReader.join();

  // Bytes may still be waiting in this socket from before the close, so it is read to its end.
  EXPECT_TRUE(stalled.readUntilClosed(5s));
  // The healthy and the slow client are still connected, although their reader threads have ended.
  EXPECT_EQ(streams(server), 2u);
  EXPECT_EQ(healthyParts.error, "");
  EXPECT_EQ(slowParts.error, "");
  for (const auto& part : healthyParts.parts)
    ASSERT_EQ(part, std::string(frame.begin(), frame.end()));
  EXPECT_GT(healthyParts.parts.size(), healthyAtClose);
  EXPECT_GE(slowParts.parts.size(), 2u);
  // Skipping must show as a clear gap in the number of frames, not just a small lag.
  EXPECT_GT(healthyParts.parts.size(), 2 * slowParts.parts.size());

  // The slow reader's missed ticks were skipped, not queued, and said once
  // (at most once a minute per client).
  EXPECT_GT(onLoop([&] { return server.framesSkipped(); }), 0u);
  syncLog();
  EXPECT_EQ(linesAbout(log_.lines(), addressOf(slow)), 1u);
}

TEST_F(MjpegServerTest, ClientChurnLeavesNoDescriptorOrTimerBehind) {
  answer([] { return Value(); });
  MjpegStreamServer& server = running();
  const uint16_t port = onLoop([&] { return server.port(); });
  // Taken once the server runs, so its own descriptors are included. Client and server share this
  // process, which means both ends of each connection are counted.
  const size_t descriptorsBefore = openDescriptors(getpid());

  // 200 clients at a time: some leave before asking, some right after, some
  // once their stream has started.
  for (int round = 0; round < 3; ++round) {
    std::vector<Socket> clients;
    for (int i = 0; i < 200; ++i) {
      clients.push_back(Socket::connectTo(port));
      // Clients 0, 3, 6 and so on never send a request; the other two of each three do.
      if (i % 3 != 0) clients.back().send(kCameraRequest);
    }
    for (size_t i = 0; i < clients.size(); i += 3) {
      // Waits on the last client of each three: for i = 0 that is client 2, for i = 195 client
      // 197. At i = 198 the index 200 would be past the end, so it falls back to 198. Clients 1, 4
      // and so on are dropped without being read.
      clients[i + 2 < clients.size() ? i + 2 : i].readUntil("--frame", 2s);
    }
    clients.clear();
  }
  EXPECT_TRUE(eventually([&] {
    // Both counts are taken in a single task on the loop, so they belong to the same moment.
    return onLoop([&] { return server.streamCount() + server.connectionCount(); }) == 0;
  })) << "streams "
      << streams(server);
  // Compared for equality and retried, because the server closes its ends some time after the
  // clients have closed theirs.
  EXPECT_TRUE(eventually([&] { return openDescriptors(getpid()) == descriptorsBefore; }))
      << openDescriptors(getpid()) << " descriptors open, " << descriptorsBefore << " before";

  // And it still serves.
  Socket client = openStream(server);
  PartReader reader;
  EXPECT_EQ(readStream(client, reader, 1), kStreamHead);
}

TEST(MjpegPlaceholder, IsASmallBaselineJfifJpegWithTheQuality75Table) {
  const auto& p = MjpegStreamServer::placeholderFrame();
  const Bytes bytes(p.begin(), p.end());
  EXPECT_LT(bytes.size(), 200u);

  const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.size(), cv::Size(1, 1));

  // SOI, then APP0 "JFIF" 1.01, dots per inch, 72 x 72.
  const Bytes jfif = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                      'F',  0x00, 0x01, 0x01, 0x01, 0x00, 0x48, 0x00, 0x48};
  // These 18 bytes are the 2 of SOI and the first 16 of the APP0 segment. The segment is 18 long
  // with its marker, so its last two bytes, the thumbnail size, are not compared.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + jfif.size()), jfif);

  // Exactly one quantisation table: the standard luminance table at quality
  // 75, in the zig-zag order of the segment.
  const Bytes quality75 = {8,  6,  6,  7,  6,  5,  8,  7,  7,  7,  9,  9,  8,  10, 12, 20,
                           13, 12, 11, 11, 12, 25, 18, 19, 15, 20, 29, 26, 31, 30, 29, 26,
                           28, 28, 32, 36, 46, 39, 32, 34, 44, 35, 28, 28, 40, 55, 41, 44,
                           48, 49, 52, 52, 52, 31, 39, 57, 61, 56, 50, 60, 46, 51, 52, 50};
  std::vector<Bytes> tables;
  bool baseline = false;
  // Walks the segments after the two bytes of SOI. Each has a two-byte marker and a big-endian
  // length that counts itself but not the marker, so APP0 at 2 with length 16 leads to 2 + 2 + 16
  // = 20. The bound keeps marker and length inside the data.
  for (size_t at = 2; at + 4 <= bytes.size() && bytes[at] == 0xFF;) {
    const uint8_t marker = bytes[at + 1];
    if (marker == 0xD9) break;
    const size_t length = (bytes[at + 2] << 8) | bytes[at + 3];
    // Skips marker, length and the byte with precision and table number. A segment with one 8-bit
    // table has length 67, which leaves the 64 values from at + 5 up to at + 69; a second table in
    // the same segment would make the entry longer and fail the comparison.
    if (marker == 0xDB)
      tables.emplace_back(bytes.begin() + at + 5, bytes.begin() + at + 2 + length);
    // SOF0 is the frame header of a baseline JPEG; progressive files use another marker.
    if (marker == 0xC0) baseline = true;
    // After the scan header comes compressed data, which has no segment lengths to follow, so the
    // walk ends here.
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  EXPECT_TRUE(baseline);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0], quality75);
  // The last two bytes must be the end-of-image marker, so nothing may trail the picture.
  EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
  EXPECT_EQ(bytes.back(), 0xD9);
}

}  // namespace
