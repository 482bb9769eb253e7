// GET "/v1/calibrate": wait for the camera's turn, send Calibrate through
// the parameter controller and wait for the height on the event hub's
// calibration stream, all within `limit` of the request's arrival. Every
// answer but one is built by ApiServer::_createResponse; a height the
// station file did not take is answered 500 with the height and the reason.
// HEAD answers without calibrating.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

// The timeout error's text for a limit: "TimeoutException: Calibration
// timeout after 30 seconds".
std::string calibrationTimeoutText(std::chrono::steady_clock::duration limit);

// The start of the info of a calibration whose height the station file did
// not take; the reason follows.
inline constexpr std::string_view kHeightNotSavedText =
    "Calibration done, but the height was not saved: ";

// What one calibration came to, for either version of the API to answer.
struct CalibrationOutcome {
  enum class Kind {
    kHeight,       // measured: `height`
    kNegative,     // the camera gave a negative height (`height`)
    kTimeout,      // no turn or no height within the limit; `text` says so
    kClientGone,   // the client left before its turn; nothing was done
    kUnavailable,  // a controller it needs is not registered (`text`)
    kFailed,       // an error (`text`)
  };
  Kind kind = Kind::kFailed;
  double height = 0.0;
  std::string text;
  // kHeight only: why the station file did not take the height ("" when it
  // did, or when there is no station file).
  std::string notSaved;
};

// The calibration itself, logged as it goes; never throws.
boost::asio::awaitable<CalibrationOutcome> calibrateStation(
    AppContext& context, const HttpRequest& request, std::chrono::steady_clock::duration limit);

boost::asio::awaitable<HttpResponse> handleCalibrate(AppContext& context,
                                                     const HttpRequest& request,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace orva::api
