/*
 * Builds a JSON error body in fixed key order and labels it as problem details.
 */
#include "api/problem.h"

#include "api/api_response.h"

namespace orva::api {

HttpResponse problemResponse(unsigned status, std::string_view title, std::string_view detail,
                             std::string_view type) {
  ordered_json body = ordered_json::object();
  body["type"] = type;
  body["title"] = title;
  body["status"] = status;
  body["detail"] = detail;
  HttpResponse response = jsonTextResponse(status, dumpJson(body));
  // Replaces the type jsonTextResponse gave, so it follows that call.
  response.set(boost::beast::http::field::content_type, kProblemType);
  return response;
}

}  // namespace orva::api
