// Ray casting of the measuring scene. Every pixel's ray is written as
// d = (a, b, 1) in camera coordinates with a = (u - cx) / fx and
// b = (v - cy) / fy, so the ray parameter of a hit is directly the depth Z
// along the optical axis. Everything a ray meets is a plane or a slab, which
// keeps the cost at a few multiply-adds per pixel and lets 1280 x 720 render
// well inside a 33 ms frame period on one core.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "orva_sim/scene.h"

namespace orva::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Beyond this a depth sensor of this class returns nothing.
constexpr double kMaxRangeMm = 10000.0;

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Orientation of the camera in floor coordinates: col[i] is camera axis i
// expressed in the floor frame (X, Y along the floor, Z up). With no tilt the
// camera x and y axes are the floor X and Y and the optical axis points down.
struct Pose {
  Vec3 col[3];
  double height = 0;
};

Pose poseOf(const Scene& s) {
  const double p = s.pitch_deg * kPi / 180.0;
  const double q = s.roll_deg * kPi / 180.0;
  const double cp = std::cos(p), sp = std::sin(p), cq = std::cos(q), sq = std::sin(q);
  // R = Rx(pitch) * Ry(roll) tilts the camera; the last row is negated because
  // the untilted optical axis is floor -Z.
  const double r[3][3] = {{cq, 0.0, sq}, {sp * sq, cp, -sp * cq}, {-(-cp * sq), -sp, -(cp * cq)}};
  Pose pose;
  for (int c = 0; c < 3; ++c) pose.col[c] = {r[0][c], r[1][c], r[2][c]};
  pose.height = s.camera_height_mm;
  return pose;
}

struct Rgb {
  float r, g, b;
};

// Light from above, slightly from -X/-Y, so that the box top and each side
// face get a different brightness whatever the yaw.
const Vec3 kLight = [] {
  Vec3 l{-0.45, -0.3, 1.0};
  return l * (1.0 / std::sqrt(dot(l, l)));
}();
constexpr Rgb kFloorAlbedo{150, 152, 158};
constexpr Rgb kBoxAlbedo{205, 150, 95};
constexpr float kEdgeShade = 0.35f;

float shade(Vec3 normal) {
  return 0.35f + 0.65f * static_cast<float>(std::max(0.0, dot(normal, kLight)));
}

// A patch of the top face that returns no depth, in box-frame mm.
struct Patch {
  double x, y, r2;
};

struct BoxCast {
  Vec3 half;                             // half extents in the box frame
  Vec3 origin;                           // camera centre in the box frame
  Vec3 da, db, d0;                       // ray direction in the box frame = da * a + db * b + d0
  float faceShade[3][2];                 // [axis][0: negative face, 1: positive face]
  int u0 = 0, u1 = -1, v0 = 0, v1 = -1;  // pixel window to test (inclusive)
  // Carton shape: the solid is the plain box up to capLow = height - radius,
  // and above it the height field topHeight() up to height + rise.
  bool shaped = false;
  double rise = 0, radius = 0, capLow = 0, capHigh = 0;
  std::vector<Patch> dark;
};

Vec3 toBoxFrame(Vec3 v, double c, double s) { return {c * v.x + s * v.y, -s * v.x + c * v.y, v.z}; }

uint64_t mix64(uint64_t z);
void placeDarkPatches(const Scene& scene, size_t boxIndex, BoxCast& bc, double share);

