// OpenNI2 driver of the virtual camera. OpenNI2 finds it in its driver folder
// like any camera driver; the device renders the scene named by
// ORVA_VCAM_SCENE with the scene renderer and streams depth (1 mm) and colour
// (RGB888) at 30 frames per second, both rendered from the same rays so that
// depth is registered to colour pixel for pixel.
//
// Teardown. OpenNI2 tears streams and devices down while holding locks of its
// own that its frame path also takes (oniShutdown holds its context lock
// across every stream's destruction, and a stream's destruction takes the
// lock its frame event holds while it runs), and oniDeviceClose frees its
// per-stream frame services before it calls deviceClose. A frame raised
// while a teardown runs therefore either deadlocks OpenNI2 or writes into
// freed memory. So every teardown entry (stream stop, stream destruction,
// device close) first closes the device's delivery gate: no frame is raised
// on any of the device's streams until a stream is started again or a client
// waits for frames, and the entry proceeds only once no delivery is in
// flight. The frame thread holds no lock of ours while it raises a frame.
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

#include "orva_guard/entry_guard.h"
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
    if (s.pixelFormat == m.pixelFormat && s.resolutionX == m.resolutionX &&
        s.resolutionY == m.resolutionY && s.fps == m.fps) {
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
    if (modeChosen_ || streaming_) return;
    mode_ = depthMode;
    mode_.pixelFormat = ONI_PIXEL_FORMAT_RGB888;
  }
  // The frame size is fixed while the stream runs.
  void setStreaming(bool on) {
    std::lock_guard lock(mutex_);
    streaming_ = on;
  }

  OniStatus start() override;
  void stop() override;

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
      case kPropCy: return TRUE;
      case ONI_STREAM_PROPERTY_MAX_VALUE:
      case ONI_STREAM_PROPERTY_MIN_VALUE: return type_ == ONI_SENSOR_DEPTH;
      default: return FALSE;
    }
  }

  // Frame thread only, with the delivery gate open for this stream and no
  // lock held: OpenNI2 takes its own locks inside raiseNewFrame.
  //
  // Our reference to the frame is kept until the next delivery (or the
  // stop) instead of being dropped right after the raise: the raise wakes
  // the client, and a client that closes the device at once has OpenNI2
  // free this stream's frame services while we would still be releasing.
  void raise(const sim::Frame& frame, uint64_t timestampUs, int frameIndex) {
    releasePending();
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
    pending_ = f;
    raiseNewFrame(f);
  }

  // With no delivery in flight: while the stream's services are alive (a
  // stop or destruction), or never again once they may not be (the device
  // closed under the stream, when OpenNI2 has already freed them).
  void releasePending() {
    if (pending_) getServices().releaseFrame(pending_);
    pending_ = nullptr;
  }
  void forgetPending() { pending_ = nullptr; }

 private:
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
  mutable std::mutex mutex_;  // mode_, modeChosen_, streaming_
  OniVideoMode mode_;
  bool modeChosen_ = false;
  bool streaming_ = false;
  OniFrame* pending_ = nullptr;  // our reference to the last frame raised
};

class VirtualDevice : public DeviceBase {
 public:
  explicit VirtualDevice(const Scene& scene, SceneWatch watch)
      : scene_(scene), watch_(std::move(watch)) {
    for (int s = 0; s < 2; ++s) {
      sensors_[s].sensorType = s == 0 ? ONI_SENSOR_DEPTH : ONI_SENSOR_COLOR;
      sensors_[s].numSupportedVideoModes = 2;
      sensors_[s].pSupportedVideoModes = const_cast<OniVideoMode*>(kModes[s]);
    }
    thread_ = std::thread([this] { frameLoop(); });
  }

  ~VirtualDevice() override { endFrames(); }

  OniStatus getSensorInfoList(OniSensorInfo** infos, int* count) override {
    *infos = sensors_;
    *count = 2;
    return ONI_STATUS_OK;
  }

