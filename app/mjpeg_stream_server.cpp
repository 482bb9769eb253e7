#include "mjpeg_stream_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <exception>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "orva_ruler_flow.h"
#include "http/http_listener.h"
#include "http/http_session.h"
#include "metrics/station_metrics.h"
#include "orva_log/logging.h"
#include "support/failure_text.h"

namespace orva {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using orva::host::Bytes;
using orva::host::Value;
using orva::host::ValueMap;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTag = "[MjpegStreamServer]";
constexpr uint64_t kSkipsWorthALine = 10;

// ---- The placeholder frame ----
//
// Smallest useful baseline JPEG: one grey component, one 8 x 8 block whose
// coefficients are all zero (mid-grey after the level shift), so each
// Huffman table needs a single one-bit code: the DC table for "difference
// category 0", the AC table for end-of-block.

// The luminance table every baseline encoder starts from, row by row.
constexpr std::array<uint8_t, 64> kLuminanceTable = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Row-major position of the k-th coefficient in the zig-zag order that a
// quantisation table segment is written in.
constexpr std::array<uint8_t, 64> kZigzagToNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr std::array<uint8_t, MjpegStreamServer::kPlaceholderSize> buildPlaceholder() {
  std::array<uint8_t, MjpegStreamServer::kPlaceholderSize> out{};
  size_t n = 0;
  auto put = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) out[n++] = b;
  };
  put({0xFF, 0xD8});                                                  // start of image
  put({0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01,  // JFIF 1.01
       0x01, 0x00, 0x48, 0x00, 0x48,                                  // dots per inch, 72 x 72
       0x00, 0x00});                                                  // no thumbnail
  put({0xFF, 0xDB, 0x00, 0x43, 0x00});                                // 8-bit table 0
  // Quality 75 scales the table by one half, rounding half up.
  for (uint8_t natural : kZigzagToNatural) {
    out[n++] = static_cast<uint8_t>((kLuminanceTable[natural] + 1) / 2);
  }
  put({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01,  // baseline, 8 bit, 1 x 1
       0x01, 0x01, 0x11, 0x00});      // one component, 1 x 1 sampling, table 0
  put({0xFF, 0xC4, 0x00, 0x14, 0x00,  // DC table 0: one code of length 1
       0x01, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});  // ... for category 0
  put({0xFF, 0xC4, 0x00, 0x14, 0x10,  // AC table 0: one code of length 1
       0x01, 0,    0,    0,    0,    0, 0, 0,   0,
       0,    0,    0,    0,    0,    0, 0, 0x00});                    // ... for end of block
  put({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});  // scan header
  put({0x3F});                                             // DC "0", EOB "0", padded with one-bits
  put({0xFF, 0xD9});                                       // end of image
  if (n != out.size()) throw "placeholder size mismatch";  // fails the constant evaluation
  return out;
}

constexpr std::array<uint8_t, MjpegStreamServer::kPlaceholderSize> kPlaceholder =
    buildPlaceholder();

// Spawned helpers report what escapes them instead of dropping it.
auto logEscaped(std::string what) {
  return [what = std::move(what)](std::exception_ptr error) {
    if (error) logLine(std::string(kTag) + " " + what + " ended with error: " + failureText(error));
  };
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// What one tick sends: the plugin's JPEG, or nothing (then the placeholder).
struct Frame {
  Bytes jpeg;
  bool placeholder = true;
};

}  // namespace

// ---- Per-client state ----

// One "/camera" client: its frame timer and whether its stream has ended.
// Owned by its streaming coroutine and its disconnect watcher; the server's
// set holds a share so that stopServer can end it.
struct StreamClient {
  StreamClient(asio::any_io_executor executor, std::shared_ptr<HttpConnection> c)
      : timer(std::move(executor)), connection(std::move(c)) {}

  asio::steady_timer timer;
  std::shared_ptr<HttpConnection> connection;
  bool ended = false;
  bool writing = false;  // a part is being fetched or written
  uint64_t skipped = 0;
  Clock::time_point lastSkipLog{};
  bool skipLogged = false;

  // Cancels the timer and closes the socket, so every pending wait, write
  // and read of this client completes now. Idempotent.
  void end() {
    ended = true;
    timer.cancel();
    connection->close();
  }
};

struct MjpegStreamServer::State {
  State(uint16_t requestedPort, StreamImageSource s, MjpegStreamOptions o)
      : port(requestedPort), source(std::move(s)), options(o) {}

