// A whole station in a folder of its own: the real orva_ruler_flow_app with
// its host, plugin and measuring library copied into a fresh folder, started
// from there on the virtual camera (the folder's "scene.yml"), optionally on
// the virtual scale too. Started from its own folder, the program finds its
// test_type.yml there and creates its database and images there.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace orva::testing {

struct StationLaunch {
  // Programs that run the station in their own place, in front of the
  // virtual camera's launcher (prlimit, private_network, ...).
  std::vector<std::string> before;
  // Non-empty: the station runs under with_virtual_scale on this device
  // name, playing the folder's "scale.scale".
  std::string scaleDevice;
  // Added to (or replacing) the inherited environment; QT_QPA_PLATFORM is
  // "offscreen" unless set here.
  std::map<std::string, std::string> env;
  // Where the station is started from; empty: its own folder.
  std::string workingDirectory;
};

class StationFolder {
 public:
  StationFolder();

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Replaces the file whole, so a running station (its camera, its scale)
  // never reads half of it.
  void write(const std::string& name, const std::string& text) const;

  // Starts the station and returns at once.
  std::unique_ptr<ChildProcess> launch(const StationLaunch& how = {}) const;
  // Starts the station and waits until its API listens and its camera has
  // been opened (each wait failing the test after `limit`).
  std::unique_ptr<ChildProcess> start(const StationLaunch& how = {},
                                      std::chrono::seconds limit = std::chrono::seconds(60)) const;

 private:
  TempDir dir_;
};

}  // namespace orva::testing
