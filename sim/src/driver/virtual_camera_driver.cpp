// OpenNI2 driver of the virtual camera. OpenNI2 finds it in its driver folder
// like any camera driver; the device renders the scene named by
// ORVA_VCAM_SCENE with the scene renderer and streams depth (1 mm) and colour
// (RGB888) at 30 frames per second, both rendered from the same rays so that
// depth is registered to colour pixel for pixel.

// The export macro below allocates with these; the package does not ship
// the header that defines them.
#define XN_NEW(type, ...) new type(__VA_ARGS__)
#define XN_DELETE(p) delete (p)
#include <Driver/OniDriverAPI.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orva_sim/scene.h"

namespace orva::vcam {
namespace {

using oni::driver::DeviceBase;
using oni::driver::DriverBase;
using oni::driver::StreamBase;
using sim::Scene;

constexpr int kFps = 30;
constexpr int kMaxDepthMm = 10000;
// Colour-stream intrinsics the camera worker reads, as 8-byte reals.
constexpr int kPropFx = 200, kPropFy = 201, kPropCx = 202, kPropCy = 203;
// A vendor device switch the worker sets to 1; accepted and remembered.
constexpr int kPropDeviceSwitch = 307;

// Whole lines on standard output in one write, so they never interleave with
// the host program's own log lines.
void logLine(const std::string& text) {
  const std::string line = "[OrvaVirtualCamera] " + text + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
}

const OniVideoMode kModes[2][2] = {
    {{ONI_PIXEL_FORMAT_DEPTH_1_MM, 640, 400, kFps}, {ONI_PIXEL_FORMAT_DEPTH_1_MM, 1280, 720, kFps}},
    {{ONI_PIXEL_FORMAT_RGB888, 640, 400, kFps}, {ONI_PIXEL_FORMAT_RGB888, 1280, 720, kFps}},
};

bool supportedMode(OniSensorType type, const OniVideoMode& m) {
  const auto& list = kModes[type == ONI_SENSOR_DEPTH ? 0 : 1];
  for (const auto& s : list) {
    if (s.pixelFormat == m.pixelFormat && s.resolutionX == m.resolutionX && s.resolutionY == m.resolutionY &&
        s.fps == m.fps) {
      return true;
    }
  }
  return false;
}

// The scene file as last read. It is outside input: a file that fails to
// parse leaves the previous scene in place and is reported once per change.
class SceneWatch {
 public:
  SceneWatch() {
    const char* env = std::getenv("ORVA_VCAM_SCENE");
    if (env && *env) path_ = env;
  }

  // First read. Returns nullopt when the file cannot be used.
  std::optional<Scene> load() {
    if (path_.empty()) return Scene{};  // no scene named: an empty floor
    stamp_ = statOf();
    try {
      return sim::loadScene(path_);
    } catch (const std::exception& e) {
      logLine(std::string("cannot use the scene file: ") + e.what());
      return std::nullopt;
    }
  }

  // Re-reads the file when its stamp changed; true when `scene` was replaced.
  bool poll(Scene& scene) {
    if (path_.empty()) return false;
    const Stamp now = statOf();
    if (now == stamp_) return false;
    stamp_ = now;
    // A file caught between truncation and the writer's data is skipped; its
    // next write changes the stamp again.
    if (now.exists && now.size == 0) return false;
    try {
      scene = sim::loadScene(path_);
      return true;
    } catch (const std::exception& e) {
      logLine(std::string("scene file change ignored: ") + e.what());
      return false;
    }
  }

 private:
  struct Stamp {
    bool exists = false;
    long long size = 0, mtimeNs = 0, ctimeNs = 0;
    unsigned long long inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp statOf() const {
    struct stat st {};
    Stamp s;
    if (::stat(path_.c_str(), &st) != 0) return s;
    s.exists = true;
    s.size = st.st_size;
    s.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctimeNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    s.inode = st.st_ino;
    return s;
  }

  std::string path_;
  Stamp stamp_;
};

class VirtualDevice;

class VirtualStream : public StreamBase {
 public:
  VirtualStream(VirtualDevice& device, OniSensorType type, OniVideoMode mode)
      : device_(device), type_(type), mode_(mode) {}

  OniSensorType type() const { return type_; }
  OniVideoMode mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
  }
  // Colour follows the depth mode until someone sets it explicitly.
  void followMode(const OniVideoMode& depthMode) {
    std::lock_guard lock(mutex_);
    if (modeChosen_ || started_) return;
    mode_ = depthMode;
    mode_.pixelFormat = ONI_PIXEL_FORMAT_RGB888;
  }

