/*
 * Turns the simulator's scenes into what the measuring core takes: OpenCV images and a camera
 * model. Rendering, camera model and image test all pass the same scene and image size to the
 * simulator, so callers must keep these equal for results that belong together.
 */
#include "scenes.h"

#include <cmath>
#include <cstring>

namespace orva::ruler::bench {

Rendered renderFrame(const orva::sim::Scene& scene, int width, int height, uint64_t frameIndex) {
  const orva::sim::Frame f = orva::sim::render(scene, width, height, frameIndex);
  Rendered r;
  r.depth = cv::Mat(height, width, CV_16UC1);
  // A freshly allocated Mat has no gaps between rows, so one copy fills the whole image.
  std::memcpy(r.depth.data, f.depth_mm.data(), f.depth_mm.size() * sizeof(uint16_t));
  r.color = cv::Mat(height, width, CV_8UC3);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    // The simulator delivers RGB and OpenCV expects BGR, so the outer channels swap.
    r.color.data[3 * i + 0] = f.rgb[3 * i + 2];
    r.color.data[3 * i + 1] = f.rgb[3 * i + 1];
    r.color.data[3 * i + 2] = f.rgb[3 * i + 0];
  }
  return r;
}

Camera cameraFor(const orva::sim::Scene& scene, int width, int height) {
  const auto k = orva::sim::intrinsicsFor(scene, width, height);
  return Camera::fromDevice(static_cast<float>(k.fx), static_cast<float>(k.fy),
                            static_cast<float>(k.cx), static_cast<float>(k.cy), width, height);
}

bool boxInsideImage(const orva::sim::Scene& scene, const orva::sim::Box& box, int width, int height,
                    double margin) {
  const auto k = orva::sim::intrinsicsFor(scene, width, height);
  const double yaw = box.yaw_deg * M_PI / 180.0, c = std::cos(yaw), s = std::sin(yaw);
  for (int i = 0; i < 8; ++i) {
    // The bits of i choose the corner: i = 5 is +length/2, -width/2, at the top.
    const double lx = (i & 1 ? 0.5 : -0.5) * box.length_mm,
                 ly = (i & 2 ? 0.5 : -0.5) * box.width_mm;
    const double z = i & 4 ? box.height_mm : 0.0;
    double u, v;
    if (!orva::sim::projectFloorPoint(scene, k, box.center_x_mm + c * lx - s * ly,
                                      box.center_y_mm + s * lx + c * ly, z, u, v))
      return false;
    // At width 640 and margin 3, u must lie within 3 to 636.
    if (u < margin || v < margin || u > width - 1 - margin || v > height - 1 - margin) return false;
  }
  return true;
}

}  // namespace orva::ruler::bench
