// The record endpoints (list, count, delete by id, through the record store)
// and the measurement images the plugin saved under "Images/".
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "api/api_response.h"
#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

boost::asio::awaitable<HttpResponse> handleRecordList(AppContext& context,
                                                       const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handleRecordCount(AppContext& context,
                                                        const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handleRecordDelete(AppContext& context,
                                                         const HttpRequest& request);
// Serves `filename` from the images folder of the station folder.
boost::asio::awaitable<HttpResponse> handleImage(AppContext& context, const HttpRequest& request,
                                                 std::string_view filename);

// One row of the store as the API shows it.
ordered_json apiRecordOf(ordered_json row);

// "image/jpeg", "image/gif" or "image/png" by the name's ending, in any case.
std::string imageContentType(std::string_view filename);

}  // namespace orva::api
