// The station's route table: method and pattern of every endpoint, in the
// order the router tries them. The documentation test reads the same table.
#pragma once

#include <span>
#include <string_view>

namespace orva::api {

struct StationRoute {
  std::string_view method;
  std::string_view pattern;
};

std::span<const StationRoute> stationRoutes();

}  // namespace orva::api