  StreamBase* createStream(OniSensorType type) override {
    if (type != ONI_SENSOR_DEPTH && type != ONI_SENSOR_COLOR) return nullptr;
    std::lock_guard lock(streamsMutex_);
    OniVideoMode m = depthMode_;
    if (type == ONI_SENSOR_COLOR) m.pixelFormat = ONI_PIXEL_FORMAT_RGB888;
    streams_.push_back(std::make_unique<VirtualStream>(*this, type, m));
    return streams_.back().get();
  }

  void destroyStream(StreamBase* base) override {
    auto* s = static_cast<VirtualStream*>(base);
    closeGate(s);
    std::unique_ptr<VirtualStream> doomed;
    {
      std::lock_guard lock(streamsMutex_);
      const auto it = std::find_if(streams_.begin(), streams_.end(),
                                   [s](const auto& p) { return p.get() == s; });
      if (it == streams_.end()) return;
      doomed = std::move(*it);
      streams_.erase(it);
    }
  }

  // A client that waits for frames is not tearing anything down: streams
  // still started after another one stopped run on.
  OniStatus tryManualTrigger() override {
    std::lock_guard lock(gateMutex_);
    if (!started_.empty()) gateOpen_ = true;
    return ONI_STATUS_OK;
  }

  void startStream(VirtualStream* s) {
    s->setStreaming(true);
    std::lock_guard lock(gateMutex_);
    if (std::find(started_.begin(), started_.end(), s) == started_.end()) started_.push_back(s);
    gateOpen_ = true;
  }

  // The stream gets no frame once this returns, and neither does any other
  // stream of the device until a stream starts or a client waits.
  void closeGate(VirtualStream* stopping) {
    bool closed = false;
    {
      std::unique_lock lock(gateMutex_);
      gateOpen_ = false;
      std::erase(started_, stopping);
      delivered_.wait(lock, [this] { return inFlight_ == nullptr; });
      closed = quit_;
    }
    if (!closed) stopping->releasePending();
    stopping->setStreaming(false);
  }

  // Stops the frame thread for good; the streams may outlive the device.
  void endFrames() {
    {
      std::lock_guard lock(gateMutex_);
      quit_ = true;
      gateOpen_ = false;
      started_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(streamsMutex_);
    for (const auto& stream : streams_) stream->forgetPending();
  }

  bool hasStreams() {
    std::lock_guard lock(streamsMutex_);
    return !streams_.empty();
  }

  // The depth mode in use decides the colour stream's default mode.
  void depthModeChanged(const OniVideoMode& m) {
    std::lock_guard lock(streamsMutex_);
    depthMode_ = m;
    for (const auto& s : streams_)
      if (s->type() == ONI_SENSOR_COLOR) s->followMode(m);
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
    return id == ONI_DEVICE_PROPERTY_SERIAL_NUMBER ||
           id == ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION || id == kPropDeviceSwitch;
  }

  OniBool isImageRegistrationModeSupported(OniImageRegistrationMode mode) override {
    return mode == ONI_IMAGE_REGISTRATION_OFF || mode == ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR;
  }

 private:
  // Opens the gate for one delivery to s, if the gate is open and s still
  // started; the gate stays shut for teardown until finishDelivery.
  bool beginDelivery(VirtualStream* s) {
    std::lock_guard lock(gateMutex_);
    if (!gateOpen_ || quit_ || std::find(started_.begin(), started_.end(), s) == started_.end())
      return false;
    inFlight_ = s;
    return true;
  }
  void finishDelivery() {
    {
      std::lock_guard lock(gateMutex_);
      inFlight_ = nullptr;
    }
    delivered_.notify_all();
  }

  void frameLoop() {
    orva::guard::guarded("OrvaVirtualCamera", "frame thread", [this] { runFrames(); });
  }

  void runFrames() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / kFps);
    const auto epoch = clock::now();
    auto next = epoch + period;
    uint64_t delivered = 0;
    struct Target {
      VirtualStream* stream;
      OniVideoMode mode;
    };
    std::vector<Target> targets;
    for (;;) {
      {
        std::unique_lock lock(gateMutex_);
        wake_.wait_until(lock, next, [this] { return quit_; });
        if (quit_) break;
        targets.clear();
        if (gateOpen_)
          for (VirtualStream* s : started_) targets.push_back({s, s->mode()});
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
      if (scene.unplug_after_frames >= 0 &&
          delivered >= static_cast<uint64_t>(scene.unplug_after_frames))
        continue;
      if (targets.empty()) continue;

      // Depth and colour of one tick come from one render when their sizes
      // agree, which is what makes them registered. Their deliveries are
      // spread over the tick: a client typically tears down right after a
      // frame woke it, and the next delivery then comes only after the
      // teardown's first call has shut the gate.
      bool fresh[2] = {false, false};
      const uint64_t ts =
          std::chrono::duration_cast<std::chrono::microseconds>(now - epoch).count();
      ++delivered;
      for (size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        if (i > 0 &&
            !sleepUntil(now + period * static_cast<int>(i) / static_cast<int>(targets.size())))
          return;
        int slot = -1;
        for (int k = 0; k < 2; ++k) {
          if (fresh[k] && frames_[k].width == t.mode.resolutionX &&
              frames_[k].height == t.mode.resolutionY)
            slot = k;
        }
        if (slot < 0) {
          slot = fresh[0] ? 1 : 0;
          sim::renderInto(scene, t.mode.resolutionX, t.mode.resolutionY, delivered, frames_[slot]);
          fresh[slot] = true;
        }
        // Checked per stream: a teardown may have begun since the tick did.
        if (!beginDelivery(t.stream)) continue;
        t.stream->raise(frames_[slot], ts, static_cast<int>(delivered));
        finishDelivery();
      }
    }
  }

