// Offline case folder: the frames and calibration of one measurement, so a
// field measurement can be measured again away from the station.
//
//   camera.yml   fx, fy, cx, cy, width, height, serial (+ optional regions,
//                thresholds, filter weight and the reference plane used)
//   reference/   depth_0.png ...  16-bit PNG in mm, the empty measuring area
//   frames/      color_0.png, depth_0.png, color_1.png, depth_1.png ...
//   truth.yml    optional: length, width, height in mm
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "orva_ruler/box_measure.h"

namespace orva::ruler {

struct OfflineCase {
  Camera cam;
  std::string serial;
  cv::Rect calibrationRoi;  // empty: whole image
  cv::Rect effectiveRoi;    // empty: whole image
  Thresholds thresholds;
  float filterWeight = 0.0f;
  Plane plane;  // valid when the case carries the plane the station used
  std::vector<cv::Mat> references;
  std::vector<cv::Mat> colors, depths;
  bool hasTruth = false;
  double truthLength = 0, truthWidth = 0, truthHeight = 0;
};

// Both return false with a message in error instead of throwing.
bool writeOfflineCase(const std::string& dir, const OfflineCase& c,
                      std::string* error = nullptr) noexcept;
bool readOfflineCase(const std::string& dir, OfflineCase& c, std::string* error = nullptr) noexcept;

// Re-measures a case the way the station does: the stored plane when there
// is one, else a calibration on the first reference frame, else the floor
// estimated from the frames.
Measurement measureOfflineCase(const OfflineCase& c) noexcept;

}  // namespace orva::ruler
