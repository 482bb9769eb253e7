// GET /metrics: the station's metrics in the Prometheus text format 0.0.4.
// What is counted as it happens comes from the station's set as it stands;
// what is a state (the health of each part, camera and scale connected, the
// record store's size) is looked at once per request, by the same checks
// GET /v2/health makes.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

boost::asio::awaitable<HttpResponse> handleMetrics(AppContext& context, const HttpRequest& request);

}  // namespace orva::api
