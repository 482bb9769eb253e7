// The station page: one HTML document at "/" and its stylesheet and script
// under "/page/". The files are built into the program, so a station on a
// floor without internet serves everything its browser needs, and a page
// can never be out of step with the API it was built with.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "http/http_session.h"

namespace orva::api {

// One file of the page: the name under "/page/" ("" for the document at
// "/"), its content type and its bytes.
struct PageFile {
  std::string_view name;
  std::string_view contentType;
  std::string_view bytes;
};

// The document, then every asset; the bytes live as long as the program.
const PageFile& pageDocument();
const PageFile* pageAsset(std::string_view name);

// GET "/": the document. Needs no token: it holds no station data, and it
// is where the operator types the token in.
boost::asio::awaitable<HttpResponse> handlePageDocument(const HttpRequest& request);

// GET "/page/<name>": an asset by its exact name; any other name is
// answered as a path without a route is (404, "Route not found").
boost::asio::awaitable<HttpResponse> handlePageAsset(const HttpRequest& request,
                                                     std::string_view name);

}  // namespace orva::api
