#include "orva_ruler_flow_plugin.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "event_delivery.h"
#include "plugin_log.h"
#include "ruler_main.h"
#include "shared_state.h"

namespace orva_ruler_flow {

using orva::host::Bytes;
using orva::host::EventSink;
using orva::host::MethodCall;
using orva::host::MethodResult;
using orva::host::Value;
using orva::host::ValueList;
using orva::host::ValueMap;

OrvaRulerFlowPlugin* plugin_instance = nullptr;
OrvaWindowHandle view_window = nullptr;
OrvaWindowProc previous_window_procedure = nullptr;
uint64_t ui_thread_id = 0;

namespace {

std::string PointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

std::string PointerText(OrvaWindowProc proc) {
  return PointerText(reinterpret_cast<const void*>(proc));
}

// The ratio setters store the double narrowed to a float; integers are
// refused so that a caller's 1 is not silently taken for 1.0.
void SetRatio(const MethodCall& call, MethodResult& result, float RoiRatios::*field) {
  const double* ratio = call.arguments().getIf<double>();
  if (ratio == nullptr) {
    result.Error("INVALID_ARGUMENT", "Ratio must be a double");
    return;
  }
  RoiRatiosSlot().With([&](RoiRatios& ratios) {
    ratios.*field = static_cast<float>(*ratio);
    result.Success();
  });
}

void SetFlag(const MethodCall& call, MethodResult& result, GuardedSlot<bool>& slot) {
  const bool* flag = call.arguments().getIf<bool>();
  if (flag == nullptr) {
    result.Error("Invalid arguments", "Expected boolean");
    return;
  }
  slot.With([&](bool& value) {
    value = *flag;
    result.Success(true);
  });
}

}  // namespace

void OrvaRulerFlowPlugin::RegisterWithRegistrar(orva::host::PluginRegistrar* registrar) {
  auto channel =
      std::make_unique<orva::host::MethodChannel>(registrar->GetMessenger(), kMethodChannelName);

  auto plugin = std::make_unique<OrvaRulerFlowPlugin>();
  OrvaRulerFlowPlugin* self = plugin.get();
  plugin_instance = self;

  view_window = registrar->GetViewWindow();
  self->texture_registrar = registrar->GetTextureRegistrar();

  self->texture = std::make_unique<orva::host::PixelBufferTexture>(
      [self](size_t, size_t) { return self->CopyPixelBuffer(); });
  if (self->texture_registrar != nullptr) {
    self->texture_id = self->texture_registrar->RegisterTexture(self->texture.get());
  }

  self->event_channel =
      std::make_unique<orva::host::EventChannel>(registrar->GetMessenger(), kEventChannelName);
  self->event_channel->SetStreamHandler(std::make_unique<EventStreamHandler>(self));

  // The host keeps this handler until it shuts down, and it destroys the
  // plugin first and delivers nothing afterwards, so the raw pointer is safe.
  channel->SetMethodCallHandler(
      [self](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        self->HandleMethodCall(call, std::move(result));
      });

  registrar->AddPlugin(std::move(plugin));
}

OrvaRulerFlowPlugin::OrvaRulerFlowPlugin() {
  LogLine("[Plugin] Constructor: Camera info initialized");
}

OrvaRulerFlowPlugin::~OrvaRulerFlowPlugin() {
  // First, so that a tick or a posted message arriving from here on finds no
  // plugin.
  if (plugin_instance == this) plugin_instance = nullptr;
  try {
    StopWorker();
  } catch (const std::exception& e) {
    LogLine(std::string("[Plugin] StopWorker failed: ") + e.what());
  }
  if (texture_registrar != nullptr && texture_id != 0) {
    texture_registrar->UnregisterTexture(texture_id);
  }
  event_channel.reset();
  std::lock_guard<std::mutex> lock(event_sink_mutex);
  event_sink.reset();
}

void OrvaRulerFlowPlugin::HandleMethodCall(const MethodCall& call,
                                           std::unique_ptr<MethodResult> result) {
  const std::string& method = call.method_name();
  if (method == "getTextureId") {
    result->Success(Value(texture_id));
  } else if (method == "openCamera") {
    OpenCamera(*result);
  } else if (method == "SetCommand") {
    const std::string* command = call.arguments().getIf<std::string>();
    if (command == nullptr) {
      result->Error("INVALID_ARGUMENT", "Command must be a string");
      return;
    }
    SetCommand(*command);
    result->Success();
  } else if (method == "setShowROI") {
    SetFlag(call, *result, ShowRoiSlot());
  } else if (method == "setMeasShow") {
    SetFlag(call, *result, MeasShowSlot());
  } else if (method == "SetROIratioWidth") {
    SetRatio(call, *result, &RoiRatios::calibration_width);
  } else if (method == "SetROIratioHeight") {
    SetRatio(call, *result, &RoiRatios::calibration_height);
  } else if (method == "SetMeasROIratioWidth") {
    SetRatio(call, *result, &RoiRatios::measure_width);
  } else if (method == "SetMeasROIratioHeight") {
    SetRatio(call, *result, &RoiRatios::measure_height);
  } else if (method == "getCurrentImage") {
    result->Success(GetCurrentImage());
  } else if (method == "getCameraInfo") {
    result->Success(GetCameraInfo());
  } else {
    result->NotImplemented();
  }
}

void OrvaRulerFlowPlugin::OpenCamera(MethodResult& result) {
  try {
    ui_thread_id = orva_current_thread_id();
    LogLine("main_thread_id: " + std::to_string(ui_thread_id));
    LogLine("wnd_handle: " + PointerText(view_window));
    LogLine("GetActiveWindow(): " + PointerText(orva_active_window()));

    // Saved once: on later calls the window already runs our procedure, and
    // chaining to ourselves would loop forever.
    if (previous_window_procedure == nullptr) {
      previous_window_procedure = orva_window_get_proc(view_window);
    }
    LogLine("original_wnd_proc: " + PointerText(previous_window_procedure));
    orva_window_set_proc(view_window, &PluginWindowProc);

    StopWorker();
    running.exchange(true);
    worker = std::thread(worker_entry, this);
    orva_window_set_timer(view_window, kTextureTimerId, kTextureTimerPeriodMs, &PluginTimerProc);
    result.Success();
  } catch (const std::exception& e) {
    result.Error("INIT_ERROR", e.what());
  }
}

void OrvaRulerFlowPlugin::StopWorker() {
  running.exchange(false);
  orva_window_kill_timer(view_window, kTextureTimerId);
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    worker.join();
  }
}

