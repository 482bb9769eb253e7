// The virtual camera as the station sees it: through the real libOpenNI2,
// which finds the driver by its ordinary discovery. The test binary runs under
// with_virtual_camera, and every test names its own scene file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OniCAPI.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Grab {
  OniStatus status = ONI_STATUS_ERROR;
  int width = 0, height = 0, index = 0;
  uint64_t timestamp = 0;
  std::vector<uint8_t> data;

  uint16_t depth(int u, int v) const {
    uint16_t d;
    std::memcpy(&d, data.data() + (static_cast<size_t>(v) * width + u) * 2, 2);
    return d;
  }
  const uint8_t* rgb(int u, int v) const {
    return data.data() + (static_cast<size_t>(v) * width + u) * 3;
  }
};

class VirtualCamera : public ::testing::Test {
 protected:
  void TearDown() override {
    for (OniStreamHandle s : {depth_, colour_}) {
      if (s) {
        oniStreamStop(s);
        oniStreamDestroy(s);
      }
    }
    if (device_) oniDeviceClose(device_);
    if (initialised_) oniShutdown();
    for (const auto& p : files_) std::remove(p.c_str());
  }

  // Writes the scene the way an editor or a test script would: a new file
  // renamed over the old one, or the old one rewritten in place.
  void writeScene(const std::string& yaml, bool inPlace = false) {
    if (scenePath_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/orva-vcam-test-XXXXXX";
      std::vector<char> name(tmpl.begin(), tmpl.end());
      name.push_back('\0');
      const int fd = mkstemp(name.data());
      ASSERT_GE(fd, 0);
      close(fd);
      scenePath_ = name.data();
      files_.push_back(scenePath_);
      files_.push_back(scenePath_ + ".new");
      setenv("ORVA_VCAM_SCENE", scenePath_.c_str(), 1);
    }
    const std::string target = inPlace ? scenePath_ : scenePath_ + ".new";
    {
      std::ofstream out(target, std::ios::trunc);
      out << yaml;
      ASSERT_TRUE(out.good());
    }
    if (!inPlace) {
      ASSERT_EQ(std::rename(target.c_str(), scenePath_.c_str()), 0);
    }
  }

  int initialise() {
    EXPECT_EQ(oniInitialize(ONI_API_VERSION), ONI_STATUS_OK) << oniGetExtendedError();
    initialised_ = true;
    OniDeviceInfo* list = nullptr;
    int count = -1;
    EXPECT_EQ(oniGetDeviceList(&list, &count), ONI_STATUS_OK);
    for (int i = 0; i < count; ++i) uris_.push_back(list[i].uri);
    oniReleaseDeviceList(list);
    return count;
  }

  void open() {
    ASSERT_EQ(initialise(), 1);
    ASSERT_EQ(oniDeviceOpen(nullptr, &device_), ONI_STATUS_OK) << oniGetExtendedError();
  }

  // The camera worker's start-up: depth in the given mode, colour in its
  // default mode, registration depth to colour.
  void startStreams(int width = 0, int height = 0) {
    ASSERT_EQ(oniDeviceCreateStream(device_, ONI_SENSOR_DEPTH, &depth_), ONI_STATUS_OK);
    if (width > 0) {
      OniVideoMode m{ONI_PIXEL_FORMAT_DEPTH_1_MM, width, height, 30};
      ASSERT_EQ(oniStreamSetProperty(depth_, ONI_STREAM_PROPERTY_VIDEO_MODE, &m, sizeof m),
                ONI_STATUS_OK);
    }
    ASSERT_EQ(oniDeviceCreateStream(device_, ONI_SENSOR_COLOR, &colour_), ONI_STATUS_OK);
    ASSERT_EQ(oniStreamStart(depth_), ONI_STATUS_OK);
    ASSERT_EQ(oniStreamStart(colour_), ONI_STATUS_OK);
    const int one = ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR;
    ASSERT_EQ(
        oniDeviceSetProperty(device_, ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION, &one, sizeof one),
        ONI_STATUS_OK);
  }

