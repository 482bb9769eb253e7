// Edge fitting. A depth pixel samples one ray, so a silhouette alone only
// places an edge to within a pixel. Along every scan line across a side we
// therefore sum the "top-ness" alpha = height / top height of the pixels: for
// a side whose face is hidden this sum is the distance from the window start
// to the edge, and it stays unbiased under the sensor's lateral jitter, mixed
// and missing pixels, which all spread symmetrically about the edge. For a
// side whose face the camera sees, the face adds a known amount (the integral
// of its height profile along the line), which is subtracted. The per-line
// edge points of all four sides then fit one rectangle.
#include "edge_fit.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orva::ruler::detail {
namespace {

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

constexpr int kMargin = 6;
// Shorter runs of missing pixels at an edge are the sensor's dropouts.
constexpr int kShadowRun = 3;
constexpr double kNoReading = -1e9;
constexpr int kMaxWindow = 4 * kMargin + 402;

// Missing pixels take the mean of their nearest readings on either side.
void fillMissing(double* al, int n) {
  for (int i = 0; i < n; ++i) {
    if (al[i] > -0.5) continue;
    double left = -1, right = -1;
    for (int j = i - 1; j >= 0; --j)
      if (al[j] > -0.5) {
        left = al[j];
        break;
      }
    for (int j = i + 1; j < n; ++j)
      if (al[j] > -0.5) {
        right = al[j];
        break;
      }
    al[i] = left < -0.5 ? right : (right < -0.5 ? left : 0.5 * (left + right));
    if (al[i] < -0.5) al[i] = 0.5;
  }
}

class Scanner {
 public:
  Scanner(const cv::Mat& d, const Camera& c, const Basis& bs, double top)
      : depth_(d), cam_(c), b_(bs), hTop_(top) {
    ka_.resize(cam_.width);
    kb_.resize(cam_.height);
    for (int u = 0; u < cam_.width; ++u) ka_[u] = b_.n[0] * (u - cam_.cx) / cam_.fx;
    for (int v = 0; v < cam_.height; ++v) kb_[v] = b_.n[1] * (v - cam_.cy) / cam_.fy + b_.n[2];
  }

  // Edge samples of side k of rectangle r. The top face need not be flat: an
  // overfilled carton's top is lower at its rims than on average, so each
  // side is fitted at the level of the top just inside it.
  void scanSide(const Rect4& r, int k, std::vector<Sample>& out) const {
    Side side = sideOf(r, k, hTop_);
    std::vector<double> levels;
    forEachLine(side, [&](int line) {
      double level = 0;
      // Lines whose window does not begin on the top say nothing of it.
      if (rimLevel(side, line, level) && level > 0.6 * hTop_) levels.push_back(level);
    });
    if (levels.size() >= 3) {
      const double level = median(levels);
      if (level > 0.8 * hTop_ && level < 1.25 * hTop_) side = sideOf(r, k, level);
    }
    forEachLine(side, [&](int line) {
      double edge = 0;
      if (!edgeOnLine(side, line, edge)) return;
      cv::Point2d q;
      const bool ok = side.horizontal ? rayAtHeight(cam_, b_, edge, line, side.top, q)
                                      : rayAtHeight(cam_, b_, line, edge, side.top, q);
      if (ok) out.push_back({q, k});
    });
  }

 private:
  // One side projected into the image: its top edge (ta, tb), its floor edge
  // (fa, fb), and the scan direction across it.
  struct Side {
    cv::Point2d m;
    double d = 0;
    double top = 0;  // height of the top's rim along this side
    bool faceSeen = false;
    cv::Point2f ta, tb, fa, fb;
    bool horizontal = false;  // scan along rows
    int s = 1;                // step outwards across the edge
    double a0 = 0, a1 = 0;    // along-edge coordinate (row index when scanning rows) of the ends
    double trim = 0;
  };

