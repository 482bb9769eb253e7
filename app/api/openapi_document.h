// The OpenAPI document of both API versions, docs/openapi.json, built into
// the program so that the station serves exactly the document it was built
// with, wherever it is installed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "http/http_session.h"

namespace orva::api {

// The document's bytes, unchanged.
std::string_view openApiDocument();

// GET /v2/openapi.json: 200 with the document as application/json.
boost::asio::awaitable<HttpResponse> handleOpenApiDocument(const HttpRequest& request);

}  // namespace orva::api