  // The next frame of `stream` newer than `after`.
  static Grab grab(OniStreamHandle stream, int after = 0, int timeoutMs = 5000) {
    Grab g;
    for (;;) {
      int which = -1;
      g.status = oniWaitForAnyStream(&stream, 1, &which, timeoutMs);
      if (g.status != ONI_STATUS_OK) return g;
      OniFrame* f = nullptr;
      g.status = oniStreamReadFrame(stream, &f);
      if (g.status != ONI_STATUS_OK) return g;
      g.width = f->width;
      g.height = f->height;
      g.index = f->frameIndex;
      g.timestamp = f->timestamp;
      g.data.assign(static_cast<const uint8_t*>(f->data),
                    static_cast<const uint8_t*>(f->data) + f->dataSize);
      oniFrameRelease(f);
      if (g.index > after) return g;
    }
  }

  // A depth frame and a colour frame. Scenes without noise render the same
  // image every tick, so any two frames can be compared pixel for pixel.
  void grabPair(Grab& depth, Grab& colour, int after = 0) {
    depth = grab(depth_, after);
    ASSERT_EQ(depth.status, ONI_STATUS_OK);
    colour = grab(colour_);
    ASSERT_EQ(colour.status, ONI_STATUS_OK);
  }

  double colourProperty(int id) {
    double v = -1.0;
    int size = sizeof v;
    EXPECT_EQ(oniStreamGetProperty(colour_, id, &v, &size), ONI_STATUS_OK);
    EXPECT_EQ(size, 8);
    return v;
  }

  std::string scenePath_;
  std::vector<std::string> files_;
  std::vector<std::string> uris_;
  bool initialised_ = false;
  OniDeviceHandle device_ = nullptr;
  OniStreamHandle depth_ = nullptr, colour_ = nullptr;
};

TEST_F(VirtualCamera, EnumeratesOneDeviceWhenConnected) {
  writeScene("connected: true\nserial: TESTCAM42\n");
  open();
  EXPECT_NE(uris_[0].find("TESTCAM42"), std::string::npos);
}

// Without a scene file the camera looks at an empty floor 1 m below.
TEST_F(VirtualCamera, WithoutASceneFileShowsAnEmptyFloor) {
  unsetenv("ORVA_VCAM_SCENE");
  open();
  startStreams(640, 400);
  const Grab d = grab(depth_);
  ASSERT_EQ(d.status, ONI_STATUS_OK);
  double sum = 0;
  int n = 0;
  for (int y = 150; y < 250; ++y) {
    for (int x = 270; x < 370; ++x) {
      if (d.depth(x, y) == 0) continue;
      sum += d.depth(x, y);
      ++n;
    }
  }
  ASSERT_GT(n, 9000);
  EXPECT_NEAR(sum / n, 1000.0, 1.0);
}

// The station opens the camera again after every stop: OpenNI2 is shut down
// and initialised anew, and the scene as it is then decides.
TEST_F(VirtualCamera, ReopensAfterShutdownWithTheSceneOfTheMoment) {
  writeScene("noise: none\ncamera_height_mm: 900\n");
  open();
  startStreams(640, 400);
  EXPECT_EQ(grab(depth_).depth(320, 200), 900);
  TearDown();
  depth_ = colour_ = nullptr;
  device_ = nullptr;
  initialised_ = false;
  uris_.clear();

  writeScene("noise: none\ncamera_height_mm: 1300\n");
  open();
  startStreams(1280, 720);
  EXPECT_EQ(grab(depth_).depth(640, 360), 1300);
}

TEST_F(VirtualCamera, EnumeratesNothingWhenDisconnected) {
  writeScene("connected: false\n");
  EXPECT_EQ(initialise(), 0);
  EXPECT_NE(oniDeviceOpen(nullptr, &device_), ONI_STATUS_OK);
  device_ = nullptr;
}

TEST_F(VirtualCamera, MalformedSceneEnumeratesNothingAndSaysWhy) {
  writeScene("connected: true\ncamera_height_mm: [1000\n");
  ::testing::internal::CaptureStdout();
  const int count = initialise();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count, 0);
  // Why: the scene reader's reason, and which file.
  EXPECT_NE(log.find("[OrvaVirtualCamera] "), std::string::npos) << log;
  EXPECT_NE(log.find("scene: not valid YAML"), std::string::npos) << log;
  EXPECT_NE(log.find(scenePath_), std::string::npos) << log;
}

