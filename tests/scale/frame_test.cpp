// The receive step and the health check of the scale driver, fed byte by
// byte from tables, with the clock in the test's hand: which frames are
// found, what each kind of frame reads as, and how long the line counts as
// healthy.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/stdout_capture.h"
#include "scales/and_fg_impl.h"
#include "scales/fuzz/receive_checks.h"

namespace orva {
// Statuses by their text in failure messages.
inline void PrintTo(ScaleReading::Status status, std::ostream* out) {
  *out << weightStatusText(status);
}
}  // namespace orva

namespace {

using orva::AndFgImpl;
using orva::testing::StdoutCapture;
using Bytes = std::string;

// Milliseconds. The value is far from 0, so a frame time of 0 in the table can only mean that no
// frame was counted.
constexpr int64_t kT0 = 1'700'000'000'000;  // an ordinary "now"

// A frame as the scale sends it: its state and sign, an 8-byte weight
// field, a 3-byte unit.
Bytes frameOf(const Bytes& head, const Bytes& field, const Bytes& unit) {
  // A valid frame is 4 + 8 + 3 bytes plus CR LF, 17 in all. These checks catch a mistyped table
  // row, which would otherwise fail as if the driver had misread it. They do not stop the test:
  // the ill-sized frame is still returned.
  EXPECT_EQ(head.size(), 4u) << head;
  EXPECT_EQ(field.size(), 8u) << field;
  EXPECT_EQ(unit.size(), 3u) << unit;
  return head + field + unit + "\r\n";
}
// A stable frame in kilograms.
Bytes frame(const Bytes& field) { return frameOf("ST,+", field, " kg"); }

// Drives the real driver without a port or a running event loop: bytes go straight into receive(),
// and time moves only when a test writes to now. Tests reach the driver itself through operator->.
class Scale {
 public:
  // The clock captures this and reads now at each call, so a changed now takes effect at once,
  // without telling the driver.
  Scale() : scale_(loop_, [this] { return now; }) {}
  void feed(const Bytes& chunk) {
    // One call to feed is one call to receive, so the caller decides where the stream is split.
    // The span only views the chunk's own bytes; nothing is copied here.
    scale_.receive(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  }
  AndFgImpl* operator->() { return &scale_; }
  int64_t now = kT0;

 private:
  // Members are built in this order and destroyed in reverse: now and loop_ must exist before
  // scale_, which is given both, and must outlive it.
  boost::asio::io_context loop_;
  AndFgImpl scale_;
};

using Status = orva::ScaleReading::Status;

// One row of the table: what arrives, and everything that can be observed of the driver
// afterwards.
struct FrameCase {
  const char* name;
  bool primed;  // a stable frame of 7.00 kg arrived a second earlier
  // Each element is fed by its own receive call, so a row can split a frame at any byte.
  std::vector<Bytes> chunks;
  Status status;
  double kilograms;   // the reading's weight; 0.0 for any status but Ok
  // kT0 if a frame of this row counted, kT0 - 1000 if only the priming frame did, 0 if none ever
  // did.
  int64_t frameTime;  // lastFrameMillis afterwards
  // A value above 0 also demands the "Error data: " line, and 0 forbids it.
  int errors;         // "Error occurred while parsing" lines
  // Bytes kept for the next chunk. In the early end marker row 17 bytes arrive with CR LF one
  // place too soon; one byte is given up and 16 stay.
  size_t buffered;
};

// These two must stay above the table, which copies them while it is being initialised; within a
// file that happens from top to bottom. Both hold a readable number in the weight field, so the
// 0.0 expected for them shows that the state decides, not the text.
const Bytes kUnstable = frameOf("US,+", "0009.99 ", " kg");
const Bytes kOverload = frameOf("OL,+", "9999999 ", " kg");

// clang-format off
const FrameCase kFrameCases[] = {
    // Finding frames in the byte stream.
    {"a frame", false, {frame("0012.34 ")}, Status::Ok, 12.34, kT0, 0, 0},
    {"three noise bytes before it", false, {"\x01\x7f#" + frame("0012.34 ")},
     Status::Ok, 12.34, kT0, 0, 0},
    {"noise, then the frame in the next chunk", false, {"abc", frame("0012.34 ")},
     Status::Ok, 12.34, kT0, 0, 0},
    {"a frame one byte per chunk", false,
     [] {
       // The lambda is called on the spot and gives 17 chunks of one byte each.
       std::vector<Bytes> bytes;
       // The arguments (1, c) select the string constructor that takes a count and a character.
       for (char c : frame("0012.34 ")) bytes.emplace_back(1, c);
       return bytes;
     }(),
     Status::Ok, 12.34, kT0, 0, 0},
    {"one and a half frames: the first, the half kept for later", false,
     {frame("0001.00 ") + frame("0002.00 ").substr(0, 8)}, Status::Ok, 1.0, kT0, 0, 8},
    {"the half frame completed by the next chunk, then a newer one: the newest", false,
     {frame("0001.00 ") + frame("0002.00 ").substr(0, 8),
      frame("0002.00 ").substr(8) + frame("0003.00 ")},
     Status::Ok, 3.0, kT0, 0, 0},
    {"two frames in a chunk: the newer one", false,
     {frame("0001.00 ") + frame("0002.00 ")}, Status::Ok, 2.0, kT0, 0, 0},
    {"a usable frame after an unstable one in the same chunk", false,
     {kUnstable + frame("0002.00 ")}, Status::Ok, 2.0, kT0, 0, 0},
    {"an unstable frame after a usable one in the same chunk", false,
     {frame("0002.00 ") + kUnstable}, Status::Unstable, 0.0, kT0, 0, 0},
    {"noise between two frames of a chunk", false,
     {frame("0001.00 ") + "zz" + frame("0002.00 ")}, Status::Ok, 2.0, kT0, 0, 0},
    {"an end marker one byte early is no frame", false,
     {Bytes("ST,+0012.34 kg\r\n") + "x"}, Status::None, 0.0, 0, 0, 16},

    // The scale's state and sign (bytes 0-3).
    {"unstable", true, {kUnstable}, Status::Unstable, 0.0, kT0, 0, 0},
    {"unstable with a blank weight", true, {frameOf("US,+", "        ", " kg")},
     Status::Unstable, 0.0, kT0, 0, 0},
    {"overload", true, {kOverload}, Status::Overload, 0.0, kT0, 0, 0},
    {"overload without a number", true, {frameOf("OL,+", "--------", " kg")},
     Status::Overload, 0.0, kT0, 0, 0},
    {"an unknown state", true, {frameOf("QT,+", "0012.34 ", " kg")},
     Status::Unreadable, 0.0, kT0, 0, 0},
    {"a state in small letters", true, {frameOf("st,+", "0012.34 ", " kg")},
     Status::Unreadable, 0.0, kT0, 0, 0},
    {"no comma after the state", true, {frameOf("ST:+", "0012.34 ", " kg")},
     Status::Unreadable, 0.0, kT0, 0, 0},
    {"neither + nor - as the sign", true, {frameOf("ST, ", "0012.34 ", " kg")},
     Status::Unreadable, 0.0, kT0, 0, 0},

    // Units (bytes 12-14).
    {"kg", false, {frameOf("ST,+", "0001.50 ", " kg")}, Status::Ok, 1.5, kT0, 0, 0},
    {"grams", false, {frameOf("ST,+", "0500.00 ", "  g")}, Status::Ok, 0.5, kT0, 0, 0},
    {"grams with decimals", false, {frameOf("ST,+", "0012.34 ", "  g")},
     Status::Ok, 0.01234, kT0, 0, 0},
    {"grams, unit left-aligned", false, {frameOf("ST,+", "2500    ", "g  ")},
     Status::Ok, 2.5, kT0, 0, 0},
    {"pounds", false, {frameOf("ST,+", "0005.00 ", " lb")}, Status::Ok, 2.26796185, kT0, 0, 0},
    {"one pound", false, {frameOf("ST,+", "1       ", " lb")}, Status::Ok, 0.45359237, kT0, 0, 0},
    {"a tenth of a pound", false, {frameOf("ST,+", "0000.10 ", " lb")},
     Status::Ok, 0.045359237, kT0, 0, 0},
    {"the largest field in pounds", false, {frameOf("ST,+", "99999999", " lb")},
     Status::Ok, 45359236.54640763, kT0, 0, 0},
    {"ounces are unknown", true, {frameOf("ST,+", "0012.34 ", " oz")},
     Status::Unreadable, 0.0, kT0, 0, 0},
    {"KG in capitals is unknown", true, {frameOf("ST,+", "0012.34 ", " KG")},
     Status::Unreadable, 0.0, kT0, 0, 0},
    {"no unit", true, {frameOf("ST,+", "0012.34 ", "   ")}, Status::Unreadable, 0.0, kT0, 0, 0},

    // Weight texts that are no number: unusable, still a frame for health.
    {"dashes", true, {frame("--------")}, Status::Unreadable, 0.0, kT0, 0, 0},
    {"ERROR", true, {frame(" ERROR  ")}, Status::Unreadable, 0.0, kT0, 0, 0},
    {"letters", true, {frame("ABCDEFGH")}, Status::Unreadable, 0.0, kT0, 0, 0},
    {"trailing point", true, {frame("12.     ")}, Status::Unreadable, 0.0, kT0, 0, 0},
    {"comma", true, {frame("1,5     ")}, Status::Unreadable, 0.0, kT0, 0, 0},
    {"blank", true, {frame("        ")}, Status::Unreadable, 0.0, kT0, 0, 0},
    {"wide digits", true, {frame("\xEF\xBC\x91\xEF\xBC\x92  ")},
     Status::Unreadable, 0.0, kT0, 0, 0},
    {"plus sign in the text", false, {frame("+012.34 ")}, Status::Ok, 12.34, kT0, 0, 0},
    {"leading point", false, {frame("    .5  ")}, Status::Ok, 0.5, kT0, 0, 0},
    {"no-break space is trimmed", false, {frame("\xC2\xA0" "12.34 ")},
     Status::Ok, 12.34, kT0, 0, 0},

    // Bytes that are no text: logged, unusable, and no frame for health.
    {"0xFF in the text", true, {frame("00\xFF" "2.34 ")}, Status::Unreadable, 0.0, kT0 - 1000, 1, 0},
    {"overlong UTF-8", true, {frame("\xC0\xAF" "12.34 ")}, Status::Unreadable, 0.0, kT0 - 1000, 1, 0},
    {"UTF-8 surrogate", true, {frame("\xED\xA0\x80" "1.23 ")}, Status::Unreadable, 0.0, kT0 - 1000, 1, 0},
    {"UTF-8 cut at the field's end", true, {frame("1234567\xE2")}, Status::Unreadable, 0.0, kT0 - 1000, 1, 0},

    // Below zero: never a parcel's weight.
    {"minus in the text", true, {frame("-003.50 ")}, Status::Negative, 0.0, kT0, 0, 0},
    {"minus as the sign", true, {frameOf("ST,-", "0003.50 ", " kg")},
     Status::Negative, 0.0, kT0, 0, 0},
    {"minus in both places", true, {frameOf("ST,-", "-003.50 ", " kg")},
     Status::Negative, 0.0, kT0, 0, 0},
    {"negative grams", true, {frameOf("ST,-", "0001.00 ", "  g")}, Status::Negative, 0.0, kT0, 0, 0},
    {"minus zero is an empty platform", true, {frameOf("ST,-", "0000.00 ", " kg")},
     Status::Ok, 0.0, kT0, 0, 0},
};
// clang-format on

TEST(ScaleFrames, ByteTable) {
  // Each row gets a new Scale, so no buffered bytes, reading or frame time carry over from the row
  // before.
  for (const auto& c : kFrameCases) {
    Scale scale;
    // The earlier 7 kg gives the row something to overwrite: a driver that merely ignored an
    // unusable frame would still report 7.0 and fail.
    if (c.primed) {
      // One second apart, the priming frame and the row's own frames can be told apart by
      // lastFrameMillis.
      scale.now = kT0 - 1000;
      scale.feed(frame("0007.00 "));
      ASSERT_EQ(scale->lastReading().kilograms, 7.0);
      scale.now = kT0;
    }
    // Started after the priming, so only lines logged for the row's own chunks are counted.
    StdoutCapture log;
    for (const auto& chunk : c.chunks) scale.feed(chunk);
    // Taken before the first expectation, so failure messages printed by the test cannot be
    // counted as log lines.
    const std::string text = log.finish();
    const orva::ScaleReading reading = scale->lastReading();
    EXPECT_EQ(reading.status, c.status) << c.name;
    // Exact: the conversions are decimal, rounded once.
    EXPECT_EQ(reading.kilograms, c.kilograms) << c.name;
    EXPECT_EQ(scale->lastFrameMillis(), c.frameTime) << c.name;
    EXPECT_EQ(scale->bufferedBytes(), c.buffered) << c.name;
    // Counts occurrences by searching again one character past the last hit.
    size_t errors = 0;
    for (size_t at = text.find("Error occurred while parsing weight data: ");
         at != std::string::npos;
         at = text.find("Error occurred while parsing weight data: ", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, static_cast<size_t>(c.errors)) << c.name << "\n" << text;
    // Compares two truth values, so a missing line and an unexpected one both fail.
    EXPECT_EQ(text.find("Error data: ") != std::string::npos, c.errors > 0) << c.name << "\n"
                                                                            << text;
  }
}

TEST(ScaleFrames, AnUnusableFrameLastsUntilTheNextUsableOne) {
  Scale scale;
  scale.feed(frame("0004.20 "));
  // The frames come a second apart, so each must move lastFrameMillis forward by itself, although
  // none gives a weight.
  for (const Bytes& bad : {kUnstable, frame("--------"), kOverload, frame(" ERROR  ")}) {
    scale.now += 1000;
    scale.feed(bad);
    EXPECT_EQ(scale->lastReading().kilograms, 0.0) << bad;
    EXPECT_NE(scale->lastReading().status, Status::Ok) << bad;
    EXPECT_EQ(scale->lastFrameMillis(), scale.now) << bad;
  }
  // Twelve seconds of frames that are no weight: the line is alive, and the
  // 4.2 kg from before is not what the scale weighs now.
  scale.now += 12000;
  // The frame before this one is now 12 s old, beyond the five seconds of health, so hc() can only
  // be true because the dashes count as a frame.
  scale.feed(frame("--------"));
  EXPECT_TRUE(scale->hc());
  EXPECT_EQ(scale->lastReading().status, Status::Unreadable);
  // weight() must agree with the reading: 0.0 while the status is not Ok, not the last good value.
  EXPECT_EQ(scale->weight(), 0.0);
  scale.feed(frame("0004.30 "));
  EXPECT_EQ(scale->lastReading().status, Status::Ok);
  EXPECT_EQ(scale->weight(), 4.3);
}

// Pins the exact log text. The offset counts from the start of the weight field, not of the frame,
// where the same byte would be at 6. The field's trailing blank is printed too.
TEST(ScaleFrames, UndecodableTextIsLoggedReadably) {
  Scale scale;
  StdoutCapture log;
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, the 2
  // would become part of the escape.
  scale.feed(
      frame("00\xFF"
            "2.34 "));
  EXPECT_EQ(log.finish(),
            "Error occurred while parsing weight data: invalid UTF-8 byte 0xFF at offset 2\n"
            "Error data: 00\\xFF2.34 \n");
}

// The age of the last frame must be below 5000 ms: 4999 is healthy, 5000 is not.
TEST(ScaleFrames, HealthFollowsTheLastFrameForFiveSeconds) {
  Scale scale;
  EXPECT_FALSE(scale->hc()) << "no frame yet";
  scale.feed(frame("0001.00 "));
  const struct {
    int64_t after;
    bool healthy;
  } edges[] = {{0, true}, {4999, true}, {5000, false}, {60000, false}};
  // Nothing is fed inside the loop, so every age counts from the one frame at kT0. The loop leaves
  // the clock at kT0 + 60000, with the line unhealthy.
  for (const auto& e : edges) {
    scale.now = kT0 + e.after;
    EXPECT_EQ(scale->hc(), e.healthy) << e.after << " ms after the frame";
  }
  scale.feed(frame("ABCDEFGH"));  // not a number, still a frame
  EXPECT_TRUE(scale->hc());
  // Exactly at the limit again. Had the undecodable frame counted, its age would be 0 and hc()
  // true.
  scale.now += 5000;
  scale.feed(
      frame("00\xFF"
            "2.34 "));  // undecodable: not a frame
  EXPECT_FALSE(scale->hc());
}

// The check takes one optional sign, then digits with an optional point that needs a digit after
// it. It does not trim: " 1" is refused, although padded fields in the table read well, so blanks
// must be gone before it is asked.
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
  // A fixed seed gives the same inputs on every run, so a failing run number can be reproduced.
  std::mt19937 random(20240611);
  // The last two pieces are the 9-byte head and 8-byte tail of one frame; drawn in turn they join
  // into a whole one.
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
      // About a third each: a small byte, a whole piece, an arbitrary byte.
      if (random() % 3 == 0) {
        input.push_back(static_cast<char>(random() % 64));  // a chunk length
      } else if (random() % 2 == 0) {
        input += pieces[random() % std::size(pieces)];
      } else {
        input.push_back(static_cast<char>(random()));
      }
    }
    Scale scale;
    // Keeps the parse errors that the noise provokes out of the test's output.
    StdoutCapture quiet;
    // An empty result means the property held; otherwise the text says what broke.
    const std::string broken = orva::feedChecked(
        *scale.operator->(), reinterpret_cast<const uint8_t*>(input.data()), input.size());
    ASSERT_EQ(broken, "") << "run " << run;
  }
}

// /dev/null exists but is no terminal, so a path that can be opened is not enough for connect to
// succeed.
TEST(ScaleConnect, PortsThatAreNoSerialDeviceAreErrors) {
  boost::asio::io_context loop;
  for (const char* name : {"COM5", "/dev/ttyS9999", "/dev/null", ""}) {
    AndFgImpl scale(loop);
    try {
      scale.connect(name);
      // Reached only if connect returned. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "connect(\"" << name << "\") did not fail";
    } catch (const orva::SerialPortError& e) {
      // The message must name the port. For the empty name find gives 0, so there only the
      // exception type is tested.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    EXPECT_FALSE(scale.reading());
  }
}

}  // namespace
