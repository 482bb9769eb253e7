// Errors of the version 2 API as problem details: a JSON object with
// "type", "title", "status" and "detail", sent as application/problem+json,
// so that any HTTP client library that knows the format can read them.
#pragma once

#include <string>
#include <string_view>

#include "http/http_session.h"

namespace orva::api {

inline constexpr std::string_view kProblemType = "application/problem+json";

// `type` is "about:blank" unless a more precise kind is named; `title` is
// the same for every answer of that kind, `detail` says what happened to
// this request.
HttpResponse problemResponse(unsigned status, std::string_view title, std::string_view detail,
                             std::string_view type = "about:blank");

}  // namespace orva::api
