// Version 2 of the record routes: measurements as resources under
// /v2/measurements, errors as problem details.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "api/api_response.h"
#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

// POST /v2/measurements: measures as GET /v1/measure does; 201 with the
// stored record and its Location.
boost::asio::awaitable<HttpResponse> handleV2MeasurementCreate(
    AppContext& context, const HttpRequest& request, std::chrono::steady_clock::duration limit);
// GET /v2/measurements: a page of records (JSON), or the selection as CSV.
boost::asio::awaitable<HttpResponse> handleV2MeasurementList(AppContext& context,
                                                             const HttpRequest& request);
// GET and DELETE /v2/measurements/{id}; GET /v2/measurements/{id}/image.
boost::asio::awaitable<HttpResponse> handleV2MeasurementGet(AppContext& context,
                                                            const HttpRequest& request,
                                                            std::string_view id);
boost::asio::awaitable<HttpResponse> handleV2MeasurementDelete(AppContext& context,
                                                               const HttpRequest& request,
                                                               std::string_view id);
boost::asio::awaitable<HttpResponse> handleV2MeasurementImage(AppContext& context,
                                                              const HttpRequest& request,
                                                              std::string_view id);

// One stored row (every column) as version 2 shows it. `images` is the
// folder the record's image would be in; "image" is its URL path when the
// file is there, else null.
ordered_json v2RecordOf(const ordered_json& row, const std::filesystem::path& images);

// "created_at" with the offset of the local zone at that time:
// 2026-12-16T08:00:00.123+01:00; none when the text is not a stored time.
std::optional<std::string> measuredAtOf(std::string_view createdAt);

}  // namespace orva::api
