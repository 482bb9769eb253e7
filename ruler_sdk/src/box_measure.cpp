// Box measurement from depth. The footprint is found in the reference plane's
// own coordinates (e1, e2 span the plane, n points to the camera), where the
// camera's foot is the origin.
//
// Accuracy comes from the edges. A depth pixel samples one ray, so a
// silhouette alone only places an edge to within a pixel. Along every scan
// line across a side we therefore sum the "top-ness" alpha = height / top
// height of the pixels: for a side whose face is hidden this sum is the
// distance from the window start to the edge, and it stays unbiased under
// the sensor's lateral jitter, mixed and missing pixels, which all spread
// symmetrically about the edge. For a side whose face the camera sees, the
// face adds a known amount (the integral of its height profile along the
// line), which is subtracted. The per-line edge points of all four sides
// then fit one rectangle.
#include "orva_ruler/box_measure.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <numeric>
#include <random>

#include <opencv2/imgproc.hpp>

namespace orva::ruler {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The plane basis: e1 follows the camera's x axis as far as the plane
// allows, so that yaw 0 in the scene is angle 0 here.
struct Basis {
  cv::Vec3d e1, e2, n;
  double c = 0;
};

Basis basisOf(const Plane& p) {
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

cv::Vec3d toCamera(const Basis& b, const cv::Point2d& q, double z) {
  return q.x * b.e1 + q.y * b.e2 + (z - b.c) * b.n;
}

// Plane point at height z seen along the ray through pixel (u, v).
bool rayAtHeight(const Camera& cam, const Basis& b, double u, double v, double z, cv::Point2d& q) {
  const cv::Vec3d r = cam.ray(u, v);
  const double k = b.n.dot(r);
  if (std::abs(k) < 1e-9) return false;
  const double t = (z - b.c) / k;
  if (!(t > 0)) return false;
  const cv::Vec3d p = t * r;
  q = {p.dot(b.e1), p.dot(b.e2)};
  return true;
}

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
  cv::Vec3d n(evecs.at<double>(2, 0), evecs.at<double>(2, 1), evecs.at<double>(2, 2));
  const double len = cv::norm(n);
  if (!(len > 0)) return false;
  n /= len;
  double c = -n.dot(mean);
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
bool fitPlanePoints(const std::vector<cv::Vec3f>& pts, Plane& out, std::vector<int>* inliersOut = nullptr) {
  const int n = static_cast<int>(pts.size());
  if (n < 30) return false;
  std::mt19937 rng(0x0a5a5u);
  std::uniform_int_distribution<int> pick(0, n - 1);
  int bestCount = -1;
  Plane best;
  for (int it = 0; it < 150; ++it) {
    const cv::Vec3d a(pts[pick(rng)]), b(pts[pick(rng)]), c(pts[pick(rng)]);
    cv::Vec3d nn = (b - a).cross(c - a);
    const double len = cv::norm(nn);
    if (len < 1e-6) continue;
    nn /= len;
    const double d = -nn.dot(a);
    int count = 0;
    // Coarse tolerance: sensor noise grows with distance.
    for (int i = 0; i < n; i += 4) {
      const cv::Vec3d p(pts[i]);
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
    best.sigma = std::max(0.3, 1.4826 * *mid);
    tol = std::max(2.0, 3.0 * best.sigma);
  }
  if (static_cast<int>(idx.size()) < std::max(30, n / 10)) return false;
  out = best;
  if (inliersOut) *inliersOut = std::move(idx);
  return true;
}

std::vector<cv::Vec3f> samplePoints(const cv::Mat& depth, cv::Rect roi, const Camera& cam, int maxPoints) {
  std::vector<cv::Vec3f> pts;
  const long area = static_cast<long>(roi.width) * roi.height;
  const int step = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(area) / maxPoints))));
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