TEST_F(VirtualCamera, SerialRegistrationAndIntrinsics) {
  writeScene("serial: SN-0042\nhfov_deg: 60.0\n");
  open();
  char serial[16];
  std::memset(serial, 0, sizeof serial);
  int size = sizeof serial;
  ASSERT_EQ(oniDeviceGetProperty(device_, ONI_DEVICE_PROPERTY_SERIAL_NUMBER, serial, &size),
            ONI_STATUS_OK);
  EXPECT_EQ(std::string(serial, strnlen(serial, sizeof serial)), "SN-0042");

  EXPECT_TRUE(
      oniDeviceIsImageRegistrationModeSupported(device_, ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR));
  const int one = 1;
  EXPECT_EQ(oniDeviceSetProperty(device_, 307, &one, sizeof one), ONI_STATUS_OK);

  struct Mode {
    int w, h;
  };
  for (const Mode m : {Mode{640, 400}, Mode{1280, 720}}) {
    SCOPED_TRACE(m.w);
    startStreams(m.w, m.h);
    int reg = -1;
    size = sizeof reg;
    ASSERT_EQ(oniDeviceGetProperty(device_, ONI_DEVICE_PROPERTY_IMAGE_REGISTRATION, &reg, &size),
              ONI_STATUS_OK);
    EXPECT_EQ(reg, ONI_IMAGE_REGISTRATION_DEPTH_TO_COLOR);
    // A 60 degree horizontal field of view: half the width over tan(30 deg).
    const double f = (m.w / 2.0) / std::tan(30.0 * kPi / 180.0);
    EXPECT_NEAR(colourProperty(200), f, 1e-9);
    EXPECT_NEAR(colourProperty(201), f, 1e-9);
    EXPECT_DOUBLE_EQ(colourProperty(202), (m.w - 1) / 2.0);
    EXPECT_DOUBLE_EQ(colourProperty(203), (m.h - 1) / 2.0);
    float hfov = 0;
    size = sizeof hfov;
    ASSERT_EQ(oniStreamGetProperty(colour_, ONI_STREAM_PROPERTY_HORIZONTAL_FOV, &hfov, &size),
              ONI_STATUS_OK);
    EXPECT_NEAR(hfov, 60.0 * kPi / 180.0, 1e-6);
    for (OniStreamHandle* s : {&depth_, &colour_}) {
      oniStreamStop(*s);
      oniStreamDestroy(*s);
      *s = nullptr;
    }
  }
}

// Both camera models of the station, and the colour stream's default mode
// following the depth mode the worker set.
TEST_F(VirtualCamera, BothVideoModesStreamAtThirtyFps) {
  writeScene("noise: none\n");
  open();
  struct Mode {
    int w, h;
    bool setDepth;
  };
  for (const Mode m : {Mode{640, 400, false}, Mode{1280, 720, true}, Mode{640, 400, true}}) {
    SCOPED_TRACE(std::to_string(m.w) + (m.setDepth ? " set" : " default"));
    if (m.setDepth) {
      startStreams(m.w, m.h);
    } else {
      startStreams();
    }
    OniVideoMode mode{};
    int size = sizeof mode;
    ASSERT_EQ(oniStreamGetProperty(colour_, ONI_STREAM_PROPERTY_VIDEO_MODE, &mode, &size),
              ONI_STATUS_OK);
    EXPECT_EQ(mode.pixelFormat, ONI_PIXEL_FORMAT_RGB888);
    EXPECT_EQ(mode.resolutionX, m.w);
    EXPECT_EQ(mode.resolutionY, m.h);
    EXPECT_EQ(mode.fps, 30);

    Grab d, c;
    grabPair(d, c);
    const Grab first = d;
    for (int i = 0; i < 15; ++i) grabPair(d, c, d.index);
    EXPECT_EQ(d.width, m.w);
    EXPECT_EQ(d.height, m.h);
    EXPECT_EQ(d.data.size(), static_cast<size_t>(m.w * m.h * 2));
    EXPECT_EQ(c.width, m.w);
    EXPECT_EQ(c.height, m.h);
    EXPECT_EQ(c.data.size(), static_cast<size_t>(m.w * m.h * 3));
    // The driver stamps each frame when it is made: paced at 30 fps they are
    // 33.3 ms apart, never closer. A loaded machine (or a sanitizer build)
    // only stretches the gaps, hence the loose upper bound.
    const double msPerFrame = (d.timestamp - first.timestamp) / 1000.0 / (d.index - first.index);
    EXPECT_GT(msPerFrame, 30.0);
    EXPECT_LT(msPerFrame, 150.0);
    for (OniStreamHandle* s : {&depth_, &colour_}) {
      oniStreamStop(*s);
      oniStreamDestroy(*s);
      *s = nullptr;
    }
  }

  // Modes the camera does not have are refused.
  ASSERT_EQ(oniDeviceCreateStream(device_, ONI_SENSOR_DEPTH, &depth_), ONI_STATUS_OK);
  const OniVideoMode bad[] = {{ONI_PIXEL_FORMAT_DEPTH_1_MM, 1920, 1080, 30},
                              {ONI_PIXEL_FORMAT_DEPTH_1_MM, 640, 400, 60},
                              {ONI_PIXEL_FORMAT_DEPTH_100_UM, 640, 400, 30},
                              {ONI_PIXEL_FORMAT_RGB888, 640, 400, 30}};
  for (const OniVideoMode& m : bad) {
    EXPECT_NE(oniStreamSetProperty(depth_, ONI_STREAM_PROPERTY_VIDEO_MODE, &m, sizeof m),
              ONI_STATUS_OK);
  }
}

