/*
 * Answers with a view over a byte array linked into the program, copied into a string for the
 * response.
 */
#include "api/openapi_document.h"

#include <cstddef>
#include <string>

#include "api/api_response.h"

namespace orva {
// Written at build time from docs/openapi.json (cmake/embed_bytes.cmake).
extern const unsigned char openapi_document[];
extern const std::size_t openapi_document_size;
}  // namespace orva

namespace orva::api {

std::string_view openApiDocument() {
  // The array's bound is unknown here, so the length comes from its own symbol.
  return {reinterpret_cast<const char*>(openapi_document), openapi_document_size};
}

boost::asio::awaitable<HttpResponse> handleOpenApiDocument(const HttpRequest&) {
  co_return jsonTextResponse(200, std::string(openApiDocument()));
}

}  // namespace orva::api
