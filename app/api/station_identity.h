// The name this station gives itself in what it answers and stores, so that
// records gathered from several stations can be told apart: the "StationId"
// of the station file, or, without one, the serial number of its camera.
#pragma once

#include <string>
#include <string_view>

namespace orva {

class AppContext;

// The file's StationId; else `cameraSerial` when the caller has one at hand
// (the measure endpoint's camera facts); else the serial the camera last
// reported; "" when there is none of these. Loop thread only.
std::string stationIdOf(AppContext& context, std::string_view cameraSerial = {});

}  // namespace orva