BoxCast prepareBox(const Scene& scene, const Pose& pose, const Intrinsics& k, const Box& box,
                   size_t boxIndex, int width, int height) {
  BoxCast bc;
  bc.rise = box.top_rise_mm;
  bc.radius = box.edge_radius_mm;
  bc.shaped = bc.rise > 0.0 || bc.radius > 0.0;
  bc.capLow = box.height_mm - bc.radius;
  bc.capHigh = box.height_mm + bc.rise;
  const double yaw = box.yaw_deg * kPi / 180.0;
  const double c = std::cos(yaw), s = std::sin(yaw);
  bc.half = {box.length_mm / 2, box.width_mm / 2, box.height_mm / 2};
  if (box.dark_share > 0.0) placeDarkPatches(scene, boxIndex, bc, box.dark_share);
  const Vec3 rel{-box.center_x_mm, -box.center_y_mm, pose.height - bc.half.z};
  bc.origin = toBoxFrame(rel, c, s);
  bc.da = toBoxFrame(pose.col[0], c, s);
  bc.db = toBoxFrame(pose.col[1], c, s);
  bc.d0 = toBoxFrame(pose.col[2], c, s);
  // Box-frame axes back in the floor frame, for the face normals.
  const Vec3 axes[3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    bc.faceShade[i][0] = shade(axes[i] * -1.0);
    bc.faceShade[i][1] = shade(axes[i]);
  }

  // Only pixels inside the projected corners can see the box.
  double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
  bool behind = false;
  for (int corner = 0; corner < 8; ++corner) {
    const double lx = (corner & 1) ? bc.half.x : -bc.half.x;
    const double ly = (corner & 2) ? bc.half.y : -bc.half.y;
    const double z = (corner & 4) ? bc.capHigh : 0.0;
    const double x = box.center_x_mm + c * lx - s * ly;
    const double y = box.center_y_mm + s * lx + c * ly;
    double u, v;
    if (!projectFloorPoint(scene, k, x, y, z, u, v)) {
      behind = true;
      break;
    }
    umin = std::min(umin, u);
    umax = std::max(umax, u);
    vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  if (behind) {
    bc.u0 = 0, bc.u1 = width - 1, bc.v0 = 0, bc.v1 = height - 1;
  } else {
    bc.u0 = static_cast<int>(std::max(0.0, std::floor(umin) - 1));
    bc.u1 = static_cast<int>(std::min(width - 1.0, std::ceil(umax) + 1));
    bc.v0 = static_cast<int>(std::max(0.0, std::floor(vmin) - 1));
    bc.v1 = static_cast<int>(std::min(height - 1.0, std::ceil(vmax) + 1));
  }
  return bc;
}

// One slab of the box: narrows [tnear, tfar] and remembers which face the ray
// enters through. Scalars only, so the per-pixel loop stays in registers.
inline bool slab(double o, double d, double h, int ax, double& tnear, double& tfar, int& axis,
                 int& side) {
  if (std::abs(d) < 1e-12) return std::abs(o) <= h;
  const double inv = 1.0 / d;
  double t1 = (-h - o) * inv, t2 = (h - o) * inv;
  int s = 0;
  if (t1 > t2) {
    std::swap(t1, t2);
    s = 1;
  }
  if (t1 > tnear) {
    tnear = t1;
    axis = ax;
    side = s;
  }
  if (t2 < tfar) tfar = t2;
  return true;
}

// Returns the entry depth (> 0) or +inf, and the entry face.
inline double castBox(const BoxCast& bc, const Vec3& d, int& axis, int& side) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double tnear = -kInf, tfar = kInf;
  if (!slab(bc.origin.x, d.x, bc.half.x, 0, tnear, tfar, axis, side) ||
      !slab(bc.origin.y, d.y, bc.half.y, 1, tnear, tfar, axis, side) ||
      !slab(bc.origin.z, d.z, bc.half.z, 2, tnear, tfar, axis, side)) {
    return kInf;
  }
  if (tnear > tfar || tnear <= 0.0) return kInf;
  return tnear;
}

