// Box measurement from depth: per frame, the points standing above the
// reference plane, the largest connected object, its top-face height and its
// footprint (edge_fit.cpp refines the sides to sub-pixel edges); over the
// frames, the median and the spread judged against the thresholds.
#include "orva_ruler/box_measure.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "edge_fit.h"
#include "plane_geometry.h"

namespace orva::ruler {
namespace {

using detail::Basis;
using detail::basisOf;
using detail::clipRegion;
using detail::median;
using detail::Rect4;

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
  cv::Mat heights, mask, labels, stats, centroids, smooth;
  std::vector<cv::Mat> filtered;
  std::vector<float> hs, top;
};
Workspace& workspace() {
  thread_local Workspace ws;
  return ws;
}

constexpr int kMinArea = 25;
// The coarse pass looks at every second pixel.
constexpr int kStep = 2;

// Heights above the plane and the above-threshold mask, in single precision
// with the column part of n . ray precomputed: this is the per-pixel loop.
//
// Where the floor is noisy, a thin item barely stands out of single pixels'
// noise, so the mask is then taken from heights averaged over a few pixels
// against a threshold lowered by that average's smaller noise.
class HeightPass {
 public:
  HeightPass(const cv::Mat& depth, const Camera& cam, const Basis& b, double sigma)
      : depth_(depth), cam_(cam), b_(b), ka_(cam.width), c0_(static_cast<float>(b.c)) {
    for (int u = 0; u < cam.width; ++u) ka_[u] = static_cast<float>(b.n[0] * (u - cam.cx) / cam.fx);
    const double single = thresholdFor(sigma);
    smooth_ = single > kSmoothAbove;
    thr_ = static_cast<float>(smooth_ ? thresholdFor(sigma / kSmoothSpan) : single);
  }

  // Height an object must stand above the floor to be seen.
  double threshold() const { return thr_; }

  // Over area, every step-th pixel; a pixel with no reading gets -1e6.
  void run(cv::Rect area, int step, cv::Mat& heights, cv::Mat& mask, cv::Mat& scratch) const {
    const int w = (area.width + step - 1) / step, h = (area.height + step - 1) / step;
    heights.create(h, w, CV_32F);
    mask.create(h, w, CV_8U);
    for (int y = 0; y < h; ++y) {
      const int v = area.y + y * step;
      const uint16_t* dr = depth_.ptr<uint16_t>(v) + area.x;
      const float kv = static_cast<float>(b_.n[1] * (v - cam_.cy) / cam_.fy + b_.n[2]);
      float* hr = heights.ptr<float>(y);
      uint8_t* mk = mask.ptr<uint8_t>(y);
      const float* kr = ka_.data() + area.x;
      for (int x = 0; x < w; ++x) {
        const float z = dr[x * step];
        const float hh = c0_ + z * (kr[x * step] + kv);
        hr[x] = z > 0 ? hh : -1e6f;
        mk[x] = (z > 0) & (hh > thr_) ? 255 : 0;
      }
    }
    if (smooth_) {
      // Missing readings count as floor in the average.
      cv::max(heights, 0.0f, scratch);
      const int k = std::max(3, (kSmoothSpan + step - 1) / step | 1);
      cv::blur(scratch, scratch, cv::Size(k, k), cv::Point(-1, -1), cv::BORDER_REPLICATE);
      cv::compare(scratch, thr_, mask, cv::CMP_GT);
    }
  }

