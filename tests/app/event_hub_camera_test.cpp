// The event hub and the measurement controller with the real plugin code on
// the virtual camera (the binary runs under with_virtual_camera), both parts
// given the test's folder as their station folder: a calibration
// event becomes a height on the calibration stream and the station file's
// "CalibrationHeight", which the image library's reader reads back; a measure
// event reaches the measurement controller in centimetres and leaves it as a
// measurement with the scale's weight.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <opencv2/core/persistence.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_context.h"
#include "app_fixture.h"
#include "event_manager.h"
#include "measurement_controller.h"
#include "orva_ruler_flow_plugin.h"
#include "support/text_form.h"

namespace {

using namespace app_test;
namespace fs = std::filesystem;

const char* kEmptyScene = "serial: VCAMHUB\ncamera_height_mm: 1000.0\nnoise: none\nboxes: []\n";
const char* kBoxScene =
    "serial: VCAMHUB\ncamera_height_mm: 1000.0\nnoise: none\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n    yaw_deg: 20.0\n";
const std::string kStation =
    "%YAML:1.0\n---\nCameraModel: 1\nImageBufferCount: 3\nMeasureCount: 5\n"
    "LenghtThreshold: 12.0\nWidthThreshold: 12.0\nHeightThreshold: 12.0\nSerialPort: COM7";

void writeFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".new";
  std::ofstream(tmp, std::ios::trunc) << text;
  fs::rename(tmp, path);  // the camera re-reads its scene; never half a file
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class EventHubOnCamera : public ::testing::Test, public orva::testing::Loop {
 protected:
  void SetUp() override {
    writeFile(station.file("scene.yml"), kEmptyScene);
    setenv("ORVA_VCAM_SCENE", station.file("scene.yml").c_str(), 1);
    writeFile(station.file("test_type.yml"), kStation);

    orva_ruler_flow::OrvaRulerFlowPlugin::RegisterWithRegistrar(
        &orva::host::PluginRegistrar::ForHandle(host.registrar()), station.path());
    context.makeScale = [this] { return scale; };
  }
  void TearDown() override {
    host.shutdown();  // joins the camera worker, which closes the camera
  }

  orva::testing::TempDir station;
  std::shared_ptr<FakeScale> scale = std::make_shared<FakeScale>();
  orva::host::Host host{io};
  orva_ruler_flow::OrvaRulerFlow flow{host};
  orva::AppContext context{io, flow, station.path()};
};

TEST_F(EventHubOnCamera, CalibrationAndMeasureEventsFromThePlugin) {
  scale->currentWeight = 12.34;
  run(orva::EventManager::registerSingleton(context));
  auto controller = std::make_shared<orva::MeasurementController>(context);
  run(context.registry().registerController(controller));
  auto hub = context.eventManager();
  hub->reconnectEventStream();

  std::vector<double> heights;
  std::vector<orva::MeasurementReading> measures;
  std::vector<ValueMap> statuses;
  auto s1 = hub->calibrationStream().subscribe(
      [&](const orva::CalibrationResult& r) { heights.push_back(r.height); });
  auto s2 = controller->measurements().subscribe(
      [&](const orva::MeasurementReading& m) { measures.push_back(m); });
  auto s3 = hub->cameraStatusStream().subscribe([&](const ValueMap& m) { statuses.push_back(m); });

  run(flow.SetMeasROIratioWidth(0.6));
  run(flow.SetMeasROIratioHeight(0.6));
  run(flow.openCamera());
  ASSERT_TRUE(runUntil([&] { return !statuses.empty(); }, 20s));
  ASSERT_EQ(statuses[0].at("connected"), Value(true)) << orva::valueText(Value(statuses[0]));

  run(flow.setCommand("Calibrate"));
  ASSERT_TRUE(runUntil([&] { return !heights.empty(); }, 20s));
  const double height = heights[0];
  EXPECT_NEAR(height, 1000.0, 3.0);
  ASSERT_TRUE(runUntil([&] { return readFile(station.file("test_type.yml")) != kStation; }, 5s));
  EXPECT_EQ(readFile(station.file("test_type.yml")),
            kStation + "\nCalibrationHeight: " + orva::numberText(height));
  {
    // The plugin's own reader takes the rewritten file as before.
    cv::FileStorage file(station.file("test_type.yml"), cv::FileStorage::READ);
    ASSERT_TRUE(file.isOpened());
    EXPECT_EQ(static_cast<int>(file["MeasureCount"]), 5);
    EXPECT_EQ(static_cast<std::string>(file["SerialPort"]), "COM7");
    EXPECT_DOUBLE_EQ(static_cast<double>(file["CalibrationHeight"]), height);
  }

  writeFile(station.file("scene.yml"), kBoxScene);
  runFor(1500ms);  // the camera picks the box up
  run(controller->measure());
  ASSERT_TRUE(runUntil([&] { return !measures.empty(); }, 20s));
  const auto* measurement = std::get_if<orva::Measurement>(&measures[0]);
  ASSERT_TRUE(measurement) << std::get<orva_ruler_flow::DecodeError>(measures[0]).message;
  EXPECT_EQ(measurement->event.inRoi, 1);
  EXPECT_EQ(measurement->event.vertexCount, 8);
  EXPECT_EQ(measurement->event.vertices.size(), 8u);
  // Weighed when the event arrived, not the weight from before it.
  EXPECT_EQ(measurement->weight, 12.34);
  ASSERT_TRUE(controller->isMeasured) << controller->statusMessage;
  EXPECT_NEAR(controller->length, 30.0, 0.5);
  EXPECT_NEAR(controller->width, 20.0, 0.5);
  EXPECT_NEAR(controller->height, 15.0, 0.5);
  EXPECT_EQ(controller->weight, 12.34);
}

}  // namespace
