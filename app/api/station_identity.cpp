#include "api/station_identity.h"

#include "app_context.h"
#include "measurement_controller.h"
#include "orva_log/logging.h"
#include "support/yaml.h"

namespace orva {

std::string stationIdOf(AppContext& context) {
  try {
    const std::optional<YAML::Node> document = loadYamlFile(context.stationFile());
    if (document && document->IsMap()) {
      const YAML::Node id = (*document)["StationId"];
      if (id && id.IsScalar()) {
        std::string text = yamlText(id);
        if (!text.empty()) return text;
      }
    }
  } catch (const std::exception& e) {
    // The camera's serial still names the station; the file's own fault is
    // reported by whoever reads it for its settings.
    logLine(std::string("[Station] StationId not read: ") + e.what());
  }
  if (auto measurement = context.registry().findController<MeasurementController>()) {
    return measurement->cameraSerial();
  }
  return "";
}

}  // namespace orva
