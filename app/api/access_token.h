// The station's access token. With "ApiTokenSha256" (hex SHA-256 of the
// token) in the station file, every version 2 request and every version 1
// request that changes something needs "Authorization: Bearer <token>";
// version 1 reads too with "ApiTokenForReads: 1". Without the key nothing
// is asked. The file keeps only the digest, so reading it gives no token.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/router.h"
#include "http/http_session.h"

namespace orva::api {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256Of(std::string_view bytes);
// 64 hex digits (either case) -> digest; anything else -> nullopt.
std::optional<Sha256> sha256OfHex(std::string_view hex);

// Which requests need the token; read once from the station file.
struct AccessRule {
  bool required = false;      // the key is present
  bool validDigest = false;   // and holds a digest; without one nothing matches
  Sha256 digest{};
  bool readsToo = false;      // "ApiTokenForReads: 1"

  static AccessRule fromStationFile(const std::filesystem::path& stationFile);

  // True when `request` carries the token ("Bearer" in any case, one
  // space or more); the digests are compared in constant time.
  bool admits(const HttpRequest& request) const;
};

enum class Guard { kOpen, kV1Read, kV1Change, kV2 };

// `handler` behind the rule: a request without the token is answered 401
// (v1: its envelope with info "Unauthorized"; v2: problem details), with
// "WWW-Authenticate: Bearer". kOpen and a rule that requires nothing hand
// every request straight on.
RouteHandler guarded(const AccessRule& rule, Guard guard, RouteHandler handler);

}  // namespace orva::api