  // False once the device closes.
  bool sleepUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock lock(gateMutex_);
    return !wake_.wait_until(lock, when, [this] { return quit_; });
  }

  OniSensorInfo sensors_[2];
  sim::Frame frames_[2];  // frame thread only; reused so a tick allocates nothing
  std::mutex sceneMutex_;
  Scene scene_;
  SceneWatch watch_;

  std::mutex streamsMutex_;  // streams_, depthMode_
  std::vector<std::unique_ptr<VirtualStream>> streams_;
  OniVideoMode depthMode_ = kModes[0][0];

  // The delivery gate. Never held while a frame is raised.
  std::mutex gateMutex_;
  std::condition_variable wake_;       // the frame thread's tick wait
  std::condition_variable delivered_;  // a delivery finished
  bool gateOpen_ = false;
  bool quit_ = false;
  std::vector<VirtualStream*> started_;
  VirtualStream* inFlight_ = nullptr;

  std::atomic<int> registration_{ONI_IMAGE_REGISTRATION_OFF};
  std::atomic<int> deviceSwitch_{0};
  std::thread thread_;
};

OniStatus VirtualStream::start() {
  device_.startStream(this);
  return ONI_STATUS_OK;
}

void VirtualStream::stop() { device_.closeGate(this); }

OniStatus VirtualStream::setProperty(int id, const void* data, int size) {
  if (id == ONI_STREAM_PROPERTY_VIDEO_MODE) {
    if (!data || size != static_cast<int>(sizeof(OniVideoMode))) return ONI_STATUS_BAD_PARAMETER;
    OniVideoMode m;
    std::memcpy(&m, data, sizeof m);
    if (!supportedMode(type_, m)) return ONI_STATUS_NOT_SUPPORTED;
    {
      std::lock_guard lock(mutex_);
      if (streaming_) return ONI_STATUS_OUT_OF_FLOW;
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
    case ONI_STREAM_PROPERTY_VIDEO_MODE: return put(data, size, m);
    case ONI_STREAM_PROPERTY_STRIDE: return put(data, size, m.resolutionX * bytesPerPixel());
    case ONI_STREAM_PROPERTY_MIRRORING: return put(data, size, static_cast<OniBool>(FALSE));
    case ONI_STREAM_PROPERTY_MAX_VALUE:
      if (type_ != ONI_SENSOR_DEPTH) break;
      return put(data, size, kMaxDepthMm);
    case ONI_STREAM_PROPERTY_MIN_VALUE:
      if (type_ != ONI_SENSOR_DEPTH) break;
      return put(data, size, 0);
    default: break;
  }
  const sim::Intrinsics k = device_.intrinsics(m.resolutionX, m.resolutionY);
  switch (id) {
    case ONI_STREAM_PROPERTY_HORIZONTAL_FOV:
      return put(data, size, static_cast<float>(2.0 * std::atan(m.resolutionX / 2.0 / k.fx)));
    case ONI_STREAM_PROPERTY_VERTICAL_FOV:
      return put(data, size, static_cast<float>(2.0 * std::atan(m.resolutionY / 2.0 / k.fy)));
    case kPropFx: return put(data, size, k.fx);
    case kPropFy: return put(data, size, k.fy);
    case kPropCx: return put(data, size, k.cx);
    case kPropCy: return put(data, size, k.cy);
    default: return ONI_STATUS_NOT_SUPPORTED;
  }
}

class VirtualDriver : public DriverBase {
 public:
  explicit VirtualDriver(OniDriverServices* services) : DriverBase(services) {}

  OniStatus initialize(oni::driver::DeviceConnectedCallback connected,
                       oni::driver::DeviceDisconnectedCallback disconnected,
                       oni::driver::DeviceStateChangedCallback stateChanged,
                       void* cookie) override {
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
      getServices().errorLoggerAppend("virtual camera %s: not connected or scene file unusable",
                                      info_.uri);
      return nullptr;
    }
    return new VirtualDevice(*scene, std::move(watch));
  }

  // OpenNI2 calls this with the device's streams possibly still started and
  // never destroys those streams afterwards, though it may still stop them:
  // such a device keeps its stream objects until the driver goes.
  void deviceClose(DeviceBase* base) override {
    auto* device = static_cast<VirtualDevice*>(base);
    device->endFrames();
    if (!device->hasStreams()) {
      delete device;
      return;
    }
    std::lock_guard lock(closedMutex_);
    closed_.emplace_back(device);
  }

  OniStatus tryDevice(const char* uri) override {
    return announced_ && uri && std::strcmp(uri, info_.uri) == 0 ? ONI_STATUS_OK : ONI_STATUS_ERROR;
  }

  void shutdown() override {
    std::lock_guard lock(closedMutex_);
    closed_.clear();
  }

 private:
  OniDeviceInfo info_{};
  bool announced_ = false;
  std::mutex closedMutex_;
  std::vector<std::unique_ptr<VirtualDevice>> closed_;
};

}  // namespace
}  // namespace orva::vcam

