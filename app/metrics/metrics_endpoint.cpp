/*
 * Copies one health check into the station's gauges and then renders the whole registry, so the
 * state gauges in a response agree with each other. Counters and histograms are rendered as they
 * stand.
 */
#include "metrics/metrics_endpoint.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "api/api_response.h"
#include "api/v2_endpoints.h"
#include "metrics/station_metrics.h"

namespace orva::api {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> handleMetrics(AppContext& context, const HttpRequest&) {
  metrics::StationMetrics& station = metrics::station();
  const StationHealth health = co_await checkStationHealth(context);
  for (const StationHealth::Part& part : health.parts) {
    // The state a part has left must drop to 0, or two states would read 1 at once.
    for (const std::string_view state : metrics::kHealthStates) {
      station.health.with({part.name, state}).set(part.state == state ? 1.0 : 0.0);
    }
    if (part.name == "camera") station.cameraConnected.set(part.state == "ok" ? 1.0 : 0.0);
    if (part.name == "scale") station.scaleConnected.set(part.state == "ok" ? 1.0 : 0.0);
  }

  if (health.records) {
    station.storeRecords.with({}).set(static_cast<double>(*health.records));
  } else {
    // Dropping the sample keeps an unknown count from reading as an empty store.
    station.storeRecords.remove({});
  }
  // With an error code file_size reports a missing file here instead of throwing.
  std::error_code error;
  const auto bytes = health.storeFile ? std::filesystem::file_size(*health.storeFile, error)
                                      : static_cast<std::uintmax_t>(0);
  if (health.storeFile && !error) {
    station.storeFileBytes.with({}).set(static_cast<double>(bytes));
  } else {
    station.storeFileBytes.remove({});
  }

  co_return binaryResponse(200, std::string(metrics::kTextFormatType), station.registry.render());
}

}  // namespace orva::api