cv::Rect clipRegion(cv::Rect r, int w, int h) {
  const cv::Rect whole(0, 0, w, h);
  if (r.width <= 0 || r.height <= 0) return whole;
  r &= whole;
  return r.area() > 0 ? r : whole;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + v.size() / 2;
  std::nth_element(v.begin(), mid, v.end());
  if (v.size() % 2) return *mid;
  const double hi = *mid;
  const double lo = *std::max_element(v.begin(), mid);
  return 0.5 * (lo + hi);
}

// Mean of the central 60 % of the values (two selections, no sort).
double trimmedMean(std::vector<float>& v) {
  if (v.empty()) return 0;
  const size_t a = v.size() / 5, b = v.size() - v.size() / 5;
  std::nth_element(v.begin(), v.begin() + a, v.end());
  if (b < v.size()) std::nth_element(v.begin() + a, v.begin() + b, v.end());
  double s = 0;
  for (size_t i = a; i < b; ++i) s += v[i];
  return s / static_cast<double>(b - a);
}

// Scratch images reused from call to call: fresh multi-megabyte buffers per
// frame cost more in page faults than the measurement itself.
struct Workspace {
  cv::Mat heights, mask, labels, stats, centroids;
  std::vector<cv::Mat> filtered;
  std::vector<float> hs, top;
};
Workspace& workspace() {
  thread_local Workspace ws;
  return ws;
}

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

Rect4 fromRotatedRect(const cv::RotatedRect& rr) {
  Rect4 r;
  r.theta = rr.angle * kPi / 180.0;
  cv::Point2f pts[4];
  rr.points(pts);
  for (int k = 0; k < 4; ++k) {
    const cv::Point2d m = r.normal(k);
    double best = -1e300;
    for (const auto& p : pts) best = std::max(best, m.x * p.x + m.y * p.y);
    r.d[k] = best;
  }
  return r;
}

struct Sample {
  cv::Point2d p;
  int side;
};

// Joint least squares of one rectangle to the edge samples, robustly
// reweighted. Sides without samples keep their offsets.
Rect4 fitRectangle(const Rect4& init, const std::vector<Sample>& samples) {
  Rect4 r = init;
  std::vector<double> w(samples.size(), 1.0);
  for (int it = 0; it < 6; ++it) {
    cv::Matx<double, 5, 5> A = cv::Matx<double, 5, 5>::zeros();
    cv::Vec<double, 5> rhs(0, 0, 0, 0, 0);
    // Weak priors keep unobserved unknowns where they are.
    A(0, 0) += 1e-6;
    for (int k = 0; k < 4; ++k) {
      A(k + 1, k + 1) += 1e-6;
      rhs[k + 1] += 1e-6 * r.d[k];
    }
    cv::Point2d m[4], mp[4];
    for (int k = 0; k < 4; ++k) {
      m[k] = r.normal(k);
      mp[k] = r.normal((k + 1) % 4);  // derivative of m_k with respect to theta
    }
    for (size_t i = 0; i < samples.size(); ++i) {
      if (w[i] <= 0) continue;
      const int k = samples[i].side;
      const cv::Point2d& p = samples[i].p;
      // residual = m.p + dth * (m'.p) - d_k
      double row[5] = {mp[k].dot(p), 0, 0, 0, 0};
      row[k + 1] = -1;
      const double b = -m[k].dot(p);
      for (int a = 0; a < 5; ++a) {
        rhs[a] += w[i] * row[a] * b;
        for (int c = 0; c < 5; ++c) A(a, c) += w[i] * row[a] * row[c];
      }
    }
    cv::Vec<double, 5> x;
    if (!cv::solve(A, rhs, x, cv::DECOMP_CHOLESKY)) break;
    if (!std::isfinite(x[0]) || std::abs(x[0]) > 0.5) break;
    r.theta += x[0];
    for (int k = 0; k < 4; ++k) r.d[k] = x[k + 1];
    // Reweight: drop samples beyond 3 robust sigmas of their side's fit.
    std::vector<double> res(samples.size());
    std::vector<double> absRes;
    for (size_t i = 0; i < samples.size(); ++i) {
      const int k = samples[i].side;
      res[i] = r.normal(k).dot(samples[i].p) - r.d[k];
      absRes.push_back(std::abs(res[i]));
    }
    const double s = std::max(0.4, 1.4826 * median(absRes));
    for (size_t i = 0; i < samples.size(); ++i) w[i] = std::abs(res[i]) < 3.0 * s ? 1.0 : 0.0;
  }
  return r;
}