  Side sideOf(const Rect4& r, int k, double top) const {
    Side sd;
    sd.m = r.normal(k);
    sd.d = r.d[k];
    sd.top = top;
    const cv::Point2d qa = r.corner((k + 3) % 4), qb = r.corner(k);
    // The face of side k is visible when the camera's foot (the origin) lies
    // outside the rectangle across that side.
    sd.faceSeen = r.d[k] < 0;
    sd.ta = cam_.project(toCamera(b_, qa, top));
    sd.tb = cam_.project(toCamera(b_, qb, top));
    sd.fa = cam_.project(toCamera(b_, qa, 0));
    sd.fb = cam_.project(toCamera(b_, qb, 0));
    const cv::Point2d mid = 0.5 * (qa + qb);
    const cv::Point2f p0 = cam_.project(toCamera(b_, mid, top)),
                      p1 = cam_.project(toCamera(b_, mid + sd.m, top));
    const cv::Point2f dir = p1 - p0;
    sd.horizontal = std::abs(dir.x) >= std::abs(dir.y);
    sd.s = sd.horizontal ? (dir.x > 0 ? 1 : -1) : (dir.y > 0 ? 1 : -1);
    sd.a0 = sd.horizontal ? sd.ta.y : sd.ta.x;
    sd.a1 = sd.horizontal ? sd.tb.y : sd.tb.x;
    const double span = std::abs(sd.a1 - sd.a0);
    sd.trim = std::max(3.0, 0.12 * span);
    return sd;
  }

  template <typename F>
  void forEachLine(const Side& side, F&& f) const {
    const double lo = std::min(side.a0, side.a1) + side.trim,
                 hi = std::max(side.a0, side.a1) - side.trim;
    const int maxAlong = side.horizontal ? cam_.height : cam_.width;
    for (int line = std::max(0, static_cast<int>(std::ceil(lo)));
         line <= std::min(maxAlong - 1, static_cast<int>(std::floor(hi))); ++line)
      f(line);
  }

  // The scan window of one line: from kMargin pixels inside the top edge to
  // kMargin pixels beyond the floor edge, with the crossings xt and xf.
  struct Window {
    int start = 0, n = 0;
    double xt = 0, xf = 0;
  };

  bool windowOf(const Side& sd, int line, Window& w) const {
    const bool h = sd.horizontal;
    const int s = sd.s;
    const double f = (line - sd.a0) / (sd.a1 - sd.a0);
    // Crossing of the top edge and of the floor edge with this line.
    w.xt = h ? sd.ta.x + f * (sd.tb.x - sd.ta.x) : sd.ta.y + f * (sd.tb.y - sd.ta.y);
    w.xf = w.xt;
    if (sd.faceSeen) {
      const double fa0 = h ? sd.fa.y : sd.fa.x, fa1 = h ? sd.fb.y : sd.fb.x;
      if (std::abs(fa1 - fa0) < 1e-9) return false;
      const double g = (line - fa0) / (fa1 - fa0);
      w.xf = h ? sd.fa.x + g * (sd.fb.x - sd.fa.x) : sd.fa.y + g * (sd.fb.y - sd.fa.y);
      if ((w.xf - w.xt) * s < 0) w.xf = w.xt;  // face seen edge-on
    }
    w.start = static_cast<int>(std::lround(w.xt)) - s * kMargin;
    const int end = static_cast<int>(std::lround(w.xf)) + s * kMargin;
    w.n = (end - w.start) * s + 1;
    if (w.n < 2 * kMargin || w.n > 4 * kMargin + 400) return false;
    const int maxAcross = h ? cam_.width : cam_.height;
    return std::min(w.start, end) >= 0 && std::max(w.start, end) < maxAcross;
  }

  double heightAt(const Side& sd, int line, int across) const {
    return sd.horizontal ? height(across, line) : height(line, across);
  }

  // Mean height of the few pixels of a window that lie well inside the top
  // edge, clear of the sensor's edge artefacts.
  bool rimLevel(const Side& sd, int line, double& level) const {
    Window w;
    if (!windowOf(sd, line, w)) return false;
    double sum = 0;
    int count = 0;
    for (int i = 1; i <= 3; ++i) {
      const double z = heightAt(sd, line, w.start + sd.s * i);
      if (z > kNoReading) sum += z, ++count;
    }
    if (count == 0) return false;
    level = sum / count;
    return true;
  }

