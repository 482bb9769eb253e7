#include "station_config.h"

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>

#include <string>

#include "orva_guard/yaml_guard.h"
#include "plugin_log.h"

namespace orva_ruler_flow {

namespace {

int ReadInt(const cv::FileStorage& fs, const char* key) {
  int value = 0;
  cv::read(fs[key], value, 0);
  return value;
}

float ReadFloat(const cv::FileStorage& fs, const char* key) {
  float value = 0.0f;
  cv::read(fs[key], value, 0.0f);
  return value;
}

}  // namespace

bool LoadStationConfig(const std::filesystem::path& folder, StationConfig& config) {
  config = StationConfig{};

  // A file the storage cannot parse, or one the guard refuses before the
  // storage could overflow the stack on it, counts as not loaded. The log
  // names the file, not the folder, whichever folder the station runs in.
  cv::FileStorage fs;
  if (!orva::guard::openCheckedYaml((folder / kStationFileName).string(), fs)) {
    LogLine(std::string("Load test type yml file fail. ") + kStationFileName);
    return false;
  }

  // Once the file is loaded an absent key means 0, not the preset.
  config.product_type = ReadInt(fs, "ProductType");
  config.camera_model = ReadInt(fs, "CameraModel");
  config.baseline = ReadInt(fs, "Baseline");
  config.effective_rate = ReadFloat(fs, "EffectiveRate");
  config.calibration_rate = ReadFloat(fs, "CalibrationRate");
  config.depth_distance_filter = ReadFloat(fs, "DepthDistanceFilter");
  config.image_buffer_count = ReadInt(fs, "ImageBufferCount");
  config.measure_count = ReadInt(fs, "MeasureCount");
  config.length_threshold = ReadFloat(fs, "LenghtThreshold");
  config.width_threshold = ReadFloat(fs, "WidthThreshold");
  config.height_threshold = ReadFloat(fs, "HeightThreshold");
  const cv::FileNode debug = fs["RulerDebug"];
  if (!debug.isNone()) {
    config.ruler_debug = ReadInt(fs, "RulerDebug") != 0;
  }
  fs.release();

  LogLine(std::string("Load test type yml file success. ") + kStationFileName);
  return true;
}

CameraMode CameraModeFor(int camera_model) {
  switch (camera_model) {
    case 0: return {"TQ500", 1280, 720, 30};
    case 1: return {"R120M", 640, 400, 30};
    default: return {"Unknown", -1, -1, -1};
  }
}

}  // namespace orva_ruler_flow
