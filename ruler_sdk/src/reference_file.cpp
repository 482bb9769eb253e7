// The reference file per camera: the calibrated plane, kept in the station
// folder so a restart measures without recalibrating.
#include <cmath>
#include <filesystem>

#include "orva_guard/yaml_guard.h"
#include "orva_ruler/box_measure.h"

namespace orva::ruler {

std::string referenceFileName(const std::string& serial) {
  std::string s;
  for (char ch : serial) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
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
    fs << "nx" << plane.n[0] << "ny" << plane.n[1] << "nz" << plane.n[2] << "c" << plane.c
       << "sigma" << plane.sigma;
    fs << "fx" << cam.fx << "fy" << cam.fy << "cx" << cam.cx << "cy" << cam.cy << "width"
       << cam.width << "height" << cam.height;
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
    cv::FileStorage fs;
    if (!guard::openCheckedYaml(path, fs)) return false;
    Plane p;
    const auto num = [&](const char* key, double& out) {
      const cv::FileNode node = fs[key];
      if (!node.isReal() && !node.isInt()) return false;
      out = static_cast<double>(node);
      return std::isfinite(out);
    };
    if (!num("nx", p.n[0]) || !num("ny", p.n[1]) || !num("nz", p.n[2]) || !num("c", p.c))
      return false;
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
