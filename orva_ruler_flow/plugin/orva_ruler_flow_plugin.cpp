/*
 * Connects the host application with the camera worker thread. Registration builds the plugin, its
 * texture and its two channels; method calls then reach HandleMethodCall, which checks name and
 * argument against the protocol before it runs a handler. Settings travel to the worker through
 * SharedState, and opening the camera replaces a running worker with a new one. Events travel back
 * through a single sink behind a mutex, and the camera info has a mutex of its own because the
 * worker writes it while the loop reads it.
 */
#include "orva_ruler_flow_plugin.h"

#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "event_delivery.h"
#include "events.h"
#include "plugin_log.h"
#include "ruler_main.h"

namespace orva_ruler_flow {

using orva::host::Bytes;
using orva::host::EventSink;
using orva::host::MethodCall;
using orva::host::MethodResult;
using orva::host::Value;
using orva::host::ValueList;
using orva::host::ValueMap;

// Null while no plugin is live. The destructor clears it, and registration reads it at its end to
// learn whether the host kept the plugin.
OrvaRulerFlowPlugin* plugin_instance = nullptr;
OrvaWindowHandle view_window = nullptr;
// The procedure the window had before the plugin's own was installed; null means it has not been
// saved yet.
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

// What each kind of argument accepts, and the error pair that refuses the
// rest. Ratios must be doubles: a caller's integer 1 is not taken for 1.0.
struct ArgumentRule {
  bool (*fits)(const Value& argument);
  const char* code;
  const char* message;
};

ArgumentRule RuleFor(protocol::ArgumentKind kind) {
  switch (kind) {
    case protocol::ArgumentKind::kString:
      return {[](const Value& v) { return v.is<std::string>(); }, protocol::error::kInvalidArgument,
              "Command must be a string"};
    case protocol::ArgumentKind::kBool:
      return {[](const Value& v) { return v.is<bool>(); }, protocol::error::kInvalidArguments,
              "Expected boolean"};
    case protocol::ArgumentKind::kDouble:
      return {[](const Value& v) { return v.is<double>(); }, protocol::error::kInvalidArgument,
              "Ratio must be a double"};
    case protocol::ArgumentKind::kNone: break;
  }
  // Methods without an argument accept whatever the caller sends, so the empty code and message
  // never reach an application.
  return {[](const Value&) { return true; }, "", ""};
}

// The setters answer while they hold the slot's mutex, so the reply never
// runs ahead of the value the worker will read.
template <float RoiRatios::*field>
void SetRatioMethod(OrvaRulerFlowPlugin& plugin, const Value& ratio, MethodResult& result) {
  plugin.State().RoiRatiosSlot().With([&](RoiRatios& ratios) {
    // HandleMethodCall has already refused everything but a double, so the get matches the held
    // type. The value is narrowed to float: 0.1 is stored as about 0.100000001.
    ratios.*field = static_cast<float>(ratio.get<double>());
    result.Success();
  });
}

template <GuardedSlot<bool>& (SharedState::*slot)()>
void SetFlagMethod(OrvaRulerFlowPlugin& plugin, const Value& flag, MethodResult& result) {
  (plugin.State().*slot)().With([&](bool& value) {
    value = flag.get<bool>();
    // The reply confirms the write and is true even when the flag has just been set to false.
    result.Success(true);
  });
}

}  // namespace

