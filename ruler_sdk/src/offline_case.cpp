/*
 * Stores one measurement as a folder and replays it later. The writer turns camera data, regions,
 * thresholds, plane and images into YAML and PNG files, the reader rebuilds the same structure
 * from them, and a third function feeds that structure to the measurement. The folder layout is
 * the contract between writer and reader: camera.yml, reference/depth_N.png, frames/depth_N.png
 * with an optional color_N.png, and an optional truth.yml. The reader fills a local case and hands
 * it over as its last step, so a failed read leaves the caller's case untouched.
 */
#include "orva_ruler/offline_case.h"

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "orva_guard/yaml_guard.h"

namespace orva::ruler {
namespace fs = std::filesystem;
namespace {

// Returns false so that a caller can record the message and leave in one statement; with a null
// pointer the message is dropped.
bool fail(std::string* error, const std::string& msg) {
  if (error) *error = msg;
  return false;
}

// An empty rectangle is left out of the file. readRect then finds no sequence under the key and
// returns an empty rectangle, so "no region" survives the round trip.
void writeRect(cv::FileStorage& out, const char* key, cv::Rect r) {
  if (r.width > 0 && r.height > 0) out << key << std::vector<int>{r.x, r.y, r.width, r.height};
}

// Anything but a sequence of four numbers gives an empty rectangle, which clipRegion later takes
// as the whole image. Reals are cut towards zero, so 10.9 becomes 10.
cv::Rect readRect(const cv::FileNode& n) {
  if (!n.isSeq() || n.size() != 4) return {};
  std::vector<int> v;
  for (const auto& e : n) {
    if (!e.isInt() && !e.isReal()) return {};
    v.push_back(static_cast<int>(static_cast<double>(e)));
  }
  return {v[0], v[1], v[2], v[3]};
}

// A missing key and a non-numeric value both give the fallback, so older or hand-written files may
// leave keys out.
double readNum(const cv::FileNode& n, double fallback) {
  return (n.isInt() || n.isReal()) ? static_cast<double>(n) : fallback;
}

// Reads name_0.png, name_1.png ... until the first missing index.
bool readSeries(const fs::path& dir, const std::string& name, int flags, std::vector<cv::Mat>& out,
                std::string* error) {
  for (int i = 0;; ++i) {
    const fs::path p = dir / (name + "_" + std::to_string(i) + ".png");
    // Having no file at all also counts as success; the caller decides which series must not be
    // empty.
    if (!fs::exists(p)) return true;
    cv::Mat m = cv::imread(p.string(), flags);
    // A file that exists but does not decode fails the whole read instead of ending the series
    // early.
    if (m.empty()) return fail(error, "cannot read " + p.string());
    out.push_back(m);
  }
}

}  // namespace

bool writeOfflineCase(const std::string& dir, const OfflineCase& c, std::string* error) noexcept {
  try {
    const fs::path root(dir);
    fs::create_directories(root / "reference");
    fs::create_directories(root / "frames");
    {
      // The inner scope closes the storage, so camera.yml is complete before the first image is
      // written.
      cv::FileStorage out((root / "camera.yml").string(), cv::FileStorage::WRITE);
      if (!out.isOpened()) return fail(error, "cannot write camera.yml");
      out << "fx" << c.cam.fx << "fy" << c.cam.fy << "cx" << c.cam.cx << "cy" << c.cam.cy;
      out << "width" << c.cam.width << "height" << c.cam.height << "serial" << c.serial;
      writeRect(out, "calibration_roi", c.calibrationRoi);
      writeRect(out, "effective_roi", c.effectiveRoi);
      out << "length_threshold" << c.thresholds.length << "width_threshold" << c.thresholds.width
          << "height_threshold" << c.thresholds.height << "filter_weight" << c.filterWeight;
      // The reader takes these five values by position: normal x, y, z, then c, then sigma.
      // Without a valid plane the key is omitted and measureOfflineCase fits one from the first
      // reference frame.
      if (c.plane.valid) {
        out << "plane"
            << std::vector<double>{c.plane.n[0], c.plane.n[1], c.plane.n[2], c.plane.c,
                                   c.plane.sigma};
      }
    }
    for (size_t i = 0; i < c.references.size(); ++i) {
      if (!cv::imwrite((root / "reference" / ("depth_" + std::to_string(i) + ".png")).string(),
                       c.references[i]))
        return fail(error, "cannot write a reference frame");
    }
    for (size_t i = 0; i < c.depths.size(); ++i) {
      const std::string idx = std::to_string(i);
      // Colour is optional per frame, but a skipped index ends the colour series on reading. If
      // frame 1 of 3 has no colour, one colour image comes back for three depths, and
      // measureOfflineCase then passes no colours on.
      if (i < c.colors.size() && !c.colors[i].empty() &&
          !cv::imwrite((root / "frames" / ("color_" + idx + ".png")).string(), c.colors[i]))
        return fail(error, "cannot write a colour frame");
      if (!cv::imwrite((root / "frames" / ("depth_" + idx + ".png")).string(), c.depths[i]))
        return fail(error, "cannot write a depth frame");
    }
    if (c.hasTruth) {
      cv::FileStorage out((root / "truth.yml").string(), cv::FileStorage::WRITE);
      out << "length" << c.truthLength << "width" << c.truthWidth << "height" << c.truthHeight;
    }
    return true;
  } catch (const std::exception& e) {
    return fail(error, e.what());
  } catch (...) {
    return fail(error, "unknown error");
  }
}

bool readOfflineCase(const std::string& dir, OfflineCase& c, std::string* error) noexcept {
  try {
    const fs::path root(dir);
    const fs::path camPath = root / "camera.yml";
    if (!fs::is_regular_file(camPath)) return fail(error, "no camera.yml in " + dir);
    OfflineCase k;
    {
      cv::FileStorage in;
      std::string why;
      if (!guard::openCheckedYaml(camPath.string(), in, &why))
        return fail(error, "cannot load camera.yml: " + why);
      const int w = static_cast<int>(readNum(in["width"], 0)),
                h = static_cast<int>(readNum(in["height"], 0));
      // Missing intrinsics are passed as -1, which fromDevice treats as not given.
      k.cam = Camera::fromDevice(static_cast<float>(readNum(in["fx"], -1)),
                                 static_cast<float>(readNum(in["fy"], -1)),
                                 static_cast<float>(readNum(in["cx"], -1)),
                                 static_cast<float>(readNum(in["cy"], -1)), w, h);
      if (in["serial"].isString()) k.serial = static_cast<std::string>(in["serial"]);
      k.calibrationRoi = readRect(in["calibration_roi"]);
      k.effectiveRoi = readRect(in["effective_roi"]);
      k.thresholds.length = static_cast<float>(readNum(in["length_threshold"], 12.0));
      k.thresholds.width = static_cast<float>(readNum(in["width_threshold"], 12.0));
      k.thresholds.height = static_cast<float>(readNum(in["height_threshold"], 12.0));
      k.filterWeight = static_cast<float>(readNum(in["filter_weight"], 0.0));
      const cv::FileNode pn = in["plane"];
      if (pn.isSeq() && pn.size() == 5) {
        std::vector<double> v;
        // A non-numeric entry becomes NaN and falls through the checks below: in the normal it
        // makes the length NaN, in c it fails the comparison, and in sigma it selects the default
        // of 1.0.
        for (const auto& e : pn) v.push_back(readNum(e, std::nan("")));
        const cv::Vec3d n(v[0], v[1], v[2]);
        const double len = cv::norm(n);
        // Accepts a roughly unit normal and rescales it, for example (0, 0, -0.8) to (0, 0, -1). A
        // plane that fails is skipped without failing the read.
        if (std::isfinite(len) && len > 0.5 && len < 1.5 && v[3] > 0 && std::isfinite(v[3])) {
          k.plane.n = n / len;
          k.plane.c = v[3];
          k.plane.sigma = v[4] > 0 ? v[4] : 1.0;
          k.plane.valid = true;
        }
      }
    }
    // IMREAD_UNCHANGED keeps the 16-bit depth values; the default flags would reduce them to 8-bit
    // colour.
    if (!readSeries(root / "reference", "depth", cv::IMREAD_UNCHANGED, k.references, error))
      return false;
    if (!readSeries(root / "frames", "depth", cv::IMREAD_UNCHANGED, k.depths, error)) return false;
    if (!readSeries(root / "frames", "color", cv::IMREAD_COLOR, k.colors, error)) return false;
    if (k.depths.empty()) return fail(error, "no frames/depth_0.png");
    // Without a stored size the camera takes that of the first depth image, because fitPlane
    // refuses images whose size differs from the camera's.
    if (k.cam.width <= 0 || k.cam.height <= 0) {
      k.cam = Camera::fromDevice(static_cast<float>(k.cam.fx), static_cast<float>(k.cam.fy),
                                 static_cast<float>(k.cam.cx), static_cast<float>(k.cam.cy),
                                 k.depths[0].cols, k.depths[0].rows);
    }
    const fs::path truthPath = root / "truth.yml";
    if (fs::is_regular_file(truthPath)) {
      cv::FileStorage in;
      // A truth file that does not load is no error; the case is returned without marking the
      // truth as present.
      if (guard::openCheckedYaml(truthPath.string(), in)) {
        k.truthLength = readNum(in["length"], 0);
        k.truthWidth = readNum(in["width"], 0);
        k.truthHeight = readNum(in["height"], 0);
        k.hasTruth = true;
      }
    }
    c = std::move(k);
    return true;
  } catch (const std::exception& e) {
    return fail(error, e.what());
  } catch (...) {
    return fail(error, "unknown error");
  }
}

Measurement measureOfflineCase(const OfflineCase& c) noexcept {
  try {
    MeasureInput in;
    in.cam = c.cam;
    // Colours go along only when there is one for each depth frame.
    in.colors = c.colors.size() == c.depths.size() ? c.colors : std::vector<cv::Mat>{};
    in.depths = c.depths;
    in.region = c.effectiveRoi;
    in.thresholds = c.thresholds;
    in.filterWeight = c.filterWeight;
    in.plane = c.plane;
    // A stored plane wins over a new fit. fitPlane writes its output only on success, so after a
    // failed fit the plane goes into the measurement still invalid.
    if (!in.plane.valid && !c.references.empty())
      fitPlane(c.references.front(), c.calibrationRoi, c.cam, in.plane);
    return measureFrames(in);
  } catch (...) {
    Measurement m;
    m.reason = "internal error";
    return m;
  }
}

}  // namespace orva::ruler
