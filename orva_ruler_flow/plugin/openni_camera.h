// The camera calls over OpenNI2's C API: the only file that speaks to it.
#pragma once

#include <memory>

#include "camera_session.h"

namespace orva_ruler_flow {

// A fresh camera for one worker run, handles and held frames included. The
// run's CameraSession gives them back; this object only forgets them.
std::unique_ptr<CameraApi> MakeOpenNiCamera();

}  // namespace orva_ruler_flow