struct Scanner {
  const cv::Mat& depth;
  const Camera& cam;
  const Basis& b;
  double hTop;
  std::vector<double> ka, kb;  // n . ray split into column and row parts

  Scanner(const cv::Mat& d, const Camera& c, const Basis& bs, double top) : depth(d), cam(c), b(bs), hTop(top) {
    ka.resize(cam.width);
    kb.resize(cam.height);
    for (int u = 0; u < cam.width; ++u) ka[u] = b.n[0] * (u - cam.cx) / cam.fx;
    for (int v = 0; v < cam.height; ++v) kb[v] = b.n[1] * (v - cam.cy) / cam.fy + b.n[2];
  }

  // alpha of a pixel; negative when the pixel has no reading.
  double alpha(int u, int v) const {
    const double z = depth.at<uint16_t>(v, u);
    if (z <= 0) return -1;
    return (b.c + z * (ka[u] + kb[v])) / hTop;
  }

  // Height of the point of the vertical face m . q = d seen at pixel (u, v).
  double faceHeight(double u, double v, const cv::Point2d& m, double d) const {
    const cv::Vec3d r = cam.ray(u, v);
    const double den = m.x * r.dot(b.e1) + m.y * r.dot(b.e2);
    if (std::abs(den) < 1e-12) return 0;
    const double t = d / den;
    if (!(t > 0)) return 0;
    return b.c + t * b.n.dot(r);
  }

