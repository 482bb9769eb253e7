#include "ruler_main.h"

#include <OniCAPI.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ORVA3DRuler.h"
#include "measure_cycle.h"
#include "orva_host/host_c_api.h"
#include "orva_ruler_flow_plugin.h"
#include "plugin_log.h"
#include "station_config.h"

namespace orva_ruler_flow {

namespace {

using orva::host::ValueMap;

constexpr int kApiVersion = 2004;
constexpr int kSerialPropertySize = 16;
constexpr int kFrameWaitMs = 5000;
constexpr int kFailureThreshold = 1;
// Colour-stream values the measuring library takes (its intrinsics).
constexpr int kColourValueProperties[4] = {200, 201, 202, 203};
constexpr int kDeviceSwitchProperty = 307;

std::string ExtendedError() {
  const char* text = oniGetExtendedError();
  return text != nullptr ? text : "";
}

void SendStatus(OrvaRulerFlowPlugin& plugin, bool connected, const std::string& message) {
  plugin.SendEvent(ValueMap{{"type", "camera_status"}, {"connected", connected}, {"message", message}});
}

// The camera as one run holds it. Frames are copied out at once; the last
// frame read from each stream is kept until the next read of that stream.
struct Camera {
  OniDeviceHandle device = nullptr;
  OniStreamHandle depth = nullptr;
  OniStreamHandle colour = nullptr;
  OniFrame* held_depth = nullptr;
  OniFrame* held_colour = nullptr;

