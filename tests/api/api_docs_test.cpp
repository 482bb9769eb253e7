// docs/api.md describes every route of the station's route table: a heading
// "### METHOD PATTERN", a table of its answers and an example.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "api/station_routes.h"

namespace {

TEST(ApiDocs, EveryRouteOfTheTableIsDescribed) {
  std::ifstream in(ORVA_API_DOC);
  ASSERT_TRUE(in) << ORVA_API_DOC;
  const std::string doc(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(orva::api::stationRoutes().empty());
  for (const auto& route : orva::api::stationRoutes()) {
    const std::string heading =
        "\n### " + std::string(route.method) + " " + std::string(route.pattern) + "\n";
    SCOPED_TRACE(heading);
    const size_t at = doc.find(heading);
    ASSERT_NE(at, std::string::npos);
    const size_t next = doc.find("\n### ", at + 1);
    const std::string section = doc.substr(at, next == std::string::npos ? next : next - at);
    EXPECT_NE(section.find("| HTTP |"), std::string::npos) << "no table of answers";
    EXPECT_NE(section.find("```\n$ curl"), std::string::npos) << "no example";
  }
}

}  // namespace