// The entries OpenNI2 looks up by name. Each one runs its body through the
// guard: an exception must not unwind into OpenNI2's C frames, so it is
// logged and the entry answers its failure value.
namespace {

using oni::driver::DeviceBase;
using oni::driver::StreamBase;
using orva::vcam::VirtualDriver;

VirtualDriver* g_driver = nullptr;

template <typename R, typename Body>
R entry(const char* name, R failure, Body&& body) noexcept {
  return orva::guard::guarded("OrvaVirtualCamera", name, failure, std::forward<Body>(body));
}
template <typename Body>
void entry(const char* name, Body&& body) noexcept {
  orva::guard::guarded("OrvaVirtualCamera", name, std::forward<Body>(body));
}

}  // namespace

// Driver.
ONI_C_API_EXPORT void oniDriverCreate(OniDriverServices* services) {
  entry("create", [&] { g_driver = new VirtualDriver(services); });
}
ONI_C_API_EXPORT void oniDriverDestroy() {
  entry("destroy", [] {
    if (!g_driver) return;
    g_driver->shutdown();
    delete g_driver;
    g_driver = nullptr;
  });
}
ONI_C_API_EXPORT OniStatus oniDriverInitialize(oni::driver::DeviceConnectedCallback connected,
                                               oni::driver::DeviceDisconnectedCallback disconnected,
                                               oni::driver::DeviceStateChangedCallback stateChanged,
                                               void* cookie) {
  return entry("initialize", ONI_STATUS_ERROR, [&] {
    return g_driver ? g_driver->initialize(connected, disconnected, stateChanged, cookie)
                    : ONI_STATUS_ERROR;
  });
}
ONI_C_API_EXPORT OniStatus oniDriverTryDevice(const char* uri) {
  return entry("tryDevice", ONI_STATUS_ERROR,
               [&] { return g_driver ? g_driver->tryDevice(uri) : ONI_STATUS_ERROR; });
}
ONI_C_API_EXPORT void* oniDriverEnableFrameSync(StreamBase** streams, int count) {
  return entry("enableFrameSync", static_cast<void*>(nullptr),
               [&] { return g_driver ? g_driver->enableFrameSync(streams, count) : nullptr; });
}
ONI_C_API_EXPORT void oniDriverDisableFrameSync(void* group) {
  entry("disableFrameSync", [&] {
    if (g_driver) g_driver->disableFrameSync(group);
  });
}

