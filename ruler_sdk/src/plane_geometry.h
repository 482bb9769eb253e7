// Coordinates in the reference plane, shared by the plane fit, the edge fit
// and the measurement: e1, e2 span the plane, n points to the camera, and
// the camera's foot is the origin.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "orva_ruler/box_measure.h"

namespace orva::ruler::detail {

constexpr double kPi = 3.14159265358979323846;

// The plane basis: e1 follows the camera's x axis as far as the plane
// allows, so that yaw 0 in the scene is angle 0 here.
struct Basis {
  cv::Vec3d e1, e2, n;
  double c = 0;
};

inline Basis basisOf(const Plane& p) {
  Basis b;
  b.n = p.n;
  b.c = p.c;
  cv::Vec3d x(1, 0, 0);
  cv::Vec3d e1 = x - x.dot(p.n) * p.n;
  if (cv::norm(e1) < 1e-6) e1 = cv::Vec3d(0, 1, 0) - p.n[1] * p.n;
  b.e1 = e1 / cv::norm(e1);
  b.e2 = p.n.cross(b.e1);
  return b;
}

inline cv::Vec3d toCamera(const Basis& b, const cv::Point2d& q, double z) {
  return q.x * b.e1 + q.y * b.e2 + (z - b.c) * b.n;
}

// Plane point at height z seen along the ray through pixel (u, v).
inline bool rayAtHeight(const Camera& cam, const Basis& b, double u, double v, double z,
                        cv::Point2d& q) {
  const cv::Vec3d r = cam.ray(u, v);
  const double k = b.n.dot(r);
  if (std::abs(k) < 1e-9) return false;
  const double t = (z - b.c) / k;
  if (!(t > 0)) return false;
  const cv::Vec3d p = t * r;
  q = {p.dot(b.e1), p.dot(b.e2)};
  return true;
}

// An empty or disjoint region means the whole image.
inline cv::Rect clipRegion(cv::Rect r, int w, int h) {
  const cv::Rect whole(0, 0, w, h);
  if (r.width <= 0 || r.height <= 0) return whole;
  r &= whole;
  return r.area() > 0 ? r : whole;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + v.size() / 2;
  std::nth_element(v.begin(), mid, v.end());
  if (v.size() % 2) return *mid;
  const double hi = *mid;
  const double lo = *std::max_element(v.begin(), mid);
  return 0.5 * (lo + hi);
}

}  // namespace orva::ruler::detail