TEST_F(VirtualCamera, ExactGeometryWithoutNoise) {
  writeScene(R"(noise: none
camera_height_mm: 1100
boxes:
  - size_mm: [400.0, 300.0, 250.0]
    center_mm: [0.0, 0.0]
    yaw_deg: 0.0
)");
  open();
  startStreams(1280, 720);
  Grab d, c;
  grabPair(d, c);
  // Intrinsics as the station reads them.
  const double fx = colourProperty(200), fy = colourProperty(201), cx = colourProperty(202),
               cy = colourProperty(203);
  EXPECT_EQ(d.depth(640, 360), 850);  // box top: 1100 - 250
  EXPECT_EQ(d.depth(10, 10), 1100);   // floor
  // Top corner (+200, +150) at 850 mm lands between these pixel centres.
  const double u = fx * 200.0 / 850.0 + cx, v = fy * 150.0 / 850.0 + cy;
  const int iu = static_cast<int>(std::floor(u)), iv = static_cast<int>(std::floor(v));
  EXPECT_EQ(d.depth(iu, iv), 850);
  EXPECT_EQ(d.depth(iu + 1, iv), 1100);
  EXPECT_EQ(d.depth(iu, iv + 1), 1100);

  // Registered pixel for pixel: every floor pixel has the floor's colour and
  // no box pixel has it.
  const uint8_t* floorRgb = c.rgb(10, 10);
  int mismatches = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      const bool floorColour = std::memcmp(c.rgb(x, y), floorRgb, 3) == 0;
      mismatches += floorColour != (d.depth(x, y) == 1100);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(VirtualCamera, RealisticNoiseOverTheFloorAtOneMetre) {
  writeScene("noise: realistic\ncamera_height_mm: 1000\nseed: 9\n");
  open();
  startStreams(640, 400);
  Grab d = grab(depth_);
  ASSERT_EQ(d.status, ONI_STATUS_OK);
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      const double z = d.depth(x, y);
      if (z == 0) continue;
      sum += z;
      sum2 += z * z;
      ++n;
    }
  }
  const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
  // 1.2 + 1.9 * (1.0 - 0.4)^2 = 1.88 mm, widened a little by 1 mm steps.
  EXPECT_NEAR(mean, 1000.0, 0.2);
  EXPECT_GT(sd, 1.75);
  EXPECT_LT(sd, 2.05);
  EXPECT_GT(n, d.width * d.height * 99 / 100);
  const Grab next = grab(depth_, d.index);
  EXPECT_NE(next.data, d.data);  // fresh noise every frame
}

