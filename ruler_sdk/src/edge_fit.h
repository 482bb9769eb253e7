// Sub-pixel fit of the box footprint to the depth edges of its top face.
#pragma once

#include <cmath>

#include <opencv2/core.hpp>

#include "orva_ruler/box_measure.h"
#include "plane_geometry.h"

namespace orva::ruler::detail {

// Rectangle as four sides k = 0..3 with outward normals m_k = rot(theta + k*90)
// and offsets d_k: points of side k satisfy m_k . p = d_k.
struct Rect4 {
  double theta = 0;
  double d[4] = {0, 0, 0, 0};
  cv::Point2d normal(int k) const {
    const double a = theta + k * kPi / 2;
    return {std::cos(a), std::sin(a)};
  }
  cv::Point2d corner(int k) const {  // between side k and side k+1
    return d[k] * normal(k) + d[(k + 1) % 4] * normal((k + 1) % 4);
  }
};

Rect4 fromRotatedRect(const cv::RotatedRect& rr);

// Moves the sides of `initial` (plane coordinates, top face at height hTop)
// onto the edges seen in depth. edgeSamples receives the number of edge
// points of the last accepted fit.
Rect4 refineFootprint(const cv::Mat& depth, const Camera& cam, const Basis& b, double hTop,
                      Rect4 initial, int& edgeSamples);

}  // namespace orva::ruler::detail
