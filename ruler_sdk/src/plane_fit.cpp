// Reference plane fitting: RANSAC for a plane that survives the box and the
// clutter in view, then least squares on its inliers. The same fit serves the
// calibration (on the calibration region) and, with no calibration at all,
// the floor estimate from a frame.
#include <algorithm>
#include <cmath>
#include <random>

#include "orva_ruler/box_measure.h"
#include "plane_geometry.h"

namespace orva::ruler {
namespace {

using detail::clipRegion;
using detail::kPi;

// Fits n . p + c = 0 through the mean of the chosen points; the normal is the direction in which
// they scatter least.
bool planeLeastSquares(const std::vector<cv::Vec3f>& pts, const std::vector<int>& idx, Plane& out) {
  if (idx.size() < 3) return false;
  cv::Vec3d mean(0, 0, 0);
  for (int i : idx) mean += cv::Vec3d(pts[i]);
  mean *= 1.0 / idx.size();
  cv::Matx33d cov = cv::Matx33d::zeros();
  for (int i : idx) {
    const cv::Vec3d d = cv::Vec3d(pts[i]) - mean;
    cov += d * d.t();
  }
  cv::Mat evals, evecs;
  cv::eigen(cv::Mat(cov), evals, evecs);
  // cv::eigen returns eigenvectors as rows in descending order of eigenvalue, so row 2 belongs to
  // the smallest.
  cv::Vec3d n(evecs.at<double>(2, 0), evecs.at<double>(2, 1), evecs.at<double>(2, 2));
  const double len = cv::norm(n);
  if (!(len > 0)) return false;
  n /= len;
  double c = -n.dot(mean);
  // Turns the normal towards the camera at the origin. A floor at z = 1000 with n = (0, 0, 1)
  // gives c = -1000 and becomes n = (0, 0, -1), c = 1000; a point at z = 900 then lies at +100,
  // above the plane.
  if (c < 0) {
    n = -n;
    c = -c;
  }
  out.n = n;
  out.c = c;
  out.valid = std::isfinite(c) && c > 0;
  return out.valid;
}

// RANSAC then two rounds of least squares on the inliers; sigma from the
// median absolute residual.
bool fitPlanePoints(const std::vector<cv::Vec3f>& pts, Plane& out,
                    std::vector<int>* inliersOut = nullptr) {
  const int n = static_cast<int>(pts.size());
  if (n < 30) return false;
  // The fixed seed makes the fit repeatable: the same points give the same plane.
  std::mt19937 rng(0x0a5a5u);
  std::uniform_int_distribution<int> pick(0, n - 1);
  int bestCount = -1;
  Plane best;
  for (int it = 0; it < 150; ++it) {
    // The picks may coincide or lie on one line; the cross product is then close to zero and the
    // length test below skips the triple.
    const cv::Vec3d a(pts[pick(rng)]), b(pts[pick(rng)]), c(pts[pick(rng)]);
    cv::Vec3d nn = (b - a).cross(c - a);
    const double len = cv::norm(nn);
    if (len < 1e-6) continue;
    nn /= len;
    const double d = -nn.dot(a);
    // Every fourth point is counted. The count only ranks candidates against each other, so a
    // subset is enough and saves time.
    int count = 0;
    // Coarse tolerance: sensor noise grows with distance.
    for (int i = 0; i < n; i += 4) {
      const cv::Vec3d p(pts[i]);
      // The tolerance is 10 at z = 1000 and 16 at z = 2000.
      if (std::abs(nn.dot(p) + d) < 4.0 + 0.006 * p[2]) ++count;
    }
    if (count > bestCount) {
      bestCount = count;
      best.n = nn;
      best.c = d;
    }
  }
  if (bestCount < 3) return false;
  std::vector<int> idx;
  // A negative value marks the first round, which uses the distance-dependent tolerance. Later
  // rounds use the spread measured in the round before.
  double tol = -1;
  for (int round = 0; round < 3; ++round) {
    idx.clear();
    for (int i = 0; i < n; ++i) {
      const cv::Vec3d p(pts[i]);
      const double r = std::abs(best.n.dot(p) + best.c);
      if (tol < 0 ? r < 4.0 + 0.006 * p[2] : r < tol) idx.push_back(i);
    }
    if (!planeLeastSquares(pts, idx, best)) return false;
    std::vector<float> res;
    res.reserve(idx.size());
    for (int i : idx) res.push_back(static_cast<float>(std::abs(best.height(cv::Vec3d(pts[i])))));
    auto mid = res.begin() + res.size() / 2;
    std::nth_element(res.begin(), mid, res.end());
    // The factor 1.4826 turns a median absolute residual into a standard deviation for normal
    // noise. A median of 2 gives sigma 2.97 and a tolerance of 8.9 for the next round; the lower
    // limits keep very smooth data from shrinking the inlier set to nothing.
    best.sigma = std::max(0.3, 1.4826 * *mid);
    tol = std::max(2.0, 3.0 * best.sigma);
  }
  // The last round must keep at least 30 points and a tenth of the input, so 20000 points need
  // 2000 inliers. The output is written only after this test.
  if (static_cast<int>(idx.size()) < std::max(30, n / 10)) return false;
  out = best;
  if (inliersOut) *inliersOut = std::move(idx);
  return true;
}

// Walks a grid whose step keeps the count near maxPoints: 640 x 480 with 20000 gives a step of 4
// and at most 19200 points. The region must lie inside the image, since rows are read without a
// bounds check. Pixels with depth 0 carry no reading and are skipped.
std::vector<cv::Vec3f> samplePoints(const cv::Mat& depth, cv::Rect roi, const Camera& cam,
                                    int maxPoints) {
  std::vector<cv::Vec3f> pts;
  const long area = static_cast<long>(roi.width) * roi.height;
  const int step =
      std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(area) / maxPoints))));
  pts.reserve(static_cast<size_t>(area / (step * step) + 16));
  for (int v = roi.y; v < roi.y + roi.height; v += step) {
    const uint16_t* row = depth.ptr<uint16_t>(v);
    const double b = (v - cam.cy) / cam.fy;
    for (int u = roi.x; u < roi.x + roi.width; u += step) {
      const double z = row[u];
      if (z <= 0) continue;
      pts.emplace_back(static_cast<float>((u - cam.cx) / cam.fx * z), static_cast<float>(b * z),
                       static_cast<float>(z));
    }
  }
  return pts;
}

}  // namespace

