// Geometry core of the measuring library: camera model, reference plane and
// the box measurement over a set of depth frames. Free of file side effects
// so the offline tool, the benchmarks and the tests drive exactly the code
// the station runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace orva::ruler {

struct Camera {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  int width = 0, height = 0;

  // Intrinsics from the four device floats; any value <= 0 (or not finite)
  // means the device could not tell, and a 70 degree horizontal field of
  // view centred on the image stands in.
  static Camera fromDevice(float fx, float fy, float cx, float cy, int width, int height);
  bool valid() const { return width > 0 && height > 0 && fx > 0 && fy > 0; }
  cv::Vec3d ray(double u, double v) const { return {(u - cx) / fx, (v - cy) / fy, 1.0}; }
  cv::Point2f project(const cv::Vec3d& p) const;
};

// Reference plane in camera coordinates: height(P) = n . P + c, with n the
// unit normal pointing towards the camera, so c is the camera's
// perpendicular height above the plane. sigma is the robust spread of the
// depth points about the plane, which sets the detection threshold.
struct Plane {
  cv::Vec3d n{0, 0, -1};
  double c = 0;
  double sigma = 1.0;
  bool valid = false;
  double height(const cv::Vec3d& p) const { return n.dot(p) + c; }
};

// Fits the plane to the valid depth points inside roi (whole image when the
// roi is empty): RANSAC, then least squares on the inliers. Deterministic.
bool fitPlane(const cv::Mat& depth, cv::Rect roi, const Camera& cam, Plane& out);
// With no calibration: the floor is the farthest large plane of the frame.
bool estimateFloor(const cv::Mat& depth, const Camera& cam, Plane& out);

// One frame's box.
struct FrameBox {
  bool found = false;
  bool touchesBorder = false;  // the object reaches the edge of the region
  bool severalObjects = false;
  double length = 0, width = 0, height = 0;
  std::array<cv::Point2d, 4> corners{};  // footprint in plane coordinates
  int edgeSamples = 0;
};

FrameBox measureFrame(const cv::Mat& depth, const Camera& cam, const Plane& plane, cv::Rect region);

struct Thresholds {
  float length = 12.0f, width = 12.0f, height = 12.0f;  // <= 0: no limit
};

struct Measurement {
  std::vector<cv::Point2f> vertices;  // 4 top corners, then the 4 floor corners
  float length = 0, width = 0, height = 0;
  uint8_t inRoi = 0;
  uint8_t accepted = 0;
  float spread = 0;
  std::string reason;  // why the result was rejected or flagged, empty when fine
};

struct MeasureInput {
  std::vector<cv::Mat> colors;  // may be empty; checked only for consistency
  std::vector<cv::Mat> depths;
  Camera cam;
  Plane plane;  // invalid: the floor is estimated from the frames
  cv::Rect region;
  Thresholds thresholds;
  float filterWeight = 0.0f;
};

// Never throws: bad input gives a rejected Measurement (no vertices, flags 0).
Measurement measureFrames(const MeasureInput& in) noexcept;

// Reference file per camera: "reference_<serial>.yml" with the serial reduced
// to letters, digits, '-' and '_' so a device string cannot name a path.
std::string referenceFileName(const std::string& serial);
bool saveReference(const std::string& path, const Plane& plane, const Camera& cam) noexcept;
bool loadReference(const std::string& path, Plane& plane) noexcept;

}  // namespace orva::ruler
