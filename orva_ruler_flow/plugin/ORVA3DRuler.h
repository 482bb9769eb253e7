// The measuring library as the camera worker sees it: one object per worker
// run, fed with colour and depth frames, answering the camera height over the
// reference surface and the dimensions and outline of the box standing on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#if defined(ORVA3DRULER_BUILD)
#define ORVA3DRULER_API __attribute__((visibility("default")))
#else
#define ORVA3DRULER_API
#endif

// Result of the last measureMultiple call. The worker copies it whole right
// after the call and relies on the vertex list, the three dimensions and the
// in-region flag.
struct ORVA3DRULER_API ORVA3DRulerResult {
  // Four top-face corners, then the four floor corners below them, in
  // colour-image pixels. Empty when the measurement was rejected.
  std::vector<cv::Point2f> vertexList;
  float length = 0.0f;   // mm, length >= width
  float width = 0.0f;    // mm
  float height = 0.0f;   // mm, perpendicular to the reference plane
  uint8_t inROI = 0;     // 1 when the whole footprint lies in the effective region
  uint8_t accepted = 0;  // 1 when the frames agreed within the thresholds
  float spread = 0.0f;   // largest spread of a dimension across the frames, mm
};

class ORVA3DRULER_API ORVA3DRuler {
 public:
  // fx, fy, cx, cy: colour intrinsics in pixels (depth is registered to
  // colour); any value <= 0 falls back to a 70 degree horizontal field of
  // view centred on the image. The serial number names the reference file,
  // kept in `folder` (the station folder; empty means the working directory)
  // along with the offline cases. The flag is reserved and ignored.
  ORVA3DRuler(float fx, float fy, float cx, float cy, int width, int height,
              std::string serialNumber, bool reserved, std::string folder);
  ORVA3DRuler(const ORVA3DRuler& other);
  ORVA3DRuler& operator=(const ORVA3DRuler& other);
  ~ORVA3DRuler();

  int setProductType(int productType);
  // Strength of the depth smoothing / temporal filter; 0 disables it.
  int setFilterWeight(float weight);
  int setCalibrationRoI(cv::Rect roi);
  int setEffectiveRegionInArea(cv::Rect roi);

  // Frame of the empty measuring area used by the next calibRef.
  int getCameraFrame(cv::Mat color, cv::Mat depth, cv::Mat unused);
  // Fits the reference plane in the calibration region; height receives the
  // camera's perpendicular height above it in mm (left at its preset value
  // when no plane could be fitted).
  int calibRef(float& height, float reserved);

  // Frames used by the next measureMultiple.
  int getCameraMultipleFrame(std::vector<cv::Mat> colors, std::vector<cv::Mat> depths);
  // Measures the box over the buffered frames and refreshes `result`.
  int measureMultiple(float lengthThreshold, float widthThreshold, float heightThreshold);

  // Writes the frames and the reference of the last measurement as an
  // offline case folder under "OfflineData/" in the constructor's folder.
  int saveOfflineData();
  int stop();

  ORVA3DRulerResult result;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