constexpr std::array<OrvaRulerFlowPlugin::MethodEntry, protocol::kMethods.size()>
    OrvaRulerFlowPlugin::kMethodTable{{
        {protocol::method::kGetTextureId, [](OrvaRulerFlowPlugin& p, const Value&,
                                             MethodResult& r) { r.Success(Value(p.texture_id)); }},
        {protocol::method::kOpenCamera,
         [](OrvaRulerFlowPlugin& p, const Value&, MethodResult& r) { p.OpenCamera(r); }},
        {protocol::method::kSetCommand,
         [](OrvaRulerFlowPlugin& p, const Value& command, MethodResult& r) {
           // A refusal is answered as an error, so the application can tell a command that was not
           // taken from one that was.
           if (p.State().SetCommand(command.get<std::string>())) {
             r.Success();
           } else {
             r.Error(protocol::error::kBusy,
                     "Command mailbox full: " + std::to_string(kMailboxCapacity) +
                         " commands are still waiting for the camera");
           }
         }},
        {protocol::method::kSetShowROI, &SetFlagMethod<&SharedState::ShowRoiSlot>},
        {protocol::method::kSetMeasShow, &SetFlagMethod<&SharedState::MeasShowSlot>},
        {protocol::method::kSetROIratioWidth, &SetRatioMethod<&RoiRatios::calibration_width>},
        {protocol::method::kSetROIratioHeight, &SetRatioMethod<&RoiRatios::calibration_height>},
        {protocol::method::kSetMeasROIratioWidth, &SetRatioMethod<&RoiRatios::measure_width>},
        {protocol::method::kSetMeasROIratioHeight, &SetRatioMethod<&RoiRatios::measure_height>},
        {protocol::method::kGetCurrentImage,
         [](OrvaRulerFlowPlugin& p, const Value&, MethodResult& r) {
           r.Success(p.GetCurrentImage());
         }},
        {protocol::method::kGetCameraInfo, [](OrvaRulerFlowPlugin& p, const Value&,
                                              MethodResult& r) { r.Success(p.GetCameraInfo()); }},
        {protocol::method::kGetFrameAge,
         [](OrvaRulerFlowPlugin& p, const Value&, MethodResult& r) { r.Success(p.GetFrameAge()); }},
    }};

void OrvaRulerFlowPlugin::RegisterWithRegistrar(orva::host::PluginRegistrar* registrar,
                                                std::filesystem::path station_folder) {
  auto channel = std::make_unique<orva::host::MethodChannel>(registrar->GetMessenger(),
                                                             protocol::kMethodChannel);

  auto plugin = std::make_unique<OrvaRulerFlowPlugin>(std::move(station_folder));
  // Ownership moves to the registrar at the end, so the callbacks below capture this raw pointer
  // instead of `plugin`.
  OrvaRulerFlowPlugin* self = plugin.get();
  plugin_instance = self;

  // A registration that fails half-way takes back the handlers it already
  // gave the host: they point at the plugin object, which goes with the
  // failure. Declared after `plugin`, so on an exception it runs before the
  // object is gone.
  struct TakeBackHandlers {
    OrvaMessenger* messenger;
    bool kept = false;
    ~TakeBackHandlers() {
      if (kept) return;
      orva_messenger_set_stream_handler(messenger, protocol::kEventChannel, nullptr, nullptr,
                                        nullptr, nullptr);
      orva_messenger_set_method_handler(messenger, protocol::kMethodChannel, nullptr, nullptr,
                                        nullptr);
    }
  } takeBack{registrar->GetMessenger()};

  view_window = registrar->GetViewWindow();
  self->texture_registrar = registrar->GetTextureRegistrar();

  self->texture = std::make_unique<orva::host::PixelBufferTexture>(
      [self](size_t, size_t) { return self->CopyPixelBuffer(); });
  // Without a texture registrar the id stays 0, which the destructor reads as nothing to
  // unregister.
  if (self->texture_registrar != nullptr) {
    self->texture_id = self->texture_registrar->RegisterTexture(self->texture.get());
  }

  self->event_channel = std::make_unique<orva::host::EventChannel>(registrar->GetMessenger(),
                                                                   protocol::kEventChannel);
  self->event_channel->SetStreamHandler(std::make_unique<EventStreamHandler>(self));

  // The host keeps this handler until it shuts down, and it destroys the
  // plugin first and delivers nothing afterwards, so the raw pointer is safe.
  channel->SetMethodCallHandler(
      [self](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        self->HandleMethodCall(call, std::move(result));
      });

  // From here on `self` may already point at a destroyed object, which is why the outcome is read
  // from plugin_instance and not through `self`.
  registrar->AddPlugin(std::move(plugin));
  // A host that cannot keep the plugin destroys it at once, and the
  // destructor clears plugin_instance.
  takeBack.kept = plugin_instance != nullptr;
}