  // Edge samples of side k of rectangle r at top height.
  void scanSide(const Rect4& r, int k, std::vector<Sample>& out) const {
    const cv::Point2d m = r.normal(k);
    const cv::Point2d qa = r.corner((k + 3) % 4), qb = r.corner(k);
    // The face of side k is visible when the camera's foot (the origin) lies
    // outside the rectangle across that side.
    const bool faceSeen = r.d[k] < 0;
    const cv::Point2f ta = cam.project(toCamera(b, qa, hTop)), tb = cam.project(toCamera(b, qb, hTop));
    const cv::Point2f fa = cam.project(toCamera(b, qa, 0)), fb = cam.project(toCamera(b, qb, 0));
    const cv::Point2d mid = 0.5 * (qa + qb);
    const cv::Point2f p0 = cam.project(toCamera(b, mid, hTop)), p1 = cam.project(toCamera(b, mid + m, hTop));
    const cv::Point2f dir = p1 - p0;
    const bool horizontal = std::abs(dir.x) >= std::abs(dir.y);  // scan along rows
    const int s = horizontal ? (dir.x > 0 ? 1 : -1) : (dir.y > 0 ? 1 : -1);
    // Along-edge coordinate (row index when scanning rows) of the ends.
    const double a0 = horizontal ? ta.y : ta.x, a1 = horizontal ? tb.y : tb.x;
    const double span = std::abs(a1 - a0);
    const double trim = std::max(3.0, 0.12 * span);
    const double lo = std::min(a0, a1) + trim, hi = std::max(a0, a1) - trim;
    const int maxAlong = horizontal ? cam.height : cam.width;
    const int maxAcross = horizontal ? cam.width : cam.height;
    constexpr int kMargin = 6;
    for (int line = static_cast<int>(std::ceil(lo)); line <= static_cast<int>(std::floor(hi)); ++line) {
      if (line < 0 || line >= maxAlong) continue;
      const double f = (line - a0) / (a1 - a0);
      // Crossing of the top edge and of the floor edge with this line.
      const double xt = horizontal ? ta.x + f * (tb.x - ta.x) : ta.y + f * (tb.y - ta.y);
      double xf = xt;
      if (faceSeen) {
        const double fa0 = horizontal ? fa.y : fa.x, fa1 = horizontal ? fb.y : fb.x;
        if (std::abs(fa1 - fa0) < 1e-9) continue;
        const double g = (line - fa0) / (fa1 - fa0);
        xf = horizontal ? fa.x + g * (fb.x - fa.x) : fa.y + g * (fb.y - fa.y);
        if ((xf - xt) * s < 0) xf = xt;  // face seen edge-on
      }
      const int start = static_cast<int>(std::lround(xt)) - s * kMargin;
      const int end = static_cast<int>(std::lround(xf)) + s * kMargin;
      const int n = (end - start) * s + 1;
      if (n < 2 * kMargin || n > 4 * kMargin + 400) continue;
      if (std::min(start, end) < 0 || std::max(start, end) >= maxAcross) continue;
      // Alphas along the line; missing pixels take the mean of their nearest
      // readings on either side.
      double al[4 * kMargin + 402];
      int missing = 0;
      for (int i = 0; i < n; ++i) {
        const int x = start + s * i;
        al[i] = horizontal ? alpha(x, line) : alpha(line, x);
        if (al[i] < -0.5) ++missing;
      }
      if (missing * 3 > n) continue;
      for (int i = 0; i < n; ++i) {
        if (al[i] > -0.5) continue;
        double left = -1, right = -1;
        for (int j = i - 1; j >= 0; --j)
          if (al[j] > -0.5) { left = al[j]; break; }
        for (int j = i + 1; j < n; ++j)
          if (al[j] > -0.5) { right = al[j]; break; }
        al[i] = left < -0.5 ? right : (right < -0.5 ? left : 0.5 * (left + right));
        if (al[i] < -0.5) al[i] = 0.5;
      }
      // The window must begin on the top face and end on the floor.
      if (0.5 * (al[0] + al[1]) < 0.6 || 0.5 * (al[n - 1] + al[n - 2]) > 0.4) continue;
      double sum = 0;
      for (int i = 0; i < n; ++i) sum += al[i];
      // What the seen face contributes to the sum (midpoint rule).
      double face = 0;
      if (faceSeen && std::abs(xf - xt) > 1e-6) {
        constexpr int kSteps = 16;
        const double step = (xf - xt) / kSteps;
        for (int j = 0; j < kSteps; ++j) {
          const double x = xt + (j + 0.5) * step;
          const double hh = horizontal ? faceHeight(x, line, m, r.d[k]) : faceHeight(line, x, m, r.d[k]);
          face += std::clamp(hh / hTop, 0.0, 1.0) * std::abs(step);
        }
      }
      const double edge = start + s * (sum - face - 0.5);
      cv::Point2d q;
      const bool ok = horizontal ? rayAtHeight(cam, b, edge, line, hTop, q) : rayAtHeight(cam, b, line, edge, hTop, q);
      if (ok) out.push_back({q, k});
    }
  }
};

}  // namespace

Camera Camera::fromDevice(float fx, float fy, float cx, float cy, int width, int height) {
  Camera c;
  c.width = width;
  c.height = height;
  const auto good = [](float f) { return std::isfinite(f) && f > 0; };
  if (good(fx) && good(fy) && good(cx) && good(cy)) {
    c.fx = fx, c.fy = fy, c.cx = cx, c.cy = cy;
  } else if (width > 0 && height > 0) {
    c.fx = c.fy = (width / 2.0) / std::tan(35.0 * kPi / 180.0);
    c.cx = (width - 1) / 2.0;
    c.cy = (height - 1) / 2.0;
  }
  return c;
}

