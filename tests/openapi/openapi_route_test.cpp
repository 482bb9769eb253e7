// docs/openapi.json and the station's route table name the same
// operations: a route added without its description, or a description
// left behind by a route that went, fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "api/station_routes.h"

namespace {

// "/v2/measurements/<id>" -> "/v2/measurements/{id}"
std::string openApiPath(std::string_view pattern) {
  std::string path(pattern);
  for (char& c : path) {
    if (c == '<') c = '{';
    if (c == '>') c = '}';
  }
  return path;
}

TEST(OpenApiDocument, DescribesEveryRouteOfTheTableAndNoOther) {
  std::ifstream in(ORVA_OPENAPI_DOC, std::ios::binary);
  ASSERT_TRUE(in) << ORVA_OPENAPI_DOC;
  const nlohmann::json doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const nlohmann::json& paths = doc.at("paths");

  std::set<std::string> routes;
  ASSERT_FALSE(orva::api::stationRoutes().empty());
  for (const auto& route : orva::api::stationRoutes()) {
    std::string method(route.method);
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string path = openApiPath(route.pattern);
    routes.insert(method + " " + path);
    EXPECT_TRUE(paths.contains(path) && paths[path].contains(method))
        << route.method << " " << route.pattern << " is a route the document does not describe";
  }

  // The preflight answers every path before routing; /metrics is served
  // beside this table.
  const std::set<std::string> operations = {"get", "put", "post", "delete", "patch", "head", "trace"};
  const std::set<std::string> besideTheTable = {"get /metrics"};
  size_t described = 0;
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, operation] : item.items()) {
      if (!operations.count(method)) continue;
      const std::string key = method + " " + path;
      ++described;
      if (besideTheTable.count(key)) continue;
      EXPECT_TRUE(routes.count(key)) << key << " is described, but the station has no such route";
    }
  }
  EXPECT_GE(described, routes.size());
}

}  // namespace
