// Answers of the JSON API and the conventions its body-reading handlers
// share. Everything here is plain functions over values, callable from any
// thread; the handlers that use them run on the loop.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "http/http_session.h"

namespace orva::api {

using nlohmann::ordered_json;

// {"code", "data", "info"} in that order; the key order is part of the API.
ordered_json envelope(int code, ordered_json data, std::string info);

// Compact JSON text. Real numbers keep a fraction (30.0) and take their
// shortest round-trip form. Text that is not valid UTF-8 (a parser message
// quoting a client's bytes) is written with replacement characters rather
// than failing the answer.
std::string dumpJson(const ordered_json& value);

// Content types on the wire: bodies are UTF-8 text, and say so.
inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kUntypedTextType = "application/octet-stream; charset=utf-8";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// A JSON body; goes out as "application/json; charset=utf-8".
HttpResponse jsonResponse(unsigned status, const ordered_json& body);
// The same with the JSON text already written (by dumpJson, off the loop).
HttpResponse jsonTextResponse(unsigned status, std::string text);
HttpResponse envelopeResponse(unsigned status, int code, ordered_json data, std::string info);

// HEAD on a route whose GET changes the station (measure, calibrate): 200
// with a JSON answer's headers, and nothing run. The router drops the body.
HttpResponse headWithoutSideEffects();

// A text body without a declared type (the empty CORS answer):
// "application/octet-stream; charset=utf-8".
HttpResponse untypedTextResponse(unsigned status, std::string text);

// Text for people ("Route not found"): "text/plain; charset=utf-8".
HttpResponse plainTextResponse(unsigned status, std::string text);

// A binary body (an image) with the type the handler declares, unchanged.
HttpResponse binaryResponse(unsigned status, std::string contentType, std::string bytes);

// Why a JSON request body was refused: the envelope's code and info. The
// handler builds its own envelope around them, since some routes answer
// "data": false where others answer null.
struct BodyRefusal {
  int code;
  std::string info;
};

// The shared first steps of the handlers that read a JSON body: decode the
// body as text (UTF-8 unless the request names ISO-8859-1 or US-ASCII),
// log `logPrefix` followed by the text in double quotes, refuse an empty
// body ("Request body is empty") and anything that is not a JSON object
// ("Invalid JSON format: " + the parser's description).
std::variant<ordered_json, BodyRefusal> readJsonObjectBody(const HttpRequest& request,
                                                           std::string_view logPrefix);

// "Internal server error: " + the failure's text: the info of the code-500
// answer a handler gives when something it did not foresee fails.
std::string internalErrorInfo(std::string_view what);

}  // namespace orva::api