// Height of the carton's top at box-frame (x, y) inside the footprint: the
// plain top, raised by a pillow-shaped rise (zero with a non-zero slope at
// the rims, like an overfilled carton's flaps) and lowered by the rounding
// of the top edges.
inline double topHeight(const BoxCast& bc, double x, double y) {
  const double fx = x / bc.half.x, fy = y / bc.half.y;
  double h =
      2.0 * bc.half.z + bc.rise * std::max(0.0, 1.0 - fx * fx) * std::max(0.0, 1.0 - fy * fy);
  if (bc.radius > 0.0) {
    const double px = std::max(0.0, bc.radius - (bc.half.x - std::abs(x)));
    const double py = std::max(0.0, bc.radius - (bc.half.y - std::abs(y)));
    const double d2 = std::min(bc.radius * bc.radius, px * px + py * py);
    h -= bc.radius - std::sqrt(bc.radius * bc.radius - d2);
  }
  return h;
}

// Ray against the slab [-hx, hx] x [-hy, hy] x [z0, z1] in a frame whose z
// starts at the floor; o is the camera there. Returns false on a miss.
inline bool castRange(const BoxCast& bc, Vec3 o, const Vec3& d, double z0, double z1, double& tnear,
                      double& tfar, int& axis, int& side) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  tnear = -kInf, tfar = kInf;
  if (!slab(o.x, d.x, bc.half.x, 0, tnear, tfar, axis, side) ||
      !slab(o.y, d.y, bc.half.y, 1, tnear, tfar, axis, side) ||
      !slab(o.z - 0.5 * (z0 + z1), d.z, 0.5 * (z1 - z0), 2, tnear, tfar, axis, side)) {
    return false;
  }
  return tnear <= tfar && tnear > 0.0;
}

// A shaped carton: the first point of the ray below the top's height field
// within the cap layer, found by marching and bisection; below the cap the
// plain box. onTop tells whether the hit lies on the top (the cap).
inline double castShaped(const BoxCast& bc, const Vec3& d, int& axis, int& side, bool& onTop,
                         double& hx, double& hy) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Vec3 o{bc.origin.x, bc.origin.y, bc.origin.z + bc.half.z};
  double tn, tf;
  onTop = false;
  if (castRange(bc, o, d, bc.capLow, bc.capHigh, tn, tf, axis, side)) {
    // Away from the rounded rims the top is a gentle slope, and the depth
    // where the ray meets it is the fixed point of "height under the ray
    // point -> depth of that height", reached in a few steps.
    if (d.z < -1e-9) {
      double t = tn, x = 0, y = 0;
      for (int it = 0; it < 8; ++it) {
        x = o.x + t * d.x, y = o.y + t * d.y;
        t = (o.z - topHeight(bc, x, y)) / -d.z;
      }
      x = o.x + t * d.x, y = o.y + t * d.y;
      if (std::abs(x) < bc.half.x - bc.radius && std::abs(y) < bc.half.y - bc.radius && t >= tn &&
          t <= tf && std::abs(o.z + t * d.z - topHeight(bc, x, y)) < 1e-6) {
        axis = 2, side = 1;
        onTop = true;
        hx = x, hy = y;
        return t;
      }
    }
    const auto below = [&](double t) {
      const double x = o.x + t * d.x, y = o.y + t * d.y;
      return o.z + t * d.z <= topHeight(bc, x, y);
    };
    // Steps of a quarter millimetre of height sample the rounded rims; a ray
    // grazing a rim closer than that may pass it, moving the silhouette by
    // a fraction of that.
    const int kSteps =
        std::clamp(static_cast<int>(std::ceil(4.0 * (tf - tn) * std::abs(d.z))), 8, 96);
    const double step = (tf - tn) / kSteps;
    double prev = tn;
    for (int i = 0; i <= kSteps; ++i) {
      const double t = i == kSteps ? tf : tn + i * step;
      if (!below(t)) {
        prev = t;
        continue;
      }
      double lo = prev, hi = t;
      if (i > 0) {
        for (int it = 0; it < 16; ++it) {
          const double mid = 0.5 * (lo + hi);
          (below(mid) ? hi : lo) = mid;
        }
      }
      axis = 2, side = 1;
      onTop = true;
      hx = o.x + hi * d.x, hy = o.y + hi * d.y;
      return hi;
    }
  }
  if (bc.capLow <= 0.0 || !castRange(bc, o, d, 0.0, bc.capLow, tn, tf, axis, side)) return kInf;
  return tn;
}

