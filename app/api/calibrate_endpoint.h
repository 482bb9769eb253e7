// GET "/v1/calibrate": wait for the camera's turn, send Calibrate through
// the parameter controller and wait for the height on the event hub's
// calibration stream, all within `limit` of the request's arrival. Every
// answer is built by ApiServer::_createResponse. HEAD answers without
// calibrating.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

// The timeout error's text for a limit: "TimeoutException: Calibration
// timeout after 30 seconds".
std::string calibrationTimeoutText(std::chrono::steady_clock::duration limit);

boost::asio::awaitable<HttpResponse> handleCalibrate(AppContext& context,
                                                     const HttpRequest& request,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace orva::api
