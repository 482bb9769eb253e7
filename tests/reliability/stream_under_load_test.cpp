// The preview stream's hard cases on the real station while a client keeps
// the API busy with a cheap route: viewers that come and go by the hundred,
// and a viewer that stops reading. The API answers throughout and the
// station's descriptors come back once everybody has left.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "common/own_network.h"
#include "mjpeg/stream_client.h"
#include "process_watch.h"
#include "station_run.h"

namespace {

using namespace orva::reliability;
using mjpeg_test::PartReader;
using mjpeg_test::Socket;
using Clock = std::chrono::steady_clock;

// Asks the record count over and over, each on a fresh connection, until
// stopped; counts the answers by status.
class ApiLoad {
 public:
  ApiLoad()
      : thread_([this] {
          while (!stop_) {
            const TimedReply r = request(kApiPort, "GET", "/v1/record/count");
            (r.status == 200 ? ok_ : failed_)++;
          }
        }) {}
  ~ApiLoad() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t ok() const { return ok_; }
  size_t failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> ok_{0};
  std::atomic<size_t> failed_{0};
  std::thread thread_;
};

class StreamUnderLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orva::testing::enterOwnNetwork();
    ASSERT_GE(raiseOwnFileLimit(), 1024u);
  }
  void TearDown() override {
    if (!app_) return;
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(30s), std::optional<int>(0));
    if (HasFailure()) std::cout << app_->text();
  }

  // Starts the station and waits until its stream carries camera frames
  // (bigger than the placeholder), then settles its descriptor count.
  void start(int cameraModel) {
    app_ = station_.start({.cameraModel = cameraModel, .fileLimit = 0, .env = {}});
    ASSERT_FALSE(HasFailure());
    Socket probe = Socket::connectTo(kStreamPort);
    ASSERT_TRUE(probe.send("GET /camera HTTP/1.1\r\n\r\n"));
    PartReader parts;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && (parts.parts.empty() || parts.parts.back().size() <= 159)) {
      mjpeg_test::readStream(probe, parts, parts.parts.size() + 1, 1s);
      ASSERT_EQ(parts.error, "");
    }
    ASSERT_GT(parts.parts.back().size(), 159u) << "no camera frame reached the stream";
    probe.close();
    ASSERT_EQ(request(kApiPort, "GET", "/v1/record/count").status, 200);
    std::this_thread::sleep_for(500ms);
    before_ = descriptorsSettleAt(app_->pid(), 0, 0ms);
  }

  void expectSettled(const ApiLoad& load) {
    EXPECT_EQ(load.failed(), 0u);
    EXPECT_GT(load.ok(), 20u);
    EXPECT_EQ(descriptorsSettleAt(app_->pid(), before_, 20s), before_);
    // Still streaming.
    Socket after = Socket::connectTo(kStreamPort);
    after.send("GET /camera HTTP/1.1\r\n\r\n");
    PartReader parts;
    mjpeg_test::readStream(after, parts, 1);
    EXPECT_EQ(parts.parts.size(), 1u);
  }

  StationFolder station_;
  std::unique_ptr<orva::testing::ChildProcess> app_;
  size_t before_ = 0;
};

// 200 viewers at a time that come and go; a quarter connect and never ask.
TEST_F(StreamUnderLoadTest, ViewerChurnBesideApiLoadLeavesNoDescriptorBehind) {
  start(1);
  ApiLoad load;
  const auto until = Clock::now() + 8s;
  int rounds = 0;
  while (rounds < 2 || Clock::now() < until) {
    std::vector<Socket> viewers;
    for (int i = 0; i < 200; ++i) {
      viewers.push_back(Socket::connectTo(kStreamPort));
      if (i % 4 != 0) viewers.back().send("GET /camera HTTP/1.1\r\n\r\n");
    }
    // A busy two-core machine may take a while to serve a crowd of new
    // viewers under the sanitizers; what counts is that they are served.
    EXPECT_TRUE(viewers[199].readUntil("--frame", 30s)) << "round " << rounds;
    ++rounds;
  }
  load.finish();
  std::cout << "[stream churn] " << rounds << " rounds of 200 viewers; API answered " << load.ok()
            << " requests meanwhile\n";
  EXPECT_GE(rounds, 2);
  expectSettled(load);
}

// A viewer with a tiny window that never reads, beside one that watches:
// the watcher keeps its frames, the station skips the stalled one's, and
// the API answers all the while.
TEST_F(StreamUnderLoadTest, StalledViewerBesideApiLoadHoldsNobodyBack) {
  start(0);
  ApiLoad load;
  Socket watcher = Socket::connectTo(kStreamPort);
  ASSERT_TRUE(watcher.send("GET /camera HTTP/1.1\r\n\r\n"));
  std::atomic<bool> done{false};
  std::atomic<size_t> partsSeen{0};
  std::string watchError;
  std::thread reader([&] {
    PartReader watched;
    while (!done && watcher.readSome(50ms)) {
      mjpeg_test::readStream(watcher, watched, 0, 0ms);
      partsSeen += watched.parts.size();
      watched.parts.clear();
    }
    watchError = watched.error;
  });

  Socket stalled = Socket::connectTo(kStreamPort, 4096);
  ASSERT_TRUE(stalled.send("GET /camera HTTP/1.1\r\n\r\n"));
  // The station says it skips the stalled reader's frames.
  const std::string stalledPeer = mjpeg_test::addressOf(stalled);
  auto skipping = [&] { return mjpeg_test::linesAbout(app_->lines(), stalledPeer) > 0; };
  size_t lastSeen = 0;
  for (int slice = 0; slice < 30 && !skipping(); ++slice) {
    std::this_thread::sleep_for(2s);
    EXPECT_GT(partsSeen.load(), lastSeen) << "the watcher got nothing in slice " << slice;
    lastSeen = partsSeen.load();
  }
  EXPECT_TRUE(skipping());
  stalled.close();
  done = true;
  reader.join();
  watcher.close();
  load.finish();
  std::cout << "[stalled viewer] watcher took " << partsSeen.load() << " parts; API answered "
            << load.ok() << " requests meanwhile\n";
  EXPECT_EQ(watchError, "");
  expectSettled(load);
}

}  // namespace
