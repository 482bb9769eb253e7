// The depth camera as one worker run holds it: the OpenNI2 calls the worker
// makes, behind a small interface, and one owner that gives back whatever a
// run has acquired, on every way out of the run, exceptions included. Like
// the measure cycle, it runs with a stand-in for the camera in tests.
//
// Everything here runs on the camera worker's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>

#include <opencv2/core.hpp>

#include "orva_ruler_flow_plugin.h"
#include "station_config.h"

namespace orva_ruler_flow {

enum class CameraStream { kDepth, kColour };

enum class WaitStatus { kReady, kTimeout, kError };

// The camera calls of one run, in the worker's terms. The implementation
// keeps the device and stream handles and the frame it last read from each
// stream; a status of false is a failed call.
class CameraApi {
 public:
  virtual ~CameraApi() = default;
  virtual bool Initialize() = 0;
  virtual bool OpenDevice() = 0;
  virtual bool ReadSerialNumber(std::string& serial) = 0;
  virtual bool CreateStream(CameraStream stream) = 0;
  // The depth stream's video mode; the camera may refuse it.
  virtual void SetDepthMode(const CameraMode& mode) = 0;
  virtual bool StartStream(CameraStream stream) = 0;
  virtual bool SupportsRegistration() = 0;
  virtual bool EnableRegistration() = 0;
  // A colour-stream property as a real; -1.0 when the camera has none.
  virtual double ColourValue(int property) = 0;
  // The device switch the measuring library expects on; may be refused.
  virtual void SetDeviceSwitch() = 0;
  // Waits at most `timeout` for a new frame on any of `streams`.
  virtual WaitStatus Wait(std::initializer_list<CameraStream> streams,
                          std::chrono::milliseconds timeout) = 0;
  // Reads the stream's next frame (one is ready after a successful wait)
  // into `out`: colour as 8-bit blue-green-red, depth as 16-bit millimetres,
  // copied out of the driver's buffer. Holds the frame until the next read of
  // that stream or ReleaseFrames.
  virtual bool ReadFrame(CameraStream stream, cv::Mat& out) = 0;
  virtual void ReleaseFrames() = 0;
  virtual void StopStream(CameraStream stream) = 0;
  virtual void DestroyStream(CameraStream stream) = 0;
  virtual void CloseDevice() = 0;
  virtual void Shutdown() = 0;
  // The driver's text for the last failure.
  virtual std::string ExtendedError() = 0;
};

// How far start-up got, in the order things are acquired. Giving back walks
// the same way in reverse.
enum class CameraHeld {
  kNothing,
  kOpenNi,        // initialised
  kDevice,        // the device is open
  kDepthStream,   // the depth stream exists
  kBothStreams,   // the colour stream exists too
  kDepthStarted,  // the depth stream runs
  kBothStarted,   // both run; frames may be held
};

// Owns what one run acquired through a CameraApi. Closing releases the held
// frames, stops the running streams, destroys the streams and closes the
// device, in that order. OpenNI2 itself is shut down only when the run asked
// for it: after a failed device open and once start-up has completed; the
// failures in between leave it initialised.
class CameraSession {
 public:
  explicit CameraSession(CameraApi& api) : api_(api) {}
  ~CameraSession() { Close(); }
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  CameraApi& api() { return api_; }
  CameraHeld held() const { return held_; }

  // Start-up steps; each records what it acquired, in this order.
  bool Initialize();
  bool OpenDevice();
  bool CreateStream(CameraStream stream);
  bool StartStream(CameraStream stream);

  void ShutDownOpenNiOnClose() { shut_down_openni_ = true; }

  // Gives everything back; a second call finds nothing left. With `log_steps`
  // every step of a run's ordinary end is logged.
  void Close(bool log_steps = false);

 private:
  CameraApi& api_;
  CameraHeld held_ = CameraHeld::kNothing;
  bool shut_down_openni_ = false;
};

// What the camera's start-up reports to the application.
class CameraReport {
 public:
  virtual ~CameraReport() = default;
  virtual void Status(bool connected, const std::string& message) = 0;
  // Stores the camera fields and sends "Camera initialized successfully".
  virtual void CameraUp(const CameraInfo& info) = 0;
};

// What the measuring library is created with.
struct CameraStart {
  std::string serial;
  double colour_values[4] = {-1.0, -1.0, -1.0, -1.0};  // properties 200 to 203
};

// The status text of a run that ends on an exception.
inline constexpr const char* kCameraErrorMessage = "Camera error - Exception occurred";
// The status text of a start that fails after the camera was reported up.
inline constexpr const char* kStreamsFailedMessage = "Camera streams could not start";

// Brings the camera up: OpenNI2, the device, its serial number, both streams
// with depth registered to colour. Returns false when the run must end; the
// session has then given back what it held (an exception on the way counts
// as a failure and is logged as "open device fail."), and the last status
// the report passed on says not connected: a failure that reported nothing
// itself, or came after CameraUp, adds kCameraErrorMessage (an exception) or
// kStreamsFailedMessage. On success the session shuts OpenNI2 down when it
// is closed.
bool StartCamera(CameraSession& session, const CameraMode& mode, CameraReport& report,
                 CameraStart& start);

// How long a frame may be awaited before the camera counts as gone, and the
// slices the wait is cut into so that a stop is seen within one slice.
inline constexpr std::chrono::milliseconds kFrameWaitLimit{5000};
inline constexpr std::chrono::milliseconds kFrameWaitSlice{50};

enum class FrameOutcome { kFrames, kFailed, kStopped };

// One loop turn's frames: waits for either stream, then reads colour and
// depth, each read first awaiting its own stream (the wait may have woken
// for the other one, and a stream read that finds no frame blocks). Every
// wait lasts at most kFrameWaitLimit, in slices that look at `running`:
// kStopped as soon as it is false. kFailed after a timeout, a wait error or a
// failed read, each logged.
FrameOutcome NextFrames(CameraApi& api, const std::atomic<bool>& running, cv::Mat& colour,
                        cv::Mat& depth);

}  // namespace orva_ruler_flow
