// Routes of the version 2 API that run the station itself: its calibration,
// its regions and overlays, and its health. Answers are JSON; errors are
// problem details.
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

// POST /v2/calibration: 200 {"camera_height_mm": h}; 409 when the camera
// found no empty floor (a negative height), 503 without a camera, 504 when
// no height came within `limit`.
boost::asio::awaitable<HttpResponse> handleCalibrationV2(AppContext& context,
                                                         const HttpRequest& request,
                                                         std::chrono::steady_clock::duration limit);

// GET and PUT /v2/settings: both regions as fractions of the image and
// whether each is drawn on the preview. PUT takes any subset, checks all of
// it before it changes anything, and answers the settings in force.
boost::asio::awaitable<HttpResponse> handleSettingsGetV2(AppContext& context,
                                                         const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handleSettingsPutV2(AppContext& context,
                                                         const HttpRequest& request);

// What the health route remembers between requests: each part's last state
// and since when it holds. One per server; the first state seen of a part
// counts from the book's creation (the station's start).
struct HealthBook {
  struct Entry {
    std::string state;
    std::chrono::system_clock::time_point since;
  };
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  std::map<std::string, Entry> parts;
};

// Each part of the station as it stands now: camera, scale, record_store
// and api, in that order. State "ok", "failing" or "not configured"; `since`
// when the part itself knows when it last changed (the camera). Also what
// the store said when asked: its record count and its file.
struct StationHealth {
  struct Part {
    std::string name;
    std::string state;
    std::string detail;
    std::optional<std::chrono::system_clock::time_point> since;
  };
  std::vector<Part> parts;
  std::optional<int64_t> records;                  // when the store could count them
  std::optional<std::filesystem::path> storeFile;  // likewise
};
boost::asio::awaitable<StationHealth> checkStationHealth(AppContext& context);

// GET /v2/health: 200 when every configured part works, else 503; both
// with {"status", "station_id", "parts": {camera, scale, record_store,
// api}}.
boost::asio::awaitable<HttpResponse> handleHealthV2(AppContext& context, const HttpRequest& request,
                                                    HealthBook& book);

// "2026-12-16T07:25:13.123Z".
std::string isoTimeText(std::chrono::system_clock::time_point when);

}  // namespace orva::api
