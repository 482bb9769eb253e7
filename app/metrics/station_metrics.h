// The station's own metrics, one set per process, counted where things
// happen (the API's requests, measurements, the store's thread, the scale's
// frames, the preview stream) and served on GET /metrics.
//
// Threads: any; see registry.h. The set lives until the process ends (it is
// never destroyed), so a thread still counting during exit finds it intact.
#pragma once

#include <array>
#include <string_view>

#include "metrics/registry.h"

namespace orva::metrics {

// The route label of API requests that did not reach a route: a path (or
// method) without one, a CORS preflight, a request refused before it was
// read whole (too large, not HTTP).
inline constexpr std::string_view kUnmatchedRoute = "unmatched";
inline constexpr std::string_view kPreflightRoute = "preflight";
inline constexpr std::string_view kRefusedRoute = "refused";

// How a measurement request can end (the outcome label), every one shown
// from the start.
inline constexpr std::array<std::string_view, 6> kMeasureOutcomes = {
    "stored", "not_stored", "refused", "unavailable", "timed_out", "client_gone"};
// What a scale frame said (the state label).
inline constexpr std::array<std::string_view, 5> kScaleFrameStates = {"ok", "unstable", "overload",
                                                                      "unreadable", "negative"};
// The states a part of the station's health can be in.
inline constexpr std::array<std::string_view, 3> kHealthStates = {"ok", "failing",
                                                                  "not configured"};

class StationMetrics {
 public:
  StationMetrics();
  StationMetrics(const StationMetrics&) = delete;
  StationMetrics& operator=(const StationMetrics&) = delete;

  Registry registry;

  Family<Counter>& httpRequests;  // method, route, status
  Histogram& measureSeconds;
  Family<Counter>& measurements;  // outcome
  Counter& cameraFrames;
  Gauge& cameraConnected;
  Family<Counter>& scaleFrames;  // state
  Gauge& scaleConnected;
  Family<Gauge>& health;          // part, state
  Family<Gauge>& storeRecords;    // no labels; no sample while unknown
  Family<Gauge>& storeFileBytes;  // no labels; no sample while unknown
  Histogram& storeInsertSeconds;
  Gauge& mjpegViewers;

  // One answered API request. `method` as sent (any case): GET, HEAD,
  // POST, PUT, DELETE, OPTIONS and PATCH keep their name in upper case,
  // any other is "OTHER", so no client can grow the label set.
  void countRequest(std::string_view method, std::string_view route, unsigned status);
};

StationMetrics& station();

}  // namespace orva::metrics