  OniStatus start() override;

  int getRequiredFrameSize() override {
    const OniVideoMode m = mode();
    return m.resolutionX * m.resolutionY * bytesPerPixel();
  }

  OniStatus setProperty(int id, const void* data, int size) override;
  OniStatus getProperty(int id, void* data, int* size) override;
  OniBool isPropertySupported(int id) override {
    switch (id) {
      case ONI_STREAM_PROPERTY_VIDEO_MODE:
      case ONI_STREAM_PROPERTY_HORIZONTAL_FOV:
      case ONI_STREAM_PROPERTY_VERTICAL_FOV:
      case ONI_STREAM_PROPERTY_STRIDE:
      case ONI_STREAM_PROPERTY_MIRRORING:
      case kPropFx:
      case kPropFy:
      case kPropCx:
      case kPropCy:
        return TRUE;
      case ONI_STREAM_PROPERTY_MAX_VALUE:
      case ONI_STREAM_PROPERTY_MIN_VALUE:
        return type_ == ONI_SENSOR_DEPTH;
      default:
        return FALSE;
    }
  }

  bool started() const { return started_; }

  // Frame thread. OpenNI2 takes its own stream lock inside raiseNewFrame and
  // holds that lock while it destroys the stream, so nothing of ours is
  // locked across the raise, and stop() -- which OpenNI2 calls without that
  // lock -- is where a delivery in progress is waited for.
  void deliver(const sim::Frame& frame, uint64_t timestampUs, int frameIndex) {
    {
      std::lock_guard lock(deliverMutex_);
      if (!started_) return;
      delivering_ = true;
    }
    raise(frame, timestampUs, frameIndex);
    {
      std::lock_guard lock(deliverMutex_);
      delivering_ = false;
    }
    delivered_.notify_all();
  }

  void stop() override;

 private:
  void raise(const sim::Frame& frame, uint64_t timestampUs, int frameIndex) {
    OniFrame* f = getServices().acquireFrame();
    if (!f) return;
    const int bpp = bytesPerPixel();
    const size_t bytes = static_cast<size_t>(frame.width) * frame.height * bpp;
    if (static_cast<size_t>(f->dataSize) < bytes) {
      getServices().releaseFrame(f);
      return;
    }
    if (type_ == ONI_SENSOR_DEPTH) {
      std::memcpy(f->data, frame.depth_mm.data(), bytes);
    } else {
      std::memcpy(f->data, frame.rgb.data(), bytes);
    }
    f->dataSize = static_cast<int>(bytes);
    f->sensorType = type_;
    f->timestamp = timestampUs;
    f->frameIndex = frameIndex;
    f->width = frame.width;
    f->height = frame.height;
    f->videoMode = mode();
    f->croppingEnabled = FALSE;
    f->cropOriginX = 0;
    f->cropOriginY = 0;
    f->stride = frame.width * bpp;
    raiseNewFrame(f);
    getServices().releaseFrame(f);
  }

  int bytesPerPixel() const { return type_ == ONI_SENSOR_DEPTH ? 2 : 3; }

  template <typename T>
  static OniStatus put(void* data, int* size, T value) {
    if (!data || !size || *size < static_cast<int>(sizeof(T))) return ONI_STATUS_BAD_PARAMETER;
    std::memcpy(data, &value, sizeof(T));
    *size = sizeof(T);
    return ONI_STATUS_OK;
  }

  VirtualDevice& device_;
  const OniSensorType type_;
  mutable std::mutex mutex_;  // mode_, modeChosen_
  OniVideoMode mode_;
  bool modeChosen_ = false;
  std::mutex deliverMutex_;
  std::condition_variable delivered_;
  bool delivering_ = false;
  std::atomic<bool> started_{false};

 public:
  int pins = 0;  // frame-thread deliveries in flight; guarded by the device's streamsMutex_
};

class VirtualDevice : public DeviceBase {
 public:
  explicit VirtualDevice(const Scene& scene, SceneWatch watch) : scene_(scene), watch_(std::move(watch)) {
    for (int s = 0; s < 2; ++s) {
      sensors_[s].sensorType = s == 0 ? ONI_SENSOR_DEPTH : ONI_SENSOR_COLOR;
      sensors_[s].numSupportedVideoModes = 2;
      sensors_[s].pSupportedVideoModes = const_cast<OniVideoMode*>(kModes[s]);
    }
    thread_ = std::thread([this] { frameLoop(); });
  }

