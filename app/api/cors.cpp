#include "api/cors.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include <utility>

#include "api/api_response.h"
#include "api/router.h"

namespace orva::api {

namespace bhttp = boost::beast::http;

std::optional<HttpResponse> CorsStage::onRequest(const HttpRequest& request) const {
  if (upperMethod(request) != "OPTIONS") return std::nullopt;
  HttpResponse response{bhttp::status::ok, 11};
  response.set(bhttp::field::access_control_allow_origin, "*");
  response.set(bhttp::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
  response.set(bhttp::field::access_control_allow_headers, "Origin, Content-Type, Authorization");
  response.set(bhttp::field::content_type, kUntypedTextType);
  return response;
}

void CorsStage::onResponse(HttpResponse& response) const {
  if (response.count(bhttp::field::access_control_allow_origin) != 0) return;
  // Fields keep their insertion order on the wire; rebuild them so the
  // origin header comes first.
  bhttp::fields reordered;
  reordered.set(bhttp::field::access_control_allow_origin, "*");
  for (const auto& field : response.base()) reordered.insert(field.name_string(), field.value());
  // Status and version live in the header, not in its fields.
  static_cast<bhttp::fields&>(response.base()) = std::move(reordered);
}

}  // namespace orva::api
