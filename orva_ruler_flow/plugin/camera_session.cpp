#include "camera_session.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "plugin_log.h"

namespace orva_ruler_flow {

namespace {

using std::chrono::milliseconds;

// Colour-stream values the measuring library takes (its intrinsics).
constexpr int kColourValueProperties[4] = {200, 201, 202, 203};

// Waits for a frame on `streams` for at most kFrameWaitLimit in all. The
// slices' timeouts are summed rather than read off a clock, so a wait ends
// after the same number of empty slices however busy the machine is.
WaitStatus WaitInSlices(CameraApi& api, std::initializer_list<CameraStream> streams,
                        const std::atomic<bool>& running, bool& stopped) {
  stopped = false;
  for (milliseconds waited{0}; waited < kFrameWaitLimit;) {
    const milliseconds slice = std::min(kFrameWaitSlice, kFrameWaitLimit - waited);
    const WaitStatus status = api.Wait(streams, slice);
    if (status != WaitStatus::kTimeout) return status;
    waited += slice;
    if (!running.load()) {
      stopped = true;
      return WaitStatus::kTimeout;
    }
  }
  return WaitStatus::kTimeout;
}

}  // namespace

bool CameraSession::Initialize() {
  if (!api_.Initialize()) return false;
  held_ = CameraHeld::kOpenNi;
  return true;
}

bool CameraSession::OpenDevice() {
  if (!api_.OpenDevice()) return false;
  held_ = CameraHeld::kDevice;
  return true;
}

bool CameraSession::CreateStream(CameraStream stream) {
  if (!api_.CreateStream(stream)) return false;
  held_ = stream == CameraStream::kDepth ? CameraHeld::kDepthStream : CameraHeld::kBothStreams;
  return true;
}

bool CameraSession::StartStream(CameraStream stream) {
  if (!api_.StartStream(stream)) return false;
  held_ = stream == CameraStream::kDepth ? CameraHeld::kDepthStarted : CameraHeld::kBothStarted;
  return true;
}

namespace {

// Giving back, in order; each step applies when start-up got at least as
// far as `needs`. Frames go back before their streams, streams before the
// device.
struct TeardownStep {
  CameraHeld needs;
  void (*run)(CameraApi& api);
  const char* line;  // logged at a run's ordinary end; nullptr: nothing
};

constexpr TeardownStep kTeardown[] = {
    {CameraHeld::kDepthStarted, [](CameraApi& api) { api.ReleaseFrames(); }, nullptr},
    {CameraHeld::kDepthStarted, [](CameraApi& api) { api.StopStream(CameraStream::kDepth); },
     "[RulerMain] Depth Stream Stop!"},
    {CameraHeld::kBothStarted, [](CameraApi& api) { api.StopStream(CameraStream::kColour); },
     "[RulerMain] Color Stream Stop!"},
    {CameraHeld::kDepthStream, [](CameraApi& api) { api.DestroyStream(CameraStream::kDepth); },
     "[RulerMain] Depth Stream Destroy!"},
    {CameraHeld::kBothStreams, [](CameraApi& api) { api.DestroyStream(CameraStream::kColour); },
     "[RulerMain] Color Stream Destroy!"},
    {CameraHeld::kDevice, [](CameraApi& api) { api.CloseDevice(); }, nullptr},
};

}  // namespace

void CameraSession::Close(bool log_steps) {
  const CameraHeld held = std::exchange(held_, CameraHeld::kNothing);
  const bool shut_down = std::exchange(shut_down_openni_, false);
  for (const TeardownStep& step : kTeardown) {
    if (held < step.needs) continue;
    step.run(api_);
    if (log_steps && step.line != nullptr) LogLine(step.line);
  }
  if (shut_down && held >= CameraHeld::kOpenNi) api_.Shutdown();
  if (log_steps && held >= CameraHeld::kDevice) LogLine("[RulerMain] Device closed!");
}

namespace {

bool StartSteps(CameraSession& session, const CameraMode& mode, CameraReport& report,
                CameraStart& start) {
  CameraApi& api = session.api();
  if (!session.Initialize()) {
    LogLine("After initialization: " + api.ExtendedError());
    report.Status(false, "Failed to initialize OpenNI");
    return false;
  }
  if (!session.OpenDevice()) {
    LogLine("Cannot open device: " + api.ExtendedError());
    report.Status(false, "Cannot open camera device");
    session.ShutDownOpenNiOnClose();
    return false;
  }
  // From here on a failed start-up closes the device but keeps OpenNI2
  // initialised.
  if (!api.ReadSerialNumber(start.serial)) {
    LogLine("Failed to get device serial number: " + api.ExtendedError());
    report.Status(false, "Failed to get camera serial number");
    return false;
  }

  CameraInfo info;
  info.serial_number = start.serial;
  info.camera_width = std::to_string(mode.width);
  info.camera_height = std::to_string(mode.height);
  info.camera_name = mode.name;
  LogLine("[RulerMain] Camera info set successfully:");
  LogLine("[RulerMain] - Camera Name: " + info.camera_name);
  LogLine("[RulerMain] - Serial Number: " + info.serial_number);
  LogLine("[RulerMain] - Width: " + info.camera_width);
  LogLine("[RulerMain] - Height: " + info.camera_height);
  report.CameraUp(info);
  LogLine("[RulerMain] Camera status event sent to the application");

  // The application was told the camera is up: StartCamera takes that back
  // for each failure below.
  if (!session.CreateStream(CameraStream::kDepth)) {
    LogLine("Cannot create depth stream on device: " + api.ExtendedError());
    return false;
  }
  api.SetDepthMode(mode);
  if (!session.CreateStream(CameraStream::kColour)) {
    LogLine("Cannot create color stream on device: " + api.ExtendedError());
    return false;
  }
  if (!session.StartStream(CameraStream::kDepth)) {
    LogLine("Cannot start depth stream: " + api.ExtendedError());
    return false;
  }
  if (!session.StartStream(CameraStream::kColour)) {
    LogLine("Cannot start color stream: " + api.ExtendedError());
    return false;
  }
  if (!api.SupportsRegistration()) {
    LogLine("ERROR: ImageRegistration mode is not supported");
    return false;
  }
  LogLine("===== ImageRegistration mode is supported =====");
  if (!api.EnableRegistration()) {
    LogLine("ERROR: Failed to set imageRegistration mode");
    return false;
  }

  for (int i = 0; i < 4; ++i) start.colour_values[i] = api.ColourValue(kColourValueProperties[i]);
  LogLine(std::string(72, '='));
  api.SetDeviceSwitch();
  return true;
}

// Passes the start-up's reports on and remembers whether the last one said
// not connected.
class HeardReport final : public CameraReport {
 public:
  explicit HeardReport(CameraReport& report) : report_(report) {}
  void Status(bool connected, const std::string& message) override {
    report_.Status(connected, message);
    told_down_ = !connected;
  }
  void CameraUp(const CameraInfo& info) override {
    told_down_ = false;
    report_.CameraUp(info);
  }
  bool told_down() const { return told_down_; }