cv::Point2f Camera::project(const cv::Vec3d& p) const {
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
  if (rest.size() * 4 >= inliers.size() && fitPlanePoints(rest, second, &in2) && in2.size() * 4 >= inliers.size() &&
      second.c > first.c + 10 && std::abs(second.n.dot(first.n)) > 0.99) {
    out = second;
  } else {
    out = first;
  }
  return true;
}

FrameBox measureFrame(const cv::Mat& depth, const Camera& cam, const Plane& plane, cv::Rect region) {
  FrameBox fb;
  if (depth.empty() || depth.type() != CV_16UC1 || !cam.valid() || !plane.valid) return fb;
  if (depth.cols != cam.width || depth.rows != cam.height) return fb;
  const cv::Rect R = clipRegion(region, depth.cols, depth.rows);
  const Basis b = basisOf(plane);
  const double thr = std::clamp(4.0 * plane.sigma + 1.0, 5.0, 20.0);

  std::vector<float> ka(cam.width);
  for (int u = 0; u < cam.width; ++u) ka[u] = static_cast<float>(b.n[0] * (u - cam.cx) / cam.fx);
  const float c0 = static_cast<float>(plane.c), thrf = static_cast<float>(thr);
  Workspace& ws = workspace();
  // Heights and the above-threshold mask over area, every step-th pixel.
  const auto heightPass = [&](cv::Rect area, int step, cv::Mat& heights, cv::Mat& mask) {
    const int w = (area.width + step - 1) / step, h = (area.height + step - 1) / step;
    heights.create(h, w, CV_32F);
    mask.create(h, w, CV_8U);
    for (int y = 0; y < h; ++y) {
      const int v = area.y + y * step;
      const uint16_t* dr = depth.ptr<uint16_t>(v) + area.x;
      const float kv = static_cast<float>(b.n[1] * (v - cam.cy) / cam.fy + b.n[2]);
      float* hr = heights.ptr<float>(y);
      uint8_t* mk = mask.ptr<uint8_t>(y);
      const float* kr = ka.data() + area.x;
      for (int x = 0; x < w; ++x) {
        const float z = dr[x * step];
        const float hh = c0 + z * (kr[x * step] + kv);
        hr[x] = z > 0 ? hh : -1e6f;
        mk[x] = (z > 0) & (hh > thrf) ? 255 : 0;
      }
    }
  };
  const auto largest = [](const cv::Mat& stats, int n, int& bestArea, int& secondArea) {
    int best = -1;
    bestArea = secondArea = 0;
    for (int l = 1; l < n; ++l) {
      const int a = stats.at<int>(l, cv::CC_STAT_AREA);
      if (a > bestArea) {
        secondArea = bestArea;
        bestArea = a;
        best = l;
      } else if (a > secondArea) {
        secondArea = a;
      }
    }
    return best;
  };
  constexpr int kMinArea = 25;
  // Coarse pass on every second pixel finds the object and whether there is
  // another one; the fine pass then covers only the object's box.
  constexpr int kStep = 2;
  heightPass(R, kStep, ws.heights, ws.mask);
  int nl = cv::connectedComponentsWithStats(ws.mask, ws.labels, ws.stats, ws.centroids, 8, CV_32S);
  int bestArea = 0, secondArea = 0;
  int best = largest(ws.stats, nl, bestArea, secondArea);
  if (best < 0 || bestArea * kStep * kStep < kMinArea) return fb;
  fb.severalObjects = secondArea >= std::max(kMinArea * 2 / (kStep * kStep), bestArea / 5);
  cv::Rect B(R.x + ws.stats.at<int>(best, cv::CC_STAT_LEFT) * kStep - kStep,
             R.y + ws.stats.at<int>(best, cv::CC_STAT_TOP) * kStep - kStep,
             (ws.stats.at<int>(best, cv::CC_STAT_WIDTH) + 2) * kStep, (ws.stats.at<int>(best, cv::CC_STAT_HEIGHT) + 2) * kStep);
  B &= R;
  heightPass(B, 1, ws.heights, ws.mask);
  cv::Mat& heights = ws.heights;
  cv::Mat& labels = ws.labels;
  cv::Mat& stats = ws.stats;
  nl = cv::connectedComponentsWithStats(ws.mask, labels, stats, ws.centroids, 8, CV_32S);
  best = largest(stats, nl, bestArea, secondArea);
  if (best < 0 || bestArea < kMinArea) return fb;
  const int bx = stats.at<int>(best, cv::CC_STAT_LEFT), by = stats.at<int>(best, cv::CC_STAT_TOP);
  const int bw = stats.at<int>(best, cv::CC_STAT_WIDTH), bh = stats.at<int>(best, cv::CC_STAT_HEIGHT);
  fb.touchesBorder = B.x + bx == R.x || B.y + by == R.y || B.x + bx + bw == R.x + R.width ||
                     B.y + by + bh == R.y + R.height;

  // Top height: start from a high percentile (side faces are lower), then a
  // trimmed mean of the points near it.
  std::vector<float>& hs = ws.hs;
  hs.clear();
  // A few thousand points fix the top height to hundredths of a millimetre;
  // large boxes are thinned on a regular grid.
  const int thin = std::max(1, static_cast<int>(std::sqrt(bestArea / 6000.0)));
  for (int y = by; y < by + bh; y += thin) {
    const int* lr = labels.ptr<int>(y);
    const float* h = heights.ptr<float>(y);
    for (int x = bx; x < bx + bw; x += thin)
      if (lr[x] == best) hs.push_back(h[x]);
  }
  if (hs.size() < 10) return fb;
  auto p80 = hs.begin() + (hs.size() * 8) / 10;
  std::nth_element(hs.begin(), p80, hs.end());
  double hTop = *p80;
  const double band = std::max(5.0, 3.0 * plane.sigma);
  for (int round = 0; round < 2; ++round) {
    std::vector<float>& top = ws.top;
    top.clear();
    for (float h : hs)
      if (std::abs(h - hTop) <= band) top.push_back(h);
    if (top.empty()) return fb;
    hTop = trimmedMean(top);
  }
  if (!(hTop > thr)) return fb;

  // Initial footprint: minimum-area rectangle of the top face's row ends,
  // taken to the top plane.
  std::vector<cv::Point2f> ends;
  for (int y = by; y < by + bh; ++y) {
    const int* lr = labels.ptr<int>(y);
    const float* h = heights.ptr<float>(y);
    int first = -1, last = -1;
    for (int x = bx; x < bx + bw; ++x) {
      if (lr[x] == best && std::abs(h[x] - hTop) <= band) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) continue;
    for (int x : {first, last}) {
      cv::Point2d q;
      if (rayAtHeight(cam, b, B.x + x, B.y + y, hTop, q)) ends.emplace_back(q);
    }
  }
  if (ends.size() < 6) return fb;
  Rect4 rect = fromRotatedRect(cv::minAreaRect(ends));

  const Scanner scanner(depth, cam, b, hTop);
  std::vector<Sample> samples;
  for (int it = 0; it < 3; ++it) {
    samples.clear();
    for (int k = 0; k < 4; ++k) scanner.scanSide(rect, k, samples);
    const Rect4 next = fitRectangle(rect, samples);
    if (!(std::abs(next.theta - rect.theta) < 0.3)) break;
    bool sane = true;
    for (int k = 0; k < 4; ++k) sane = sane && std::isfinite(next.d[k]) && std::abs(next.d[k] - rect.d[k]) < 50;
    if (!sane) break;
    rect = next;
  }
  const double a = rect.d[0] + rect.d[2], c = rect.d[1] + rect.d[3];
  if (!(a > 0) || !(c > 0)) return fb;
  fb.found = true;
  fb.length = std::max(a, c);
  fb.width = std::min(a, c);
  fb.height = hTop;
  fb.edgeSamples = static_cast<int>(samples.size());
  for (int k = 0; k < 4; ++k) fb.corners[k] = rect.corner(k);
  return fb;
}

