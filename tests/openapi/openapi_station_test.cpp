// The real station serves docs/openapi.json byte for byte at
// /v2/openapi.json, and asks for its access token there as on every other
// version 2 route.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/station_fixture.h"

namespace {

using namespace std::chrono_literals;
using orva::testing::Reply;

// SHA-256 of "s3cret-token".
constexpr const char* kTokenDigest =
    "a81e611a041b13f078bf8ebe5dab4d4fd63fcc5594661c918bec093a2f416a7e";

class OpenApiStationTest : public orva::testing::StationTest {
 protected:
  // The trailing CR LF pins the end of the value: "Content-Type: application/json" alone would not
  // match a line that goes on with "; charset=utf-8". The match is case-sensitive and not tied to
  // the start of a line.
  static bool has(const Reply& r, const std::string& header) {
    return r.headers.find(header + "\r\n") != std::string::npos;
  }
  // Compared without printing 80 KB when they differ.
  static void expectTheDocument(const Reply& r, const std::string& file) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_TRUE(r.body == file) << "served " << r.body.size() << " bytes, the file has "
                                << file.size() << "; they begin\n" << r.body.substr(0, 200);
    EXPECT_TRUE(has(r, "Content-Type: application/json; charset=utf-8")) << r.headers;
  }
};

TEST_F(OpenApiStationTest, TheDocumentIsServedAsItIsAndBehindTheToken) {
  const std::string file = orva::testing::readFile(ORVA_OPENAPI_DOC);
  // Without a minimum size, an empty file would equal an empty body and the comparison would prove
  // nothing.
  ASSERT_GT(file.size(), 1000u);

  auto app = startStation();
  expectTheDocument(curl("GET", "/v2/openapi.json"), file);
  const Reply head = curl("HEAD", "/v2/openapi.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(has(head, "Content-Length: 0")) << head.headers;
  // The first run ends before the station file is rewritten, so the digest applies from the next
  // start; SIGTERM must lead to exit status 0.
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->text();

  // Appending to kStationFile keeps the other settings. The station is given only the digest,
  // while the client sends the plain token.
  station.write("test_type.yml",
                std::string(kStationFile) + "ApiTokenSha256: " + kTokenDigest + "\n");
  app = startStation();
  for (const char* header : {"", "Authorization: Bearer wrong"}) {
    SCOPED_TRACE(header);
    // An empty entry becomes an empty list, so that request carries no extra header instead of a
    // blank one.
    const Reply refused =
        curl("GET", "/v2/openapi.json", 30s, "", *header ? std::vector<std::string>{header}
                                                          : std::vector<std::string>{});
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(has(refused, "WWW-Authenticate: Bearer")) << refused.headers;
    EXPECT_TRUE(has(refused, "Content-Type: application/problem+json")) << refused.headers;
    // The default of 0 makes an object without "status" fail the comparison.
    EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("status", 0), 401)
        << refused.body;
  }
  expectTheDocument(curl("GET", "/v2/openapi.json", 30s, "", {"Authorization: Bearer s3cret-token"}),
                    file);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << app->text();
}

}  // namespace
