// The real station program on the virtual camera, watched the way people
// watch it: ffprobe and OpenCV on the stream, headless Chromium on the viewer
// page, and plain sockets for a reader that stops reading and for a crowd
// that comes and goes. Each test runs in a network namespace of its own, so
// the station's fixed ports never meet another test's station.
#include <gtest/gtest.h>


#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "common/child_process.h"
#include "common/own_network.h"
#include "common/station.h"
#include "process_watch.h"
#include "stream_client.h"

namespace {

using namespace mjpeg_test;
using mjpeg_bench::openDescriptors;
using mjpeg_bench::residentKiB;
using orva::testing::ChildProcess;
using orva::testing::TempDir;

constexpr uint16_t kStreamPort = 7777;
const std::string kStreamUrl = "http://127.0.0.1:7777/camera";

// A box in the middle of the floor, no depth noise: the colour picture is
// the same every frame.
const char* kScene =
    "serial: VCAMSTREAM\ncamera_height_mm: 1000.0\nnoise: none\n"
    "boxes:\n  - size_mm: [300.0, 200.0, 150.0]\n    center_mm: [0.0, 0.0]\n    yaw_deg: 20.0\n";

// The virtual camera's lit floor and box top, blue-green-red.
const cv::Vec3b kFloor{145, 140, 138};
const cv::Vec3b kBoxTop{87, 138, 188};

bool near(const cv::Vec3b& a, const cv::Vec3b& b, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int(a[c]) - int(b[c])) > tolerance) return false;
  }
  return true;
}

double shareNear(const cv::Mat& bgr, const cv::Vec3b& colour, int tolerance) {
  size_t n = 0;
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) n += near(bgr.at<cv::Vec3b>(y, x), colour, tolerance);
  }
  return double(n) / double(bgr.total());
}

// A private network stack with its loopback up, for this process and every
// program it starts.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { orva::testing::enterOwnNetwork(); }
};
const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

class StationStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << app_->text();
    }
  }

  // Starts the station with camera model 0 (1280 x 720) or 1 (640 x 400)
  // and waits until its stream carries camera frames.
  void startStation(int cameraModel, std::map<std::string, std::string> env = {}) {
    station_.write("test_type.yml",
                   "%YAML:1.0\n---\nCameraModel: " + std::to_string(cameraModel) + "\n");
    station_.write("scene.yml", kScene);
    orva::testing::StationLaunch how;
    how.env = std::move(env);
    app_ = station_.launch(how);
    ASSERT_TRUE(
        app_->waitForLine("MJPEG stream server started on http://localhost:7777/camera", 60s))
        << app_->text();
    // Placeholder parts until the worker has published its first frame.
    Socket probe = Socket::connectTo(kStreamPort);
    ASSERT_TRUE(probe.send("GET /camera HTTP/1.1\r\n\r\n"));
    PartReader parts;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && (parts.parts.empty() || parts.parts.back().size() <= 159)) {
      readStream(probe, parts, parts.parts.size() + 1, 1s);
      ASSERT_EQ(parts.error, "");
    }
    ASSERT_GT(parts.parts.back().size(), 159u) << "no camera frame reached the stream";
  }

  pid_t pid() const { return app_->pid(); }

  orva::testing::StationFolder station_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(StationStreamTest, FfprobeReadsAnMjpegVideoOfTheCamerasSize) {
  startStation(1);
  ChildProcess ffprobe(
      {{"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
        "stream=codec_name,width,height", "-of", "default=noprint_wrappers=1", kStreamUrl}});
  ASSERT_EQ(ffprobe.wait(60s), std::optional<int>(0)) << ffprobe.text();
  EXPECT_TRUE(ffprobe.waitForLine("codec_name=mjpeg", 0ms)) << ffprobe.text();
  EXPECT_TRUE(ffprobe.waitForLine("width=640", 0ms)) << ffprobe.text();
  EXPECT_TRUE(ffprobe.waitForLine("height=400", 0ms)) << ffprobe.text();
}

TEST_F(StationStreamTest, OpenCvDecodesFramesWithTheScenesColours) {
  startStation(1);
  cv::VideoCapture capture(kStreamUrl, cv::CAP_FFMPEG);
  ASSERT_TRUE(capture.isOpened());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    cv::Mat frame;
    ASSERT_TRUE(capture.read(frame));
    ASSERT_EQ(frame.size(), cv::Size(640, 400));
    // The box top fills the middle, the floor the corners.
    EXPECT_TRUE(near(frame.at<cv::Vec3b>(200, 320), kBoxTop, 20)) << frame.at<cv::Vec3b>(200, 320);
    EXPECT_TRUE(near(frame.at<cv::Vec3b>(30, 30), kFloor, 20)) << frame.at<cv::Vec3b>(30, 30);
    EXPECT_TRUE(near(frame.at<cv::Vec3b>(370, 610), kFloor, 20)) << frame.at<cv::Vec3b>(370, 610);
  }
}

