#include "measure_cycle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "event_delivery.h"
#include "orva_ruler_flow_plugin.h"
#include "plugin_log.h"
#include "protocol.h"

namespace orva_ruler_flow {

namespace {

// Colours in blue, green, red order, as the colour image stores them.
const cv::Scalar kCalibrationRoiColour(0, 255, 255);
const cv::Scalar kMeasureRegionColour(0, 255, 0);
const cv::Scalar kOutlineColour(255, 0, 0);
constexpr int kLineThickness = 2;

// The overlays go onto the RGBA preview, so the same colours with red and
// blue swapped and an opaque alpha.
cv::Scalar ToRgba(const cv::Scalar& bgr) { return cv::Scalar(bgr[2], bgr[1], bgr[0], 255); }

// The ratios are stored unchecked, NaN and huge values included. The
// truncating conversion gives what the processor's conversion gives
// (INT_MIN) for a value no int can hold, without undefined behaviour.
int32_t TruncateToInt(float v) {
  if (!(v > -2147483649.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

cv::Rect Centred(int frame_w, int frame_h, float width_ratio, float height_ratio) {
  const int32_t w = TruncateToInt(static_cast<float>(frame_w) * width_ratio);
  const int32_t h = TruncateToInt(static_cast<float>(frame_h) * height_ratio);
  // In 64 bits and narrowed modulo 2^32, so a garbage ratio wraps as the
  // 32-bit arithmetic would instead of overflowing.
  const auto x = static_cast<int32_t>((int64_t{frame_w} - w) / 2);
  const auto y = static_cast<int32_t>((int64_t{frame_h} - h) / 2);
  return cv::Rect(x, y, w, h);
}

std::string Number(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Nearest whole pixel, halves to even (the default rounding mode).
cv::Point RoundHalfEven(const cv::Point2f& p) {
  return cv::Point(static_cast<int>(std::lrint(p.x)), static_cast<int>(std::lrint(p.y)));
}

int64_t MillisecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CycleRegions ComputeRegions(int width, int height, const RoiRatios& r) {
  return CycleRegions{Centred(width, height, r.calibration_width, r.calibration_height),
                      Centred(width, height, r.measure_width, r.measure_height)};
}

void PluginOutput::Publish(const cv::Mat& rgba) { plugin_.PublishFrame(rgba); }
void PluginOutput::CalibrationReady() { PostCalibrationReady(); }
void PluginOutput::MeasureReady() { PostMeasureReady(); }

MeasureCycle::MeasureCycle(const CycleConfig& config, CycleRuler& ruler, CycleOutput& output,
                           SharedState& state)
    : config_(config), ruler_(ruler), output_(output), shared_(state) {
  // A negative count keeps none, like 0; a huge one would hold every frame
  // until memory runs out.
  config_.image_buffer_count = std::clamp(config_.image_buffer_count, 0, kMaxBufferedFrames);
}

void MeasureCycle::Reset() {
  colors_.clear();
  depths_.clear();
  state_ = MeasureState::kLive;
  attempts_ = 0;
  collecting_ = false;
  result_ = ORVA3DRulerResult{};
}

void MeasureCycle::Step(const cv::Mat& color, const cv::Mat& depth) {
  // 1. Buffers.
  colors_.push_back(color);
  depths_.push_back(depth);
  const auto keep = static_cast<size_t>(config_.image_buffer_count);
  while (colors_.size() > keep) {
    colors_.pop_front();
    depths_.pop_front();
  }

  // 2. Regions, from ratios that may change between any two reads.
  RoiRatios ratios;
  ratios.calibration_width = shared_.RoiRatiosSlot().Read().calibration_width;
  ratios.calibration_height = shared_.RoiRatiosSlot().Read().calibration_height;
  ratios.measure_width = shared_.RoiRatiosSlot().Read().measure_width;
  ratios.measure_height = shared_.RoiRatiosSlot().Read().measure_height;
  regions_ = ComputeRegions(config_.width, config_.height, ratios);
  ruler_.SetCalibrationRoI(regions_.calibration);
  ruler_.SetEffectiveRegion(regions_.measurement);

  // 3. Command. The colour image is drawn on in place (the outline), which
  // also marks the buffered copy of this turn: that image is dropped by
  // "Clear" before any later attempt can use it.
  cv::Mat drawn = color;
  const std::string command = shared_.GetCommand();
  if (command == protocol::command::kCalibrate) {
    Calibrate(color, depth);
  } else if (command == protocol::command::kMeasure) {
    // A "Measure" while frames are being collected is the same request.
    if (state_ == MeasureState::kLive && !collecting_) {
      if (attempts_ >= config_.measure_count) {
        // No attempt is left (MeasureCount 0 or below): the caller still
        // waits for its event, so the measurement fails at once.
        result_ = ORVA3DRulerResult{};
        Fail();
      } else if (attempts_ > 0) {
        // The cycle's own retry: the frames since the last attempt will do.
        MeasureAttempt(drawn);
      } else {
        // A new request measures what is under the camera now, not the
        // frames of before it arrived; this turn's frame may be older than
        // the request too.
        colors_.clear();
        depths_.clear();
        collecting_ = true;
      }
    }
  } else if (command == protocol::command::kClear) {
    // Also what a caller that gave up waiting sends: the next request must
    // start with every attempt and no collection left over.
    Reset();
  }
  if (collecting_ && colors_.size() >= keep) {
    collecting_ = false;
    MeasureAttempt(drawn);
  }

  // 4. Preview. The ROI overlays are drawn on the RGBA copy, never on the
  // colour image itself, so the buffered frames the measuring library gets
  // stay as the camera delivered them.
  if (drawn.empty() || state_ == MeasureState::kHolding) return;
  cv::cvtColor(drawn, rgba_, cv::COLOR_BGR2RGBA);
  if (state_ == MeasureState::kLive) {
    if (shared_.ReadShowRoi()) {
      cv::rectangle(rgba_, regions_.calibration, ToRgba(kCalibrationRoiColour), kLineThickness,
                    cv::LINE_8, 0);
    }
    if (shared_.ReadMeasShow()) {
      cv::rectangle(rgba_, regions_.measurement, ToRgba(kMeasureRegionColour), kLineThickness,
                    cv::LINE_8, 0);
    }
  }
  output_.Publish(rgba_);
  if (state_ == MeasureState::kMeasured) {
    state_ = MeasureState::kHolding;
    shared_.WriteMeasureResult(result_);
    output_.MeasureReady();
  }
}

void MeasureCycle::Calibrate(const cv::Mat& color, const cv::Mat& depth) {
  // Every request gets its answer, even on a frame identical to the last
  // calibration's: a still, noiseless scene repeats its depth image exactly.
  ruler_.SetCalibrationRoI(regions_.measurement);
  ruler_.GetCameraFrame(color, depth);
  float height = -1.0f;
  ruler_.CalibRef(height);
  shared_.WriteCalibrationHeight(height);
  LogLine("camHeight: " + Number(height));
  output_.CalibrationReady();
}

void MeasureCycle::MeasureAttempt(cv::Mat& color) {
  LogLine(std::to_string(depths_.size()) + " " + std::to_string(colors_.size()));
  const std::vector<cv::Mat> colors(colors_.begin(), colors_.end());
  const std::vector<cv::Mat> depths(depths_.begin(), depths_.end());
  ruler_.GetCameraMultipleFrame(colors, depths);
  ruler_.MeasureMultiple(config_.length_threshold, config_.width_threshold,
                         config_.height_threshold);
  result_ = ruler_.Result();

  if (result_.inROI == 1 && !result_.vertexList.empty()) {
    if (config_.ruler_debug) ruler_.SaveOfflineData();
    const std::string rule = "================================================";
    LogLine(rule);
    LogLine("Length : " + Number(result_.length) + " mm.");
    LogLine("Width : " + Number(result_.width) + " mm.");
    LogLine("Height : " + Number(result_.height) + " mm.");
    LogLine(rule);
    DrawOutline(color);
    // The name the application hears stays relative to the station folder.
    const std::string name = "Images/" + std::to_string(MillisecondsSinceEpoch()) + ".jpg";
    cv::imwrite((config_.station_folder / name).string(), color);
    shared_.WriteLastImageFilename(name);
    state_ = MeasureState::kMeasured;
    return;
  }

  ++attempts_;
  if (attempts_ == config_.measure_count) {
    Fail();
  } else {
    // Behind whatever the application queued meanwhile; a full mailbox
    // drops the retry, and the attempt still counts.
    shared_.SetCommand(std::string(protocol::command::kMeasure));
  }
}

void MeasureCycle::Fail() {
  // "Clear" empties the mailbox first, so it always finds room.
  shared_.SetCommand(std::string(protocol::command::kClear));
  state_ = MeasureState::kHolding;
  LogLine("Measure Failed!");
  // The name of an earlier success would tie this result to another box.
  shared_.WriteLastImageFilename(std::string());
  shared_.WriteMeasureResult(result_);
  output_.MeasureReady();
}

void MeasureCycle::DrawOutline(cv::Mat& color) const {
  // Four top corners, then the four floor corners below them. A shorter list
  // gets the edges whose both ends it has.
  static constexpr int kEdges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                        {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
  const auto& v = result_.vertexList;
  for (const auto& e : kEdges) {
    if (static_cast<size_t>(std::max(e[0], e[1])) >= v.size()) continue;
    cv::line(color, RoundHalfEven(v[e[0]]), RoundHalfEven(v[e[1]]), kOutlineColour, kLineThickness,
             cv::LINE_8, 0);
  }
}

}  // namespace orva_ruler_flow