  ~VirtualDevice() override {
    {
      std::lock_guard lock(streamsMutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  OniStatus getSensorInfoList(OniSensorInfo** infos, int* count) override {
    *infos = sensors_;
    *count = 2;
    return ONI_STATUS_OK;
  }

  StreamBase* createStream(OniSensorType type) override {
    std::lock_guard lock(streamsMutex_);
    if (type == ONI_SENSOR_DEPTH) {
      return new VirtualStream(*this, type, depthMode_);
    }
    if (type == ONI_SENSOR_COLOR) {
      OniVideoMode m = depthMode_;
      m.pixelFormat = ONI_PIXEL_FORMAT_RGB888;
      auto* s = new VirtualStream(*this, type, m);
      colourStreams_.push_back(s);
      return s;
    }
    return nullptr;
  }

  void destroyStream(StreamBase* base) override {
    auto* s = static_cast<VirtualStream*>(base);
    if (s->started()) s->stop();
    std::unique_lock lock(streamsMutex_);
    std::erase(colourStreams_, s);
    std::erase(active_, s);
    // A delivery the frame thread picked up before stop() sees the stream
    // stopped and leaves it alone; wait until it has let go of the object.
    unpinned_.wait(lock, [s] { return s->pins == 0; });
    lock.unlock();
    delete s;
  }

  // The depth mode in use decides the colour stream's default mode.
  void depthModeChanged(const OniVideoMode& m) {
    std::lock_guard lock(streamsMutex_);
    depthMode_ = m;
    for (VirtualStream* c : colourStreams_) c->followMode(m);
  }

  void attach(VirtualStream* s) {
    std::lock_guard lock(streamsMutex_);
    if (std::find(active_.begin(), active_.end(), s) == active_.end()) active_.push_back(s);
  }
  void detach(VirtualStream* s) {
    std::lock_guard lock(streamsMutex_);
    std::erase(active_, s);
  }

  sim::Intrinsics intrinsics(int width, int height) {
    std::lock_guard lock(sceneMutex_);
    return sim::intrinsicsFor(scene_, width, height);
  }

  OniStatus setProperty(int id, const void* data, int size) override {
    if (id == ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION) {
      if (!data || size != static_cast<int>(sizeof(int))) return ONI_STATUS_BAD_PARAMETER;
      int mode = 0;
      std::memcpy(&mode, data, sizeof mode);
      if (mode != ONI_IMAGE_REGISTRATION_OFF && mode != ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR) {
        return ONI_STATUS_NOT_SUPPORTED;
      }
      registration_ = mode;
      return ONI_STATUS_OK;
    }
    if (id == kPropDeviceSwitch) {
      if (!data || size != static_cast<int>(sizeof(int))) return ONI_STATUS_BAD_PARAMETER;
      int value = 0;
      std::memcpy(&value, data, sizeof value);
      deviceSwitch_ = value;
      return ONI_STATUS_OK;
    }
    return ONI_STATUS_NOT_SUPPORTED;
  }

  OniStatus getProperty(int id, void* data, int* size) override {
    if (!data || !size) return ONI_STATUS_BAD_PARAMETER;
    if (id == ONI_DEVICE_PROPERTY_SERIAL_NUMBER) {
      std::string serial;
      {
        std::lock_guard lock(sceneMutex_);
        serial = scene_.serial;
      }
      if (*size < static_cast<int>(serial.size()) + 1) return ONI_STATUS_BAD_PARAMETER;
      std::memset(data, 0, *size);
      std::memcpy(data, serial.data(), serial.size());
      *size = static_cast<int>(serial.size()) + 1;
      return ONI_STATUS_OK;
    }
    if (id == ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION || id == kPropDeviceSwitch) {
      if (*size < static_cast<int>(sizeof(int))) return ONI_STATUS_BAD_PARAMETER;
      const int v = id == kPropDeviceSwitch ? deviceSwitch_.load() : registration_.load();
      std::memcpy(data, &v, sizeof v);
      *size = sizeof v;
      return ONI_STATUS_OK;
    }
    return ONI_STATUS_NOT_SUPPORTED;
  }

  OniBool isPropertySupported(int id) override {
    return id == ONI_DEVICE_PROPERTY_SERIAL_NUMBER || id == ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION ||
           id == kPropDeviceSwitch;
  }

  OniBool isImageRegistrationModeSupported(OniImageRegistrationMode mode) override {
    return mode == ONI_IMAGE_REGISTRATION_OFF || mode == ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR;
  }

 private:
  void frameLoop() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / kFps);
    const auto epoch = clock::now();
    auto next = epoch + period;
    uint64_t delivered = 0;
    std::vector<VirtualStream*> targets;
    for (;;) {
      {
        std::unique_lock lock(streamsMutex_);
        wake_.wait_until(lock, next, [this] { return quit_; });
        if (quit_) break;
      }
      const auto now = clock::now();
      // Keep a steady cadence, but after a stall start afresh instead of
      // bursting the missed frames.
      next += period;
      if (next < now) next = now + period;

      Scene scene;
      {
        std::lock_guard sceneLock(sceneMutex_);
        watch_.poll(scene_);
        scene = scene_;
      }
      // An unplugged camera (or one the scene now says is gone) just stops
      // delivering; the host notices by its frame wait timing out.
      if (!scene.connected) continue;
      if (scene.unplug_after_frames >= 0 && delivered >= static_cast<uint64_t>(scene.unplug_after_frames)) continue;
      {
        std::lock_guard lock(streamsMutex_);
        targets = active_;
        for (VirtualStream* s : targets) ++s->pins;
      }
      if (targets.empty()) continue;

      // Depth and colour of one tick come from one render when their sizes
      // agree, which is what makes them registered.
      bool fresh[2] = {false, false};
      const uint64_t ts = std::chrono::duration_cast<std::chrono::microseconds>(now - epoch).count();
      ++delivered;
      for (VirtualStream* s : targets) {
        const OniVideoMode m = s->mode();
        int slot = -1;
        for (int k = 0; k < 2; ++k) {
          if (fresh[k] && frames_[k].width == m.resolutionX && frames_[k].height == m.resolutionY) slot = k;
        }
        if (slot < 0) {
          slot = fresh[0] ? 1 : 0;
          sim::renderInto(scene, m.resolutionX, m.resolutionY, delivered, frames_[slot]);
          fresh[slot] = true;
        }
        s->deliver(frames_[slot], ts, static_cast<int>(delivered));
      }
      {
        std::lock_guard lock(streamsMutex_);
        for (VirtualStream* s : targets) --s->pins;
      }
      unpinned_.notify_all();
    }
  }

  OniSensorInfo sensors_[2];
  sim::Frame frames_[2];  // frame thread only; reused so a tick allocates nothing
  std::mutex sceneMutex_;
  Scene scene_;
  SceneWatch watch_;

  std::mutex streamsMutex_;
  std::condition_variable wake_;
  std::condition_variable unpinned_;
  bool quit_ = false;
  std::vector<VirtualStream*> active_;
  std::vector<VirtualStream*> colourStreams_;
  OniVideoMode depthMode_ = kModes[0][0];

  std::atomic<int> registration_{ONI_IMAGE_REGISTRATION_OFF};
  std::atomic<int> deviceSwitch_{0};
  std::thread thread_;
};

// No lock: OpenNI2 calls this under its own locks, and a stream that is not
// started is never inside a delivery.
OniStatus VirtualStream::start() {
  started_ = true;
  device_.attach(this);
  return ONI_STATUS_OK;
}

// Returns only once no frame can reach the stream any more: a delivery in
// progress finishes first.
void VirtualStream::stop() {
  device_.detach(this);
  std::unique_lock lock(deliverMutex_);
  started_ = false;
  delivered_.wait(lock, [this] { return !delivering_; });
}

OniStatus VirtualStream::setProperty(int id, const void* data, int size) {
  if (id == ONI_STREAM_PROPERTY_VIDEO_MODE) {
    if (!data || size != static_cast<int>(sizeof(OniVideoMode))) return ONI_STATUS_BAD_PARAMETER;
    OniVideoMode m;
    std::memcpy(&m, data, sizeof m);
    if (!supportedMode(type_, m)) return ONI_STATUS_NOT_SUPPORTED;
    {
      std::lock_guard lock(mutex_);
      if (started_) return ONI_STATUS_OUT_OF_FLOW;  // the frame size is fixed while streaming
      mode_ = m;
      modeChosen_ = true;
    }
    if (type_ == ONI_SENSOR_DEPTH) device_.depthModeChanged(m);
    return ONI_STATUS_OK;
  }
  if (id == ONI_STREAM_PROPERTY_MIRRORING) {
    if (!data || size != static_cast<int>(sizeof(OniBool))) return ONI_STATUS_BAD_PARAMETER;
    OniBool on = FALSE;
    std::memcpy(&on, data, sizeof on);
    return on ? ONI_STATUS_NOT_SUPPORTED : ONI_STATUS_OK;
  }
  return ONI_STATUS_NOT_SUPPORTED;
}

OniStatus VirtualStream::getProperty(int id, void* data, int* size) {
  const OniVideoMode m = mode();
  switch (id) {
    case ONI_STREAM_PROPERTY_VIDEO_MODE:
      return put(data, size, m);
    case ONI_STREAM_PROPERTY_STRIDE:
      return put(data, size, m.resolutionX * bytesPerPixel());
    case ONI_STREAM_PROPERTY_MIRRORING:
      return put(data, size, static_cast<OniBool>(FALSE));
    case ONI_STREAM_PROPERTY_MAX_VALUE:
      if (type_ != ONI_SENSOR_DEPTH) break;
      return put(data, size, kMaxDepthMm);
    case ONI_STREAM_PROPERTY_MIN_VALUE:
      if (type_ != ONI_SENSOR_DEPTH) break;
      return put(data, size, 0);
    default:
      break;
  }
  const sim::Intrinsics k = device_.intrinsics(m.resolutionX, m.resolutionY);
  switch (id) {
    case ONI_STREAM_PROPERTY_HORIZONTAL_FOV:
      return put(data, size, static_cast<float>(2.0 * std::atan(m.resolutionX / 2.0 / k.fx)));
    case ONI_STREAM_PROPERTY_VERTICAL_FOV:
      return put(data, size, static_cast<float>(2.0 * std::atan(m.resolutionY / 2.0 / k.fy)));
    case kPropFx:
      return put(data, size, k.fx);
    case kPropFy:
      return put(data, size, k.fy);
    case kPropCx:
      return put(data, size, k.cx);
    case kPropCy:
      return put(data, size, k.cy);
    default:
      return ONI_STATUS_NOT_SUPPORTED;
  }
}

class VirtualDriver : public DriverBase {
 public:
  explicit VirtualDriver(OniDriverServices* services) : DriverBase(services) {}

