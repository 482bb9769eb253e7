// The station's level as the window and the tray show it. Both judge the
// same four flags the same way, so they are judged here once.
#pragma once

namespace orva::ui {

enum class StatusLevel {
  Operational,  // camera ready, the API server listening and the MJPEG server running
  Degraded,     // camera ready and the API server listening, MJPEG server not running
  Error,        // camera not ready, or the API server not listening
};

// The camera counts as ready only when it is both connected and streaming;
// a camera that is not ready is an error whatever the servers do. An API
// server that does not listen (its port held by another program) is an
// error too: no client can ask the station for anything, so green would
// tell the operator the opposite of the truth.
constexpr StatusLevel statusLevel(bool cameraConnected, bool mjpegServerRunning,
                                  bool streamActive, bool apiServerListening) {
  if (!(streamActive && cameraConnected) || !apiServerListening) return StatusLevel::Error;
  return mjpegServerRunning ? StatusLevel::Operational : StatusLevel::Degraded;
}

}  // namespace orva::ui