uint64_t mix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Patches of a dark or shiny top, fixed per box and seed: discs of about a
// tenth of the shorter side at random places until a grid over the top finds
// the requested share covered.
void placeDarkPatches(const Scene& scene, size_t boxIndex, BoxCast& bc, double share) {
  uint64_t state = mix64(mix64(scene.seed) ^ (0x2545f4914f6cdd1dULL * (boxIndex + 1)));
  const auto uniform = [&state] {
    state = mix64(state);
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  };
  constexpr int kGrid = 48;
  std::vector<uint8_t> covered(kGrid * kGrid, 0);
  int count = 0;
  const double r = 0.1 * std::min(bc.half.x, bc.half.y) * 2.0;
  while (count < share * kGrid * kGrid && bc.dark.size() < 400) {
    const double rr = r * (0.6 + 0.8 * uniform());
    const Patch p{(2 * uniform() - 1) * bc.half.x, (2 * uniform() - 1) * bc.half.y, rr * rr};
    bc.dark.push_back(p);
    for (int j = 0; j < kGrid; ++j) {
      for (int i = 0; i < kGrid; ++i) {
        const double x = ((i + 0.5) / kGrid * 2 - 1) * bc.half.x,
                     y = ((j + 0.5) / kGrid * 2 - 1) * bc.half.y;
        uint8_t& c = covered[j * kGrid + i];
        if (!c && (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y) <= p.r2) c = 1, ++count;
      }
    }
  }
}

inline bool inDarkPatch(const BoxCast& bc, double x, double y) {
  for (const Patch& p : bc.dark)
    if ((x - p.x) * (x - p.x) + (y - p.y) * (y - p.y) <= p.r2) return true;
  return false;
}

// Pixels whose surface the projector (or the second lens) at `baseline` mm
// along the camera's x axis cannot see. Both look the same way, so a point
// at depth z in column u appears in the projector's column u - fx * b / z on
// the same row; going away from the projector, a pixel whose projector
// column is not beyond every column seen so far lies behind a nearer
// surface.
void markShadows(double baseline, double fx, int width, int height, const std::vector<float>& z,
                 std::vector<uint8_t>& dead) {
  const double fb = fx * baseline;
  for (int v = 0; v < height; ++v) {
    const float* zr = z.data() + static_cast<size_t>(v) * width;
    uint8_t* dr = dead.data() + static_cast<size_t>(v) * width;
    double seen = baseline > 0 ? std::numeric_limits<double>::infinity()
                               : -std::numeric_limits<double>::infinity();
    for (int i = 0; i < width; ++i) {
      const int u = baseline > 0 ? width - 1 - i : i;
      if (zr[u] == 0.0f) continue;
      const double up = u - fb / zr[u];
      if (baseline > 0 ? up > seen : up < seen) {
        dr[u] = 1;
      } else {
        seen = up;
      }
    }
  }
}

// Standard normal quantiles at 4096 evenly spaced probabilities: indexing it
// with 12 random bits gives a normal deviate for the price of a load.
constexpr int kGaussBits = 12;
const std::array<float, 1 << kGaussBits>& gaussTable() {
  static const auto table = [] {
    std::array<float, 1 << kGaussBits> t{};
    const int n = 1 << kGaussBits;
    double x = 0.0;
    for (int i = n / 2; i < n; ++i) {
      const double p = (i + 0.5) / n;
      for (int it = 0; it < 30; ++it) {  // Newton on Phi(x) = p, warm-started
        const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
        const double pdf = std::exp(-0.5 * x * x) / std::sqrt(2.0 * kPi);
        const double step = (cdf - p) / pdf;
        x -= step;
        if (std::abs(step) < 1e-12) break;
      }
      t[i] = static_cast<float>(x);
      t[n - 1 - i] = static_cast<float>(-x);
    }
    return t;
  }();
  return table;
}