// Device.
ONI_C_API_EXPORT DeviceBase* oniDriverDeviceOpen(const char* uri, const char* mode) {
  return entry("deviceOpen", static_cast<DeviceBase*>(nullptr),
               [&] { return g_driver ? g_driver->deviceOpen(uri, mode) : nullptr; });
}
ONI_C_API_EXPORT void oniDriverDeviceClose(DeviceBase* device) {
  entry("deviceClose", [&] {
    if (g_driver && device) g_driver->deviceClose(device);
  });
}
ONI_C_API_EXPORT OniStatus oniDriverDeviceGetSensorInfoList(DeviceBase* device,
                                                            OniSensorInfo** infos, int* count) {
  return entry("getSensorInfoList", ONI_STATUS_ERROR,
               [&] { return device->getSensorInfoList(infos, count); });
}
ONI_C_API_EXPORT StreamBase* oniDriverDeviceCreateStream(DeviceBase* device, OniSensorType type) {
  return entry("createStream", static_cast<StreamBase*>(nullptr),
               [&] { return device->createStream(type); });
}
ONI_C_API_EXPORT void oniDriverDeviceDestroyStream(DeviceBase* device, StreamBase* stream) {
  entry("destroyStream", [&] { device->destroyStream(stream); });
}
ONI_C_API_EXPORT OniStatus oniDriverDeviceSetProperty(DeviceBase* device, int id, const void* data,
                                                      int size) {
  return entry("deviceSetProperty", ONI_STATUS_ERROR,
               [&] { return device->setProperty(id, data, size); });
}
ONI_C_API_EXPORT OniStatus oniDriverDeviceGetProperty(DeviceBase* device, int id, void* data,
                                                      int* size) {
  return entry("deviceGetProperty", ONI_STATUS_ERROR,
               [&] { return device->getProperty(id, data, size); });
}
ONI_C_API_EXPORT OniBool oniDriverDeviceIsPropertySupported(DeviceBase* device, int id) {
  return entry("deviceIsPropertySupported", static_cast<OniBool>(FALSE),
               [&] { return device->isPropertySupported(id); });
}
ONI_C_API_EXPORT void oniDriverDeviceSetPropertyChangedCallback(
    DeviceBase* device, oni::driver::PropertyChangedCallback handler, void* cookie) {
  entry("deviceSetPropertyChangedCallback",
        [&] { device->setPropertyChangedCallback(handler, cookie); });
}
ONI_C_API_EXPORT void oniDriverDeviceNotifyAllProperties(DeviceBase* device) {
  entry("deviceNotifyAllProperties", [&] { device->notifyAllProperties(); });
}
ONI_C_API_EXPORT OniStatus oniDriverDeviceInvoke(DeviceBase* device, int command, void* data,
                                                 int size) {
  return entry("deviceInvoke", ONI_STATUS_ERROR,
               [&] { return device->invoke(command, data, size); });
}
ONI_C_API_EXPORT OniBool oniDriverDeviceIsCommandSupported(DeviceBase* device, int command) {
  return entry("deviceIsCommandSupported", static_cast<OniBool>(FALSE),
               [&] { return device->isCommandSupported(command); });
}
ONI_C_API_EXPORT OniStatus oniDriverDeviceTryManualTrigger(DeviceBase* device) {
  return entry("tryManualTrigger", ONI_STATUS_ERROR, [&] { return device->tryManualTrigger(); });
}
ONI_C_API_EXPORT OniBool
oniDriverDeviceIsImageRegistrationModeSupported(DeviceBase* device, OniImageRegistrationMode mode) {
  return entry("isImageRegistrationModeSupported", static_cast<OniBool>(FALSE),
               [&] { return device->isImageRegistrationModeSupported(mode); });
}

