// How results made on the camera worker reach the loop: the worker fills a
// shared slot and posts a bare message to the view window; the plugin's
// window procedure picks the slot up on the loop and sends the event.
#pragma once

#include <cstdint>

#include "orva_host/host_c_api.h"

namespace orva_ruler_flow {

inline constexpr uint32_t kCalibrationReadyMessage = ORVA_WM_USER + 1;  // 0x0401
inline constexpr uint32_t kMeasureReadyMessage = ORVA_WM_USER + 2;      // 0x0402
inline constexpr uintptr_t kTextureTimerId = 1;
inline constexpr uint32_t kTextureTimerPeriodMs = 40;

intptr_t PluginWindowProc(OrvaWindowHandle window, uint32_t message, uintptr_t wparam,
                          intptr_t lparam);
void PluginTimerProc(OrvaWindowHandle window, uint32_t message, uintptr_t timer_id,
                     uint32_t tick_ms);

// Worker side: call after writing the calibration height / measure result.
// Never waits for the loop.
void PostCalibrationReady();
void PostMeasureReady();

}  // namespace orva_ruler_flow