// Calibration empties the area and the box comes back; the station must see
// each change within a second, i.e. within 30 frames.
TEST_F(VirtualCamera, SceneChangesShowWithinASecond) {
  const std::string withBox =
      "noise: none\ncamera_height_mm: 1000\nboxes:\n  - size_mm: [300, 300, 200]\n";
  writeScene(withBox);
  open();
  startStreams(640, 400);
  Grab d = grab(depth_);
  ASSERT_EQ(d.depth(320, 200), 800);

  struct Step {
    std::string scene;
    bool inPlace;
    uint16_t expected;
  };
  const Step steps[] = {{"noise: none\ncamera_height_mm: 1000\n", false, 1000},
                        {withBox, true, 800}};
  for (const Step& step : steps) {
    const int before = grab(depth_, d.index).index;
    writeScene(step.scene, step.inPlace);
    do {
      d = grab(depth_, d.index);
      ASSERT_EQ(d.status, ONI_STATUS_OK);
    } while (d.depth(320, 200) != step.expected && d.index - before <= 30);
    EXPECT_EQ(d.depth(320, 200), step.expected);
    EXPECT_LE(d.index - before, 30);
  }
}

// As the camera worker does: wait for either stream, read both, repeat. The
// frames stop after the scene's count and the wait then times out.
TEST_F(VirtualCamera, UnplugStopsFramesSoTheWaitTimesOut) {
  writeScene("noise: none\nunplug_after_frames: 5\n");
  open();
  startStreams(640, 400);
  OniStreamHandle both[2] = {depth_, colour_};
  int lastDepth = 0, lastColour = 0, turns = 0;
  OniStatus waited = ONI_STATUS_OK;
  while (turns < 100) {
    int which = -1;
    waited = oniWaitForAnyStream(both, 2, &which, 1000);
    if (waited != ONI_STATUS_OK) break;
    ++turns;
    for (auto [stream, last] : {std::pair{depth_, &lastDepth}, std::pair{colour_, &lastColour}}) {
      OniFrame* f = nullptr;
      ASSERT_EQ(oniStreamReadFrame(stream, &f), ONI_STATUS_OK);
      *last = f->frameIndex;
      oniFrameRelease(f);
    }
  }
  EXPECT_EQ(waited, ONI_STATUS_TIME_OUT);
  EXPECT_EQ(lastDepth, 5);
  EXPECT_EQ(lastColour, 5);
}

// The scene file pulling the plug while frames flow stops them just the same.
TEST_F(VirtualCamera, DisconnectInTheSceneStopsFrames) {
  writeScene("noise: none\n");
  open();
  startStreams(640, 400);
  const Grab before = grab(depth_);
  ASSERT_EQ(before.status, ONI_STATUS_OK);
  writeScene("noise: none\nconnected: false\n");
  Grab d = before;
  int frames = 0;
  while (d.status == ONI_STATUS_OK && frames < 100) {
    d = grab(depth_, d.index, 1000);
    ++frames;
  }
  EXPECT_EQ(d.status, ONI_STATUS_TIME_OUT);
  EXPECT_LE(frames, 31);  // seen within a second's worth of frames
}

