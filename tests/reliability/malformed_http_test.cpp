// Bytes that are not a request the station may serve, sent to both of its
// HTTP ports on the real program: each is refused with 400, 413 or 431, or
// the connection is closed, and the station goes on answering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/own_network.h"
#include "station_run.h"

namespace {

using namespace orva::reliability;

struct MalformedCase {
  const char* name;
  std::string bytes;
  int refusal;  // the status expected when the server answers at all
  // Forms the standard lets a server read as another, clean request
  // instead of refusing them: then the answer must be that request's.
  std::string readAs = "";
};

std::vector<MalformedCase> corpus() {
  const std::string host = "Host: station\r\n";
  // A body the route takes, so that reading it is told apart from refusing.
  const std::string roi = R"({"width": 0.5, "height": 0.5, "type": "measure"})";
  const std::string length = "Content-Length: " + std::to_string(roi.size()) + "\r\n";
  return {
      {"request line cut short", "GET /v1/rec", 0},
      {"request line without a version", "GET /v1/record/count\r\n\r\n", 400},
      {"request line cut after the version", "GET / HTTP/1.1", 0},
      {"lower-case protocol name", "GET / http/1.1\r\n" + host + "\r\n", 400},
      {"version without a minor digit", "GET / HTTP/1\r\n" + host + "\r\n", 400},
      {"version with letters", "GET / HTTP/1.x\r\n" + host + "\r\n", 400},
      {"two-digit major version", "GET / HTTP/11.1\r\n" + host + "\r\n", 400},
      {"major version 2 on a plain connection", "GET / HTTP/2.0\r\n" + host + "\r\n", 400},
      {"major version 0", "GET / HTTP/0.9\r\n" + host + "\r\n", 400},
      {"obs-fold continuing a header line",
       "GET / HTTP/1.1\r\n" + host + "X-Folded: one\r\n two\r\n\r\n", 400,
       "GET / HTTP/1.1\r\n" + host + "X-Folded: one two\r\n\r\n"},
      {"obs-fold as the first header line", "GET / HTTP/1.1\r\n folded\r\n" + host + "\r\n", 400},
      {"NUL in the target", std::string("GET /v1/\0record HTTP/1.1\r\n", 26) + host + "\r\n", 400},
      {"NUL in a header value", "GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12),
       400},
      {"NUL in a header name", "GET / HTTP/1.1\r\n" + host + std::string("X\0A: b\r\n\r\n", 10),
       400},
      {"Content-Length with Transfer-Encoding",
       "POST /v1/record HTTP/1.1\r\n" + host +
           "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"Transfer-Encoding with Content-Length",
       "POST /v1/record HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
       400},
      {"two different Content-Lengths",
       "PUT /v1/set_roi HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400},
      {"two equal Content-Lengths",
       "PUT /v1/set_roi HTTP/1.1\r\n" + host + length + length + "\r\n" + roi, 400,
       "PUT /v1/set_roi HTTP/1.1\r\n" + host + length + "\r\n" + roi},
      {"negative Content-Length", "PUT /v1/set_roi HTTP/1.1\r\n" + host + "Content-Length: -2\r\n\r\n{}",
       400},
      {"chunk size not hex",
       "PUT /v1/set_roi HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"chunk size overflowing 64 bits",
       "PUT /v1/set_roi HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n10000000000000002\r\n{}\r\n0\r\n\r\n",
       400},
      {"chunk shorter than its size",
       "PUT /v1/set_roi HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\n{}\r\n0\r\n\r\n",
       400},
      {"chunked body cut short",
       "PUT /v1/set_roi HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", 0},
      {"10 MiB header line",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(10 << 20, 'a') + "\r\n\r\n", 431},
      {"10 MiB of header lines",
       [&] {
         std::string text = "GET / HTTP/1.1\r\n" + host;
         while (text.size() < (10u << 20)) text += "X-Many: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
         return text + "\r\n";
       }(),
       431},
  };
}

TEST(MalformedHttp, EachIsRefusedOrClosedOnBothPortsAndTheStationLives) {
  orva::testing::enterOwnNetwork();
  StationFolder station;
  auto app = station.start();
  ASSERT_FALSE(HasFailure());

  for (const uint16_t port : {kApiPort, kStreamPort}) {
    for (const MalformedCase& c : corpus()) {
      SCOPED_TRACE(std::string(c.name) + " on port " + std::to_string(port));
      const RawOutcome outcome = sendRaw(port, c.bytes);
      EXPECT_TRUE(outcome.closed) << "still open after 10 s; answered: " << outcome.head;
      // No answer at all is a close; an answer must be the refusal.
      const int clean = c.readAs.empty() ? -1 : sendRaw(port, c.readAs).status;
      if (outcome.status != 0 && outcome.status != clean) {
        EXPECT_EQ(outcome.status, c.refusal) << outcome.head;
        // The frame's refusal, not a handler's answer to a request it read.
        if (port == kApiPort && c.refusal == 400) {
          EXPECT_NE(outcome.text.find("Malformed request"), std::string::npos) << outcome.text;
        }
      }
      if (c.refusal == 0) {
        EXPECT_EQ(outcome.status, 0) << outcome.head;
      }
    }
  }

  // Alive on both ports, and it still exits cleanly.
  EXPECT_EQ(request(kApiPort, "GET", "/v1/record/count").status, 200);
  EXPECT_EQ(request(kStreamPort, "GET", "/").status, 200);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), std::optional<int>(0));
  if (HasFailure()) std::cout << app->text();
}

}  // namespace