// Where two neighbours differ by more than this, they lie on different
// surfaces: the sensor sees a depth edge there.
inline bool depthEdge(float a, float b) {
  if ((a == 0.0f) != (b == 0.0f)) return true;
  return std::abs(a - b) > 10.0f + 0.01f * std::max(a, b);
}

inline uint16_t toDepth(double z) {
  if (!(z > 0.5) || z > kMaxRangeMm) return 0;
  return static_cast<uint16_t>(z + 0.5);
}

// Realistic sensor: jittered, mixed and missing pixels in a band along depth
// edges, random dropouts everywhere, axial noise growing with distance
// squared, and 1 mm quantisation. The stereo model differs in its axial
// noise only: zero at the lens, 2 mm at one metre.
void applyNoise(const Scene& scene, int width, int height, uint64_t frameIndex,
                const std::vector<float>& z, std::vector<uint16_t>& out) {
  const auto& gauss = gaussTable();
  const size_t n = static_cast<size_t>(width) * height;
  thread_local std::vector<uint8_t> band;
  band.assign(n, 0);
  constexpr int kBand = 2;  // lateral jitter of 0.8 px reaches about 2 px
  for (int v = 0; v < height; ++v) {
    const float* row = z.data() + static_cast<size_t>(v) * width;
    const float* below = v + 1 < height ? row + width : nullptr;
    for (int u = 0; u < width; ++u) {
      const bool edge = (u + 1 < width && depthEdge(row[u], row[u + 1])) ||
                        (below && depthEdge(row[u], below[u]));
      if (!edge) continue;
      for (int y = std::max(0, v - kBand); y <= std::min(height - 1, v + kBand + 1); ++y) {
        uint8_t* b = band.data() + static_cast<size_t>(y) * width;
        const int x0 = std::max(0, u - kBand), x1 = std::min(width - 1, u + kBand + 1);
        std::memset(b + x0, 1, static_cast<size_t>(x1 - x0 + 1));
      }
    }
  }

  const uint64_t key = mix64(mix64(scene.seed) ^ (frameIndex * 0xd6e8feb86659fd93ULL));
  const bool stereo = scene.noise == Noise::Stereo;
  constexpr uint64_t kGaussMask = (1u << kGaussBits) - 1;
  constexpr uint32_t kDropout = 66;        // of 65536: about 0.1 % of all pixels
  constexpr uint32_t kEdgeMissing = 7864;  // 12 % of the edge band
  constexpr uint32_t kEdgeMixed = 16384;   // next 13 %: flying pixels between surfaces
  constexpr float kJitterPx = 0.8f;
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      const size_t i = static_cast<size_t>(v) * width + u;
      const uint64_t r = mix64(key + i);
      float src = z[i];
      if (band[i]) {
        const uint64_t r2 = mix64(r ^ 0x5851f42d4c957f2dULL);
        const auto pick = static_cast<uint32_t>((r2 >> 24) & 0xffff);
        if (pick < kEdgeMissing) {
          out[i] = 0;
          continue;
        }
        if (pick < kEdgeMixed) {
          float lo = 0, hi = 0;
          for (int y = std::max(0, v - 1); y <= std::min(height - 1, v + 1); ++y) {
            for (int x = std::max(0, u - 1); x <= std::min(width - 1, u + 1); ++x) {
              const float s = z[static_cast<size_t>(y) * width + x];
              if (s == 0.0f) continue;
              lo = lo == 0.0f ? s : std::min(lo, s);
              hi = std::max(hi, s);
            }
          }
          const float alpha = static_cast<float>((r2 >> 40) & 0xffff) / 65536.0f;
          src = lo + alpha * (hi - lo);
        } else {
          const int dx = static_cast<int>(std::lround(kJitterPx * gauss[r2 & kGaussMask]));
          const int dy =
              static_cast<int>(std::lround(kJitterPx * gauss[(r2 >> kGaussBits) & kGaussMask]));
          const int x = std::clamp(u + dx, 0, width - 1);
          const int y = std::clamp(v + dy, 0, height - 1);
          src = z[static_cast<size_t>(y) * width + x];
        }
      }
      if (src == 0.0f || static_cast<uint32_t>(r >> 48) < kDropout) {
        out[i] = 0;
        continue;
      }
      float sigma;
      if (stereo) {
        const float m = src * 0.001f;
        sigma = 2.0f * m * m;
      } else {
        const float m = src * 0.001f - 0.4f;
        sigma = 1.2f + 1.9f * m * m;
      }
      out[i] = toDepth(src + sigma * gauss[r & kGaussMask]);
    }
  }
}

}  // namespace

