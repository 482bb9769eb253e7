/*
 * Reads the central store's two keys from the station settings and checks them before a connection
 * is tried. The connection string is parsed by libpq only to validate it and look for a password;
 * the text itself is passed on unchanged. A missing, null or blank CentralStore ends the work
 * early, so CentralImages is then not checked.
 */
#include "central/central_config.h"

#include <libpq-fe.h>

#include <memory>

#include "central/pg_connection.h"
#include "support/yaml.h"

namespace orva::central {

namespace {

struct FreeOptions {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

}  // namespace

std::optional<CentralSettings> centralSettingsOf(const StationSettings& settings) {
  const StationValue* store = settings.find("CentralStore");
  if (store == nullptr || store->type == YAML::NodeType::Null) return std::nullopt;
  if (store->type != YAML::NodeType::Scalar) {
    throw CentralSettingsError("CentralStore is not a text: " + store->text);
  }
  if (store->scalar.find_first_not_of(" \t") == std::string::npos) return std::nullopt;

  CentralSettings out;
  out.conninfo = store->scalar;
  char* error = nullptr;
  // Owned by a unique_ptr so that the throws below still free libpq's array.
  std::unique_ptr<PQconninfoOption, FreeOptions> options(
      PQconninfoParse(out.conninfo.c_str(), &error));
  if (!options) {
    const std::string why = error != nullptr ? firstLineOf(error) : "out of memory";
    // The message is libpq's memory, freed only after its first line was copied into why.
    PQfreemem(error);
    throw CentralSettingsError("CentralStore is not a libpq connection string: " + why);
  }
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    // Looking at parsed options catches a password in both the keyword and the URI form; an empty
    // one is let through.
    if (std::string(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
      throw CentralSettingsError(
          "CentralStore holds a password; keep it in a libpq password file (passfile=...) "
          "instead");
    }
  }

  if (const StationValue* images = settings.find("CentralImages");
      images != nullptr && images->type != YAML::NodeType::Null) {
    if (images->type == YAML::NodeType::Scalar && (images->text == "0" || images->text == "false")) {
      out.images = false;
    } else if (images->type == YAML::NodeType::Scalar &&
               (images->text == "1" || images->text == "true")) {
      out.images = true;
    } else {
      throw CentralSettingsError("CentralImages is not 0 or 1: " + images->text);
    }
  }
  return out;
}

}  // namespace orva::central
