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
#include "orva_host/value.h"
#include "support/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

// What one measure event makes of a waiting request: the result map, or the
// text of the failure. `barcode` (when not empty) and `weight` are the
// controllers' values at the moment the event is handled. Events of
// another "type" give std::monostate: the waiter keeps waiting.
using MeasureOutcome = std::variant<std::monostate, ordered_json, std::string>;
MeasureOutcome measureOutcomeOf(const host::ValueMap& event, const std::string& barcode,
                                double weight);

// "timestamp" of a result: "ImageFilename" without any "Images/", cut at the
// first ".", read as a decimal integer; 0 when that fails.
int64_t timestampOfImageName(const std::string& imageFilename);

// "ProductType" of a station file as the record's measurement type.
std::string measurementTypeOfStationFile(const std::filesystem::path& file);

boost::asio::awaitable<HttpResponse> handleMeasure(AppContext& context,
                                                   const HttpRequest& request);

}  // namespace orva::api