OrvaRulerFlowPlugin::OrvaRulerFlowPlugin(std::filesystem::path station_folder)
    : station_folder(std::move(station_folder)) {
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
  // Done while `texture` still exists, because the registrar was given its raw pointer; the
  // members are destroyed only after this body ends.
  if (texture_registrar != nullptr && texture_id != 0) {
    texture_registrar->UnregisterTexture(texture_id);
  }
  event_channel.reset();
  // SendEvent holds this mutex while it uses the sink, so the sink cannot be destroyed in the
  // middle of a send.
  std::lock_guard<std::mutex> lock(event_sink_mutex);
  event_sink.reset();
}

void OrvaRulerFlowPlugin::HandleMethodCall(const MethodCall& call,
                                           std::unique_ptr<MethodResult> result) {
  // Handlers are found by position, so a row out of order would run the wrong method. Comparing
  // the names at compile time turns that into a build error, and a missing row fails too because
  // its name is left empty.
  static_assert(
      [] {
        for (size_t i = 0; i < protocol::kMethods.size(); ++i) {
          if (kMethodTable[i].name != protocol::kMethods[i].name) return false;
        }
        return true;
      }(),
      "the method table lists the protocol's methods in the protocol's order");

  const protocol::MethodSpec* spec = protocol::findMethod(call.method_name());
  if (spec == nullptr) {
    result->NotImplemented();
    return;
  }
  // Refusing a wrong type here lets the handlers call get without checks of their own.
  const ArgumentRule rule = RuleFor(spec->argument);
  if (!rule.fits(call.arguments())) {
    result->Error(rule.code, rule.message);
    return;
  }
  // The spec's distance from the start of kMethods is the row number: a spec for the third method
  // gives 2 and runs kMethodTable[2]. This needs findMethod to return a pointer into kMethods
  // itself, not to a copy.
  kMethodTable[spec - protocol::kMethods.data()].handle(*this, call.arguments(), *result);
}

// Success means that the worker thread has started, not that the camera works; that news follows
// as a camera_status event. The method may be called again at any time to restart the camera, and
// it then blocks until the old worker has ended.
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

    // The old worker must be joined before `worker` is assigned below, since assigning to a
    // std::thread that is still joinable terminates the process.
    StopWorker();
    // StopWorker has just cleared the flag, and a worker that found it false would leave its frame
    // loop at once, so it is raised before the thread starts.
    running.exchange(true);
    // std::thread copies its arguments, so std::ref is needed to give the worker this plugin and
    // its state rather than copies.
    worker = std::thread(worker_entry, std::ref(*this), std::ref(state));
    // Started after StopWorker, which kills the timer with this same id.
    orva_window_set_timer(view_window, kTextureTimerId, kTextureTimerPeriodMs, &PluginTimerProc);
    result.Success();
  } catch (const std::exception& e) {
    result.Error(protocol::error::kInitError, e.what());
  }
}

