// The name this station gives itself in what it answers and stores: the
// "StationId" of the station file, or, without one, the serial number of
// its camera as the camera last reported it.
#pragma once

#include <string>

namespace orva {

class AppContext;

// "" when the file has no StationId and no camera has reported a serial
// number yet. Loop thread only.
std::string stationIdOf(AppContext& context);

}  // namespace orva
