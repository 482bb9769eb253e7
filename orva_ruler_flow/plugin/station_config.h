// Settings of one measuring station, read from "test_type.yml" in the station
// folder each time the camera worker starts.
#pragma once

#include <filesystem>
#include <string>

namespace orva_ruler_flow {

inline constexpr const char* kStationFileName = "test_type.yml";

// Defaults are the values a worker runs with when the file is not loaded.
struct StationConfig {
  // Nothing tells what the SDK should get without a file; the application
  // reads a missing product type as 0, so the plugin does the same.
  int product_type = 0;
  int camera_model = 1;
  int baseline = -1;
  float effective_rate = 0.14f;
  float calibration_rate = 0.14f;
  float depth_distance_filter = 0.08f;
  int image_buffer_count = 3;
  int measure_count = 5;
  float length_threshold = 12.0f;
  float width_threshold = 12.0f;
  float height_threshold = 12.0f;
  bool ruler_debug = false;
};

// Fills `config` (starting from the defaults above) from "test_type.yml" in
// `folder` and logs the outcome. Returns whether the file was loaded; a
// missing or unparsable file leaves the defaults.
bool LoadStationConfig(const std::filesystem::path& folder, StationConfig& config);

struct CameraMode {
  std::string name;
  int width;
  int height;
  int fps;
};

// Model 0 and 1 are the two cameras the station is built for; anything else
// has no known video mode.
CameraMode CameraModeFor(int camera_model);

}  // namespace orva_ruler_flow
