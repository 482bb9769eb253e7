#include "api/page_endpoints.h"

#include <array>
#include <cstddef>
#include <string>

#include "api/api_response.h"

namespace orva {
// Written at build time from app/page/ (cmake/embed_bytes.cmake).
extern const unsigned char page_index_html[];
extern const std::size_t page_index_html_size;
extern const unsigned char page_station_css[];
extern const std::size_t page_station_css_size;
extern const unsigned char page_station_js[];
extern const std::size_t page_station_js_size;
}  // namespace orva

namespace orva::api {

namespace {

std::string_view bytesOf(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

const std::array<PageFile, 2> kAssets{{
    {"station.css", "text/css; charset=utf-8", bytesOf(page_station_css, page_station_css_size)},
    {"station.js", "text/javascript; charset=utf-8",
     bytesOf(page_station_js, page_station_js_size)},
}};

HttpResponse pageResponse(const PageFile& file) {
  HttpResponse response = binaryResponse(200, std::string(file.contentType), std::string(file.bytes));
  // Asked again on every load: a station updated in place serves its new
  // page at once, and the three files are small next to a camera picture.
  response.set("Cache-Control", "no-cache");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

const PageFile& pageDocument() {
  static const PageFile document{"", "text/html; charset=utf-8",
                                 bytesOf(page_index_html, page_index_html_size)};
  return document;
}

const PageFile* pageAsset(std::string_view name) {
  for (const PageFile& file : kAssets) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

boost::asio::awaitable<HttpResponse> handlePageDocument(const HttpRequest&) {
  HttpResponse response = pageResponse(pageDocument());
  // The page runs its own script and style only; pictures come from the
  // station's stream port and from image answers turned into blob: URLs.
  response.set("Content-Security-Policy",
               "default-src 'self'; img-src 'self' blob: data: http: https:; "
               "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  co_return response;
}

boost::asio::awaitable<HttpResponse> handlePageAsset(const HttpRequest&, std::string_view name) {
  const PageFile* file = pageAsset(name);
  if (file == nullptr) co_return plainTextResponse(404, "Route not found");
  co_return pageResponse(*file);
}

}  // namespace orva::api
