// GET "/v1/measure": one measurement of the request's own (its turn at the
// camera, Measure, the event that follows, Clear), a record of it, and the
// flat result. HEAD answers without measuring.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/api_response.h"
#include "http/http_session.h"
#include "measurement_controller.h"

namespace orva {
class AppContext;
}

namespace orva::api {

// Why a measurement the plugin rejected (InROI 0) is not an answer.
inline constexpr const char* kOutsideRegionText = "Box is not wholly inside the measuring region";
// Leads the info of a measure answered with code 500: the box was measured
// (data holds the result) but no record of it could be stored.
inline constexpr std::string_view kNotStoredText =
    "Measurement done, but the record was not stored: ";

// What one measurement makes of a waiting request: the result map, or the
// text of the failure. The endpoint's own rule: eight vertices counted and
// eight listed, and not rejected by the plugin as outside the measuring
// region (no InROI is not outside). A dimension or coordinate the event left out is the
// integer 0. "sn" is `barcode` (the barcode controller's, "" without one):
// the plugin's events carry no serial of the box, and "temperature" is 0.0
// for the same reason.
using MeasureOutcome = std::variant<ordered_json, std::string>;
MeasureOutcome measureOutcomeOf(const MeasurementReading& reading, const std::string& barcode);

// "timestamp" of a result: "ImageFilename" without any "Images/", cut at the
// first ".", read as a decimal integer; 0 when that fails.
int64_t timestampOfImageName(const std::string& imageFilename);

// "ProductType" of a station file as the record's measurement type.
std::string measurementTypeOfStationFile(const std::filesystem::path& file);

// The text a measurement's timeout starts with.
inline constexpr std::string_view kTimeoutText = "Measurement timeout";

// A record's "sn": `barcode` when the request named one, else the barcode
// controller's text ("" without one). Every path that stores a record
// decides its barcode here.
std::string recordSnOf(AppContext& context, const std::optional<std::string>& barcode);

// How one measurement request ended, for each version's answer to say.
struct MeasureRun {
  enum class Ended {
    Stored,       // result and id
    NotStored,    // result; failure says why no record exists
    Refused,      // the box was not measurable (failure)
    Unavailable,  // camera or a station part not available (failure)
    TimedOut,     // failure
    ClientGone,   // nothing stored
  };
  Ended ended = Ended::Unavailable;
  ordered_json result;  // the flat v1 result
  int64_t id = 0;
  std::string failure;
};
// The measure flow both versions share: its turn at the camera, the
// measurement, `barcode` (or recordSnOf's) as "sn", the record and its
// station id. Never throws.
boost::asio::awaitable<MeasureRun> runMeasurement(AppContext& context, const HttpRequest& request,
                                                  std::chrono::steady_clock::duration limit,
                                                  std::optional<std::string> barcode);

// Fails with "Measure failed: " and the reason when no measurement came
// within `limit` of the request's arrival (its wait for its turn included).
boost::asio::awaitable<HttpResponse> handleMeasure(AppContext& context, const HttpRequest& request,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace orva::api
