#include "event_delivery.h"

#include "orva_guard/entry_guard.h"
#include "orva_ruler_flow_plugin.h"
#include "plugin_log.h"
#include "shared_state.h"

namespace orva_ruler_flow {

namespace {

intptr_t HandleWindowMessage(OrvaWindowHandle window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  OrvaRulerFlowPlugin* plugin = plugin_instance;
  if (message == kCalibrationReadyMessage) {
    // Consumed here whether or not a plugin is left to handle it.
    if (plugin == nullptr) return 0;
    // The worker takes the empty command in its turn and ignores it; commands
    // sent after it wait behind it. On a full mailbox it is simply not queued.
    SharedState& state = plugin->State();
    state.SetCommand("");
    const float height = state.CalibrationHeightSlot().Read();
    plugin->SendCalibrationEvent(height);
    return 0;
  }
  if (message == kMeasureReadyMessage && plugin != nullptr) {
    if (!plugin->MarkFrameIfImagePresent()) LogLine("GetImage failed");
    LogLine("Box Result Sent");
    const ORVA3DRulerResult result = plugin->State().MeasureResultSlot().Read();
    plugin->SendMeasureEvent(result);
  }
  return orva_window_call_proc(previous_window_procedure, window, message, wparam, lparam);
}

void MarkTextureFrame() {
  OrvaRulerFlowPlugin* plugin = plugin_instance;
  if (plugin == nullptr || plugin->GetTextureRegistrar() == nullptr) return;
  plugin->GetTextureRegistrar()->MarkTextureFrameAvailable(plugin->GetTextureId());
}

}  // namespace

// The host calls both through C function pointers, so nothing may unwind out.
intptr_t PluginWindowProc(OrvaWindowHandle window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam) {
  return orva::guard::guarded("Plugin", "PluginWindowProc", intptr_t{0},
                              [&] { return HandleWindowMessage(window, message, wparam, lparam); });
}

void PluginTimerProc(OrvaWindowHandle, uint32_t, uintptr_t, uint32_t) {
  orva::guard::guarded("Plugin", "PluginTimerProc", [] { MarkTextureFrame(); });
}

void PostCalibrationReady() {
  orva_window_post_message(view_window, kCalibrationReadyMessage, 0, 0);
}

void PostMeasureReady() { orva_window_post_message(view_window, kMeasureReadyMessage, 0, 0); }

}  // namespace orva_ruler_flow
