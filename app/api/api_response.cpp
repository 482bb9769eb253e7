/*
 * Builds the HTTP answers of the JSON API and reads its JSON request bodies. The response
 * functions all end in withBody, which sets status, type and body; JSON values pass through
 * dumpJson on the way. In the other direction readJsonObjectBody finds the charset, converts
 * Latin-1 to UTF-8, parses, and returns either the object or a BodyRefusal for the caller to wrap.
 * No state is kept between calls.
 */
#include "api/api_response.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <cctype>
#include <utility>

#include "orva_log/logging.h"

namespace orva::api {

namespace bhttp = boost::beast::http;

ordered_json envelope(int code, ordered_json data, std::string info) {
  ordered_json body = ordered_json::object();
  body["code"] = code;
  body["data"] = std::move(data);
  body["info"] = std::move(info);
  return body;
}

std::string dumpJson(const ordered_json& value) {
  // -1 turns off line breaks and indent; false writes non-ASCII characters as UTF-8 instead of
  // escaping them.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

HttpResponse withBody(unsigned status, std::string_view contentType, std::string body) {
  // 11 is Beast's way of writing HTTP/1.1.
  HttpResponse response{static_cast<bhttp::status>(status), 11};
  response.set(bhttp::field::content_type, contentType);
  response.body() = std::move(body);
  return response;
}

// The charset parameter of a Content-Type value, lower-cased and unquoted;
// empty when there is none.
std::string charsetOf(std::string_view contentType) {
  std::string lower(contentType);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t key = lower.find("charset=");
  if (key == std::string::npos) return {};
  // 8 is the length of "charset=". Without a ';' find gives npos and the rest is taken whole.
  // Application/JSON; Charset="ISO-8859-1"; x=1 comes out as iso-8859-1.
  std::string value = lower.substr(key + 8);
  value = value.substr(0, value.find(';'));
  std::erase_if(value, [](char c) { return c == '"' || c == ' ' || c == '\t'; });
  return value;
}

// Expects the lower-cased, unquoted form that charsetOf returns.
bool isLatin1(const std::string& charset) {
  return charset == "iso-8859-1" || charset == "latin1" || charset == "l1" ||
         charset == "iso_8859-1" || charset == "iso-ir-100" || charset == "cp819";
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9
      // becomes 0xC0 | 3 = 0xC3 followed by 0x80 | 0x29 = 0xA9.
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

}  // namespace

HttpResponse jsonResponse(unsigned status, const ordered_json& body) {
  return jsonTextResponse(status, dumpJson(body));
}

HttpResponse jsonTextResponse(unsigned status, std::string text) {
  return withBody(status, kJsonType, std::move(text));
}

HttpResponse envelopeResponse(unsigned status, int code, ordered_json data, std::string info) {
  return jsonResponse(status, envelope(code, std::move(data), std::move(info)));
}

HttpResponse headWithoutSideEffects() { return jsonTextResponse(200, std::string()); }

HttpResponse untypedTextResponse(unsigned status, std::string text) {
  return withBody(status, kUntypedTextType, std::move(text));
}

HttpResponse plainTextResponse(unsigned status, std::string text) {
  return withBody(status, kPlainTextType, std::move(text));
}

HttpResponse binaryResponse(unsigned status, std::string contentType, std::string bytes) {
  return withBody(status, contentType, std::move(bytes));
}

std::variant<ordered_json, BodyRefusal> readJsonObjectBody(const HttpRequest& request,
                                                           std::string_view logPrefix) {
  const std::string charset = charsetOf(request[bhttp::field::content_type]);
  // US-ASCII is a subset of UTF-8; bytes above 0x7F in such a body fail the
  // JSON parser's own UTF-8 check, like any other undecodable text.
  const std::string text = isLatin1(charset) ? latin1ToUtf8(request.body()) : request.body();
  logLine(std::string(logPrefix) + "\"" + text + "\"");
  // Just a body of zero bytes counts as empty; blanks alone go on to the parser and come back as
  // invalid JSON.
  if (text.empty()) return BodyRefusal{400, "Request body is empty"};
  ordered_json parsed;
  try {
    parsed = ordered_json::parse(text);
  } catch (const ordered_json::parse_error& e) {
    return BodyRefusal{400, std::string("Invalid JSON format: ") + e.what()};
  }
  // Valid JSON can still be a list or a bare value: [1] is refused with "got array". Callers can
  // thus look up keys without checking the type first.
  if (!parsed.is_object()) {
    return BodyRefusal{
        400, std::string("Invalid JSON format: expected a JSON object, got ") + parsed.type_name()};
  }
  return parsed;
}

std::string internalErrorInfo(std::string_view what) {
  return "Internal server error: " + std::string(what);
}

}  // namespace orva::api