// Stopping one stream is where every teardown begins, and OpenNI2 holds
// locks across the rest of it that its own frame path needs: from then on no
// stream of the device gets a frame until a client shows it is reading again
// by waiting.
TEST_F(VirtualCamera, AStopPausesTheOtherStreamUntilAClientWaits) {
  writeScene("noise: none\n");
  open();
  startStreams(640, 400);
  ASSERT_EQ(grab(colour_).status, ONI_STATUS_OK);
  std::atomic<int> frames{0};
  OniCallbackHandle listener = nullptr;
  ASSERT_EQ(
      oniStreamRegisterNewFrameCallback(
          colour_, [](OniStreamHandle, void* count) { ++*static_cast<std::atomic<int>*>(count); },
          &frames, &listener),
      ONI_STATUS_OK);

  oniStreamStop(depth_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a frame already on its way lands
  frames = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames.load(), 0);

  // The frame still held is read at once; the next read has to wait.
  const Grab held = grab(colour_);
  ASSERT_EQ(held.status, ONI_STATUS_OK);
  EXPECT_EQ(grab(colour_, held.index).status, ONI_STATUS_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(frames.load(), 3);
  oniStreamUnregisterNewFrameCallback(colour_, listener);
}

// A client may end in any order. Each ending runs in a child process of its
// own, so a hang shows as a timeout and a crash as a signal instead of taking
// the test binary with it.
enum class End { kStopStreams, kDestroyStreams, kCloseDevice, kShutdown };

struct Ending {
  const char* name;
  // oniDeviceClose frees OpenNI2's per-stream frame services before it tells
  // the driver, so no driver can make a close with frames in flight safe:
  // those endings begin once the scene has stopped the frames.
  bool framesStopFirst;
  std::vector<End> steps;
};

int endingInChild(const Ending& ending) {
  if (oniInitialize(ONI_API_VERSION) != ONI_STATUS_OK) return 10;
  OniDeviceHandle device = nullptr;
  if (oniDeviceOpen(nullptr, &device) != ONI_STATUS_OK) return 11;
  OniStreamHandle streams[2] = {nullptr, nullptr};
  if (oniDeviceCreateStream(device, ONI_SENSOR_DEPTH, &streams[0]) != ONI_STATUS_OK) return 12;
  if (oniDeviceCreateStream(device, ONI_SENSOR_COLOR, &streams[1]) != ONI_STATUS_OK) return 12;
  for (OniStreamHandle s : streams)
    if (oniStreamStart(s) != ONI_STATUS_OK) return 13;
  // The camera worker's turns: wait for either stream, read both.
  for (int turn = 0; turn < 3; ++turn) {
    int which = -1;
    if (oniWaitForAnyStream(streams, 2, &which, 5000) != ONI_STATUS_OK) return 14;
    for (OniStreamHandle s : streams) {
      OniFrame* f = nullptr;
      if (oniStreamReadFrame(s, &f) != ONI_STATUS_OK) return 15;
      oniFrameRelease(f);
    }
  }
  if (ending.framesStopFirst) {
    int which = -1;
    OniStatus waited = ONI_STATUS_OK;
    for (int i = 0; i < 100 && waited == ONI_STATUS_OK; ++i) {
      waited = oniWaitForAnyStream(streams, 2, &which, 300);
      OniFrame* f = nullptr;
      if (waited == ONI_STATUS_OK && oniStreamReadFrame(streams[which], &f) == ONI_STATUS_OK)
        oniFrameRelease(f);
    }
    if (waited != ONI_STATUS_TIME_OUT) return 16;
  } else {
    // Not in the instant a frame woke us: OpenNI2 sets a stream's frame
    // event before it takes the lock oniShutdown then holds to the end, so
    // a shutdown that wins that race deadlocks OpenNI2 whatever the driver
    // does.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (End step : ending.steps) {
    switch (step) {
      case End::kStopStreams:
        for (OniStreamHandle s : streams) oniStreamStop(s);
        break;
      case End::kDestroyStreams:
        for (OniStreamHandle& s : streams) {
          oniStreamDestroy(s);
          s = nullptr;
        }
        break;
      case End::kCloseDevice: oniDeviceClose(device); break;
      case End::kShutdown: oniShutdown(); break;
    }
  }
  return 0;
}

TEST_F(VirtualCamera, EveryEndingOrderFinishesCleanly) {
  using E = End;
  const Ending endings[] = {
      {"stop, destroy, close, shutdown",
       false,
       {E::kStopStreams, E::kDestroyStreams, E::kCloseDevice, E::kShutdown}},
      {"shutdown with both streams started", false, {E::kShutdown}},
      {"stop both streams, then shutdown", false, {E::kStopStreams, E::kShutdown}},
      {"destroy started streams, close, shutdown",
       false,
       {E::kDestroyStreams, E::kCloseDevice, E::kShutdown}},
      {"close the device with both streams started, then shutdown",
       true,
       {E::kCloseDevice, E::kShutdown}},
      {"close the device first, then stop and destroy the streams",
       true,
       {E::kCloseDevice, E::kStopStreams, E::kDestroyStreams, E::kShutdown}},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    writeScene(e.framesStopFirst ? "noise: none\nunplug_after_frames: 4\n" : "noise: none\n");
    // Several runs: the frame thread's phase against the teardown differs
    // from run to run.
    for (int run = 0; run < 3; ++run) {
      std::fflush(nullptr);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) _exit(endingInChild(e));
      int status = 0;
      pid_t done = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the client hung";
        break;
      }
      ASSERT_TRUE(WIFEXITED(status)) << "the client died of signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

}  // namespace
