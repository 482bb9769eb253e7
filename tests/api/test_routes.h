// Routes that exercise the API frame through its own route table: a
// parameter, a JSON body, a slow answer, a handler that fails and two paths
// that differ only by a suffix.
#pragma once

#include <atomic>

#include "api/api_server.h"

namespace orva::api::testing {

struct RouteCounters {
  std::atomic<int> echoCalls{0};
};

// GET  /v1/echo/<name>    200 envelope {"name", "ratio": 30.0, "count": 3}, header "X-Test: 1"
// PUT  /v1/body           the shared body conventions; 200 echoes the object
// GET  /v1/slow           answers 200 "slow" after 1 s
// GET  /v1/throws         throws std::runtime_error("boom")
// GET  /v1/record         200 envelope info "list"
// GET  /v1/record/count   200 envelope info "count"
// GET  /v1/stream/<how>   200 text streamed as the pieces "a", "" and "bc";
//                         how "fails": "a", then the stream throws
void addTestRoutes(ApiServer& server, RouteCounters& counters);

}  // namespace orva::api::testing
