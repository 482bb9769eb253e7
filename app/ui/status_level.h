// The station's level as the window and the tray show it. Both judge the
// same three flags the same way, so they are judged here once.
#pragma once

namespace orva::ui {

enum class StatusLevel {
  Operational,  // camera ready and the MJPEG server running
  Degraded,     // camera ready, MJPEG server not running
  Error,        // camera not ready
};

// The camera counts as ready only when it is both connected and streaming;
// a camera that is not ready is an error whatever the MJPEG server does.
constexpr StatusLevel statusLevel(bool cameraConnected, bool mjpegServerRunning,
                                  bool streamActive) {
  if (!(streamActive && cameraConnected)) return StatusLevel::Error;
  return mjpegServerRunning ? StatusLevel::Operational : StatusLevel::Degraded;
}

}  // namespace orva::ui
