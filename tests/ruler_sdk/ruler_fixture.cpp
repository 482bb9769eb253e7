/*
 * Gives each test a private working directory and drives the ruler through its normal sequence on
 * rendered frames. A test builds a ruler from the scene's intrinsics, calibrates it on the empty
 * scene, then measures the full one; scene and frame size must match across the three calls.
 */
#include "ruler_fixture.h"

#include <unistd.h>

namespace ruler_test {

void TempDirTest::SetUp() {
  oldCwd_ = std::filesystem::current_path();
  std::string tmpl = (std::filesystem::temp_directory_path() / "ruler_test_XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl itself, so the real path is known only
  // afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  std::filesystem::current_path(dir_);
}

void TempDirTest::TearDown() {
  // Leaves the directory before deleting it; the error code keeps a failed removal from throwing.
  std::filesystem::current_path(oldCwd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

orva::sim::Scene exactScene(double cameraHeight) {
  orva::sim::Scene s;
  s.noise = orva::sim::Noise::None;
  s.camera_height_mm = cameraHeight;
  return s;
}

std::unique_ptr<ORVA3DRuler> makeRuler(const orva::sim::Scene& scene, int w, int h,
                                       const std::string& serial) {
  const auto k = orva::sim::intrinsicsFor(scene, w, h);
  return std::make_unique<ORVA3DRuler>(static_cast<float>(k.fx), static_cast<float>(k.fy),
                                       static_cast<float>(k.cx), static_cast<float>(k.cy), w, h,
                                       serial, false, "");
}

float calibrate(ORVA3DRuler& ruler, const orva::sim::Scene& scene, int w, int h) {
  orva::sim::Scene empty = scene;
  empty.boxes.clear();
  const auto f = orva::ruler::bench::renderFrame(empty, w, h, 500);
  ruler.getCameraFrame(f.color, f.depth, cv::Mat());
  // Starts at -1, so a calibration that sets no height cannot pass for a real one.
  float height = -1.0f;
  ruler.calibRef(height, 0.0f);
  return height;
}

void measure(ORVA3DRuler& ruler, const orva::sim::Scene& scene, int w, int h, int n) {
  std::vector<cv::Mat> colors, depths;
  for (int i = 0; i < n; ++i) {
    const auto f = orva::ruler::bench::renderFrame(scene, w, h, static_cast<uint64_t>(i));
    colors.push_back(f.color);
    depths.push_back(f.depth);
  }
  ruler.getCameraMultipleFrame(colors, depths);
  ruler.measureMultiple(12.0f, 12.0f, 12.0f);
}

}  // namespace ruler_test
