// The settings and info endpoints: ROI ratios and overlays through the
// parameter controller, the system and camera identity, the label print and
// the registry check. Every answer is an envelope whose HTTP status is its
// code.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/api_response.h"
#include "orva_host/value.h"
#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

boost::asio::awaitable<HttpResponse> handleTestEventManager(AppContext& context,
                                                             const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handleSetRoi(AppContext& context, const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handleSetDrawRoi(AppContext& context,
                                                       const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handleSystemInfo(AppContext& context,
                                                       const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handlePrintLabel(AppContext& context,
                                                       const HttpRequest& request);

// A channel value as JSON, kinds kept: text stays text, integers stay
// integers, reals stay reals; byte arrays become lists of numbers.
ordered_json jsonOfValue(const host::Value& value);

}  // namespace orva::api