TEST_F(StationStreamTest, ChromiumShowsTheLivePictureOnTheViewerPage) {
  startStation(1);
  TempDir browser;
  const std::string shot = browser.file("shot.png");
  std::filesystem::create_directory(browser.file("profile"));
  ChildProcess chromium(
      {{"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + browser.file("profile"), "--hide-scrollbars",
        "--window-size=1000,900", "--timeout=5000", "--screenshot=" + shot,
        "http://127.0.0.1:7777/"}});
  ASSERT_EQ(chromium.wait(120s), std::optional<int>(0)) << chromium.text();
  const cv::Mat page = cv::imread(shot, cv::IMREAD_COLOR);
  ASSERT_FALSE(page.empty()) << chromium.text();
  // The placeholder would be one flat grey; the camera shows its floor and
  // the orange box top.
  EXPECT_GT(shareNear(page, kBoxTop, 20), 0.01);
  EXPECT_GT(shareNear(page, kFloor, 20), 0.10);
}

// One viewer stops reading (its window is tiny and it never reads) while
// another watches: the station's memory stays flat, the watcher keeps
// getting frames and the station says it skips the stalled one's frames.
// bench_mjpeg_stream runs the same for a whole minute, past the drain limit.
TEST_F(StationStreamTest, StalledReaderCostsNoMemoryAndHoldsNobodyBack) {
  // ASan's quarantine would hold every freed part for a while; a small one
  // keeps resident memory about live memory.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  startStation(0, {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4"}});

  Socket watcher = Socket::connectTo(kStreamPort);
  ASSERT_TRUE(watcher.send("GET /camera HTTP/1.1\r\n\r\n"));
  PartReader watched;
  std::atomic<bool> done{false};
  std::atomic<size_t> partsSeen{0};
  std::thread reader([&] {
    while (!done && watcher.readSome(50ms)) {
      readStream(watcher, watched, 0, 0ms);
      partsSeen += watched.parts.size();
      watched.parts.clear();  // keep the count, not the bytes
    }
  });
  std::this_thread::sleep_for(3s);
  const long before = residentKiB(pid());

  Socket stalled = Socket::connectTo(kStreamPort, 4096);
  ASSERT_TRUE(stalled.send("GET /camera HTTP/1.1\r\n\r\n"));
  const std::string stalledPeer = addressOf(stalled);

  // The kernel's socket buffers take a few megabytes before a write stays
  // in flight, so the skipping starts only after some seconds of stream.
  auto skipping = [&] { return linesAbout(app_->lines(), stalledPeer) > 0; };
  size_t lastSeen = 0;
  for (int slice = 0; slice < 30; ++slice) {
    std::this_thread::sleep_for(2s);
    EXPECT_GT(partsSeen.load(), lastSeen) << "the watcher got nothing in slice " << slice;
    lastSeen = partsSeen.load();
    if (slice >= 5 && skipping()) break;
  }
  const long after = residentKiB(pid());
  done = true;
  reader.join();

  EXPECT_EQ(watched.error, "");
  EXPECT_LT(after - before, 8 * 1024) << "resident " << before << " KiB -> " << after << " KiB";
  EXPECT_TRUE(skipping()) << "the station never said it skips the stalled reader\n"
                          << app_->text();
}

// 200 viewers that come and go, over and over: afterwards the station holds
// as many descriptors as before. bench_mjpeg_stream runs it for a minute.
TEST_F(StationStreamTest, ViewerChurnLeavesNoDescriptorBehind) {
  startStation(1);
  {
    Socket warm = Socket::connectTo(kStreamPort);
    warm.send("GET /camera HTTP/1.1\r\n\r\n");
    warm.readUntil("--frame");
  }
  std::this_thread::sleep_for(500ms);
  const size_t before = openDescriptors(pid());

  const auto until = Clock::now() + 5s;
  int rounds = 0;
  while (Clock::now() < until) {
    std::vector<Socket> viewers;
    for (int i = 0; i < 200; ++i) {
      viewers.push_back(Socket::connectTo(kStreamPort));
      if (i % 4 != 0) viewers.back().send("GET /camera HTTP/1.1\r\n\r\n");
    }
    viewers[199].readUntil("--frame", 5s);
    ++rounds;
  }
  EXPECT_GE(rounds, 2);
  size_t now = 0;
  const auto deadline = Clock::now() + 15s;
  while ((now = openDescriptors(pid())) != before && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(now, before);

  // Still serving.
  Socket after = Socket::connectTo(kStreamPort);
  after.send("GET /camera HTTP/1.1\r\n\r\n");
  PartReader parts;
  readStream(after, parts, 1);
  EXPECT_EQ(parts.parts.size(), 1u);
}

}  // namespace
