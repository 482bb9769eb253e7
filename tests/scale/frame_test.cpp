// The receive step and the health check of the scale driver, fed byte by
// byte from tables, with the clock in the test's hand.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/stdout_capture.h"
#include "scales/and_fg_impl.h"
#include "scales/fuzz/receive_checks.h"

namespace {

using orva::AndFgImpl;
using orva::testing::StdoutCapture;
using Bytes = std::string;

constexpr int64_t kT0 = 1'700'000'000'000;  // an ordinary "now"

// A frame as the scale sends it around an 8-byte weight field.
Bytes frame(const Bytes& field) {
  EXPECT_EQ(field.size(), 8u) << field;
  return "ST,+" + field + " kg\r\n";
}

class Scale {
 public:
  Scale() : scale_(loop_, [this] { return now; }) {}
  void feed(const Bytes& chunk) {
    scale_.receive(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  }
  AndFgImpl* operator->() { return &scale_; }
  int64_t now = kT0;

 private:
  boost::asio::io_context loop_;
  AndFgImpl scale_;
};

struct FrameCase {
  const char* name;
  bool primed;  // a frame of 7.00 arrived a second earlier
  std::vector<Bytes> chunks;
  double weight;
  int64_t frameTime;  // lastFrameMillis afterwards
  int errors;         // "Error occurred while parsing" lines
  size_t buffered;
};

// clang-format off
const FrameCase kFrameCases[] = {
    {"a frame", false, {frame("0012.34 ")}, 12.34, kT0, 0, 0},
    {"three noise bytes before it", false, {"\x01\x7f#" + frame("0012.34 ")},
     12.34, kT0, 0, 0},
    {"noise, then the frame in the next chunk", false, {"abc", frame("0012.34 ")},
     12.34, kT0, 0, 0},
    {"a frame one byte per chunk", false,
     [] {
       std::vector<Bytes> bytes;
       for (char c : frame("0012.34 ")) bytes.emplace_back(1, c);
       return bytes;
     }(),
     12.34, kT0, 0, 0},
    {"letters keep the weight but count as a frame", true, {frame("ABCDEFGH")}, 7.0, kT0, 0, 0},
    {"one and a half frames: the first, the rest dropped", false,
     {frame("0001.00 ") + frame("0002.00 ").substr(0, 8)}, 1.0, kT0, 0, 0},
    {"after a half frame the next whole one is found", false,
     {frame("0001.00 ") + frame("0002.00 ").substr(0, 8),
      frame("0002.00 ").substr(8) + frame("0003.00 ")},
     3.0, kT0, 0, 0},
    {"two frames in a chunk: the first one", false,
     {frame("0001.00 ") + frame("0002.00 ")}, 1.0, kT0, 0, 0},
    {"an end marker one byte early is no frame", false,
     {Bytes("ST,+0012.34 kg\r\n") + "x"}, 0.0, 0, 0, 16},
    {"0xFF in the text: logged, nothing changes", true,
     {frame("00\xFF" "2.34 ")}, 7.0, kT0 - 1000, 1, 0},
    {"overlong UTF-8", true, {frame("\xC0\xAF" "12.34 ")}, 7.0, kT0 - 1000, 1, 0},
    {"UTF-8 surrogate", true, {frame("\xED\xA0\x80" "1.23 ")}, 7.0, kT0 - 1000, 1, 0},
    {"UTF-8 cut at the field's end", true, {frame("1234567\xE2")}, 7.0, kT0 - 1000, 1, 0},
    {"plus sign", false, {frame("+012.34 ")}, 12.34, kT0, 0, 0},
    {"minus sign", false, {frame("-003.50 ")}, -3.5, kT0, 0, 0},
    {"leading point", false, {frame("    .5  ")}, 0.5, kT0, 0, 0},
    {"trailing point is no number", true, {frame("12.     ")}, 7.0, kT0, 0, 0},
    {"comma is no number", true, {frame("1,5     ")}, 7.0, kT0, 0, 0},
    {"blank text is no number", true, {frame("        ")}, 7.0, kT0, 0, 0},
    {"no-break space is trimmed", false, {frame("\xC2\xA0" "12.34 ")}, 12.34, kT0, 0, 0},
    {"wide digits are no number", true,
     {frame("\xEF\xBC\x91\xEF\xBC\x92  ")}, 7.0, kT0, 0, 0},
};
// clang-format on

TEST(ScaleFrames, ByteTable) {
  for (const auto& c : kFrameCases) {
    Scale scale;
    if (c.primed) {
      scale.now = kT0 - 1000;
      scale.feed(frame("0007.00 "));
      scale.now = kT0;
    }
    StdoutCapture log;
    for (const auto& chunk : c.chunks) scale.feed(chunk);
    const std::string text = log.finish();
    EXPECT_DOUBLE_EQ(scale->weight(), c.weight) << c.name;
    EXPECT_EQ(scale->lastFrameMillis(), c.frameTime) << c.name;
    EXPECT_EQ(scale->bufferedBytes(), c.buffered) << c.name;
    size_t errors = 0;
    for (size_t at = text.find("Error occurred while parsing weight data: ");
         at != std::string::npos;
         at = text.find("Error occurred while parsing weight data: ", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, static_cast<size_t>(c.errors)) << c.name << "\n" << text;
    EXPECT_EQ(text.find("Error data: ") != std::string::npos, c.errors > 0) << c.name << "\n"
                                                                            << text;
  }
}

TEST(ScaleFrames, UndecodableTextIsLoggedReadably) {
  Scale scale;
  StdoutCapture log;
  scale.feed(
      frame("00\xFF"
            "2.34 "));
  EXPECT_EQ(log.finish(),
            "Error occurred while parsing weight data: invalid UTF-8 byte 0xFF at offset 2\n"
            "Error data: 00\\xFF2.34 \n");
}

TEST(ScaleFrames, HealthFollowsTheLastFrameForFiveSeconds) {
  Scale scale;
  EXPECT_FALSE(scale->hc()) << "no frame yet";
  scale.feed(frame("0001.00 "));
  const struct {
    int64_t after;
    bool healthy;
  } edges[] = {{0, true}, {4999, true}, {5000, false}, {60000, false}};
  for (const auto& e : edges) {
    scale.now = kT0 + e.after;
    EXPECT_EQ(scale->hc(), e.healthy) << e.after << " ms after the frame";
  }
  scale.feed(frame("ABCDEFGH"));  // not a number, still a frame
  EXPECT_TRUE(scale->hc());
  scale.now += 5000;
  scale.feed(
      frame("00\xFF"
            "2.34 "));  // undecodable: not a frame
  EXPECT_FALSE(scale->hc());
}

TEST(ScaleFrames, ValidNumbers) {
  for (const char* text : {"0012.34", ".5", "-3", "+0", "0", "-.5", "123456", "+12.000"}) {
    EXPECT_TRUE(AndFgImpl::_isValidNumber(text)) << text;
  }
  for (const char* text : {"", "12.", "+", "-", "1,5", "12 kg", "1.2.3", "++1", "+-1", "1e5", ".",
                           " 1", "0x1F", "\xD9\xA1"}) {
    EXPECT_FALSE(AndFgImpl::_isValidNumber(text)) << text;
  }
}

// The fuzz target's property on a seeded stream of frames, pieces of frames
// and noise, so the suite checks it on every run, not only when fuzzing.
TEST(ScaleFrames, BufferStaysBelowAFrameWhateverArrives) {
  std::mt19937 random(20240611);
  const Bytes pieces[] = {frame("0012.34 "),
                          frame("ABCDEFGH"),
                          frame("\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8"),
                          "\r\n",
                          "\r",
                          "\n",
                          frame("0001.00 ").substr(0, 9),
                          frame("0001.00 ").substr(9)};
  for (int run = 0; run < 2000; ++run) {
    Bytes input;
    const int parts = static_cast<int>(random() % 40);
    for (int p = 0; p < parts; ++p) {
      if (random() % 3 == 0) {
        input.push_back(static_cast<char>(random() % 64));  // a chunk length
      } else if (random() % 2 == 0) {
        input += pieces[random() % std::size(pieces)];
      } else {
        input.push_back(static_cast<char>(random()));
      }
    }
    Scale scale;
    StdoutCapture quiet;
    const std::string broken = orva::feedChecked(
        *scale.operator->(), reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ASSERT_EQ(broken, "") << "run " << run;
  }
}

TEST(ScaleConnect, PortsThatAreNoSerialDeviceAreErrors) {
  boost::asio::io_context loop;
  for (const char* name : {"COM5", "/dev/ttyS9999", "/dev/null", ""}) {
    AndFgImpl scale(loop);
    try {
      scale.connect(name);
      ADD_FAILURE() << "connect(\"" << name << "\") did not fail";
    } catch (const orva::SerialPortError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    EXPECT_FALSE(scale.reading());
  }
}

}  // namespace
