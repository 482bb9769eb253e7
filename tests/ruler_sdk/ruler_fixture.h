// Shared helpers: each test runs in its own temporary working directory
// (the library writes its reference file and offline cases there) and draws
// its frames from the scene renderer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ORVA3DRuler.h"
#include "orva_sim/scene.h"
#include "scenes.h"

namespace ruler_test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir_, oldCwd_;
};

orva::sim::Scene exactScene(double cameraHeight = 1000.0);

// A ruler for the scene's camera at the given frame size.
std::unique_ptr<ORVA3DRuler> makeRuler(const orva::sim::Scene& scene, int w, int h,
                                       const std::string& serial);

// Calibrates on the scene without its boxes; returns the height answered.
float calibrate(ORVA3DRuler& ruler, const orva::sim::Scene& scene, int w, int h);

// Hands n rendered frames to the ruler and measures with 12 mm thresholds.
void measure(ORVA3DRuler& ruler, const orva::sim::Scene& scene, int w, int h, int n = 3);

}  // namespace ruler_test