namespace {

Measurement rejected(std::string why) {
  Measurement m;
  m.reason = std::move(why);
  return m;
}

bool within(float spread, float limit) { return !(limit > 0) || spread <= limit; }

constexpr size_t kMaxFiltered = 16;

Measurement measureFramesImpl(const MeasureInput& in) {
  if (in.depths.empty()) return rejected("no frames");
  if (!in.colors.empty() && in.colors.size() != in.depths.size()) return rejected("colour and depth counts differ");
  Camera cam = in.cam;
  const cv::Mat& d0 = in.depths.front();
  if (cam.width <= 0 || cam.height <= 0) {
    if (d0.empty()) return rejected("empty depth frame");
    cam = Camera::fromDevice(static_cast<float>(cam.fx), static_cast<float>(cam.fy), static_cast<float>(cam.cx),
                             static_cast<float>(cam.cy), d0.cols, d0.rows);
  }
  for (size_t i = 0; i < in.depths.size(); ++i) {
    const cv::Mat& d = in.depths[i];
    if (d.empty() || d.type() != CV_16UC1) return rejected("depth frame empty or not 16-bit");
    if (d.cols != cam.width || d.rows != cam.height) return rejected("depth frame size differs from the camera's");
    if (!in.colors.empty()) {
      const cv::Mat& c = in.colors[i];
      if (!c.empty() && (c.type() != CV_8UC3 || c.size() != d.size()))
        return rejected("colour frame does not match its depth frame");
    }
  }
  const cv::Rect region = clipRegion(in.region, cam.width, cam.height);

  // Temporal filter: pull each frame towards the per-pixel mean of the
  // frames' readings by the filter weight. Missing readings stay missing.
  const float w = std::clamp(std::isfinite(in.filterWeight) ? in.filterWeight : 0.0f, 0.0f, 1.0f);
  std::vector<cv::Mat> depths = in.depths;
  if (w > 0 && depths.size() > 1 && depths.size() <= kMaxFiltered) {
    auto& filtered = workspace().filtered;
    const size_t nf = depths.size();
    filtered.resize(nf);
    for (auto& f : filtered) f.create(cam.height, cam.width, CV_16UC1);
    const uint16_t* src[kMaxFiltered];
    uint16_t* dst[kMaxFiltered];
    const float keep = 1.0f - w;
    for (int v = 0; v < cam.height; ++v) {
      for (size_t i = 0; i < nf; ++i) {
        src[i] = in.depths[i].ptr<uint16_t>(v);
        dst[i] = filtered[i].ptr<uint16_t>(v);
      }
      for (int u = 0; u < cam.width; ++u) {
        unsigned sum = 0, cnt = 0;
        for (size_t i = 0; i < nf; ++i) {
          sum += src[i][u];
          cnt += src[i][u] != 0;
        }
        const float pull = cnt ? w * static_cast<float>(sum) / static_cast<float>(cnt) + 0.5f : 0.0f;
        for (size_t i = 0; i < nf; ++i) {
          const uint16_t d = src[i][u];
          dst[i][u] = d ? static_cast<uint16_t>(keep * d + pull) : 0;
        }
      }
    }
    depths = filtered;
  }

  Plane plane = in.plane;
  if (!plane.valid && !estimateFloor(depths.front(), cam, plane)) return rejected("no floor found");

  std::vector<FrameBox> boxes;
  for (const auto& d : depths) {
    FrameBox fb = measureFrame(d, cam, plane, region);
    if (!fb.found) return rejected("no object in a frame");
    if (fb.severalObjects) return rejected("more than one object in the region");
    boxes.push_back(fb);
  }
  std::vector<double> ls, ws, hs;
  for (const auto& fb : boxes) {
    ls.push_back(fb.length);
    ws.push_back(fb.width);
    hs.push_back(fb.height);
  }
  const auto spreadOf = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return static_cast<float>(*hi - *lo);
  };
  const float sl = spreadOf(ls), sw = spreadOf(ws), sh = spreadOf(hs);
  Measurement m;
  m.length = static_cast<float>(median(ls));
  m.width = static_cast<float>(median(ws));
  m.height = static_cast<float>(median(hs));
  m.spread = std::max({sl, sw, sh});
  if (!within(sl, in.thresholds.length) || !within(sw, in.thresholds.width) || !within(sh, in.thresholds.height)) {
    Measurement r = rejected("frames disagree beyond the thresholds");
    r.spread = m.spread;
    return r;
  }
  // Outline from the frame whose length is the median one.
  size_t pick = 0;
  for (size_t i = 0; i < boxes.size(); ++i)
    if (std::abs(boxes[i].length - m.length) < std::abs(boxes[pick].length - m.length)) pick = i;
  const Basis b = basisOf(plane);
  const FrameBox& fb = boxes[pick];
  for (double z : {fb.height, 0.0})
    for (int k = 0; k < 4; ++k) m.vertices.push_back(cam.project(toCamera(b, fb.corners[k], z)));
  m.accepted = 1;
  bool inside = true;
  for (const auto& fbx : boxes) inside = inside && !fbx.touchesBorder;
  for (const auto& p : m.vertices)
    inside = inside && p.x >= region.x - 0.5f && p.y >= region.y - 0.5f && p.x <= region.x + region.width - 0.5f &&
             p.y <= region.y + region.height - 0.5f;
  m.inRoi = inside ? 1 : 0;
  if (!inside) m.reason = "object not fully inside the region";
  return m;
}

}  // namespace

