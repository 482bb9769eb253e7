/*
 * Decides whether a request may pass on the strength of a bearer token.
 * AccessRule::fromStationFile turns the station file into a rule, guarded wraps a route's handler
 * with a copy of that rule, and admits then checks the Authorization header when a request reaches
 * a wrapped handler. What the client offers is hashed and compared with the stored digest. Doubt
 * closes rather than opens: an unreadable file or a malformed digest has guarded requests refused.
 */
#include "api/access_token.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/beast/http/field.hpp>

#include <cctype>
#include <utility>

#include "api/api_response.h"
#include "api/problem.h"
#include "orva_log/logging.h"
#include "support/yaml.h"

namespace orva::api {

namespace bhttp = boost::beast::http;

Sha256 sha256Of(std::string_view bytes) {
  Sha256 digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::optional<Sha256> sha256OfHex(std::string_view hex) {
  // Checked first so that the highest index below, 2 * 31 + 1 = 63, stays inside hex. Pairs are
  // read high digit first: "a7" gives 10 * 16 + 7 = 167.
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256 digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

AccessRule AccessRule::fromStationFile(const std::filesystem::path& stationFile) {
  AccessRule rule;
  std::shared_ptr<const StationSettings> settings;
  try {
    settings = readStationFile(stationFile);
  } catch (const std::exception& e) {
    // Unreadable: whether a token was wanted is unknown, so none opens the
    // guarded routes rather than all of them being open.
    logLine(std::string("[API Server] Access token: station file unreadable, guarded routes "
                        "refused: ") + e.what());
    rule.required = true;
    rule.readsToo = true;
    return rule;
  }
  const StationValue* key = settings ? settings->find("ApiTokenSha256") : nullptr;
  // No settings and no key both leave the rule at its defaults, which ask for nothing.
  if (key == nullptr) return rule;
  rule.required = true;
  const std::optional<Sha256> digest =
      key->type == YAML::NodeType::Scalar ? sha256OfHex(key->text) : std::nullopt;
  if (digest) {
    rule.validDigest = true;
    rule.digest = *digest;
  } else {
    logLine("[API Server] Access token: ApiTokenSha256 is not 64 hex digits; every guarded "
            "request is refused");
  }
  // settings cannot be null here, since the key was found in it. The text must be exactly "1";
  // "true" leaves version 1 reads open.
  const StationValue* reads = settings->find("ApiTokenForReads");
  rule.readsToo = reads != nullptr && reads->type == YAML::NodeType::Scalar && reads->text == "1";
  logLine(std::string("[API Server] Access token required for changes") +
          (rule.readsToo ? " and reads" : ""));
  return rule;
}

bool AccessRule::admits(const HttpRequest& request) const {
  const auto found = request.find(bhttp::field::authorization);
  if (found == request.end()) return false;
  const std::string_view value(found->value().data(), found->value().size());
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  }
  // The length check above guarantees that value[6] exists. "Bearerabc" is refused for want of a
  // blank, while "Bearer  abc" with two blanks moves start from 6 to 8 and offers "abc".
  size_t start = kScheme.size();
  if (value[start] != ' ') return false;
  while (start < value.size() && value[start] == ' ') ++start;
  if (start == value.size()) return false;
  // Hashing first gives both sides the same length, so the comparison's
  // time tells nothing of the token.
  const Sha256 offered = sha256Of(value.substr(start));
  return validDigest && CRYPTO_memcmp(offered.data(), digest.data(), digest.size()) == 0;
}

RouteHandler guarded(const AccessRule& rule, Guard guard, RouteHandler handler) {
  // Settled once, when the route is wrapped: kOpen never needs the token, kV2 and kV1Change need
  // it whenever the rule is required, kV1Read just with readsToo. Where it is not needed the
  // handler comes back unwrapped and requests pay nothing.
  const bool needed = rule.required && (guard == Guard::kV1Change || guard == Guard::kV2 ||
                                        (guard == Guard::kV1Read && rule.readsToo));
  if (!needed) return handler;
  return [rule, guard, handler = std::move(handler)](
             const HttpRequest& request,
             const RouteParams& params) -> boost::asio::awaitable<HttpResponse> {
    if (rule.admits(request)) return handler(request, params);
    // guard is passed as a parameter, not captured: this temporary lambda is gone before the
    // coroutine runs, while parameters are copied into the coroutine's frame.
    return [](Guard guard) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse refused =
          guard == Guard::kV2
              ? problemResponse(401, "Unauthorized",
                                "This station wants \"Authorization: Bearer <token>\" with its "
                                "access token")
              : envelopeResponse(401, 401, nullptr, "Unauthorized");
      refused.set(bhttp::field::www_authenticate, "Bearer");
      co_return refused;
    }(guard);
  };
}

}  // namespace orva::api
