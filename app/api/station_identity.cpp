#include "api/station_identity.h"

#include <exception>
#include <memory>
#include <optional>
#include <set>

#include "app_context.h"
#include "controllers/database_controller.h"
#include "measurement_controller.h"
#include "orva_log/logging.h"
#include "support/yaml.h"

namespace orva {

namespace {

// The StationId of the station file; none when it names none or cannot be
// read.
std::optional<std::string> fileStationId(AppContext& context) {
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
  return std::nullopt;
}

std::string candidateOf(AppContext& context, std::string_view cameraSerial) {
  if (auto id = fileStationId(context)) return *id;
  if (!cameraSerial.empty()) return std::string(cameraSerial);
  if (auto measurement = context.registry().findController<MeasurementController>()) {
    return measurement->cameraSerial();
  }
  return "";
}

// A StationId set after the identity was kept is not taken: said once per
// value, so that whoever changed the file learns why records keep the name.
void noteIgnoredStationId(AppContext& context, const std::string& kept) {
  static std::set<std::string> noted;
  const std::optional<std::string> file = fileStationId(context);
  if (!file || *file == kept || !noted.insert(*file + '\n' + kept).second) return;
  logLine("[Station] StationId \"" + *file + "\" of test_type.yml is not taken: this station's "
          "records already carry the identity \"" + kept + "\" kept in its record file");
}

}  // namespace

std::string stationIdOf(AppContext& context, std::string_view cameraSerial) {
  if (auto store = context.registry().findController<DatabaseController>()) {
    if (std::optional<std::string> kept = store->keptStationId()) {
      noteIgnoredStationId(context, *kept);
      return *kept;
    }
  }
  return candidateOf(context, cameraSerial);
}

boost::asio::awaitable<std::string> stationIdentity(AppContext& context,
                                                    const std::string& cameraSerial) {
  std::string candidate = candidateOf(context, cameraSerial);
  auto store = context.registry().findController<DatabaseController>();
  if (!store) co_return candidate;
  std::string kept;
  try {
    kept = co_await store->keepStationId(candidate);
  } catch (const std::exception&) {
    // Logged by the store; the record still gets a name.
  }
  if (kept.empty()) co_return candidate;
  noteIgnoredStationId(context, kept);
  co_return kept;
}

}  // namespace orva
