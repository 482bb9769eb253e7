/*
 * Drives one depth and colour camera through OpenNI2's C API and hands its images out as OpenCV
 * matrices. The device has to be open before a stream is created on it, and a stream has to exist
 * before it is configured, started, waited on or read. ReadFrame keeps the driver's frame held
 * until the next read of that stream or until ReleaseFrames, while the caller receives pixels of
 * its own.
 */
#include "openni_camera.h"

#include <OniCAPI.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace orva_ruler_flow {

namespace {

constexpr int kApiVersion = 2004;
constexpr int kSerialPropertySize = 16;
constexpr int kDeviceSwitchProperty = 307;

// A frame that claims more pixels than it carries is a failed read, so the
// copy never runs past the driver's buffer.
bool FrameHolds(const OniFrame& f, int bytes_per_pixel) {
  // The stride may be larger than the pixels need, because rows can be padded. A 640x480 colour
  // frame needs a stride of at least 1920 and, at that stride, 921600 bytes. The product is taken
  // in 64 bits so that it cannot overflow an int.
  return f.data != nullptr && f.width > 0 && f.height > 0 &&
         f.stride >= f.width * bytes_per_pixel &&
         static_cast<int64_t>(f.dataSize) >= static_cast<int64_t>(f.stride) * f.height;
}

class OpenNiCamera final : public CameraApi {
 public:
  bool Initialize() override { return oniInitialize(kApiVersion) == ONI_STATUS_OK; }

  bool OpenDevice() override {
    // A null URI lets OpenNI2 open any connected device.
    if (oniDeviceOpen(nullptr, &device_) == ONI_STATUS_OK) return true;
    device_ = nullptr;
    return false;
  }

  bool ReadSerialNumber(std::string& serial) override {
    char buffer[kSerialPropertySize] = {};
    int size = kSerialPropertySize;
    if (oniDeviceGetProperty(device_, ONI_DEVICE_PROPERTY_SERIAL_NUMBER, buffer, &size) !=
        ONI_STATUS_OK) {
      return false;
    }
    // The length is bounded by the buffer, so a serial that fills all 16 bytes without a
    // terminator is still read correctly.
    serial.assign(buffer, strnlen(buffer, sizeof buffer));
    return true;
  }

  bool CreateStream(CameraStream stream) override {
    const OniSensorType sensor =
        stream == CameraStream::kDepth ? ONI_SENSOR_DEPTH : ONI_SENSOR_COLOR;
    OniStreamHandle& handle = Handle(stream);
    if (oniDeviceCreateStream(device_, sensor, &handle) == ONI_STATUS_OK) return true;
    handle = nullptr;
    return false;
  }

  void SetDepthMode(const CameraMode& mode) override {
    // Depth arrives as 16-bit whole millimetres, the layout that ReadFrame's CV_16UC1 view depends
    // on.
    const OniVideoMode depth_mode{ONI_PIXEL_FORMAT_DEPTH_1_MM, mode.width, mode.height, mode.fps};
    oniStreamSetProperty(depth_, ONI_STREAM_PROPERTY_VIDEO_MODE, &depth_mode, sizeof depth_mode);
  }

  bool StartStream(CameraStream stream) override {
    return oniStreamStart(Handle(stream)) == ONI_STATUS_OK;
  }

  bool SupportsRegistration() override {
    return oniDeviceIsImageRegistrationModeSupported(device_,
                                                     ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR) != 0;
  }

  bool EnableRegistration() override {
    const int registration = ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR;
    return oniDeviceSetProperty(device_, ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION, &registration,
                                sizeof registration) == ONI_STATUS_OK;
  }

  double ColourValue(int property) override {
    double value = -1.0;
    int size = sizeof value;
    // The value is set again on failure because the call may have written to it; callers see -1.0
    // for a property that could not be read.
    if (oniStreamGetProperty(colour_, property, &value, &size) != ONI_STATUS_OK) value = -1.0;
    return value;
  }

