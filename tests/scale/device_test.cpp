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
  EXPECT_TRUE(scale.reading());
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
  ASSERT_TRUE(runUntil([&] { return !scale.reading(); }, 10s));
  runFor(50ms);  // the reader's last message
  EXPECT_EQ(scale.weight(), 4.5);
  // The driver leaves the read error unhandled, but it is reported.
  EXPECT_FALSE(log.finish().empty());
}

}  // namespace