  // Across-edge pixel coordinate of the edge on one scan line, from the sum
  // of alphas over a window that starts on the top face and ends on the
  // floor. False when the line gives no trustworthy sample.
  bool edgeOnLine(const Side& sd, int line, double& edge) const {
    Window w;
    if (!windowOf(sd, line, w)) return false;
    const int n = w.n, s = sd.s;
    double al[kMaxWindow];
    for (int i = 0; i < n; ++i) {
      const double z = heightAt(sd, line, w.start + s * i);
      al[i] = z > kNoReading ? z / sd.top : -1;
    }
    // A run of missing readings that leaves the top towards the floor is
    // the floor beside the box that the projector (or the second lens)
    // cannot see: it lies behind the edge, never on the top.
    for (int i = 1; i < n;) {
      if (al[i] > -0.5 || al[i - 1] < 0.6) {
        ++i;
        continue;
      }
      int j = i;
      while (j < n && al[j] < -0.5) ++j;
      // A shadow begins at the edge itself, where a dark patch reaching the
      // rim would begin pixels inside it.
      if (j - i >= kShadowRun && i >= kMargin - 3 && (j == n || al[j] <= 0.4))
        std::fill(al + i, al + j, 0.0);
      i = j;
    }
    int missing = 0;
    for (int i = 0; i < n; ++i) missing += al[i] < -0.5;
    if (missing * 3 > n) return false;
    fillMissing(al, n);
    // The window must begin on the top face and end on the floor.
    if (0.5 * (al[0] + al[1]) < 0.6 || 0.5 * (al[n - 1] + al[n - 2]) > 0.4) return false;
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += al[i];
    const double face = sd.faceSeen ? faceContribution(sd, line, w.xt, w.xf) : 0.0;
    edge = w.start + s * (sum - face - 0.5);
    return true;
  }

  // What the seen face adds to the alpha sum between xt and xf (midpoint rule).
  double faceContribution(const Side& sd, int line, double xt, double xf) const {
    double face = 0;
    if (!(std::abs(xf - xt) > 1e-6)) return face;
    constexpr int kSteps = 16;
    const double step = (xf - xt) / kSteps;
    for (int j = 0; j < kSteps; ++j) {
      const double x = xt + (j + 0.5) * step;
      const double hh =
          sd.horizontal ? faceHeight(x, line, sd.m, sd.d) : faceHeight(line, x, sd.m, sd.d);
      face += std::clamp(hh / sd.top, 0.0, 1.0) * std::abs(step);
    }
    return face;
  }

  // Height of a pixel above the plane; kNoReading when it has none.
  double height(int u, int v) const {
    const double z = depth_.at<uint16_t>(v, u);
    if (z <= 0) return kNoReading;
    return b_.c + z * (ka_[u] + kb_[v]);
  }

  // Height of the point of the vertical face m . q = d seen at pixel (u, v).
  double faceHeight(double u, double v, const cv::Point2d& m, double d) const {
    const cv::Vec3d r = cam_.ray(u, v);
    const double den = m.x * r.dot(b_.e1) + m.y * r.dot(b_.e2);
    if (std::abs(den) < 1e-12) return 0;
    const double t = d / den;
    if (!(t > 0)) return 0;
    return b_.c + t * b_.n.dot(r);
  }

  const cv::Mat& depth_;
  const Camera& cam_;
  const Basis& b_;
  double hTop_;
  std::vector<double> ka_, kb_;  // n . ray split into column and row parts
};

}  // namespace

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

Rect4 refineFootprint(const cv::Mat& depth, const Camera& cam, const Basis& b, double hTop,
                      Rect4 rect, int& edgeSamples) {
  const Scanner scanner(depth, cam, b, hTop);
  std::vector<Sample> samples;
  for (int it = 0; it < 3; ++it) {
    samples.clear();
    for (int k = 0; k < 4; ++k) scanner.scanSide(rect, k, samples);
    const Rect4 next = fitRectangle(rect, samples);
    // A fit that turns or shifts a side implausibly far has locked onto
    // something else; keep the last sane rectangle.
    if (!(std::abs(next.theta - rect.theta) < 0.3)) break;
    bool sane = true;
    for (int k = 0; k < 4; ++k)
      sane = sane && std::isfinite(next.d[k]) && std::abs(next.d[k] - rect.d[k]) < 50;
    if (!sane) break;
    rect = next;
  }
  edgeSamples = static_cast<int>(samples.size());
  return rect;
}

}  // namespace orva::ruler::detail
