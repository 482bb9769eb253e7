/*
 * Starts a station as one child process whose command line nests launchers: the caller's own
 * programs, the virtual camera, optionally the virtual scale, then the program copied into the
 * folder. Launchers come from the build folder, while scene, script and program come from the
 * station's folder.
 */
#include "common/station.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace orva::testing {

StationFolder::StationFolder() { copyStationProgram(dir_.path()); }

void StationFolder::write(const std::string& name, const std::string& text) const {
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
  // closed before the rename.
  std::ofstream(file(name + ".tmp"), std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(file(name + ".tmp"), file(name));
}

std::unique_ptr<ChildProcess> StationFolder::launch(const StationLaunch& how) const {
  const std::string bin = stationBinDir();
  ChildProcess::Options o;
  o.argv = how.before;
  o.argv.push_back(bin + "/with_virtual_camera");
  o.argv.push_back("--");
  if (!how.scaleDevice.empty()) {
    for (const std::string& a : {bin + "/with_virtual_scale", std::string("--device"),
                                 how.scaleDevice, std::string("--script"), file("scale.scale"),
                                 std::string("--")})
      o.argv.push_back(a);
  }
  o.argv.push_back(file("orva_ruler_flow_app"));
  o.workingDirectory = how.workingDirectory.empty() ? path() : how.workingDirectory;
  o.setEnv = {{"QT_QPA_PLATFORM", "offscreen"}, {"ORVA_VCAM_SCENE", file("scene.yml")}};
  // Applied last, so a caller's entry also wins over the scene path.
  for (const auto& [k, v] : how.env) o.setEnv[k] = v;
  return std::make_unique<ChildProcess>(std::move(o));
}

std::unique_ptr<ChildProcess> StationFolder::start(const StationLaunch& how,
                                                   std::chrono::seconds limit) const {
  auto app = launch(how);
  EXPECT_TRUE(app->waitForLine("[Main] API server started successfully", limit)) << app->text();
  EXPECT_TRUE(app->waitForLine("[RulerMain] Camera info set successfully", limit)) << app->text();
  return app;
}

}  // namespace orva::testing
