// The scale driver through a real serial device node: each test process
// runs under with_virtual_scale, which gives it its own line and script.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/loop.h"
#include "common/stdout_capture.h"
#include "scales/and_fg_impl.h"

namespace {

using namespace std::chrono_literals;
using orva::AndFgImpl;
using orva::testing::StdoutCapture;
using Status = orva::ScaleReading::Status;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class VirtualScale : public ::testing::Test, protected orva::testing::Loop {
 protected:
  const std::string device = env("ORVA_VSCALE_DEVICE");
  const std::string script = env("ORVA_VSCALE_SCRIPT");

  void SetUp() override {
    ASSERT_FALSE(device.empty()) << "run under with_virtual_scale";
    ASSERT_FALSE(script.empty());
  }

  // Replaced whole, so the scale never reads half a script.
  void play(const std::string& text) {
    std::ofstream(script + ".new", std::ios::trunc) << text;
    ASSERT_EQ(std::rename((script + ".new").c_str(), script.c_str()), 0);
  }
};

TEST_F(VirtualScale, ReadsTheScriptedWeight) {
  play("weight 12.34\n");
  AndFgImpl scale(io);
  ASSERT_TRUE(scale.connect(device));
  EXPECT_FALSE(scale.hc()) << "healthy before any frame";
  EXPECT_TRUE(runUntil([&] { return scale.weight() == 12.34 && scale.hc(); }, 3s))
      << scale.weight();
}

TEST_F(VirtualScale, SilenceTurnsHealthFalseAndFramesBringItBack) {
  play("weight 1.00\n");
  AndFgImpl scale(io);
  ASSERT_TRUE(scale.connect(device));
  ASSERT_TRUE(runUntil([&] { return scale.weight() == 1.0 && scale.hc(); }, 3s));
  play("pause\n");
  ASSERT_TRUE(runUntil([&] { return !scale.hc(); }, 10s));
  EXPECT_GE(AndFgImpl::systemMillis() - scale.lastFrameMillis(), AndFgImpl::kHealthyForMs);
  play("weight 2.00\n");
  EXPECT_TRUE(runUntil([&] { return scale.weight() == 2.0 && scale.hc(); }, 3s));
  EXPECT_TRUE(scale.lineOpen()) << "silence is no hang-up";
}

TEST_F(VirtualScale, RealignsThroughNoiseCutFramesAndBadTexts) {
  play(
      "garbage 7\n"
      "text \"12\\xFF34\" for 100ms\n"
      "cut 9\n"
      "text \"ABCDEFGH\" for 100ms\n"
      "weight 3.25 for 300ms\n"
      "garbage 40\n"
      "weight 1.00 for 200ms\n");
  StdoutCapture log;
  AndFgImpl scale(io);
  ASSERT_TRUE(scale.connect(device));
  // Reaching 3.25 twice means every step of the script was on the line in
  // between, and each time the driver found its way back to the frames.
  int arrivals = 0;
  double last = scale.weight();
  EXPECT_TRUE(runUntil(
      [&] {
        if (scale.weight() == 3.25 && last != 3.25) ++arrivals;
        last = scale.weight();
        EXPECT_LT(scale.bufferedBytes(), AndFgImpl::kFrameSize);
        return arrivals >= 2;
      },
      10s));
  const std::string text = log.finish();
  EXPECT_NE(text.find("Error occurred while parsing weight data: invalid UTF-8 byte 0xFF"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Error data: 12\\xFF34"), std::string::npos) << text;
}

TEST_F(VirtualScale, LineClosedUnderTheReaderEndsIt) {
  play("weight 4.50 for 300ms\nhangup\n");
  StdoutCapture log;
  AndFgImpl scale(io);
  ASSERT_TRUE(scale.connect(device));
  ASSERT_TRUE(runUntil([&] { return scale.weight() == 4.5; }, 3s));
  ASSERT_TRUE(runUntil([&] { return !scale.lineOpen(); }, 10s));
  EXPECT_FALSE(scale.reading());
  // The reader's last message: the line's weight goes with it.
  EXPECT_TRUE(runUntil([&] { return scale.lastReading().status == Status::None; }, 1s));
  EXPECT_EQ(scale.weight(), 0.0);
  EXPECT_NE(log.finish().find("Scale reader ended: "), std::string::npos);
}

// A USB adapter pulled out and put back: the old line hangs up, the name
// opens nothing for a while, then a new line answers under the same name.
TEST_F(VirtualScale, AnUnpluggedLineIsOpenedAgainUnderTheSameName) {
  play("weight 4.50\n");
  StdoutCapture log;
  AndFgImpl scale(io);
  ASSERT_TRUE(scale.connect(device));
  ASSERT_TRUE(runUntil([&] { return scale.weight() == 4.5; }, 3s));

  play("unplug\n");
  ASSERT_TRUE(runUntil([&] { return !scale.lineOpen(); }, 5s));
  EXPECT_TRUE(runUntil([&] { return scale.lastReading().status == Status::None; }, 1s));
  // Meanwhile the name is no serial line, and saying so takes no time.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(scale.connect(device), orva::SerialPortError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_FALSE(scale.lineOpen());

  play("weight 7.70 lb\n");
  bool opened = false;
  for (int attempt = 0; attempt < 30 && !opened; ++attempt) {
    runFor(100ms);
    try {
      opened = scale.connect(device);
    } catch (const orva::SerialPortError&) {
    }
  }
  ASSERT_TRUE(opened) << log.finish();
  EXPECT_TRUE(runUntil([&] { return scale.weight() == 3.492661249 && scale.hc(); }, 3s))
      << scale.weight();
  EXPECT_TRUE(scale.lineOpen());
}

}  // namespace