  // A dark or shiny patch that crosses the top returns no depth and would
  // cut the object in two. Gaps of missing readings up to kBridgeMm across
  // are closed; wider ones, or gaps with floor readings in them, still
  // separate objects.
  void bridgeMissing(const cv::Mat& heights, int step, cv::Mat& mask, cv::Mat& scratch) const {
    const double mmPerPixel = std::abs(b_.c) / cam_.fx * step;
    if (!(mmPerPixel > 0)) return;
    const int k = std::clamp(static_cast<int>(kBridgeMm / mmPerPixel) | 1, 3, 63);
    cv::morphologyEx(mask, scratch, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
    for (int y = 0; y < mask.rows; ++y) {
      const float* hr = heights.ptr<float>(y);
      const uint8_t* cr = scratch.ptr<uint8_t>(y);
      uint8_t* mk = mask.ptr<uint8_t>(y);
      for (int x = 0; x < mask.cols; ++x)
        if (hr[x] < -1e5f) mk[x] = cr[x];
    }
  }

 private:
  static double thresholdFor(double sigma) { return std::clamp(4.0 * sigma + 1.0, 5.0, 20.0); }
  // Above this single-pixel threshold (mm) the mask comes from averages over
  // kSmoothSpan x kSmoothSpan pixels.
  static constexpr double kSmoothAbove = 16.0;
  static constexpr int kSmoothSpan = 5;
  static constexpr double kBridgeMm = 30.0;

  const cv::Mat& depth_;
  const Camera& cam_;
  const Basis& b_;
  std::vector<float> ka_;
  float c0_;
  float thr_ = 0;
  bool smooth_ = false;
};

// Label of the largest component (-1 when there is none) and the two largest
// areas.
int largestComponent(const cv::Mat& stats, int n, int& bestArea, int& secondArea) {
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
}

// The object in the workspace's heights and labels: `area` is the image
// window of the fine pass, bounds the object's box inside it.
struct Blob {
  cv::Rect area;
  cv::Rect bounds;
  int label = -1;
  int pixels = 0;
};

// Coarse pass on every second pixel finds the object and whether there is
// another one; the fine pass then covers only the object's box.
// Components of the mask, the largest one's label and the two largest
// areas. When a second part is at least minSecond, gaps without depth are
// bridged first (rarely needed, so only then paid for).
int labelObjects(const HeightPass& pass, int step, Workspace& ws, int minSecond, int& bestArea,
                 int& secondArea) {
  int nl = cv::connectedComponentsWithStats(ws.mask, ws.labels, ws.stats, ws.centroids, 8, CV_32S);
  int best = largestComponent(ws.stats, nl, bestArea, secondArea);
  if (best < 0 || secondArea < minSecond) return best;
  pass.bridgeMissing(ws.heights, step, ws.mask, ws.smooth);
  nl = cv::connectedComponentsWithStats(ws.mask, ws.labels, ws.stats, ws.centroids, 8, CV_32S);
  return largestComponent(ws.stats, nl, bestArea, secondArea);
}

bool findObject(const HeightPass& pass, cv::Rect region, Workspace& ws, FrameBox& fb, Blob& blob) {
  pass.run(region, kStep, ws.heights, ws.mask, ws.smooth);
  int bestArea = 0, secondArea = 0;
  int best = labelObjects(pass, kStep, ws, kMinArea * 2 / (kStep * kStep), bestArea, secondArea);
  if (best < 0 || bestArea * kStep * kStep < kMinArea) return false;
  fb.severalObjects = secondArea >= std::max(kMinArea * 2 / (kStep * kStep), bestArea / 5);
  cv::Rect B(region.x + ws.stats.at<int>(best, cv::CC_STAT_LEFT) * kStep - kStep,
             region.y + ws.stats.at<int>(best, cv::CC_STAT_TOP) * kStep - kStep,
             (ws.stats.at<int>(best, cv::CC_STAT_WIDTH) + 2) * kStep,
             (ws.stats.at<int>(best, cv::CC_STAT_HEIGHT) + 2) * kStep);
  B &= region;
  pass.run(B, 1, ws.heights, ws.mask, ws.smooth);
  best = labelObjects(pass, 1, ws, kMinArea, bestArea, secondArea);
  if (best < 0 || bestArea < kMinArea) return false;
  blob.area = B;
  blob.label = best;
  blob.pixels = bestArea;
  blob.bounds = {ws.stats.at<int>(best, cv::CC_STAT_LEFT), ws.stats.at<int>(best, cv::CC_STAT_TOP),
                 ws.stats.at<int>(best, cv::CC_STAT_WIDTH),
                 ws.stats.at<int>(best, cv::CC_STAT_HEIGHT)};
  const cv::Rect o = blob.bounds + B.tl();
  fb.touchesBorder = o.x == region.x || o.y == region.y ||
                     o.x + o.width == region.x + region.width ||
                     o.y + o.height == region.y + region.height;
  return true;
}

// Top height: start from a high percentile (side faces are lower), then a
// trimmed mean of the points near it.
bool topHeight(Workspace& ws, const Blob& blob, double band, double& hTop) {
  std::vector<float>& hs = ws.hs;
  hs.clear();
  // A few thousand points fix the top height to hundredths of a millimetre;
  // large boxes are thinned on a regular grid.
  const int thin = std::max(1, static_cast<int>(std::sqrt(blob.pixels / 6000.0)));
  const cv::Rect& o = blob.bounds;
  for (int y = o.y; y < o.y + o.height; y += thin) {
    const int* lr = ws.labels.ptr<int>(y);
    const float* h = ws.heights.ptr<float>(y);
    for (int x = o.x; x < o.x + o.width; x += thin)
      if (lr[x] == blob.label && h[x] > -1e5f) hs.push_back(h[x]);  // bridged gaps have none
  }
  if (hs.size() < 10) return false;
  auto p80 = hs.begin() + (hs.size() * 8) / 10;
  std::nth_element(hs.begin(), p80, hs.end());
  hTop = *p80;
  for (int round = 0; round < 2; ++round) {
    std::vector<float>& top = ws.top;
    top.clear();
    for (float h : hs)
      if (std::abs(h - hTop) <= band) top.push_back(h);
    if (top.empty()) return false;
    hTop = trimmedMean(top);
  }
  return true;
}

// Highest point of the top face. An overfilled carton's top rises towards
// its middle, and the enclosing box must reach its peak, while a single
// noisy pixel must never set the height. So a smooth surface (the tensor
// product of quadratics along the footprint's two axes, which holds flat,
// tilted and pillow-shaped tops) is fitted robustly to the top's points away
// from the rims, and its maximum over the middle of the top is taken. On a
// flat top that maximum only reflects noise; it replaces the mean height
// only when it stands clearly above it.
double highestPoint(const Workspace& ws, const Blob& blob, const Camera& cam, const Basis& b,
                    const Rect4& rect, double hTop, double band) {
  const cv::Point2d m0 = rect.normal(0), m1 = rect.normal(1);
  const double a0 = 0.5 * (rect.d[0] + rect.d[2]), c0 = 0.5 * (rect.d[0] - rect.d[2]);
  const double a1 = 0.5 * (rect.d[1] + rect.d[3]), c1 = 0.5 * (rect.d[1] - rect.d[3]);
  if (!(a0 > 0) || !(a1 > 0)) return hTop;
  constexpr double kFitSpan = 0.85, kPeakSpan = 0.5;
  struct Pt {
    double x, y, z;
  };
  std::vector<Pt> pts;
  // A smooth surface of nine terms is fixed to a few tenths of a millimetre
  // by some five hundred points; more only cost time.
  const int thin = std::max(1, static_cast<int>(std::lround(std::sqrt(blob.pixels / 500.0))));
  const cv::Rect& o = blob.bounds;
  for (int y = o.y; y < o.y + o.height; y += thin) {
    const int* lr = ws.labels.ptr<int>(y);
    const float* h = ws.heights.ptr<float>(y);
    for (int x = o.x; x < o.x + o.width; x += thin) {
      if (lr[x] != blob.label || h[x] < hTop - 2 * band) continue;
      cv::Point2d q;
      if (!detail::rayAtHeight(cam, b, blob.area.x + x, blob.area.y + y, h[x], q)) continue;
      const double px = (m0.dot(q) - c0) / a0, py = (m1.dot(q) - c1) / a1;
      if (std::abs(px) < kFitSpan && std::abs(py) < kFitSpan) pts.push_back({px, py, h[x]});
    }
  }
  constexpr int kTerms = 9;
  if (pts.size() < 20 * kTerms) return hTop;
  const auto basis = [](double x, double y, double* t) {
    const double bx[3] = {1, x, x * x}, by[3] = {1, y, y * y};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t[3 * i + j] = bx[i] * by[j];
  };
  std::vector<uint8_t> use(pts.size(), 1);
  cv::Matx<double, kTerms, 1> coef;
  double sigma = 0;
  size_t used = 0;
  for (int round = 0; round < 3; ++round) {
    cv::Matx<double, kTerms, kTerms> A = cv::Matx<double, kTerms, kTerms>::zeros();
    cv::Matx<double, kTerms, 1> rhs = cv::Matx<double, kTerms, 1>::zeros();
    for (size_t i = 0; i < pts.size(); ++i) {
      if (!use[i]) continue;
      double t[kTerms];
      basis(pts[i].x, pts[i].y, t);
      for (int r = 0; r < kTerms; ++r) {
        rhs(r) += t[r] * pts[i].z;
        for (int c = r; c < kTerms; ++c) A(r, c) += t[r] * t[c];
      }
    }
    for (int r = 0; r < kTerms; ++r)
      for (int c = 0; c < r; ++c) A(r, c) = A(c, r);
    if (!cv::solve(A, rhs, coef, cv::DECOMP_CHOLESKY)) return hTop;
    std::vector<double> res;
    res.reserve(pts.size());
    std::vector<double> all(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
      double t[kTerms];
      basis(pts[i].x, pts[i].y, t);
      double f = 0;
      for (int r = 0; r < kTerms; ++r) f += coef(r) * t[r];
      all[i] = pts[i].z - f;
      if (use[i]) res.push_back(std::abs(all[i]));
    }
    sigma = std::max(0.3, 1.4826 * median(std::move(res)));
    used = 0;
    for (size_t i = 0; i < pts.size(); ++i) used += use[i] = std::abs(all[i]) < 3 * sigma;
    if (used < 20 * kTerms) return hTop;
  }
  double peak = -1e300;
  constexpr int kGrid = 8;
  for (int i = -kGrid; i <= kGrid; ++i) {
    for (int j = -kGrid; j <= kGrid; ++j) {
      double t[kTerms];
      basis(kPeakSpan * i / kGrid, kPeakSpan * j / kGrid, t);
      double f = 0;
      for (int r = 0; r < kTerms; ++r) f += coef(r) * t[r];
      peak = std::max(peak, f);
    }
  }
  // The fitted surface over the middle is known to about sigma * sqrt(5 / n)
  // per point; a peak within a few of those of the mean is a flat top.
  const double standardError = sigma * std::sqrt(5.0 / static_cast<double>(used));
  return peak > hTop + 4 * standardError ? peak : hTop;
}

// Initial footprint: minimum-area rectangle of the top face's row ends,
// taken to the top plane.
bool initialFootprint(const Workspace& ws, const Blob& blob, const Camera& cam, const Basis& b,
                      double hTop, double band, Rect4& rect) {
  std::vector<cv::Point2f> ends;
  const cv::Rect& o = blob.bounds;
  for (int y = o.y; y < o.y + o.height; ++y) {
    const int* lr = ws.labels.ptr<int>(y);
    const float* h = ws.heights.ptr<float>(y);
    int first = -1, last = -1;
    for (int x = o.x; x < o.x + o.width; ++x) {
      if (lr[x] == blob.label && std::abs(h[x] - hTop) <= band) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) continue;
    for (int x : {first, last}) {
      cv::Point2d q;
      if (detail::rayAtHeight(cam, b, blob.area.x + x, blob.area.y + y, hTop, q))
        ends.emplace_back(q);
    }
  }
  if (ends.size() < 6) return false;
  rect = detail::fromRotatedRect(cv::minAreaRect(ends));
  return true;
}

Measurement rejected(std::string why) {
  Measurement m;
  m.reason = std::move(why);
  return m;
}

bool within(float spread, float limit) { return !(limit > 0) || spread <= limit; }

// Why the frames cannot be measured, empty when they can. cam receives the
// frames' camera: a camera model that did not tell its frame size takes the
// size of the frames.
std::string checkFrames(const MeasureInput& in, Camera& cam) {
  if (in.depths.empty()) return "no frames";
  if (!in.colors.empty() && in.colors.size() != in.depths.size())
    return "colour and depth counts differ";
  cam = in.cam;
  const cv::Mat& d0 = in.depths.front();
  if (cam.width <= 0 || cam.height <= 0) {
    if (d0.empty()) return "empty depth frame";
    cam = Camera::fromDevice(static_cast<float>(cam.fx), static_cast<float>(cam.fy),
                             static_cast<float>(cam.cx), static_cast<float>(cam.cy), d0.cols,
                             d0.rows);
  }
  for (size_t i = 0; i < in.depths.size(); ++i) {
    const cv::Mat& d = in.depths[i];
    if (d.empty() || d.type() != CV_16UC1) return "depth frame empty or not 16-bit";
    if (d.cols != cam.width || d.rows != cam.height)
      return "depth frame size differs from the camera's";
    if (!in.colors.empty()) {
      const cv::Mat& c = in.colors[i];
      if (!c.empty() && (c.type() != CV_8UC3 || c.size() != d.size()))
        return "colour frame does not match its depth frame";
    }
  }
  return {};
}

constexpr size_t kMaxFiltered = 16;

// Temporal filter: pull each frame towards the per-pixel mean of the frames'
// readings by the filter weight. Missing readings stay missing.
std::vector<cv::Mat> temporalFilter(const std::vector<cv::Mat>& in, float weight,
                                    const Camera& cam) {
  const float w = std::clamp(std::isfinite(weight) ? weight : 0.0f, 0.0f, 1.0f);
  if (!(w > 0 && in.size() > 1 && in.size() <= kMaxFiltered)) return in;
  auto& filtered = workspace().filtered;
  const size_t nf = in.size();
  filtered.resize(nf);
  for (auto& f : filtered) f.create(cam.height, cam.width, CV_16UC1);
  const uint16_t* src[kMaxFiltered];
  uint16_t* dst[kMaxFiltered];
  const float keep = 1.0f - w;
  for (int v = 0; v < cam.height; ++v) {
    for (size_t i = 0; i < nf; ++i) {
      src[i] = in[i].ptr<uint16_t>(v);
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
  return filtered;
}

// Median of the frames' boxes, accepted when the spread of each dimension
// stays within its threshold; the outline comes from the frame whose length
// is the median one.
Measurement combine(const std::vector<FrameBox>& boxes, const Thresholds& limits,
                    const Plane& plane, const Camera& cam, cv::Rect region) {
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
  if (!within(sl, limits.length) || !within(sw, limits.width) || !within(sh, limits.height)) {
    Measurement r = rejected("frames disagree beyond the thresholds");
    r.spread = m.spread;
    return r;
  }
  size_t pick = 0;
  for (size_t i = 0; i < boxes.size(); ++i)
    if (std::abs(boxes[i].length - m.length) < std::abs(boxes[pick].length - m.length)) pick = i;
  const Basis b = basisOf(plane);
  const FrameBox& fb = boxes[pick];
  for (double z : {fb.height, 0.0})
    for (int k = 0; k < 4; ++k)
      m.vertices.push_back(cam.project(detail::toCamera(b, fb.corners[k], z)));
  m.accepted = 1;
  bool inside = true;
  for (const auto& fbx : boxes) inside = inside && !fbx.touchesBorder;
  for (const auto& p : m.vertices)
    inside = inside && p.x >= region.x - 0.5f && p.y >= region.y - 0.5f &&
             p.x <= region.x + region.width - 0.5f && p.y <= region.y + region.height - 0.5f;
  m.inRoi = inside ? 1 : 0;
  if (!inside) m.reason = "object not fully inside the region";
  return m;
}

Measurement measureFramesImpl(const MeasureInput& in) {
  Camera cam;
  if (std::string why = checkFrames(in, cam); !why.empty()) return rejected(std::move(why));
  const cv::Rect region = clipRegion(in.region, cam.width, cam.height);
  const std::vector<cv::Mat> depths = temporalFilter(in.depths, in.filterWeight, cam);

  Plane plane = in.plane;
  if (!plane.valid && !estimateFloor(depths.front(), cam, plane)) return rejected("no floor found");

  std::vector<FrameBox> boxes;
  for (const auto& d : depths) {
    FrameBox fb = measureFrame(d, cam, plane, region);
    if (!fb.found) return rejected("no object in a frame");
    if (fb.severalObjects) return rejected("more than one object in the region");
    boxes.push_back(fb);
  }
  return combine(boxes, in.thresholds, plane, cam, region);
}

}  // namespace

FrameBox measureFrame(const cv::Mat& depth, const Camera& cam, const Plane& plane,
                      cv::Rect region) {
  FrameBox fb;
  if (depth.empty() || depth.type() != CV_16UC1 || !cam.valid() || !plane.valid) return fb;
  if (depth.cols != cam.width || depth.rows != cam.height) return fb;
  const cv::Rect R = clipRegion(region, depth.cols, depth.rows);
  const Basis b = basisOf(plane);
  Workspace& ws = workspace();
  const HeightPass pass(depth, cam, b, plane.sigma);
  const double thr = pass.threshold();

  Blob blob;
  if (!findObject(pass, R, ws, fb, blob)) return fb;
  const double band = std::max(5.0, 3.0 * plane.sigma);
  double hTop = 0;
  if (!topHeight(ws, blob, band, hTop) || !(hTop > thr)) return fb;
  Rect4 rect;
  if (!initialFootprint(ws, blob, cam, b, hTop, band, rect)) return fb;
  int edgeSamples = 0;
  rect = detail::refineFootprint(depth, cam, b, hTop, rect, edgeSamples);

  const double a = rect.d[0] + rect.d[2], c = rect.d[1] + rect.d[3];
  if (!(a > 0) || !(c > 0)) return fb;
  fb.found = true;
  fb.length = std::max(a, c);
  fb.width = std::min(a, c);
  fb.height = highestPoint(ws, blob, cam, b, rect, hTop, band);
  fb.edgeSamples = edgeSamples;
  for (int k = 0; k < 4; ++k) fb.corners[k] = rect.corner(k);
  return fb;
}

Measurement measureFrames(const MeasureInput& in) noexcept {
  try {
    return measureFramesImpl(in);
  } catch (const std::exception& e) {
    return rejected(std::string("internal error: ") + e.what());
  } catch (...) {
    return rejected("internal error");
  }
}

}  // namespace orva::ruler
