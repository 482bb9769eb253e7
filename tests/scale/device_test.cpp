// The scale driver through a real serial device node: each test process
// runs under with_virtual_scale, which gives it its own line and script.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/loop.h"
#include "common/stdout_capture.h"
#include "scales/and_fg_impl.h"
#include "scanner/barcode_scanner.h"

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

// The barcode scanner on the same kind of line: the virtual scale's "frame"
// step sends one 15-byte line and CR LF, as a scanner in its serial mode.

TEST_F(VirtualScale, ScannerTakesEachCleanScanOnceAndDropsWhatIsNoCode) {
  play("pause\n");
  StdoutCapture log;
  orva::BarcodeScanner scanner(io, device, 200ms);
  scanner.start();
  ASSERT_TRUE(runUntil([&] { return scanner.lineOpen(); }, 2s));
  play("frame \"BOX-00000000042\" for 100ms\npause\n");
  std::optional<std::string> scan;
  ASSERT_TRUE(runUntil([&] { return (scan = scanner.takeScan()).has_value(); }, 3s));
  EXPECT_EQ(*scan, "BOX-00000000042");
  EXPECT_FALSE(scanner.takeScan()) << "a scan is used once";

  // Not UTF-8, a control character, and a line far past the limit whose
  // end carries a code: all dropped; the clean line behind them is taken.
  play("text \"12\\xFF34\" for 100ms\n"
       "text \"12\\x0134\" for 100ms\n"
       "garbage 4000\n"
       "frame \"BOX-00000000043\" for 100ms\n"
       "frame \"BOX-00000000044\" for 100ms\n"
       "pause\n");
  ASSERT_TRUE(runUntil([&] { return (scan = scanner.takeScan()).has_value(); }, 5s));
  EXPECT_EQ(*scan, "BOX-00000000044");

  // Pulled out and plugged back: found again at a health check.
  play("unplug 1s\npause 1s\nframe \"BOX-00000000045\" for 100ms\npause\n");
  ASSERT_TRUE(runUntil([&] { return (scan = scanner.takeScan()).has_value(); }, 6s));
  EXPECT_EQ(*scan, "BOX-00000000045");
  scanner.stop();
  const std::string text = log.finish();
  for (const char* line : {
           "[BarcodeScanner] Dropped a scan that is not UTF-8 (invalid UTF-8 byte 0xFF",
           "[BarcodeScanner] Dropped a scan with control characters: ST,+12\\x0134",
           "[BarcodeScanner] Dropped a line longer than 256 bytes",
           "[BarcodeScanner] Line to " ,
           "[BarcodeScanner] Scanned: BOX-00000000045",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("Scanned: BOX-00000000043"), std::string::npos) << text;
  EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 5);
  size_t connects = 0;
  for (size_t at = 0; (at = text.find("✓ Barcode scanner connected", at)) != std::string::npos;
       ++at)
    ++connects;
  EXPECT_EQ(connects, 2u) << text;
}

TEST(BarcodeScannerLines, EndsFreshnessAndLimits) {
  boost::asio::io_context io;
  auto now = std::chrono::steady_clock::now();
  orva::BarcodeScanner scanner(io, "/dev/none", 2000ms, [&] { return now; });
  auto feed = [&](std::string_view bytes) {
    scanner.receive({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  };
  // CR, LF and CR LF each end one scan; a code may come in pieces.
  for (const char* end : {"\r", "\n", "\r\n"}) {
    feed("AB");
    feed(std::string("C-1") + end);
    EXPECT_EQ(scanner.takeScan(), "ABC-1") << "end " << (end[0] == '\r' ? "CR" : "LF");
    EXPECT_EQ(scanner.takeScan(), std::nullopt);
  }
  // A scan waits 60 s, not longer; a newer one replaces it.
  feed("OLD\r");
  now += orva::BarcodeScanner::kFreshFor + 1s;
  EXPECT_EQ(scanner.takeScan(), std::nullopt);
  feed("FIRST\rSECOND\r");
  now += orva::BarcodeScanner::kFreshFor;
  EXPECT_EQ(scanner.takeScan(), "SECOND");
  // Exactly the limit is a code; one byte more is not, and neither is the
  // rest of that line.
  feed(std::string(orva::BarcodeScanner::kMaxLine, '7') + "\n");
  EXPECT_EQ(scanner.takeScan(), std::string(orva::BarcodeScanner::kMaxLine, '7'));
  feed(std::string(orva::BarcodeScanner::kMaxLine + 1, '8'));
  feed("TAIL\n");
  EXPECT_EQ(scanner.takeScan(), std::nullopt);
  // Non-ASCII text is a code; a C1 control or DEL is not.
  feed("KÖLN-1\n");
  EXPECT_EQ(scanner.takeScan(), "KÖLN-1");
  feed("A\xC2\x85" "B\nA\x7F" "B\n");
  EXPECT_EQ(scanner.takeScan(), std::nullopt);
}