  void SetDeviceSwitch() override {
    const int on = 1;
    oniDeviceSetProperty(device_, kDeviceSwitchProperty, &on, sizeof on);
  }

  WaitStatus Wait(std::initializer_list<CameraStream> streams,
                  std::chrono::milliseconds timeout) override {
    std::vector<OniStreamHandle> handles;
    for (CameraStream s : streams) handles.push_back(Handle(s));
    // OpenNI2 requires this index, but it is not passed on: kReady says that some stream has a
    // frame, not which one.
    int ready = -1;
    const OniStatus status = oniWaitForAnyStream(handles.data(), static_cast<int>(handles.size()),
                                                 &ready, static_cast<int>(timeout.count()));
    if (status == ONI_STATUS_OK) return WaitStatus::kReady;
    return status == ONI_STATUS_TIME_OUT ? WaitStatus::kTimeout : WaitStatus::kError;
  }

  bool ReadFrame(CameraStream stream, cv::Mat& out) override {
    OniFrame* frame = nullptr;
    if (oniStreamReadFrame(Handle(stream), &frame) != ONI_STATUS_OK || frame == nullptr) {
      return false;
    }
    // Held before the size checks, so that a frame refused below is still released later.
    Hold(stream, frame);
    if (stream == CameraStream::kColour) {
      if (!FrameHolds(*frame, 3)) return false;
      // This is only a view of the driver's memory; cvtColor writes the converted pixels into
      // `out`, in the BGR order OpenCV expects.
      const cv::Mat rgb(frame->height, frame->width, CV_8UC3, frame->data,
                        static_cast<size_t>(frame->stride));
      cv::cvtColor(rgb, out, cv::COLOR_RGB2BGR);
    } else {
      if (!FrameHolds(*frame, 2)) return false;
      const cv::Mat depth(frame->height, frame->width, CV_16UC1, frame->data,
                          static_cast<size_t>(frame->stride));
      // A deep copy, so `out` stays valid after the driver's frame is released.
      depth.copyTo(out);
    }
    return true;
  }

  void ReleaseFrames() override {
    // Passing null releases the held frame and empties the slot, so calling this twice releases
    // nothing twice.
    Hold(CameraStream::kDepth, nullptr);
    Hold(CameraStream::kColour, nullptr);
  }

  void StopStream(CameraStream stream) override { oniStreamStop(Handle(stream)); }

  void DestroyStream(CameraStream stream) override {
    oniStreamDestroy(Handle(stream));
    Handle(stream) = nullptr;
  }

  void CloseDevice() override {
    oniDeviceClose(device_);
    device_ = nullptr;
  }

  void Shutdown() override { oniShutdown(); }

  std::string ExtendedError() override {
    const char* text = oniGetExtendedError();
    // Building a std::string from a null pointer is undefined, hence the empty text.
    return text != nullptr ? text : "";
  }

 private:
  OniStreamHandle& Handle(CameraStream stream) {
    return stream == CameraStream::kDepth ? depth_ : colour_;
  }

  // The worker holds at most one frame per stream: reading the next one, or
  // giving the camera back, releases the previous one.
  void Hold(CameraStream stream, OniFrame* frame) {
    OniFrame*& held = stream == CameraStream::kDepth ? held_depth_ : held_colour_;
    if (held != nullptr) oniFrameRelease(held);
    held = frame;
  }

  OniDeviceHandle device_ = nullptr;
  OniStreamHandle depth_ = nullptr;
  OniStreamHandle colour_ = nullptr;
  // Frames still owed to the driver, null when there is none.
  OniFrame* held_depth_ = nullptr;
  OniFrame* held_colour_ = nullptr;
};

}  // namespace

std::unique_ptr<CameraApi> MakeOpenNiCamera() { return std::make_unique<OpenNiCamera>(); }

}  // namespace orva_ruler_flow