// Clears the flag first, because the join waits for a worker that ends by seeing it. With no
// worker, or one already joined, joinable is false and the call returns without waiting, so the
// first openCamera can use it too.
void OrvaRulerFlowPlugin::StopWorker() {
  running.exchange(false);
  orva_window_kill_timer(view_window, kTextureTimerId);
  if (worker.joinable()) {
    // A thread that joins itself would wait forever, so the call fails with an error instead.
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

void OrvaRulerFlowPlugin::ForgetCamera() {
  // The defaults are an empty serial, "0" for width and height and "Not Initialized" as the name.
  SetCameraInfo(CameraInfo{});
  DropFrame();
}

CameraInfo OrvaRulerFlowPlugin::GetCameraInfoSnapshot() const {
  // The copy is made under the lock, so the caller can read the strings afterwards while the
  // worker replaces the original.
  std::lock_guard<std::mutex> lock(camera_info_mutex);
  return camera_info;
}

ValueMap OrvaRulerFlowPlugin::GetCameraInfo() {
  // One snapshot serves both the log and the reply, so they agree even if the worker changes the
  // info in between.
  const CameraInfo info = GetCameraInfoSnapshot();
  LogLine("[GetCameraInfo] Called from the application");
  LogLine("[GetCameraInfo] - Camera Name: " + info.camera_name);
  LogLine("[GetCameraInfo] - Serial Number: " + info.serial_number);
  LogLine("[GetCameraInfo] - Width: " + info.camera_width);
  LogLine("[GetCameraInfo] - Height: " + info.camera_height);
  ValueMap map;
  map.insert_or_assign(protocol::key::kSerialNumber, info.serial_number);
  // Width and height go out as text, the way CameraInfo stores them: before a camera is up the
  // application gets the string "0", not a number.
  map.insert_or_assign(protocol::key::kCameraWidth, info.camera_width);
  map.insert_or_assign(protocol::key::kCameraHeight, info.camera_height);
  map.insert_or_assign(protocol::key::kName, info.camera_name);
  return map;
}

void OrvaRulerFlowPlugin::SetEventSink(std::unique_ptr<EventSink> sink) {
  // The old sink is released outside the lock so that a worker waiting to send
  // is held up only for the swap.
  std::unique_ptr<EventSink> old;
  {
    std::lock_guard<std::mutex> lock(event_sink_mutex);
    // A null `sink` is valid and means that nobody listens any more.
    old = std::exchange(event_sink, std::move(sink));
  }
}

void OrvaRulerFlowPlugin::SendEvent(const ValueMap& event) {
  std::lock_guard<std::mutex> lock(event_sink_mutex);
  // With no listener the event is dropped, not queued. The lock is kept through Success, so
  // SetEventSink cannot swap the sink during the call.
  if (event_sink) event_sink->Success(Value(event));
}

void OrvaRulerFlowPlugin::SendCalibrationEvent(float height) {
  SendEvent(encodeCalibrationEvent(CalibrationEvent{static_cast<double>(height), {}}));
}

void OrvaRulerFlowPlugin::SendMeasureEvent(const ORVA3DRulerResult& result) {
  MeasureEvent event;
  // Count and list come from the same vertexList and therefore agree: four corners give a
  // vertexCount of 4 and four Vertex entries.
  event.vertexCount = static_cast<int32_t>(result.vertexList.size());
  event.vertices.reserve(result.vertexList.size());
  for (const cv::Point2f& p : result.vertexList) {
    event.vertices.push_back(Vertex{static_cast<double>(p.x), static_cast<double>(p.y)});
  }
  event.length = static_cast<double>(result.length);
  event.width = static_cast<double>(result.width);
  event.height = static_cast<double>(result.height);
  event.inRoi = static_cast<int32_t>(result.inROI);
  // The result does not carry the file name. This reads the one stored last, so an image that
  // belongs to this measurement has to be recorded before the call.
  event.imageFilename = state.ReadLastImageFilename();
  // The snapshot gives up the camera info lock before SendEvent takes the sink's, so this method
  // never holds both.
  event.serialNumber = GetCameraInfoSnapshot().serial_number;
  SendEvent(encodeMeasureEvent(event));
}

std::optional<orva::host::StreamHandlerError> EventStreamHandler::OnListen(
    const Value&, std::unique_ptr<EventSink> events) {
  // A new listener takes the place of an earlier one; the empty return value tells the host that
  // there was no error.
  plugin_->SetEventSink(std::move(events));
  return std::nullopt;
}

std::optional<orva::host::StreamHandlerError> EventStreamHandler::OnCancel(const Value&) {
  // Events sent after this are dropped until the application listens again.
  plugin_->SetEventSink(nullptr);
  return std::nullopt;
}

}  // namespace orva_ruler_flow