  void Hold(OniFrame*& slot, OniFrame* frame) {
    if (slot != nullptr) oniFrameRelease(slot);
    slot = frame;
  }
  void ReleaseFrames() {
    Hold(held_depth, nullptr);
    Hold(held_colour, nullptr);
  }
  void DestroyStreams() {
    if (depth != nullptr) oniStreamDestroy(depth);
    if (colour != nullptr) oniStreamDestroy(colour);
    depth = colour = nullptr;
  }
  void CloseDevice() {
    if (device != nullptr) oniDeviceClose(device);
    device = nullptr;
  }
};

// A frame that claims more pixels than it carries is a failed read, so the
// copy never runs past the driver's buffer.
bool FrameHolds(const OniFrame& f, int bytes_per_pixel) {
  return f.data != nullptr && f.width > 0 && f.height > 0 && f.stride >= f.width * bytes_per_pixel &&
         static_cast<int64_t>(f.dataSize) >= static_cast<int64_t>(f.stride) * f.height;
}

// A stream read blocks until that stream has a new frame, and the frame wait
// may have woken for the other stream: when the camera goes away between the
// two, the read would block for ever and so would the worker's join. A read
// therefore waits for its own stream first, as long as the frame wait does.
bool ReadFrame(OniStreamHandle stream, OniFrame*& frame) {
  int ready = -1;
  if (oniWaitForAnyStream(&stream, 1, &ready, kFrameWaitMs) != ONI_STATUS_OK) return false;
  return oniStreamReadFrame(stream, &frame) == ONI_STATUS_OK && frame != nullptr;
}

bool ReadColour(Camera& cam, cv::Mat& out) {
  OniFrame* frame = nullptr;
  if (!ReadFrame(cam.colour, frame)) return false;
  cam.Hold(cam.held_colour, frame);
  if (!FrameHolds(*frame, 3)) return false;
  const cv::Mat rgb(frame->height, frame->width, CV_8UC3, frame->data,
                    static_cast<size_t>(frame->stride));
  cv::cvtColor(rgb, out, cv::COLOR_RGB2BGR);
  return true;
}

bool ReadDepth(Camera& cam, cv::Mat& out) {
  OniFrame* frame = nullptr;
  if (!ReadFrame(cam.depth, frame)) return false;
  cam.Hold(cam.held_depth, frame);
  if (!FrameHolds(*frame, 2)) return false;
  const cv::Mat depth(frame->height, frame->width, CV_16UC1, frame->data,
                      static_cast<size_t>(frame->stride));
  depth.copyTo(out);
  return true;
}

// Start-up steps 2 to 14. Returns false when the run must end; every path
// that returns false has already cleaned up after itself.
bool OpenCamera(OrvaRulerFlowPlugin& plugin, const CameraMode& mode, Camera& cam,
                std::string& serial, double values[4]) {
  if (oniInitialize(kApiVersion) != ONI_STATUS_OK) {
    LogLine("After initialization: " + ExtendedError());
    SendStatus(plugin, false, "Failed to initialize OpenNI");
    return false;
  }
  if (oniDeviceOpen(nullptr, &cam.device) != ONI_STATUS_OK) {
    cam.device = nullptr;
    LogLine("Cannot open device: " + ExtendedError());
    SendStatus(plugin, false, "Cannot open camera device");
    oniShutdown();
    return false;
  }
  char serial_buf[kSerialPropertySize] = {};
  int serial_size = kSerialPropertySize;
  if (oniDeviceGetProperty(cam.device, ONI_DEVICE_PROPERTY_SERIAL_NUMBER, serial_buf, &serial_size) !=
      ONI_STATUS_OK) {
    LogLine("Failed to get device serial number: " + ExtendedError());
    SendStatus(plugin, false, "Failed to get camera serial number");
    cam.CloseDevice();
    return false;
  }
  serial.assign(serial_buf, strnlen(serial_buf, sizeof serial_buf));

  CameraInfo info;
  info.serial_number = serial;
  info.camera_width = std::to_string(mode.width);
  info.camera_height = std::to_string(mode.height);
  info.camera_name = mode.name;
  plugin.SetCameraInfo(info);
  LogLine("[RulerMain] Camera info set successfully:");
  LogLine("[RulerMain] - Camera Name: " + info.camera_name);
  LogLine("[RulerMain] - Serial Number: " + info.serial_number);
  LogLine("[RulerMain] - Width: " + info.camera_width);
  LogLine("[RulerMain] - Height: " + info.camera_height);

  plugin.SendEvent(ValueMap{{"type", "camera_status"},
                            {"connected", true},
                            {"message", "Camera initialized successfully"},
                            {"cameraName", info.camera_name},
                            {"serialNumber", info.serial_number}});
  LogLine("[RulerMain] Camera status event sent to the application");

  if (oniDeviceCreateStream(cam.device, ONI_SENSOR_DEPTH, &cam.depth) != ONI_STATUS_OK) {
    cam.depth = nullptr;
    LogLine("Cannot create depth stream on device: " + ExtendedError());
    cam.CloseDevice();
    return false;
  }
  const OniVideoMode depth_mode{ONI_PIXEL_FORMAT_DEPTH_1_MM, mode.width, mode.height, mode.fps};
  oniStreamSetProperty(cam.depth, ONI_STREAM_PROPERTY_VIDEO_MODE, &depth_mode, sizeof depth_mode);
  if (oniDeviceCreateStream(cam.device, ONI_SENSOR_COLOR, &cam.colour) != ONI_STATUS_OK) {
    cam.colour = nullptr;
    LogLine("Cannot create color stream on device: " + ExtendedError());
    cam.DestroyStreams();
    cam.CloseDevice();
    return false;
  }
  if (oniStreamStart(cam.depth) != ONI_STATUS_OK) {
    LogLine("Cannot start depth stream: " + ExtendedError());
    cam.DestroyStreams();
    cam.CloseDevice();
    return false;
  }
  if (oniStreamStart(cam.colour) != ONI_STATUS_OK) {
    LogLine("Cannot start color stream: " + ExtendedError());
    oniStreamStop(cam.depth);
    cam.DestroyStreams();
    cam.CloseDevice();
    return false;
  }
  if (!oniDeviceIsImageRegistrationModeSupported(cam.device, ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR)) {
    LogLine("ERROR: ImageRegistration mode is not supported");
    cam.DestroyStreams();
    cam.CloseDevice();
    return false;
  }
  LogLine("===== ImageRegistration mode is supported =====");
  const int registration = ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR;
  if (oniDeviceSetProperty(cam.device, ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION, &registration,
                           sizeof registration) != ONI_STATUS_OK) {
    LogLine("ERROR: Failed to set imageRegistration mode");
    cam.DestroyStreams();
    cam.CloseDevice();
    return false;
  }

  for (int i = 0; i < 4; ++i) {
    values[i] = -1.0;
    int size = sizeof(double);
    if (oniStreamGetProperty(cam.colour, kColourValueProperties[i], &values[i], &size) != ONI_STATUS_OK) {
      values[i] = -1.0;
    }
  }
  LogLine(std::string(72, '='));
  const int on = 1;
  oniDeviceSetProperty(cam.device, kDeviceSwitchProperty, &on, sizeof on);
  return true;
}

void Run(OrvaRulerFlowPlugin& plugin) {
  StationConfig config;
  LoadStationConfig(config);
  const CameraMode mode = CameraModeFor(config.camera_model);

  Camera cam;
  std::string serial;
  double values[4] = {-1.0, -1.0, -1.0, -1.0};
  try {
    if (!OpenCamera(plugin, mode, cam, serial, values)) return;
  } catch (const std::exception&) {
    LogLine("open device fail.");
    cam.ReleaseFrames();
    cam.DestroyStreams();
    cam.CloseDevice();
    return;
  }

  std::ostringstream line;
  line << values[0] << ' ' << values[1] << ' ' << values[2] << ' ' << values[3] << ' ' << mode.width
       << ' ' << mode.height << ' ' << serial;
  LogLine("before ruler init!!");
  LogLine(line.str());

  bool connected = true;
  std::unique_ptr<ORVA3DRuler> ruler;
  try {
    ruler = std::make_unique<ORVA3DRuler>(static_cast<float>(values[0]), static_cast<float>(values[1]),
                                          static_cast<float>(values[2]), static_cast<float>(values[3]),
                                          mode.width, mode.height, serial, false, std::string());
    ruler->setProductType(config.product_type);
    ruler->setFilterWeight(config.depth_distance_filter);
    std::filesystem::create_directory("Images");
  } catch (const std::exception& e) {
    // The application was told the camera is up; without a measuring library
    // or a place for the images it cannot work, so it hears of the error.
    LogLine(std::string("[RulerMain] ❌ Ruler setup failed: ") + e.what());
    SendStatus(plugin, false, "Camera error - Exception occurred");
    connected = false;
  }

  if (ruler) {
    CycleConfig cycle_config;
    static_cast<StationConfig&>(cycle_config) = config;
    cycle_config.width = mode.width;
    cycle_config.height = mode.height;
    LibraryRuler library(*ruler);
    PluginOutput output(plugin);
    MeasureCycle cycle(cycle_config, library, output);
    cycle.Reset();
    int failures = 0;

    while (connected) {
      if (!plugin.IsRunning()) break;
      try {
        OniStreamHandle streams[2] = {cam.depth, cam.colour};
        int ready = -1;
        bool ok = false;
        if (oniWaitForAnyStream(streams, 2, &ready, kFrameWaitMs) != ONI_STATUS_OK) {
          LogLine("[RulerMain] ⚠️ waitForAnyStream timeout or error: " + ExtendedError());
        } else {
          // New images every turn: the cycle's buffers keep earlier ones.
          cv::Mat colour_image;
          cv::Mat depth_image;
          const bool colour_ok = ReadColour(cam, colour_image);
          if (!colour_ok) LogLine("[RulerMain] ⚠️ Failed to read color frame");
          const bool depth_ok = ReadDepth(cam, depth_image);
          if (!depth_ok) LogLine("[RulerMain] ⚠️ Failed to read depth frame");
          if (colour_ok && depth_ok) {
            cycle.Step(colour_image, depth_image);
            ok = true;
          }
        }
        if (ok) continue;

        ++failures;
        LogLine("[USB Detection] Frame read failure count: " + std::to_string(failures) + "/" +
                std::to_string(kFailureThreshold));
        if (failures >= kFailureThreshold) {
          LogLine("========================================");
          LogLine("[USB Detection] 🔴 Camera disconnected detected!");
          LogLine("[USB Detection] Sending disconnection event to the application");
          SendStatus(plugin, false, "Camera disconnected - USB may be unplugged");
          connected = false;
          LogLine("[USB Detection] Disconnection event sent successfully");
          LogLine("========================================");
          LogLine("[USB Detection] Breaking loop to close OpenNI device...");
          break;
        }
      } catch (const std::exception& e) {
        LogLine(std::string("[RulerMain] ❌ Exception in main loop: ") + e.what());
        orva_debug_output(e.what());
        if (connected) {
          SendStatus(plugin, false, "Camera error - Exception occurred");
          connected = false;
        }
        break;
      }
    }
    LogLine("[RulerMain] 🔴 Camera loop ended");
  }

  if (connected) {
    LogLine("[RulerMain] Sending camera stopped event to the application");
    SendStatus(plugin, false, "Camera stopped");
  }
  if (ruler) ruler->stop();
  // Frames go back before their streams and OpenNI2 itself go away.
  cam.ReleaseFrames();
  oniStreamStop(cam.depth);
  LogLine("[RulerMain] Depth Stream Stop!");
  oniStreamStop(cam.colour);
  LogLine("[RulerMain] Color Stream Stop!");
  oniStreamDestroy(cam.depth);
  cam.depth = nullptr;
  LogLine("[RulerMain] Depth Stream Destroy!");
  oniStreamDestroy(cam.colour);
  cam.colour = nullptr;
  LogLine("[RulerMain] Color Stream Destroy!");
  cam.CloseDevice();
  oniShutdown();
  LogLine("[RulerMain] Device closed!");
  ruler.reset();
}

}  // namespace

WorkerEntry worker_entry = &RulerMain;

void RulerMain(OrvaRulerFlowPlugin* plugin) {
#if defined(__SANITIZE_THREAD__)
  // OpenCV's worker pool synchronises inside an uninstrumented library, so
  // the thread checker would blame every image it hands back. Under that
  // checker the image work runs on this thread and every report concerns
  // our own threads.
  cv::setNumThreads(1);
#endif
  // Nothing may leave the thread: an escaping exception would end the process.
  try {
    Run(*plugin);
  } catch (const std::exception& e) {
    LogLine(std::string("[RulerMain] ❌ Exception: ") + e.what());
  } catch (...) {
    LogLine("[RulerMain] ❌ Unknown exception");
  }
}

}  // namespace orva_ruler_flow