Measurement measureFrames(const MeasureInput& in) noexcept {
  try {
    return measureFramesImpl(in);
  } catch (const std::exception& e) {
    return rejected(std::string("internal error: ") + e.what());
  } catch (...) {
    return rejected("internal error");
  }
}

std::string referenceFileName(const std::string& serial) {
  std::string s;
  for (char ch : serial) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_';
    s.push_back(ok ? ch : '_');
    if (s.size() >= 64) break;
  }
  if (s.empty()) s = "unknown";
  return "reference_" + s + ".yml";
}

bool saveReference(const std::string& path, const Plane& plane, const Camera& cam) noexcept {
  try {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    if (!fs.isOpened()) return false;
    fs << "nx" << plane.n[0] << "ny" << plane.n[1] << "nz" << plane.n[2] << "c" << plane.c << "sigma" << plane.sigma;
    fs << "fx" << cam.fx << "fy" << cam.fy << "cx" << cam.cx << "cy" << cam.cy << "width" << cam.width << "height"
       << cam.height;
    return true;
  } catch (...) {
    return false;
  }
}

bool loadReference(const std::string& path, Plane& plane) noexcept {
  try {
    // Checked first: the file storage logs an error for a missing file, and
    // a camera that was never calibrated is no error.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    cv::FileStorage fs(path, cv::FileStorage::READ);
    if (!fs.isOpened()) return false;
    Plane p;
    const auto num = [&](const char* key, double& out) {
      const cv::FileNode node = fs[key];
      if (!node.isReal() && !node.isInt()) return false;
      out = static_cast<double>(node);
      return std::isfinite(out);
    };
    if (!num("nx", p.n[0]) || !num("ny", p.n[1]) || !num("nz", p.n[2]) || !num("c", p.c)) return false;
    if (!num("sigma", p.sigma) || !(p.sigma > 0)) p.sigma = 1.0;
    const double len = cv::norm(p.n);
    if (!(len > 0.5 && len < 1.5) || !(p.c > 0)) return false;
    p.n /= len;
    p.valid = true;
    plane = p;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace orva::ruler
