#include "api/station_identity.h"

#include <exception>
#include <memory>

#include "app_context.h"
#include "measurement_controller.h"
#include "orva_log/logging.h"
#include "support/yaml.h"

namespace orva {

std::string stationIdOf(AppContext& context, std::string_view cameraSerial) {
  try {
    const std::shared_ptr<const StationSettings> settings = readStationFile(context.stationFile());
    if (const StationValue* id = settings ? settings->find("StationId") : nullptr;
        id != nullptr && id->type == YAML::NodeType::Scalar && !id->scalar.empty()) {
      return id->scalar;
    }
  } catch (const std::exception& e) {
    // The camera's serial still names the station; an unreadable station
    // file must not cost a measurement its record.
    logLine(std::string("[Station] StationId not read: ") + e.what());
  }
  if (!cameraSerial.empty()) return std::string(cameraSerial);
  if (auto measurement = context.registry().findController<MeasurementController>()) {
    return measurement->cameraSerial();
  }
  return "";
}

}  // namespace orva