// Stream.
ONI_C_API_EXPORT void oniDriverStreamSetServices(StreamBase* stream, OniStreamServices* services) {
  entry("streamSetServices",
        [&] { stream->setServices(static_cast<oni::driver::StreamServices*>(services)); });
}
ONI_C_API_EXPORT OniStatus oniDriverStreamSetProperty(StreamBase* stream, int id, const void* data,
                                                      int size) {
  return entry("streamSetProperty", ONI_STATUS_ERROR,
               [&] { return stream->setProperty(id, data, size); });
}
ONI_C_API_EXPORT OniStatus oniDriverStreamGetProperty(StreamBase* stream, int id, void* data,
                                                      int* size) {
  return entry("streamGetProperty", ONI_STATUS_ERROR,
               [&] { return stream->getProperty(id, data, size); });
}
ONI_C_API_EXPORT OniBool oniDriverStreamIsPropertySupported(StreamBase* stream, int id) {
  return entry("streamIsPropertySupported", static_cast<OniBool>(FALSE),
               [&] { return stream->isPropertySupported(id); });
}
ONI_C_API_EXPORT void oniDriverStreamSetPropertyChangedCallback(
    StreamBase* stream, oni::driver::PropertyChangedCallback handler, void* cookie) {
  entry("streamSetPropertyChangedCallback",
        [&] { stream->setPropertyChangedCallback(handler, cookie); });
}
ONI_C_API_EXPORT void oniDriverStreamNotifyAllProperties(StreamBase* stream) {
  entry("streamNotifyAllProperties", [&] { stream->notifyAllProperties(); });
}
ONI_C_API_EXPORT OniStatus oniDriverStreamInvoke(StreamBase* stream, int command, void* data,
                                                 int size) {
  return entry("streamInvoke", ONI_STATUS_ERROR,
               [&] { return stream->invoke(command, data, size); });
}
ONI_C_API_EXPORT OniBool oniDriverStreamIsCommandSupported(StreamBase* stream, int command) {
  return entry("streamIsCommandSupported", static_cast<OniBool>(FALSE),
               [&] { return stream->isCommandSupported(command); });
}
ONI_C_API_EXPORT OniStatus oniDriverStreamStart(StreamBase* stream) {
  return entry("streamStart", ONI_STATUS_ERROR, [&] { return stream->start(); });
}
ONI_C_API_EXPORT void oniDriverStreamStop(StreamBase* stream) {
  entry("streamStop", [&] { stream->stop(); });
}
ONI_C_API_EXPORT int oniDriverStreamGetRequiredFrameSize(StreamBase* stream) {
  return entry("getRequiredFrameSize", 0, [&] { return stream->getRequiredFrameSize(); });
}
ONI_C_API_EXPORT void oniDriverStreamSetNewFrameCallback(StreamBase* stream,
                                                         oni::driver::NewFrameCallback handler,
                                                         void* cookie) {
  entry("streamSetNewFrameCallback", [&] { stream->setNewFrameCallback(handler, cookie); });
}
ONI_C_API_EXPORT OniStatus oniDriverStreamConvertDepthToColorCoordinates(StreamBase* depth,
                                                                         StreamBase* colour, int x,
                                                                         int y, OniDepthPixel z,
                                                                         int* colourX,
                                                                         int* colourY) {
  return entry("convertDepthToColorCoordinates", ONI_STATUS_ERROR, [&] {
    return depth->convertDepthToColorCoordinates(colour, x, y, z, colourX, colourY);
  });
}
