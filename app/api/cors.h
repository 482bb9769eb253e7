// The CORS stage in front of the API's route table: browsers on other
// origins may call every route. Plain functions over values.
#pragma once

#include <optional>

#include "http/http_session.h"

namespace orva::api {

class CorsStage {
 public:
  // Request side: an OPTIONS request, to any path, is answered here with
  // 200, an empty body and the three Access-Control headers; the route table
  // and the response side never see it.
  std::optional<HttpResponse> onRequest(const HttpRequest& request) const;

  // Response side: "Access-Control-Allow-Origin: *" goes in front of the
  // answer's own headers, unless the answer already names an origin, which
  // then stays as it is. Status and body are untouched.
  void onResponse(HttpResponse& response) const;
};

}  // namespace orva::api