Intrinsics intrinsicsFor(const Scene& scene, int width, int height) {
  Intrinsics k;
  k.fx = (width / 2.0) / std::tan(scene.hfov_deg * kPi / 360.0);
  k.fy = k.fx;
  k.cx = (width - 1) / 2.0;
  k.cy = (height - 1) / 2.0;
  return k;
}

bool projectFloorPoint(const Scene& scene, const Intrinsics& k, double x_mm, double y_mm,
                       double z_mm, double& u, double& v) {
  const Pose pose = poseOf(scene);
  const Vec3 rel{x_mm, y_mm, z_mm - pose.height};
  // The pose matrix is orthogonal: its transpose takes floor to camera.
  const double xc = dot(pose.col[0], rel), yc = dot(pose.col[1], rel), zc = dot(pose.col[2], rel);
  if (zc <= 1e-9) return false;
  u = k.fx * xc / zc + k.cx;
  v = k.fy * yc / zc + k.cy;
  return true;
}

Frame render(const Scene& scene, int width, int height, uint64_t frameIndex) {
  Frame f;
  renderInto(scene, width, height, frameIndex, f);
  return f;
}

void renderInto(const Scene& scene, int width, int height, uint64_t frameIndex, Frame& f) {
  if (width <= 0 || height <= 0) {
    f = Frame{};
    return;
  }
  f.width = width;
  f.height = height;
  const size_t n = static_cast<size_t>(width) * height;
  f.depth_mm.resize(n);
  f.rgb.resize(n * 3);

  const Intrinsics k = intrinsicsFor(scene, width, height);
  const Pose pose = poseOf(scene);
  thread_local std::vector<float> z;
  z.resize(n);

  // Floor: depth along the ray (a, b, 1) is height / -dirZ, where dirZ is
  // linear in a and b. Its colour is the same everywhere under a distant light.
  const float floorShade = shade({0, 0, 1});
  thread_local std::vector<uint8_t> floorRow;
  floorRow.resize(static_cast<size_t>(width) * 3);
  for (int u = 0; u < width; ++u) {
    floorRow[3 * u + 0] = static_cast<uint8_t>(kFloorAlbedo.r * floorShade);
    floorRow[3 * u + 1] = static_cast<uint8_t>(kFloorAlbedo.g * floorShade);
    floorRow[3 * u + 2] = static_cast<uint8_t>(kFloorAlbedo.b * floorShade);
  }
  const double wa = pose.col[0].z / k.fx, wb = pose.col[1].z / k.fy;
  const double w0 = pose.col[2].z - wa * k.cx - wb * k.cy;
  for (int v = 0; v < height; ++v) {
    float* zr = z.data() + static_cast<size_t>(v) * width;
    uint8_t* cr = f.rgb.data() + static_cast<size_t>(v) * width * 3;
    std::memcpy(cr, floorRow.data(), floorRow.size());
    const double rowBase = w0 + wb * v;
    bool blind = false;
    for (int u = 0; u < width; ++u) {
      const double down = -(rowBase + wa * u);
      const double t = down > 1e-12 ? pose.height / down : 0.0;
      const bool seen = t > 0.0 && t <= kMaxRangeMm;
      zr[u] = seen ? static_cast<float>(t) : 0.0f;
      blind |= !seen;
    }
    if (blind) {  // rays above the horizon or out of range: black
      for (int u = 0; u < width; ++u) {
        if (zr[u] == 0.0f) std::memset(cr + 3 * u, 0, 3);
      }
    }
  }

  // Pixels that return no depth whatever the noise: dark patches, shadows.
  thread_local std::vector<uint8_t> dead;
  bool anyDead = false;
  const auto markDead = [&](size_t i, bool on) {
    if (!anyDead && on) {
      dead.assign(n, 0);
      anyDead = true;
    }
    if (anyDead) dead[i] = on;
  };
  for (size_t bi = 0; bi < scene.boxes.size(); ++bi) {
    const Box& box = scene.boxes[bi];
    const BoxCast bc = prepareBox(scene, pose, k, box, bi, width, height);
    for (int v = bc.v0; v <= bc.v1; ++v) {
      const double b = (v - k.cy) / k.fy;
      const Vec3 rowDir = bc.db * b + bc.d0;
      for (int u = bc.u0; u <= bc.u1; ++u) {
        const double a = (u - k.cx) / k.fx;
        const Vec3 d = bc.da * a + rowDir;
        int axis = 0, side = 0;
        bool onTop = false;
        double hx = 0, hy = 0;
        double t;
        if (bc.shaped) {
          t = castShaped(bc, d, axis, side, onTop, hx, hy);
        } else {
          t = castBox(bc, d, axis, side);
          onTop = axis == 2 && side == 1;
          if (onTop && !bc.dark.empty()) hx = bc.origin.x + t * d.x, hy = bc.origin.y + t * d.y;
        }
        const size_t i = static_cast<size_t>(v) * width + u;
        if (!(t <= kMaxRangeMm) || (z[i] != 0.0f && t >= z[i])) continue;
        z[i] = static_cast<float>(t);
        if (!bc.dark.empty() || anyDead)
          markDead(i, onTop && !bc.dark.empty() && inDarkPatch(bc, hx, hy));
        // Darken the face within about a pixel of its rims so the box edges
        // show as lines in the colour image.
        const double rim = 1.2 * t / k.fx;
        const bool onEdge = (axis != 0 && bc.half.x - std::abs(bc.origin.x + t * d.x) < rim) ||
                            (axis != 1 && bc.half.y - std::abs(bc.origin.y + t * d.y) < rim) ||
                            (axis != 2 && bc.half.z - std::abs(bc.origin.z + t * d.z) < rim);
        const float s = bc.faceShade[axis][side] * (onEdge ? kEdgeShade : 1.0f);
        uint8_t* c = f.rgb.data() + i * 3;
        c[0] = static_cast<uint8_t>(std::min(255.0f, kBoxAlbedo.r * s));
        c[1] = static_cast<uint8_t>(std::min(255.0f, kBoxAlbedo.g * s));
        c[2] = static_cast<uint8_t>(std::min(255.0f, kBoxAlbedo.b * s));
      }
    }
  }

  if (scene.shadow_baseline_mm != 0.0) {
    if (!anyDead) dead.assign(n, 0);
    anyDead = true;
    markShadows(scene.shadow_baseline_mm, k.fx, width, height, z, dead);
  }
  if (anyDead) {
    // Missing surfaces still occlude the projector, so they go after the
    // shadow pass.
    for (size_t i = 0; i < n; ++i)
      if (dead[i]) z[i] = 0.0f;
  }

  if (scene.noise != Noise::None) {
    applyNoise(scene, width, height, frameIndex, z, f.depth_mm);
  } else {
    for (size_t i = 0; i < n; ++i) f.depth_mm[i] = toDepth(z[i]);
  }
}

}  // namespace orva::sim
