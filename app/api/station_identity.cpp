#include "api/station_identity.h"

#include <exception>
#include <optional>

#include "app_context.h"
#include "orva_log/logging.h"
#include "support/yaml.h"

namespace orva::api {

std::string stationIdOf(AppContext& context, std::string_view cameraSerial) {
  try {
    const std::optional<YAML::Node> document = loadYamlFile(context.stationFile());
    if (document && document->IsMap()) {
      if (const YAML::Node node = (*document)["StationId"]; node && node.IsScalar()) {
        if (!node.Scalar().empty()) return node.Scalar();
      }
    }
  } catch (const std::exception& e) {
    // An unreadable station file must not cost the measurement its record.
    logLine(std::string("[ApiServer] StationId could not be read from the station file: ") +
            e.what());
  }
  return std::string(cameraSerial);
}

}  // namespace orva::api
