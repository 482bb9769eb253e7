// State shared between the UI loop and the camera worker. Every slot has a
// mutex of its own and each access holds it for one read or one write, so a
// thread never holds two of them and no lock order can go wrong.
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

// Queues `command`; "Clear" first removes every pending command. Returns
// false, queuing nothing, when kMailboxCapacity commands are already waiting.
// Any thread.
bool SetCommand(const std::string& command);
// Takes the oldest pending command out ("" when none) and logs it. The
// worker calls it once per turn.
std::string GetCommand();
// Empties the mailbox without a trace; tests start each case from nothing.
void ForgetPendingCommands();

GuardedSlot<RoiRatios>& RoiRatiosSlot();
GuardedSlot<bool>& ShowRoiSlot();
GuardedSlot<bool>& MeasShowSlot();
GuardedSlot<float>& CalibrationHeightSlot();
GuardedSlot<ORVA3DRulerResult>& MeasureResultSlot();
GuardedSlot<std::string>& LastImageFilenameSlot();

// Accessors the camera worker uses, one slot access each.
inline RoiRatios ReadRoiRatios() { return RoiRatiosSlot().Read(); }
inline bool ReadShowRoi() { return ShowRoiSlot().Read(); }
inline bool ReadMeasShow() { return MeasShowSlot().Read(); }
inline void WriteCalibrationHeight(float height) { CalibrationHeightSlot().Write(height); }
inline void WriteMeasureResult(const ORVA3DRulerResult& result) {
  MeasureResultSlot().Write(result);
}
inline void WriteLastImageFilename(std::string name) {
  LastImageFilenameSlot().Write(std::move(name));
}
inline std::string ReadLastImageFilename() { return LastImageFilenameSlot().Read(); }

}  // namespace orva_ruler_flow
