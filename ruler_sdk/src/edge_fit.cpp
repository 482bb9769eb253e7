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
    const double s = std::max(0.4, 1.4826 * median(std::move(absRes)));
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

// Rounded top edges. A camera above a rounded rim whose face it cannot see
// sees the rim only up to the ray that grazes it, so the edge found in depth
// lies inside the box's true edge by an amount that grows with the radius
// and with the slope of the rays. The radius shows in the drop of the top
// just inside the edge; the fit below reads it from there.
constexpr int kRimPixels = 16;
constexpr double kRimMax = 12.0;  // largest radius looked for, mm
constexpr double kRimMin = 1.5;   // smaller fits count as a sharp edge
constexpr double kRimEvidence = 15.0;  // F-like ratio of the fit's gain to its noise

struct RimProfile {
  double level = 0;  // height of the rim
  double slope = 0;  // outward run of the rays per unit of descent (> 0: face hidden)
  double pixel = 0;  // size of a pixel across the edge at the rim's level
  std::vector<cv::Point2d> samples;  // (distance from the line's edge, height)
};

// Drop below the rim's level where a ray meets a top edge rounded with
// radius r. The ray crosses the rim's level at p (from the true edge,
// outward positive) and descends with the given slope.
double rimDrop(double p, double r, double slope) {
  if (p <= -r) return 0;
  const double a = 1 + slope * slope, bh = slope * (p + r) - r, c = (p + r) * (p + r);
  const double disc = bh * bh - a * c;
  if (disc < 0) return r;
  return (-bh - std::sqrt(disc)) / a;
}

// How far inside the true edge the alpha sum puts a hidden rounded edge: the
// rim is seen up to its grazing ray, and its drop lowers the alphas before.
double rimShortfall(double r, double slope, double level) {
  if (r <= 0) return 0;
  const double grazing = -r * (1 + slope - std::sqrt(1 + slope * slope));
  constexpr int kSteps = 32;
  const double step = (grazing + r) / kSteps;
  double area = 0;
  for (int i = 0; i < kSteps; ++i) area += rimDrop(-r + (i + 0.5) * step, r, slope) * step;
  return -grazing + area / level;
}

// The top's profile towards a hidden edge, binned by distance from the
// edge: median height per bin, below the median level further inside. The
// pixels next to the edge carry the sensor's edge artefacts and are left out.
struct RimBins {
  double slope = 0, level = 0;
  std::vector<double> p, drop, weight;
};

bool binRim(const RimProfile& rim, RimBins& out) {
  if (!(rim.pixel > 0) || rim.slope <= 0) return false;
  const double inner = -(kRimMax + rim.pixel), far = inner - 10.0, near = -1.5 * rim.pixel;
  std::vector<double> levels;
  for (const auto& q : rim.samples)
    if (q.x >= far && q.x <= inner) levels.push_back(q.y);
  if (levels.size() < 20) return false;
  const double z0 = median(std::move(levels));
  constexpr double kBin = 1.0;
  const int bins = static_cast<int>(std::ceil((near - far) / kBin));
  if (bins <= 0) return false;
  std::vector<std::vector<double>> drops(bins);
  for (const auto& q : rim.samples) {
    if (q.x <= far || q.x >= near) continue;
    const int i = std::min(bins - 1, static_cast<int>((q.x - far) / kBin));
    drops[i].push_back(z0 - q.y);
  }
  out.slope = rim.slope;
  out.level = rim.level;
  for (int i = 0; i < bins; ++i) {
    if (drops[i].size() < 3) continue;
    out.p.push_back(far + (i + 0.5) * kBin);
    out.weight.push_back(static_cast<double>(drops[i].size()));
    out.drop.push_back(median(std::move(drops[i])));
  }
  return out.p.size() >= 8;
}

// Weighted residual of the drops after the best line a + g p through what
// the model leaves: the line takes a sloping or bulged top, the model only
// the rim's curve.
double lineResidual(const RimBins& sd, const std::vector<double>& model) {
  double sw = 0, sp = 0, spp = 0, se = 0, spe = 0;
  for (size_t i = 0; i < sd.p.size(); ++i) {
    const double w = sd.weight[i], p = sd.p[i], e = sd.drop[i] - model[i];
    sw += w, sp += w * p, spp += w * p * p, se += w * e, spe += w * p * e;
  }
  const double det = sw * spp - sp * sp;
  double a = sw > 0 ? se / sw : 0, g = 0;
  if (det > 1e-9) {
    g = (sw * spe - sp * se) / det;
    a = (se - g * sp) / sw;
  }
  double cost = 0;
  for (size_t i = 0; i < sd.p.size(); ++i) {
    const double e = sd.drop[i] - model[i] - a - g * sd.p[i];
    cost += sd.weight[i] * e * e;
  }
  return cost;
}