  uint16_t port;
  StreamImageSource source;
  MjpegStreamOptions options;
  HttpLimits limits;
  std::unique_ptr<HttpListener> server;  // the server handle
  bool running = false;
  std::unordered_set<std::shared_ptr<StreamClient>> streams;
  uint64_t skippedTotal = 0;
};

namespace {

using State = MjpegStreamServer::State;

asio::awaitable<Frame> fetchFrame(std::shared_ptr<State> state) {
  Frame frame;
  try {
    Value reply = co_await state->source();
    ValueMap* map = reply.getIf<ValueMap>();
    const Value* success = map ? map->find("success") : nullptr;
    if (success && *success == Value(true)) {
      Value* data = map->find("imageData");
      Bytes* bytes = data ? data->getIf<Bytes>() : nullptr;
      if (!bytes) throw std::runtime_error("reply has no image bytes");
      frame.jpeg = std::move(*bytes);
      frame.placeholder = false;
      metrics::station().cameraFrames.inc();
      co_return frame;
    }
    const Value* error = map ? map->find("error") : nullptr;
    const std::string* text = error ? error->getIf<std::string>() : nullptr;
    logLine(std::string(kTag) + " Image not available: " +
            (text && !text->empty() ? *text : std::string("Unknown error")));
  } catch (...) {
    logLine(std::string(kTag) +
            " Error getting image from plugin: " + failureText(std::current_exception()));
  }
  co_return frame;
}

// A tick that finds the client's previous part still being fetched or
// written is skipped rather than queued, so a slow reader costs one part
// buffer however far behind it falls.
void countSkipped(State& state, StreamClient& client) {
  client.skipped++;
  state.skippedTotal++;
  // A tick or two lost to a busy loop is not worth a line; a second's worth
  // of frames is.
  if (!client.skipLogged && client.skipped < kSkipsWorthALine) return;
  const Clock::time_point now = Clock::now();
  if (client.skipLogged && now - client.lastSkipLog < state.options.skipLogInterval) return;
  client.skipLogged = true;
  client.lastSkipLog = now;
  logLine(std::string(kTag) + " Client " + client.connection->peer() +
          " is not keeping up: " + std::to_string(client.skipped) + " frames skipped so far");
}

// The only way a stream client tells us it left while we are not writing:
// it closes its end. Anything it sends is read and dropped.
asio::awaitable<void> watchPeer(std::shared_ptr<StreamClient> client) {
  char sink[512];
  boost::system::error_code ec;
  while (!client->ended) {
    co_await client->connection->stream().socket().async_read_some(
        asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Aborted: the socket was closed on our side (the stream ended, or a
  // write ran out of time), and whoever closed it has said why.
  if (client->ended || ec == asio::error::operation_aborted) co_return;
  logLine(std::string(kTag) + " Client disconnected: " + ec.message());
  client->end();
}

// One tick's work for one client: ask for the frame and write it as a part.
// Runs beside the client's timer, which skips its ticks until this is done.
asio::awaitable<void> sendPart(std::shared_ptr<State> state, std::shared_ptr<StreamClient> client) {
  Frame frame = co_await fetchFrame(state);
  if (client->ended) co_return;
  const uint8_t* data = frame.placeholder ? kPlaceholder.data() : frame.jpeg.data();
  const size_t size = frame.placeholder ? kPlaceholder.size() : frame.jpeg.size();
  const std::string partHead =
      "\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(size) +
      "\r\n\r\n";
  static constexpr char kPartTail[] = "\r\n";
  const std::array<asio::const_buffer, 3> part{asio::buffer(partHead), asio::buffer(data, size),
                                               asio::buffer(kPartTail, 2)};
  boost::beast::tcp_stream& stream = client->connection->stream();
  boost::system::error_code ec;
  // The drain limit: a client that takes no whole part in this time has
  // stopped reading, and the stream closes its socket.
  stream.expires_after(state->options.drainLimit);
  co_await asio::async_write(stream, part, asio::redirect_error(asio::use_awaitable, ec));
  client->writing = false;
  if (client->ended) co_return;
  if (ec) {
    logLine("Error writing MJPEG frame: " + ec.message());
    logLine(std::string(kTag) + " Error streaming frame: " + ec.message());
    client->end();
    co_return;
  }
  if (frame.placeholder) {
    logLine(std::string(kTag) + " Test frame sent: " + std::to_string(size) + " bytes");
  }
}

// The header that opens a stream (and answers HEAD /camera). False when
// the client could not take it.
asio::awaitable<bool> writeStreamHead(boost::beast::tcp_stream& stream, Clock::duration limit,
                                      unsigned httpVersion) {
  bhttp::response<bhttp::empty_body> head{bhttp::status::ok, httpVersion};
  head.set(bhttp::field::content_type, "multipart/x-mixed-replace; boundary=frame");
  head.set(bhttp::field::cache_control, "no-cache");
  head.set(bhttp::field::connection, "close");
  head.set(bhttp::field::pragma, "no-cache");
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  boost::system::error_code ec;
  stream.expires_after(limit);
  co_await bhttp::async_write_header(stream, serializer,
                                     asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> streamFrames(std::shared_ptr<State> state,
                                   std::shared_ptr<HttpConnection> connection,
                                   unsigned httpVersion) {
  boost::beast::tcp_stream& stream = connection->stream();
  boost::system::error_code ec;

  if (!co_await writeStreamHead(stream, state->options.drainLimit, httpVersion)) co_return;

  logLine("Client connected to MJPEG stream from " + connection->peer());
  logLine(std::string(kTag) + " Starting frame streaming...");

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto client = std::make_shared<StreamClient>(executor, connection);
  state->streams.insert(client);
  const metrics::GaugeHold viewer(metrics::station().mjpegViewers);
  asio::co_spawn(executor, watchPeer(client),
                 logEscaped("Disconnect watch of " + connection->peer()));

  const Clock::duration period = state->options.framePeriod;
  Clock::time_point due = Clock::now() + period;
  while (!client->ended) {
    client->timer.expires_at(due);
    co_await client->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (client->ended) break;
    // Ticks the loop was too busy to run are dropped, not run in a burst.
    const Clock::time_point now = Clock::now();
    do {
      due += period;
    } while (due <= now);

    if (client->writing) {
      countSkipped(*state, *client);
      continue;
    }
    client->writing = true;
    asio::co_spawn(executor, sendPart(state, client),
                   logEscaped("Frame part for " + connection->peer()));
  }
  state->streams.erase(client);
  client->end();
}

HttpResponse plainAnswer(bhttp::status status, unsigned version, std::string contentType,
                         std::string body) {
  HttpResponse response{status, version};
  response.set(bhttp::field::content_type, std::move(contentType));
  response.body() = std::move(body);
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

asio::awaitable<void> serveClient(std::shared_ptr<State> state,
                                  std::shared_ptr<HttpConnection> connection) {
  boost::beast::tcp_stream& stream = connection->stream();
  boost::beast::flat_buffer buffer;
  HttpRequest request;
  const HttpReadResult result =
      co_await readHttpRequest(stream, buffer, request, state->limits, connection->state());
  if (result == HttpReadResult::Closed) co_return;
  if (result != HttpReadResult::Request) {
    HttpResponse refusal =
        result == HttpReadResult::HeaderTooLarge
            ? plainAnswer(bhttp::status::request_header_fields_too_large, 11, "text/plain",
                          "431 - Request Header Fields Too Large")
        : result == HttpReadResult::BodyTooLarge
            ? plainAnswer(bhttp::status::payload_too_large, 11, "text/plain",
                          "413 - Payload Too Large")
            : plainAnswer(bhttp::status::bad_request, 11, "text/plain", "400 - Bad Request");
    if (co_await writeHttpResponse(stream, refusal, state->limits)) {
      co_await http_detail::lingeringClose(stream);
    }
    co_return;
  }

  // The method is not looked at and the query is ignored: any request for
  // "/camera" streams. HEAD alone differs: it gets the header of what GET
  // would get, Content-Length included, and not one byte more.
  const bool head = isHeadRequest(request);
  const std::string_view path = pathOf(std::string_view(request.target()));
  if (path == "/camera") {
    if (head) {
      co_await writeStreamHead(stream, state->options.drainLimit, request.version());
    } else {
      co_await streamFrames(state, connection, request.version());
    }
    co_return;
  }
  HttpResponse answer =
      path == "/" ? plainAnswer(bhttp::status::ok, request.version(), "text/html; charset=utf-8",
                                MjpegStreamServer::viewerPage(state->port))
                  : plainAnswer(bhttp::status::not_found, request.version(),
                                "text/plain; charset=utf-8", "404 - Not Found");
  if (head) {
    boost::system::error_code ec;
    bhttp::response_serializer<bhttp::string_body> serializer{answer};
    stream.expires_after(state->limits.requestTime);
    co_await bhttp::async_write_header(stream, serializer,
                                       asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  co_await writeHttpResponse(stream, answer, state->limits);
}

}  // namespace

MjpegStreamServer::MjpegStreamServer(uint16_t port, StreamImageSource source,
                                     MjpegStreamOptions options)
    : state_(std::make_shared<State>(port, std::move(source), options)) {}

MjpegStreamServer::~MjpegStreamServer() {
  for (const auto& client : std::vector(state_->streams.begin(), state_->streams.end())) {
    client->end();
  }
  state_->server.reset();
}

asio::awaitable<bool> MjpegStreamServer::startServer() {
  State& state = *state_;
  if (state.running) {
    logLine("MJPEG server is already running on port " + std::to_string(state.port));
    co_return true;
  }
  try {
    auto server = std::make_unique<HttpListener>(co_await asio::this_coro::executor, kTag);
    server->listen(tcp::endpoint(asio::ip::address_v4::any(), state.port),
                   [weak = std::weak_ptr<State>(state_)](std::shared_ptr<HttpConnection> c) {
                     // A listener outlives its server only while it drains.
                     auto strong = weak.lock();
                     if (!strong) {
                       c->close();
                       return asio::awaitable<void>([]() -> asio::awaitable<void> { co_return; }());
                     }
                     return serveClient(std::move(strong), std::move(c));
                   });
    state.port = server->port();
    state.server = std::move(server);
  } catch (const std::exception& e) {
    logLine(std::string("Error starting MJPEG server: ") + e.what());
    co_return false;
  }
  state.running = true;
  logLine("MJPEG stream server started on " + streamUrl(state.port));
  co_return true;
}

asio::awaitable<void> MjpegStreamServer::stopServer() {
  State& state = *state_;
  if (!state.running) co_return;
  for (const auto& client : std::vector(state.streams.begin(), state.streams.end())) {
    client->end();
  }
  // Stops accepting; a page or 404 being written finishes, idle clients
  // that never sent a request are closed now.
  state.server->stop();
  state.server.reset();
  state.running = false;
  logLine("MJPEG stream server stopped");
}

bool MjpegStreamServer::isRunning() const { return state_->running; }

uint16_t MjpegStreamServer::port() const { return state_->port; }

size_t MjpegStreamServer::streamCount() const { return state_->streams.size(); }

size_t MjpegStreamServer::connectionCount() const {
  return state_->server ? state_->server->connectionCount() : 0;
}

uint64_t MjpegStreamServer::framesSkipped() const { return state_->skippedTotal; }

std::string MjpegStreamServer::streamUrl(uint16_t port) {
  return "http://localhost:" + std::to_string(port) + "/camera";
}

std::string MjpegStreamServer::viewerPage(uint16_t port) {
  return R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>MJPEG Stream Viewer</title>
<style>
  body { font-family: Arial, Helvetica, sans-serif; background: #f0f0f0; margin: 0; padding: 20px; }
  .card { max-width: 800px; margin: 0 auto; background: #ffffff; border-radius: 8px;
          padding: 20px; box-shadow: 0 2px 8px rgba(0, 0, 0, 0.15); text-align: center; }
  h1 { color: #333333; font-size: 24px; }
  img { width: 100%; height: auto; display: block; border-radius: 4px; }
  .info { margin-top: 16px; padding: 12px; background: #f7f7f7; border-radius: 4px;
          text-align: left; color: #333333; }
  .online { color: green; font-weight: bold; }
</style>
</head>
<body>
<div class="card">
  <h1>ORVA Dozev Aruv MJPEG Stream</h1>
  <img src="/camera" alt="MJPEG Stream">
  <div class="info">
    <p><strong>Stream URL:</strong> )" +
         streamUrl(port) + R"(</p>
    <p><strong>Status:</strong> <span class="online">Online</span></p>
  </div>
</div>
</body>
</html>
)";
}

const std::array<uint8_t, MjpegStreamServer::kPlaceholderSize>&
MjpegStreamServer::placeholderFrame() {
  return kPlaceholder;
}

namespace {

asio::awaitable<Value> askPlugin(orva_ruler_flow::OrvaRulerFlow* client) {
  co_return co_await client->invokeMethod(
      std::string(orva_ruler_flow::protocol::method::kGetCurrentImage), Value(),
      asio::use_awaitable);
}

}  // namespace

StreamImageSource MjpegStreamServer::pluginImageSource(orva_ruler_flow::OrvaRulerFlow& client) {
  return [client = &client]() { return askPlugin(client); };
}

}  // namespace orva
