// The camera plugin's object: it answers the ruler channel on the host's loop,
// owns the event sink, the texture and the state it shares with the camera
// worker, and starts and stops that worker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <opencv2/core.hpp>

#include "ORVA3DRuler.h"
#include "orva_host/plugin_api.h"
#include "protocol.h"
#include "shared_state.h"

namespace orva_ruler_flow {

struct CameraInfo {
  std::string serial_number;
  std::string camera_width = "0";
  std::string camera_height = "0";
  std::string camera_name = "Not Initialized";
};

class OrvaRulerFlowPlugin : public orva::host::Plugin {
 public:
  // `station_folder` holds the station's files: "test_type.yml", "Images/"
  // and the camera's reference file. The exported entry passes the folder of
  // the running program; tests pass a folder of their own.
  static void RegisterWithRegistrar(orva::host::PluginRegistrar* registrar,
                                    std::filesystem::path station_folder);

  explicit OrvaRulerFlowPlugin(std::filesystem::path station_folder);
  ~OrvaRulerFlowPlugin() override;
  OrvaRulerFlowPlugin(const OrvaRulerFlowPlugin&) = delete;
  OrvaRulerFlowPlugin& operator=(const OrvaRulerFlowPlugin&) = delete;

  // Loop thread.
  void HandleMethodCall(const orva::host::MethodCall& call,
                        std::unique_ptr<orva::host::MethodResult> result);

  // Any thread: the worker sends camera_status itself while the loop may be
  // replacing the sink.
  void SendEvent(const orva::host::ValueMap& event);
  void SendCalibrationEvent(float height);
  void SendMeasureEvent(const ORVA3DRulerResult& result);

  // Loop thread (openCamera, destructor). Joins the worker.
  void StopWorker();

  // The worker keeps looping while this is true; its frame waits watch it.
  bool IsRunning() const { return running.load(); }
  const std::atomic<bool>& RunningFlag() const { return running; }

  // Written by the worker when the camera comes up, read on the loop.
  void SetCameraInfo(CameraInfo info);
  CameraInfo GetCameraInfoSnapshot() const;
  // The worker's, when its camera is gone or stopped: back to what the
  // plugin reports before any camera was opened, the CameraInfo defaults and
  // no image, so nothing of the last run passes for live.
  void ForgetCamera();

  // Frame imaging. PublishFrame is the worker's; it takes an RGBA image.
  void PublishFrame(const cv::Mat& rgba);
  // Drops the published frame: no image until the next publish.
  void DropFrame();
  orva::host::ValueMap GetCurrentImage();
  // {"frameAgeMs": milliseconds since the last PublishFrame}, or an empty
  // map while no frame is held (none yet, or dropped with a lost camera).
  orva::host::ValueMap GetFrameAge();
  // JPEG encodes GetCurrentImage has made in this process (one per frame
  // asked for, however often it is asked); for benchmarks and tests.
  static uint64_t StillEncodeCount();
  // Texture thread: returns the descriptor with the frame lock held; the
  // host's release call after its copy unlocks it.
  const orva::host::PixelBuffer* CopyPixelBuffer();
  // Measure-ready handler: marks the texture when a frame exists, else false.
  bool MarkFrameIfImagePresent();

  // Fixed at construction; any thread.
  const std::filesystem::path& StationFolder() const { return station_folder; }

  // What the loop and the camera worker share: the worker gets it with its
  // start, the window procedure finds it through the plugin.
  SharedState& State() { return state; }

  orva::host::TextureRegistrar* GetTextureRegistrar() const { return texture_registrar; }
  int64_t GetTextureId() const { return texture_id; }

 private:
  friend class EventStreamHandler;

  // One entry per method of protocol::kMethods, in the same order; the
  // handler runs only once the argument has the method's kind.
  using MethodHandler = void (*)(OrvaRulerFlowPlugin& plugin, const orva::host::Value& argument,
                                 orva::host::MethodResult& result);
  struct MethodEntry {
    std::string_view name;
    MethodHandler handle;
  };
  static const std::array<MethodEntry, protocol::kMethods.size()> kMethodTable;

  void SetEventSink(std::unique_ptr<orva::host::EventSink> sink);
  void OpenCamera(orva::host::MethodResult& result);
  orva::host::ValueMap GetCameraInfo();

  const std::filesystem::path station_folder;
  orva::host::TextureRegistrar* texture_registrar = nullptr;
  std::unique_ptr<orva::host::PixelBufferTexture> texture;
  int64_t texture_id = 0;
  orva::host::PixelBuffer pixel_buffer{};  // guarded by the frame lock
  // Declared before the worker: the worker is joined before it goes.
  SharedState state;
  std::thread worker;
  std::atomic<bool> running{false};

  mutable std::mutex camera_info_mutex;
  CameraInfo camera_info;  // serial_number, camera_width, camera_height, camera_name

  std::mutex event_sink_mutex;
  std::unique_ptr<orva::host::EventSink> event_sink;
  std::unique_ptr<orva::host::EventChannel> event_channel;
};

class EventStreamHandler : public orva::host::StreamHandler {
 public:
  explicit EventStreamHandler(OrvaRulerFlowPlugin* plugin) : plugin_(plugin) {}
  ~EventStreamHandler() override = default;
  std::optional<orva::host::StreamHandlerError> OnListen(
      const orva::host::Value& arguments, std::unique_ptr<orva::host::EventSink> events) override;
  std::optional<orva::host::StreamHandlerError> OnCancel(
      const orva::host::Value& arguments) override;

 private:
  OrvaRulerFlowPlugin* plugin_;
};

// Process-wide values set on the loop thread. The worker only reads
// view_window, which is set before any worker starts.
extern OrvaRulerFlowPlugin* plugin_instance;
extern OrvaWindowHandle view_window;
extern OrvaWindowProc previous_window_procedure;
extern uint64_t ui_thread_id;

}  // namespace orva_ruler_flow