 private:
  CameraReport& report_;
  bool told_down_ = false;
};

}  // namespace

bool StartCamera(CameraSession& session, const CameraMode& mode, CameraReport& report,
                 CameraStart& start) {
  HeardReport heard(report);
  bool started = false;
  bool threw = false;
  try {
    started = StartSteps(session, mode, heard, start);
  } catch (const std::exception&) {
    LogLine("open device fail.");
    threw = true;
  }
  if (!started) {
    session.Close();
    // The application waits for the outcome of its open; one that heard the
    // camera is up would otherwise go on believing it.
    if (!heard.told_down()) {
      report.Status(false, threw ? kCameraErrorMessage : kStreamsFailedMessage);
    }
    return false;
  }
  session.ShutDownOpenNiOnClose();
  return true;
}

FrameOutcome NextFrames(CameraApi& api, const std::atomic<bool>& running, cv::Mat& colour,
                        cv::Mat& depth) {
  bool stopped = false;
  if (WaitInSlices(api, {CameraStream::kDepth, CameraStream::kColour}, running, stopped) !=
      WaitStatus::kReady) {
    if (stopped) return FrameOutcome::kStopped;
    LogLine("[RulerMain] ⚠️ waitForAnyStream timeout or error: " + api.ExtendedError());
    return FrameOutcome::kFailed;
  }
  auto read = [&](CameraStream stream, cv::Mat& out) {
    return WaitInSlices(api, {stream}, running, stopped) == WaitStatus::kReady &&
           api.ReadFrame(stream, out);
  };
  const bool colour_ok = read(CameraStream::kColour, colour);
  if (stopped) return FrameOutcome::kStopped;
  if (!colour_ok) LogLine("[RulerMain] ⚠️ Failed to read color frame");
  const bool depth_ok = read(CameraStream::kDepth, depth);
  if (stopped) return FrameOutcome::kStopped;
  if (!depth_ok) LogLine("[RulerMain] ⚠️ Failed to read depth frame");
  return colour_ok && depth_ok ? FrameOutcome::kFrames : FrameOutcome::kFailed;
}

}  // namespace orva_ruler_flow
