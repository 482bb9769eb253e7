/*
 * Matches request paths to handlers by comparing them segment by segment. `add` checks a pattern
 * and stores it already split; `match` splits the path the same way and walks the stored routes in
 * order; `handle` cuts the query, runs the handler found and shapes the HEAD and 404 answers. What
 * `match` and `listing` return points into the stored routes, so it holds only until another route
 * is added.
 */
#include "api/router.h"

#include <boost/beast/http/verb.hpp>

#include <cctype>
#include <stdexcept>

#include "api/api_response.h"

namespace orva::api {

namespace {

// "/a/b/" -> {"a", "b", ""}: empty segments are kept, so a trailing slash
// or a doubled one never matches a pattern without it.
std::vector<std::string_view> splitPath(std::string_view path) {
  // The path must not be empty, as its first character is dropped unchecked; both callers test for
  // a leading '/' first. The segments view the caller's text, and "/" alone gives one empty
  // segment.
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool isParameter(std::string_view segment) {
  // The size test keeps "<>" from counting as a parameter without a name, so add refuses it.
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

}  // namespace

std::string_view paramOf(const RouteParams& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::string upperMethod(const HttpRequest& request) {
  std::string method(request.method_string());
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return method;
}

void Router::add(std::string method, std::string pattern, RouteHandler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + pattern);
  }
  Route route;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  route.method = std::move(method);
  for (std::string_view segment : splitPath(pattern)) {
    const bool opens = segment.find('<') != std::string_view::npos;
    const bool closes = segment.find('>') != std::string_view::npos;
    if ((opens || closes) && !isParameter(segment)) {
      throw std::invalid_argument("route parameter must be a whole segment: " + pattern);
    }
    // Copied into owned strings, because the views look into pattern, which is moved away next.
    route.segments.emplace_back(segment);
  }
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

std::vector<Router::Listed> Router::listing() const {
  std::vector<Listed> listed;
  listed.reserve(routes_.size());
  for (const Route& route : routes_) listed.push_back({route.method, route.pattern});
  return listed;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::vector<std::string_view> segments = splitPath(path);
  for (const Route& route : routes_) {
    if (route.method != method && !(method == "HEAD" && route.method == "GET")) continue;
    if (route.segments.size() != segments.size()) continue;
    RouteParams params;
    bool matches = true;
    for (size_t i = 0; i < segments.size() && matches; ++i) {
      const std::string& want = route.segments[i];
      if (isParameter(want)) {
        matches = !segments[i].empty();
        // The brackets are cut off: "<id>" has 4 characters, so 2 are taken from position 1,
        // giving "id".
        if (matches) params.emplace_back(want.substr(1, want.size() - 2), segments[i]);
      } else {
        matches = want == segments[i];
      }
    }
    if (matches) return Match{&route.handler, std::move(params), route.pattern};
  }
  return std::nullopt;
}

boost::asio::awaitable<HttpResponse> Router::handle(const HttpRequest& request,
                                                    std::string_view* route) const {
  const std::string method = upperMethod(request);
  std::string_view path = request.target();
  // "/v1/record?x=1" becomes "/v1/record"; without a '?' the find gives npos and the whole target
  // stays.
  path = path.substr(0, path.find('?'));
  std::optional<Match> found = match(method, path);
  HttpResponse response;
  if (found) {
    if (route != nullptr) *route = found->pattern;
    // found lives in this coroutine's frame, which keeps the parameters alive while the handler is
    // suspended.
    response = co_await (*found->handler)(request, found->params);
  } else {
    response = plainTextResponse(404, "Route not found");
  }
  if (method == "HEAD") response.body().clear();
  co_return response;
}

}  // namespace orva::api
