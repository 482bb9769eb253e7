// The name this station gives itself in what it answers and stores, so that
// records gathered from several stations can be told apart: the "StationId"
// of the station file, or, without one, the serial number of its camera.
// The name is written once into the record file's metadata on first use and
// the kept one is used from then on: a camera swapped under a station named
// by its serial does not split the station's history in two.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace orva {

class AppContext;

// The identity kept in the record file when the store knows one; else the
// file's StationId; else `cameraSerial` when the caller has one at hand (the
// measure endpoint's camera facts); else the serial the camera last
// reported; "" when there is none of these. Never waits. Loop thread only.
std::string stationIdOf(AppContext& context, std::string_view cameraSerial = {});

// The identity as stationIdOf names it, kept in the record file when none
// is kept yet: what a record stored now carries. Without a record store,
// or when it fails, the name stationIdOf gives. `cameraSerial` must live
// until the result comes (a named variable of the caller: a temporary in a
// co_await is destroyed twice by this compiler). Loop thread only.
boost::asio::awaitable<std::string> stationIdentity(AppContext& context,
                                                    const std::string& cameraSerial);

}  // namespace orva
