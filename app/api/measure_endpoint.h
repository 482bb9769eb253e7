// GET "/v1/measure": trigger one measurement in the plugin, wait for its
// measure event, store a record of it, let the preview run again, answer
// the flat result.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <variant>

#include "api/api_response.h"
#include "measurement_controller.h"
#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

// What one measurement makes of a waiting request: the result map, or the
// text of the failure. The endpoint's own rule: eight vertices counted and
// eight listed; InROI is not consulted, so a box outside the region is
// still answered. A dimension or coordinate the event left out is the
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

boost::asio::awaitable<HttpResponse> handleMeasure(AppContext& context,
                                                   const HttpRequest& request);

}  // namespace orva::api
