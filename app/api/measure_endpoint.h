// GET "/v1/measure": one measurement of the request's own (its turn at the
// camera, Measure, the event that follows, Clear), a record of it, and the
// flat result. HEAD answers without measuring.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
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

// Fails with "Measure failed: " and the reason when no measurement came
// within `limit` of the request's arrival (its wait for its turn included).
boost::asio::awaitable<HttpResponse> handleMeasure(AppContext& context, const HttpRequest& request,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace orva::api