// One radius for all the hidden rims of the box, by least squares over a
// grid: a candidate radius also says where the true edge lies. A radius is
// only believed when it explains clearly more than a sharp edge does.
double fitRimRadius(const std::vector<RimBins>& sides) {
  double best = 0, bestCost = 1e300, sharpCost = 0, n = 0;
  std::vector<double> model;
  for (double r = 0; r <= kRimMax + 1e-9; r += 0.25) {
    double cost = 0;
    for (const auto& sd : sides) {
      const double shift = rimShortfall(r, sd.slope, sd.level);
      model.resize(sd.p.size());
      for (size_t i = 0; i < sd.p.size(); ++i) model[i] = rimDrop(sd.p[i] - shift, r, sd.slope);
      cost += lineResidual(sd, model);
      if (r == 0) n += static_cast<double>(sd.p.size());
    }
    if (r == 0) sharpCost = cost;
    if (cost < bestCost) bestCost = cost, best = r;
  }
  const double dof = n - 2.0 * static_cast<double>(sides.size()) - 1.0;
  if (!(dof > 0) || !(bestCost > 0)) return best;
  const double gain = (sharpCost - bestCost) / (bestCost / dof);
  return gain > kRimEvidence ? best : 0.0;
}

// Moves the hidden sides of rect out by what their rounded rims hide.
void widenRoundedRims(const RimProfile (&rims)[4], Rect4& rect) {
  std::vector<RimBins> hidden;
  int slot[4];
  for (int k = 0; k < 4; ++k) {
    RimBins bins;
    slot[k] = -1;
    if (binRim(rims[k], bins)) {
      slot[k] = static_cast<int>(hidden.size());
      hidden.push_back(std::move(bins));
    }
  }
  if (hidden.empty()) return;
  const double radius = fitRimRadius(hidden);
  if (radius < kRimMin) return;
  for (int k = 0; k < 4; ++k)
    if (slot[k] >= 0)
      rect.d[k] += rimShortfall(radius, hidden[slot[k]].slope, hidden[slot[k]].level);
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
  void scanSide(const Rect4& r, int k, std::vector<Sample>& out, RimProfile* rim = nullptr) const {
    const Side side = sideAtRim(r, k);
    if (rim) {
      rim->level = side.top;
      rim->slope = side.d / (b_.c - side.top);
    }
    forEachLine(side, [&](int line) {
      double edge = 0;
      if (!edgeOnLine(side, line, edge)) return;
      cv::Point2d q;
      if (!atLevel(side, line, edge, q)) return;
      out.push_back({q, k});
      if (rim) profileLine(side, line, edge, q, *rim);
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

  // Heights of one line's pixels walking inwards from its edge qe, placed
  // by where their rays cross the rim's level. Over these few pixels that
  // crossing moves evenly (the camera looks nearly straight down), so two
  // rays place them all.
  void profileLine(const Side& side, int line, double edge, const cv::Point2d& qe,
                   RimProfile& rim) const {
    const int e = static_cast<int>(std::lround(edge));
    const int first = e - side.s, last = e - side.s * kRimPixels;
    cv::Point2d q1, qn;
    if (!atLevel(side, line, first, q1) || !atLevel(side, line, last, qn)) return;
    const double p1 = side.m.dot(q1 - qe), step = side.m.dot(qn - q1) / (kRimPixels - 1);
    if (rim.pixel == 0) rim.pixel = std::abs(step);
    for (int i = 0; i < kRimPixels; ++i) {
      const double z = heightAt(side, line, first - side.s * i);
      if (z > kNoReading) rim.samples.emplace_back(p1 + step * i, z);
    }
  }

  // Side k at the level of the top's rim next to it: an overfilled
  // carton's top is lower at its rims than on average.
  Side sideAtRim(const Rect4& r, int k) const {
    Side side = sideOf(r, k, hTop_);
    std::vector<double> levels;
    forEachLine(side, [&](int line) {
      double level = 0;
      // Lines whose window does not begin on the top say nothing of it.
      if (rimLevel(side, line, level) && level > 0.6 * hTop_) levels.push_back(level);
    });
    if (levels.size() >= 3) {
      const double level = median(std::move(levels));
      if (level > 0.8 * hTop_ && level < 1.25 * hTop_) side = sideOf(r, k, level);
    }
    return side;
  }

  bool atLevel(const Side& sd, int line, double across, cv::Point2d& q) const {
    return sd.horizontal ? rayAtHeight(cam_, b_, across, line, sd.top, q)
                         : rayAtHeight(cam_, b_, line, across, sd.top, q);
  }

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
      if (j - i >= kShadowRun && i >= kMargin - 2 && (j == n || al[j] <= 0.4))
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
  constexpr int kPasses = 3;
  RimProfile rims[4];
  bool settled = false;
  for (int it = 0; it < kPasses; ++it) {
    samples.clear();
    const bool last = it == kPasses - 1;
    for (int k = 0; k < 4; ++k) {
      rims[k].samples.clear();
      scanner.scanSide(rect, k, samples, last && rect.d[k] > 0 ? &rims[k] : nullptr);
    }
    const Rect4 next = fitRectangle(rect, samples);
    // A fit that turns or shifts a side implausibly far has locked onto
    // something else; keep the last sane rectangle.
    if (!(std::abs(next.theta - rect.theta) < 0.3)) break;
    bool sane = true;
    for (int k = 0; k < 4; ++k)
      sane = sane && std::isfinite(next.d[k]) && std::abs(next.d[k] - rect.d[k]) < 50;
    if (!sane) break;
    rect = next;
    settled = last;
  }
  edgeSamples = static_cast<int>(samples.size());
  if (settled) widenRoundedRims(rims, rect);
  return rect;
}

}  // namespace orva::ruler::detail
