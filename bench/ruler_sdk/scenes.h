// Rendered frames for the measuring benchmarks and tests: the scene renderer
// is the ground truth.
#pragma once

#include <opencv2/core.hpp>

#include "orva_ruler/box_measure.h"
#include "orva_sim/scene.h"

namespace orva::ruler::bench {

struct Rendered {
  cv::Mat color;  // BGR
  cv::Mat depth;  // CV_16UC1, mm
};

Rendered renderFrame(const orva::sim::Scene& scene, int width, int height, uint64_t frameIndex);
// The camera model the station would build from the device's four floats.
Camera cameraFor(const orva::sim::Scene& scene, int width, int height);
// True when all eight corners of the box project inside the image with the
// given margin in pixels.
bool boxInsideImage(const orva::sim::Scene& scene, const orva::sim::Box& box, int width, int height,
                    double margin);

}  // namespace orva::ruler::bench
