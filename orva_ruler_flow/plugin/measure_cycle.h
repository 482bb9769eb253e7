// The station's work on each fresh frame pair of the camera worker: keep the
// last few frames, hand the regions to the measuring library, carry out the
// application's command and publish the preview.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ORVA3DRuler.h"
#include "shared_state.h"
#include "station_config.h"

namespace orva_ruler_flow {

class OrvaRulerFlowPlugin;

// The worker's configuration as the cycle needs it: the station file's
// values plus the frame size of the configured camera model.
struct CycleConfig : StationConfig {
  int width = 640;  // configured frame size, for the regions
  int height = 400;
  // Where "Images/" is; empty means the working directory.
  std::filesystem::path station_folder;
};

struct CycleRegions {
  cv::Rect calibration;
  cv::Rect measurement;
};

// Rectangles of the given ratios centred in a width x height frame. The
// products are formed in float and truncated, the offsets use integer
// division, so the figures match what the application computes for display.
CycleRegions ComputeRegions(int width, int height, const RoiRatios& ratios);

// The measuring library's operations the cycle calls. The worker passes the
// real library; tests stand in for it.
class CycleRuler {
 public:
  virtual ~CycleRuler() = default;
  virtual void SetCalibrationRoI(const cv::Rect& roi) = 0;
  virtual void SetEffectiveRegion(const cv::Rect& roi) = 0;
  virtual void GetCameraFrame(const cv::Mat& color, const cv::Mat& depth) = 0;
  virtual void CalibRef(float& height) = 0;
  virtual void GetCameraMultipleFrame(const std::vector<cv::Mat>& colors,
                                      const std::vector<cv::Mat>& depths) = 0;
  virtual void MeasureMultiple(float length_threshold, float width_threshold,
                               float height_threshold) = 0;
  virtual const ORVA3DRulerResult& Result() const = 0;
  virtual void SaveOfflineData() = 0;
};

class LibraryRuler final : public CycleRuler {
 public:
  explicit LibraryRuler(ORVA3DRuler& ruler) : ruler_(ruler) {}
  void SetCalibrationRoI(const cv::Rect& roi) override { ruler_.setCalibrationRoI(roi); }
  void SetEffectiveRegion(const cv::Rect& roi) override { ruler_.setEffectiveRegionInArea(roi); }
  void GetCameraFrame(const cv::Mat& color, const cv::Mat& depth) override {
    ruler_.getCameraFrame(color, depth, cv::Mat());
  }
  void CalibRef(float& height) override { ruler_.calibRef(height, 0.0f); }
  void GetCameraMultipleFrame(const std::vector<cv::Mat>& colors,
                              const std::vector<cv::Mat>& depths) override {
    ruler_.getCameraMultipleFrame(colors, depths);
  }
  void MeasureMultiple(float l, float w, float h) override { ruler_.measureMultiple(l, w, h); }
  const ORVA3DRulerResult& Result() const override { return ruler_.result; }
  void SaveOfflineData() override { ruler_.saveOfflineData(); }

 private:
  ORVA3DRuler& ruler_;
};

// Where the cycle's results leave it, besides the shared state.
class CycleOutput {
 public:
  virtual ~CycleOutput() = default;
  virtual void Publish(const cv::Mat& rgba) = 0;
  virtual void CalibrationReady() = 0;
  virtual void MeasureReady() = 0;
};

// The plugin's preview and the view window's ready messages.
class PluginOutput final : public CycleOutput {
 public:
  explicit PluginOutput(OrvaRulerFlowPlugin& plugin) : plugin_(plugin) {}
  void Publish(const cv::Mat& rgba) override;
  void CalibrationReady() override;
  void MeasureReady() override;

 private:
  OrvaRulerFlowPlugin& plugin_;
};

enum class MeasureState { kLive, kMeasured, kHolding };

// Frames kept for a measurement at most, whatever the station file asks: each
// pair of a 1280 x 720 camera holds about 4.6 MB.
inline constexpr int kMaxBufferedFrames = 64;

class MeasureCycle {
 public:
  // The buffer count is taken within 0..kMaxBufferedFrames. The ratios,
  // the overlay switches and the commands are read from `state`, and the
  // results written there; it must outlive the cycle.
  MeasureCycle(const CycleConfig& config, CycleRuler& ruler, CycleOutput& output,
               SharedState& state);

  // Back to the state a worker run starts with; "Clear" does the same in
  // any state.
  void Reset();

  // One good loop turn. The images must be freshly allocated each turn: the
  // buffers keep them without copying.
  void Step(const cv::Mat& color, const cv::Mat& depth);

  MeasureState state() const { return state_; }
  int attempts() const { return attempts_; }
  // A request taken and still waiting for frames taken after it.
  bool collecting() const { return collecting_; }
  size_t buffered() const { return colors_.size(); }
  // The number of frame pairs kept, after the bounds above.
  int buffer_limit() const { return config_.image_buffer_count; }

 private:
  void Calibrate(const cv::Mat& color, const cv::Mat& depth);
  void MeasureAttempt(cv::Mat& color);
  // The failed-measurement ending: the rejected record goes out, with no
  // image name, and the cycle's own "Clear" brings it back to live.
  void Fail();
  void DrawOutline(cv::Mat& color) const;

  CycleConfig config_;
  CycleRuler& ruler_;
  CycleOutput& output_;
  SharedState& shared_;
  std::deque<cv::Mat> colors_;
  std::deque<cv::Mat> depths_;
  MeasureState state_ = MeasureState::kLive;
  int attempts_ = 0;
  bool collecting_ = false;
  ORVA3DRulerResult result_;
  CycleRegions regions_;
  cv::Mat rgba_;  // preview scratch, reused: Publish copies it out
};

}  // namespace orva_ruler_flow
