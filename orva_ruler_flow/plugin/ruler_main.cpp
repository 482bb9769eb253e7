#include "ruler_main.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "ORVA3DRuler.h"
#include "camera_session.h"
#include "events.h"
#include "measure_cycle.h"
#include "openni_camera.h"
#include "orva_host/host_c_api.h"
#include "orva_ruler_flow_plugin.h"
#include "plugin_log.h"
#include "protocol.h"
#include "shared_state.h"
#include "station_config.h"

namespace orva_ruler_flow {

namespace {

constexpr int kFailureThreshold = 1;

// Every camera_status of one run goes out through here. A status that says
// not connected first takes back what the plugin shows of the camera (its
// fields and the last picture), so an application reacting to the event
// already finds the plugin reporting no camera.
class RunReport final : public CameraReport {
 public:
  explicit RunReport(OrvaRulerFlowPlugin& plugin) : plugin_(plugin) {}
  void Status(bool connected, const std::string& message) override {
    if (!connected) plugin_.ForgetCamera();
    up_ = connected;
    plugin_.SendEvent(encodeCameraStatus(CameraStatus{connected, message, {}, {}}));
  }
  void CameraUp(const CameraInfo& info) override {
    plugin_.SetCameraInfo(info);
    up_ = true;
    plugin_.SendEvent(encodeCameraStatus(CameraStatus{true, "Camera initialized successfully",
                                                      info.camera_name, info.serial_number}));
  }
  // Whether the last status said connected.
  bool up() const { return up_; }

 private:
  OrvaRulerFlowPlugin& plugin_;
  bool up_ = false;
};

// The frame loop, from the camera's first frame until a stop, a lost camera
// or an exception. Returns whether the run still counts as connected, that
// is whether it ended on a stop.
bool FrameLoop(OrvaRulerFlowPlugin& plugin, RunReport& report, CameraApi& camera,
               MeasureCycle& cycle) {
  int failures = 0;
  while (plugin.IsRunning()) {
    try {
      // New images every turn: the cycle's buffers keep earlier ones.
      cv::Mat colour_image;
      cv::Mat depth_image;
      const FrameOutcome got = NextFrames(camera, plugin.RunningFlag(), colour_image, depth_image);
      if (got == FrameOutcome::kStopped) break;
      if (got == FrameOutcome::kFrames) {
        cycle.Step(colour_image, depth_image);
        continue;
      }

      ++failures;
      LogLine("[USB Detection] Frame read failure count: " + std::to_string(failures) + "/" +
              std::to_string(kFailureThreshold));
      if (failures >= kFailureThreshold) {
        LogLine("========================================");
        LogLine("[USB Detection] 🔴 Camera disconnected detected!");
        LogLine("[USB Detection] Sending disconnection event to the application");
        report.Status(false, "Camera disconnected - USB may be unplugged");
        LogLine("[USB Detection] Disconnection event sent successfully");
        LogLine("========================================");
        LogLine("[USB Detection] Breaking loop to close OpenNI device...");
        return false;
      }
    } catch (const std::exception& e) {
      LogLine(std::string("[RulerMain] ❌ Exception in main loop: ") + e.what());
      orva_debug_output(e.what());
      report.Status(false, kCameraErrorMessage);
      return false;
    }
  }
  return true;
}

void Run(OrvaRulerFlowPlugin& plugin, SharedState& state, RunReport& report) {
  const std::filesystem::path& folder = plugin.StationFolder();
  StationConfig config;
  LoadStationConfig(folder, config);
  const CameraMode mode = CameraModeFor(config.camera_model);

  // Declared first so that it is destroyed last: whatever way the run ends,
  // the session gives the camera back after everything that used it.
  const std::unique_ptr<CameraApi> camera = MakeOpenNiCamera();
  CameraSession session(*camera);
  CameraStart start;
  if (!StartCamera(session, mode, report, start)) return;

  std::ostringstream line;
  line << start.colour_values[0] << ' ' << start.colour_values[1] << ' ' << start.colour_values[2]
       << ' ' << start.colour_values[3] << ' ' << mode.width << ' ' << mode.height << ' '
       << start.serial;
  LogLine("before ruler init!!");
  LogLine(line.str());

  bool connected = true;
  std::unique_ptr<ORVA3DRuler> ruler;
  try {
    ruler = std::make_unique<ORVA3DRuler>(
        static_cast<float>(start.colour_values[0]), static_cast<float>(start.colour_values[1]),
        static_cast<float>(start.colour_values[2]), static_cast<float>(start.colour_values[3]),
        mode.width, mode.height, start.serial, false, folder.string());
    ruler->setProductType(config.product_type);
    ruler->setFilterWeight(config.depth_distance_filter);
    std::filesystem::create_directory(folder / "Images");
  } catch (const std::exception& e) {
    // The application was told the camera is up; without a measuring library
    // or a place for the images it cannot work, so it hears of the error.
    LogLine(std::string("[RulerMain] ❌ Ruler setup failed: ") + e.what());
    report.Status(false, kCameraErrorMessage);
    connected = false;
  }

  if (ruler) {
    CycleConfig cycle_config;
    static_cast<StationConfig&>(cycle_config) = config;
    cycle_config.width = mode.width;
    cycle_config.height = mode.height;
    cycle_config.station_folder = folder;
    LibraryRuler library(*ruler);
    PluginOutput output(plugin);
    MeasureCycle cycle(cycle_config, library, output, state);
    cycle.Reset();
    if (cycle.buffer_limit() != config.image_buffer_count) {
      LogLine("[RulerMain] ImageBufferCount " + std::to_string(config.image_buffer_count) +
              " is out of range; keeping " + std::to_string(cycle.buffer_limit()) + " frames");
    } else {
      LogLine("[RulerMain] ImageBufferCount: " + std::to_string(cycle.buffer_limit()));
    }
    connected = FrameLoop(plugin, report, *camera, cycle);
    LogLine("[RulerMain] 🔴 Camera loop ended");
  }

  if (connected) {
    LogLine("[RulerMain] Sending camera stopped event to the application");
    report.Status(false, "Camera stopped");
  }
  if (ruler) ruler->stop();
  session.Close(/*log_steps=*/true);
  ruler.reset();
}

}  // namespace

WorkerEntry worker_entry = &RulerMain;

void RulerMain(OrvaRulerFlowPlugin& plugin, SharedState& state) {
#if defined(__SANITIZE_THREAD__)
  // OpenCV's worker pool synchronises inside an uninstrumented library, so
  // the thread checker would blame every image it hands back. Under that
  // checker the image work runs on this thread and every report concerns
  // our own threads.
  cv::setNumThreads(1);
#endif
  // Nothing may leave the thread: an escaping exception would end the process.
  RunReport report(plugin);
  try {
    Run(plugin, state, report);
  } catch (const std::exception& e) {
    LogLine(std::string("[RulerMain] ❌ Exception: ") + e.what());
  } catch (...) {
    LogLine("[RulerMain] ❌ Unknown exception");
  }
  // Every way out above has said so already, unless an exception cut the run
  // short after the camera was reported up.
  try {
    if (report.up()) report.Status(false, kCameraErrorMessage);
  } catch (...) {
    LogLine("[RulerMain] ❌ The end of the run could not be reported");
  }
}

}  // namespace orva_ruler_flow