Camera Camera::fromDevice(float fx, float fy, float cx, float cy, int width, int height) {
  Camera c;
  c.width = width;
  c.height = height;
  const auto good = [](float f) { return std::isfinite(f) && f > 0; };
  if (good(fx) && good(fy) && good(cx) && good(cy)) {
    c.fx = fx, c.fy = fy, c.cx = cx, c.cy = cy;
  } else if (width > 0 && height > 0) {
    // One unusable intrinsic discards all four. The substitute assumes a horizontal field of view
    // of 70 degrees and a centred axis: a width of 640 gives fx = fy = 457 and cx = 319.5.
    c.fx = c.fy = (width / 2.0) / std::tan(35.0 * kPi / 180.0);
    c.cx = (width - 1) / 2.0;
    c.cy = (height - 1) / 2.0;
  }
  return c;
}

cv::Point2f Camera::project(const cv::Vec3d& p) const {
  // A point at or behind the camera has no image, so it gets a position far outside any frame
  // instead of a division by zero.
  if (!(p[2] > 1e-9)) return {-1e6f, -1e6f};
  return {static_cast<float>(fx * p[0] / p[2] + cx), static_cast<float>(fy * p[1] / p[2] + cy)};
}

bool fitPlane(const cv::Mat& depth, cv::Rect roi, const Camera& cam, Plane& out) {
  if (depth.empty() || depth.type() != CV_16UC1 || !cam.valid()) return false;
  if (depth.cols != cam.width || depth.rows != cam.height) return false;
  roi = clipRegion(roi, depth.cols, depth.rows);
  const auto pts = samplePoints(depth, roi, cam, 20000);
  return fitPlanePoints(pts, out);
}

// Finds the floor without calibration: it fits the strongest plane, then tries a second one on the
// points left over.
bool estimateFloor(const cv::Mat& depth, const Camera& cam, Plane& out) {
  if (depth.empty() || depth.type() != CV_16UC1 || !cam.valid()) return false;
  if (depth.cols != cam.width || depth.rows != cam.height) return false;
  auto pts = samplePoints(depth, cv::Rect(0, 0, depth.cols, depth.rows), cam, 20000);
  Plane first;
  std::vector<int> inliers;
  if (!fitPlanePoints(pts, first, &inliers)) return false;
  // A large box top can outnumber the visible floor; prefer a second plane
  // that lies farther away, is parallel and still well supported.
  std::vector<char> used(pts.size(), 0);
  for (int i : inliers) used[i] = 1;
  std::vector<cv::Vec3f> rest;
  for (size_t i = 0; i < pts.size(); ++i)
    if (!used[i]) rest.push_back(pts[i]);
  Plane second;
  std::vector<int> in2;
  // The second plane needs a quarter of the first one's support, must be more than 10 units
  // farther away and tilted by less than about 8 degrees. A box top at 800 with 12000 inliers
  // loses to a parallel floor at 1000 with 4000, since 4 x 4000 exceeds 12000.
  if (rest.size() * 4 >= inliers.size() && fitPlanePoints(rest, second, &in2) &&
      in2.size() * 4 >= inliers.size() && second.c > first.c + 10 &&
      std::abs(second.n.dot(first.n)) > 0.99) {
    out = second;
  } else {
    out = first;
  }
  return true;
}

}  // namespace orva::ruler
