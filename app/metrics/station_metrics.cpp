/*
 * Builds the process's single set of metrics and turns an answered request into label values. The
 * first call to station() runs the constructor, which registers each family in the set's own
 * registry and keeps references to what it gets back; later calls reuse that set. Callers then
 * update those references directly, except for requests, which go through countRequest so that the
 * method label stays bounded. The bucket bounds are built during static initialisation, so the
 * first station() call must come after that, not from another file's static initialiser.
 */
#include "metrics/station_metrics.h"

#include <charconv>

namespace orva::metrics {

namespace {

// Measurements take seconds (frames to gather, a turn to wait for) and end
// within the 30 s limit.
const std::vector<double> kMeasureBounds = {0.25, 0.5, 1, 2, 3, 5, 8, 13, 20, 30};
// A single-row insert with its commit: well under a millisecond on a quiet
// disk, up to seconds on a busy or failing one.
const std::vector<double> kInsertBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                           0.05,   0.1,   0.25,   0.5,   1,    2.5};

// Compares without regard to ASCII case and returns a view of a constant, never of the caller's
// bytes, so the result outlives the request. "get" gives "GET"; "PUTS" and an empty method give
// "OTHER".
std::string_view methodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kKnown = {"GET",    "HEAD",    "POST", "PUT",
                                                             "DELETE", "OPTIONS", "PATCH"};
  for (const std::string_view known : kKnown) {
    // Equal lengths keep method[i] in range below and stop a prefix from matching: "PUTS" is not
    // "PUT".
    if (known.size() != method.size()) continue;
    bool same = true;
    for (size_t i = 0; i < known.size() && same; ++i) {
      const char c = method[i];
      // Only a to z are shifted, whatever the locale: 'g' - 'a' + 'A' is 'G'. Other bytes are
      // compared as they are.
      same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == known[i];
    }
    if (same) return known;
  }
  return "OTHER";
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here. The
// registry must stay declared first, since every reference below is obtained from it.
StationMetrics::StationMetrics()
    : httpRequests(registry.counter(
          "orva_http_requests_total",
          "API requests answered, by method, route pattern (unmatched, preflight or refused for "
          "requests that reached no route) and HTTP status.",
          {"method", "route", "status"})),
      measureSeconds(registry
                         .histogram("orva_measure_duration_seconds",
                                    "Time from a measure request (GET /v1/measure, POST "
                                    "/v2/measurements) to its answer, its turn at the camera "
                                    "included.",
                                    kMeasureBounds)
                         .with({})),
      measurements(registry.counter("orva_measurements_total",
                                    "Measurement requests by how they ended.", {"outcome"})),
      cameraFrames(registry
                       .counter("orva_camera_frames_received_total",
                                "Camera images the station received from the camera plugin "
                                "(the preview stream's frames).")
                       .with({})),
      cameraConnected(registry
                          .gauge("orva_camera_connected",
                                 "1 while the camera's last status said it is connected.")
                          .with({})),
      scaleFrames(registry.counter("orva_scale_frames_total",
                                   "Frames read from the scale's line, by what they said.",
                                   {"state"})),
      scaleConnected(registry
                         .gauge("orva_scale_connected",
                                "1 while the scale's line is open and its frames arrive.")
                         .with({})),
      health(registry.gauge("orva_health_state",
                            "1 for the state each part of the station is in (as GET /v2/health "
                            "says), 0 for the others.",
                            {"part", "state"})),
      storeRecords(
          registry.gauge("orva_record_store_records", "Measurement records in the record store.")),
      storeFileBytes(
          registry.gauge("orva_record_store_file_bytes", "Size of the record store's file.")),
      storeInsertSeconds(registry
                             .histogram("orva_record_store_insert_duration_seconds",
                                        "Time the record store took to insert one record, "
                                        "failed inserts included.",
                                        kInsertBounds)
                             .with({})),
      mjpegViewers(
          registry.gauge("orva_mjpeg_viewers", "Clients watching the MJPEG preview stream.")
              .with({})) {
  // Asking for a label value without counting is enough to make its series appear.
  for (const std::string_view outcome : kMeasureOutcomes) measurements.with({outcome});
  for (const std::string_view state : kScaleFrameStates) scaleFrames.with({state});
  // Unknown until someone asks: no sample rather than a made-up zero.
  storeRecords.remove({});
  storeFileBytes.remove({});
}

// The route is passed on unchanged, so callers must give a pattern or one of the fixed route
// names; raw paths would add a series for each distinct path.
void StationMetrics::countRequest(std::string_view method, std::string_view route,
                                  unsigned status) {
  char text[12];
  // A 32-bit status has at most 10 digits, so 12 characters suffice and the error code is not
  // checked. No terminator is written; the length comes from the end pointer, 3 for 404.
  const auto end = std::to_chars(text, text + sizeof text, status).ptr;
  // The values must follow the order in which the family declared its labels: method, route,
  // status.
  httpRequests.with({methodLabel(method), route, std::string_view(text, end - text)}).inc();
}

StationMetrics& station() {
  // Never destroyed: the store's thread or a late handler may still count
  // while the process exits.
  static StationMetrics* const metrics = new StationMetrics();
  return *metrics;
}

}  // namespace orva::metrics
