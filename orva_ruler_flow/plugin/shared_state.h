// State shared between the UI loop and the camera worker. Every slot has a
// mutex of its own, and so has the command mailbox; each access holds it for
// one read or one write, so a thread never holds two of them and no lock
// order can go wrong.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "ORVA3DRuler.h"

namespace orva_ruler_flow {

template <class T>
class GuardedSlot {
 public:
  explicit GuardedSlot(T initial) : value_(std::move(initial)) {}
  GuardedSlot(const GuardedSlot&) = delete;
  GuardedSlot& operator=(const GuardedSlot&) = delete;

  T Read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Write(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value with the slot's mutex held; `f` must not touch any
  // other slot.
  template <class F>
  decltype(auto) With(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

struct RoiRatios {
  float calibration_width = 0.15f;
  float calibration_height = 0.15f;
  float measure_width = 0.15f;
  float measure_height = 0.15f;
};

// Commands for the worker wait in arrival order, a few at a time: a
// "Measure" sent right after a result must not be lost behind the empty
// command of the calibration handler or the cycle's own "Clear", yet a caller
// that floods the mailbox must not grow it without bound.
inline constexpr size_t kMailboxCapacity = 8;

// Everything the loop and the camera worker share, owned by the plugin
// object and handed by reference to the worker, the cycle, the window
// procedure and the method dispatch. A fresh object is the state a plugin
// starts with.
class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Queues `command`; "Clear" first removes every pending command. Returns
  // false, queuing nothing, when kMailboxCapacity commands are already
  // waiting. Any thread.
  bool SetCommand(const std::string& command);
  // Takes the oldest pending command out ("" when none) and logs it. The
  // worker calls it once per turn.
  std::string GetCommand();

  GuardedSlot<RoiRatios>& RoiRatiosSlot() { return roi_ratios_; }
  GuardedSlot<bool>& ShowRoiSlot() { return show_roi_; }
  GuardedSlot<bool>& MeasShowSlot() { return meas_show_; }
  GuardedSlot<float>& CalibrationHeightSlot() { return calibration_height_; }
  GuardedSlot<ORVA3DRulerResult>& MeasureResultSlot() { return measure_result_; }
  GuardedSlot<std::string>& LastImageFilenameSlot() { return last_image_filename_; }

  // Accessors the camera worker uses, one slot access each.
  RoiRatios ReadRoiRatios() const { return roi_ratios_.Read(); }
  bool ReadShowRoi() const { return show_roi_.Read(); }
  bool ReadMeasShow() const { return meas_show_.Read(); }
  void WriteCalibrationHeight(float height) { calibration_height_.Write(height); }
  void WriteMeasureResult(const ORVA3DRulerResult& result) { measure_result_.Write(result); }
  void WriteLastImageFilename(std::string name) { last_image_filename_.Write(std::move(name)); }
  std::string ReadLastImageFilename() const { return last_image_filename_.Read(); }

 private:
  std::mutex mailbox_mutex_;
  std::deque<std::string> pending_commands_;

  GuardedSlot<RoiRatios> roi_ratios_{RoiRatios{}};
  GuardedSlot<bool> show_roi_{false};
  GuardedSlot<bool> meas_show_{false};
  GuardedSlot<float> calibration_height_{0.0f};
  GuardedSlot<ORVA3DRulerResult> measure_result_{ORVA3DRulerResult{}};
  GuardedSlot<std::string> last_image_filename_{std::string()};
};

}  // namespace orva_ruler_flow