  OniStatus initialize(oni::driver::DeviceConnectedCallback connected,
                       oni::driver::DeviceDisconnectedCallback disconnected,
                       oni::driver::DeviceStateChangedCallback stateChanged, void* cookie) override {
    const OniStatus rc = DriverBase::initialize(connected, disconnected, stateChanged, cookie);
    if (rc != ONI_STATUS_OK) return rc;
    SceneWatch watch;
    const std::optional<Scene> scene = watch.load();
    // A driver with nothing to offer still loads fine: OpenNI2 then simply
    // finds no device, as with a camera that is not plugged in.
    if (!scene) return ONI_STATUS_OK;
    if (!scene->connected) return ONI_STATUS_OK;
    std::memset(&info_, 0, sizeof info_);
    std::snprintf(info_.uri, sizeof info_.uri, "orva-vcam://%s", scene->serial.c_str());
    std::snprintf(info_.vendor, sizeof info_.vendor, "ORVA");
    std::snprintf(info_.name, sizeof info_.name, "Virtual Depth Camera");
    announced_ = true;
    deviceConnected(&info_);
    return ONI_STATUS_OK;
  }

  DeviceBase* deviceOpen(const char* uri, const char* /*mode*/) override {
    if (!announced_ || !uri || std::strcmp(uri, info_.uri) != 0) return nullptr;
    SceneWatch watch;
    std::optional<Scene> scene = watch.load();
    if (!scene || !scene->connected) {
      getServices().errorLoggerAppend("virtual camera %s: not connected or scene file unusable", info_.uri);
      return nullptr;
    }
    return new VirtualDevice(*scene, std::move(watch));
  }

  void deviceClose(DeviceBase* device) override { delete static_cast<VirtualDevice*>(device); }

  OniStatus tryDevice(const char* uri) override {
    return announced_ && uri && std::strcmp(uri, info_.uri) == 0 ? ONI_STATUS_OK : ONI_STATUS_ERROR;
  }

  void shutdown() override {}

 private:
  OniDeviceInfo info_{};
  bool announced_ = false;
};

}  // namespace
}  // namespace orva::vcam

ONI_EXPORT_DRIVER(orva::vcam::VirtualDriver)
