// The API's ordered route table. Loop thread only: routes are added while
// the server is built, and requests are routed on the loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_session.h"

namespace orva::api {

// Parameters of a matched pattern, name to text, in pattern order. The text
// is exactly as written in the request path: percent escapes stay escaped.
using RouteParams = std::vector<std::pair<std::string, std::string>>;

// A handler answers whatever happens: its own failures become envelopes.
// The request and the parameters stay valid until the handler completes.
using RouteHandler =
    std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&, const RouteParams&)>;

// The value of the named parameter, or an empty view when there is none.
std::string_view paramOf(const RouteParams& params, std::string_view name);

class Router {
 public:
  // Appends a route. `method` is compared in upper case. `pattern` is a
  // literal path that may hold parameters written "<name>", each standing
  // for one whole, non-empty path segment. Throws std::invalid_argument for
  // a pattern that does not start with "/" or has a parameter that is not a
  // whole segment.
  void add(std::string method, std::string pattern, RouteHandler handler);

  struct Match {
    const RouteHandler* handler;
    RouteParams params;
    std::string_view pattern;
  };
  // The first route, in the order added, whose method equals `method` and
  // whose pattern matches the whole of `path`. A GET route also answers
  // HEAD.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

  // Runs the matching handler, or answers 404 "Route not found" as plain
  // text. The path is the request target up to any "?". For HEAD the body
  // is dropped, the 404 included (HEAD on a path without a GET route), so
  // the answer goes out with the GET answer's status and headers and a
  // Content-Length of 0: a HEAD answer carrying bytes would be read by a
  // keep-alive client as the start of its next answer. `route`, when given,
  // is set to the pattern of the route that answered (left as it is when
  // none did); it views the table, which outlives every request.
  boost::asio::awaitable<HttpResponse> handle(const HttpRequest& request,
                                              std::string_view* route = nullptr) const;

  size_t size() const { return routes_.size(); }

  // Method (upper case) and pattern of every route, in the order added.
  struct Listed {
    std::string_view method;
    std::string_view pattern;
  };
  std::vector<Listed> listing() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "<name>" marks a parameter
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// The request method in upper case, as routes and the CORS stage compare it.
std::string upperMethod(const HttpRequest& request);

}  // namespace orva::api
