/*
 * Checks how a station folder's test_type.yml becomes a StationConfig, and how the camera model in
 * it selects a name, frame size and rate. A test writes the YAML text, or leaves the file out,
 * then loads it through the fixture, which captures standard output so that the log can be
 * compared along with the result flag and the fields. Two outcomes are kept apart throughout: a
 * failed load leaves the presets in place, while a successful load turns absent keys into zero.
 * CameraModeFor is then given the loaded model number, so file and table are tested together.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "station_config.h"

namespace fs = std::filesystem;
using orva_ruler_flow::CameraModeFor;
using orva_ruler_flow::LoadStationConfig;
using orva_ruler_flow::StationConfig;

namespace {

// Each case has a fresh station folder of its own.
class StationConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place with the unique suffix.
    char pattern[] = "/tmp/orva_station_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Opening the stream truncates, so a loop can call this once per case and leave nothing of the
  // previous text. The stream closes on return, which puts the bytes on disk before the load reads
  // them.
  void WriteStationFile(const std::string& text) {
    std::ofstream out(dir_ / "test_type.yml", std::ios::binary);
    out << text;
  }
  // Loads and returns the single log line the load printed.
  std::string Load(StationConfig& config, bool& loaded) {
    ::testing::internal::CaptureStdout();
    loaded = LoadStationConfig(dir_, config);
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
};

// Whole output including the newline: where a test compares with EXPECT_EQ, a second printed line
// would fail it.
const char kFail[] = "Load test type yml file fail. test_type.yml\n";
const char kSuccess[] = "Load test type yml file success. test_type.yml\n";

TEST_F(StationConfigTest, MissingFileKeepsThePresetsAndLogsFailure) {
  StationConfig config;
  config.camera_model = 7;  // stale values from an earlier run must not survive
  config.ruler_debug = true;
  // Starts as the opposite of the expected result, so the check fails if the load never writes the
  // flag.
  bool loaded = true;
  EXPECT_EQ(Load(config, loaded), kFail);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(config.camera_model, 1);
  EXPECT_EQ(config.baseline, -1);
  EXPECT_FLOAT_EQ(config.effective_rate, 0.14f);
  EXPECT_FLOAT_EQ(config.calibration_rate, 0.14f);
  EXPECT_FLOAT_EQ(config.depth_distance_filter, 0.08f);
  EXPECT_EQ(config.image_buffer_count, 3);
  EXPECT_EQ(config.measure_count, 5);
  EXPECT_FLOAT_EQ(config.length_threshold, 12.0f);
  EXPECT_FLOAT_EQ(config.width_threshold, 12.0f);
  EXPECT_FLOAT_EQ(config.height_threshold, 12.0f);
  EXPECT_FALSE(config.ruler_debug);
  const auto mode = CameraModeFor(config.camera_model);
  EXPECT_EQ(mode.name, "R120M");
  EXPECT_EQ(mode.width, 640);
  EXPECT_EQ(mode.height, 400);
  EXPECT_EQ(mode.fps, 30);
}

// Only CameraModel is given, and its 0 differs from the preset 1. The other fields must drop to
// zero instead of keeping presets: measure_count ends at 0 here, but at 5 when the file is
// missing.
TEST_F(StationConfigTest, AbsentKeysOfALoadedFileReadAsZero) {
  WriteStationFile("%YAML:1.0\n---\nCameraModel: 0\n");
  StationConfig config;
  bool loaded = false;
  EXPECT_EQ(Load(config, loaded), kSuccess);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(config.product_type, 0);
  EXPECT_EQ(config.camera_model, 0);
  EXPECT_EQ(config.baseline, 0);
  EXPECT_EQ(config.effective_rate, 0.0f);
  EXPECT_EQ(config.calibration_rate, 0.0f);
  EXPECT_EQ(config.depth_distance_filter, 0.0f);
  EXPECT_EQ(config.image_buffer_count, 0);
  EXPECT_EQ(config.measure_count, 0);
  EXPECT_EQ(config.length_threshold, 0.0f);
  EXPECT_EQ(config.width_threshold, 0.0f);
  EXPECT_EQ(config.height_threshold, 0.0f);
  EXPECT_FALSE(config.ruler_debug);
  const auto mode = CameraModeFor(config.camera_model);
  EXPECT_EQ(mode.name, "TQ500");
  EXPECT_EQ(mode.width, 1280);
  EXPECT_EQ(mode.height, 720);
  EXPECT_EQ(mode.fps, 30);
}

TEST_F(StationConfigTest, EveryKeyIsReadInItsKindWhateverTheOrder) {
  // Written the way the application rewrites it, with its own keys mixed in.
  WriteStationFile(
      "%YAML:1.0\n---\nSerialPort: COM7\nHeightThreshold: 9.5\nProductType: 2\n"
      "CameraModel: 1\nBaseline: 55\nEffectiveRate: 0.25\nCalibrationRate: 0.3\n"
      "DepthDistanceFilter: 0.5\nImageBufferCount: 4\nMeasureCount: 6\n"
      "LenghtThreshold: 7.25\nWidthThreshold: 8\nRulerDebug: 1\nCalibrationHeight: 1234.5");
  // The values differ from both the presets and zero wherever a mix-up could hide: 7.25 under the
  // key spelled LenghtThreshold must reach length_threshold, not 12 or 0. WidthThreshold is
  // written as the integer 8 and still reads as a float.
  StationConfig config;
  bool loaded = false;
  EXPECT_EQ(Load(config, loaded), kSuccess);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(config.product_type, 2);
  EXPECT_EQ(config.camera_model, 1);
  EXPECT_EQ(config.baseline, 55);
  EXPECT_FLOAT_EQ(config.effective_rate, 0.25f);
  EXPECT_FLOAT_EQ(config.calibration_rate, 0.3f);
  EXPECT_FLOAT_EQ(config.depth_distance_filter, 0.5f);
  EXPECT_EQ(config.image_buffer_count, 4);
  EXPECT_EQ(config.measure_count, 6);
  EXPECT_FLOAT_EQ(config.length_threshold, 7.25f);
  EXPECT_FLOAT_EQ(config.width_threshold, 8.0f);
  EXPECT_FLOAT_EQ(config.height_threshold, 9.5f);
  EXPECT_TRUE(config.ruler_debug);
}

// The empty entry leaves the key out altogether. The -1 case shows that the test is for non-zero,
// not for greater than zero.
TEST_F(StationConfigTest, RulerDebugIsOnOnlyWhenPresentAndNonZero) {
  const struct {
    const char* entry;
    bool on;
  } cases[] = {
      {"", false},
      {"RulerDebug: 0\n", false},
      {"RulerDebug: 2\n", true},
      {"RulerDebug: -1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    WriteStationFile(std::string("%YAML:1.0\n---\nCameraModel: 1\n") + c.entry);
    StationConfig config;
    bool loaded = false;
    Load(config, loaded);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(config.ruler_debug, c.on);
  }
}

// Models on either side of the known 0 and 1 still load successfully; it is CameraModeFor that
// answers them with "Unknown" and -1 for each number.
TEST_F(StationConfigTest, CameraModelTable) {
  const struct {
    int model;
    const char* name;
    int width, height, fps;
  } cases[] = {
      {0, "TQ500", 1280, 720, 30}, {1, "R120M", 640, 400, 30},  {2, "Unknown", -1, -1, -1},
      {3, "Unknown", -1, -1, -1},  {-1, "Unknown", -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    WriteStationFile("%YAML:1.0\n---\nCameraModel: " + std::to_string(c.model) + "\n");
    StationConfig config;
    bool loaded = false;
    Load(config, loaded);
    ASSERT_TRUE(loaded);
    const auto mode = CameraModeFor(config.camera_model);
    EXPECT_EQ(mode.name, c.name);
    EXPECT_EQ(mode.width, c.width);
    EXPECT_EQ(mode.height, c.height);
    EXPECT_EQ(mode.fps, c.fps);
  }
}

TEST_F(StationConfigTest, UnparsableFileCountsAsNotLoaded) {
  const char* cases[] = {
      "%YAML:1.0\n---\nCameraModel: [0, 1\n",                     // unterminated flow list
      "%YAML:1.0\n---\nCameraModel: 0\n  MeasureCount: 2\n bad",  // broken indentation
      "%YAML:1.0\n---\n\"CameraModel: 0\n",                       // unterminated quote
      "\x01\x02\xff\xfe garbage \x00\x00 not yaml",
      "%YAML:1.0\n---\n{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    WriteStationFile(text);
    StationConfig config;
    // Neither the preset 5 nor a value from the texts, so ending at 5 proves that the failed load
    // reset the field.
    config.measure_count = 99;
    bool loaded = true;
    const std::string log = Load(config, loaded);
    EXPECT_FALSE(loaded);
    // Searched for instead of compared whole, which leaves room for other output around the
    // failure line.
    EXPECT_NE(log.find(kFail), std::string::npos) << log;
    EXPECT_EQ(config.camera_model, 1);
    EXPECT_EQ(config.measure_count, 5);
  }
}

// A bad value does not fail the load or stop later keys from being read: MeasureCount still
// arrives as 4. What camera_model becomes is left unchecked.
TEST_F(StationConfigTest, TextWhereANumberBelongsStillLoads) {
  WriteStationFile("%YAML:1.0\n---\nCameraModel: abc\nMeasureCount: 4\n");
  StationConfig config;
  bool loaded = false;
  Load(config, loaded);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(config.measure_count, 4);
}

}  // namespace
