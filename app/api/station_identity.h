// Which station a record was measured at, stored with every record so that
// records gathered from several stations can be told apart.
#pragma once

#include <string>
#include <string_view>

namespace orva {
class AppContext;
}

namespace orva::api {

// The "StationId" of the station file when it names one; else
// `cameraSerial` (the camera's serial as the measure endpoint already has
// it); else "". Reads the station file, so loop thread only.
std::string stationIdOf(AppContext& context, std::string_view cameraSerial = {});

}  // namespace orva::api