void OrvaRulerFlowPlugin::SetCameraInfo(CameraInfo info) {
  std::lock_guard<std::mutex> lock(camera_info_mutex);
  camera_info = std::move(info);
}

CameraInfo OrvaRulerFlowPlugin::GetCameraInfoSnapshot() const {
  std::lock_guard<std::mutex> lock(camera_info_mutex);
  return camera_info;
}

ValueMap OrvaRulerFlowPlugin::GetCameraInfo() {
  const CameraInfo info = GetCameraInfoSnapshot();
  LogLine("[GetCameraInfo] Called from the application");
  LogLine("[GetCameraInfo] - Camera Name: " + info.camera_name);
  LogLine("[GetCameraInfo] - Serial Number: " + info.serial_number);
  LogLine("[GetCameraInfo] - Width: " + info.camera_width);
  LogLine("[GetCameraInfo] - Height: " + info.camera_height);
  ValueMap map;
  map.insert_or_assign("serialNumber", info.serial_number);
  map.insert_or_assign("width", info.camera_width);
  map.insert_or_assign("height", info.camera_height);
  map.insert_or_assign("name", info.camera_name);
  return map;
}

void OrvaRulerFlowPlugin::SetEventSink(std::unique_ptr<EventSink> sink) {
  // The old sink is released outside the lock so that a worker waiting to send
  // is held up only for the swap.
  std::unique_ptr<EventSink> old;
  {
    std::lock_guard<std::mutex> lock(event_sink_mutex);
    old = std::exchange(event_sink, std::move(sink));
  }
}

void OrvaRulerFlowPlugin::SendEvent(const ValueMap& event) {
  std::lock_guard<std::mutex> lock(event_sink_mutex);
  if (event_sink) event_sink->Success(Value(event));
}

void OrvaRulerFlowPlugin::SendCalibrationEvent(float height) {
  ValueMap event;
  event.insert_or_assign("type", "calibration");
  event.insert_or_assign("result", static_cast<double>(height));
  SendEvent(event);
}

void OrvaRulerFlowPlugin::SendMeasureEvent(const ORVA3DRulerResult& result) {
  ValueList vertices;
  vertices.reserve(result.vertexList.size());
  for (const cv::Point2f& p : result.vertexList) {
    ValueMap point;
    point.insert_or_assign("x", static_cast<double>(p.x));
    point.insert_or_assign("y", static_cast<double>(p.y));
    vertices.emplace_back(std::move(point));
  }
  std::string image_name = ReadLastImageFilename();
  std::string serial = GetCameraInfoSnapshot().serial_number;

  ValueMap event;
  event.insert_or_assign("type", "measure");
  event.insert_or_assign("Vertex", static_cast<int32_t>(result.vertexList.size()));
  event.insert_or_assign("VertexList", std::move(vertices));
  event.insert_or_assign("Length", static_cast<double>(result.length));
  event.insert_or_assign("Width", static_cast<double>(result.width));
  event.insert_or_assign("Height", static_cast<double>(result.height));
  event.insert_or_assign("InROI", static_cast<int32_t>(result.inROI));
  event.insert_or_assign("ImageFilename", std::move(image_name));
  event.insert_or_assign("SN", std::move(serial));
  SendEvent(event);
}

std::optional<orva::host::StreamHandlerError> EventStreamHandler::OnListen(
    const Value&, std::unique_ptr<EventSink> events) {
  plugin_->SetEventSink(std::move(events));
  return std::nullopt;
}

std::optional<orva::host::StreamHandlerError> EventStreamHandler::OnCancel(const Value&) {
  plugin_->SetEventSink(nullptr);
  return std::nullopt;
}

}  // namespace orva_ruler_flow
