// The virtual scale's script: what it accepts, what it refuses and why, and
// what it sends period by period.
#include <gtest/gtest.h>

#include <string>

#include "scale_script.h"

namespace {

using orva::sim::parseScaleScript;
using orva::sim::ScalePlayer;
using orva::sim::ScaleStep;

// Turns a period's bytes into a string of the same length, so frames with unprintable bytes can be
// compared whole.
std::string sent(const ScalePlayer::Output& out) {
  return std::string(out.bytes.begin(), out.bytes.end());
}

TEST(ScaleScript, MalformedLinesAreRefusedWithTheirLine) {
  // The text is a std::string so that one case can carry a NUL byte, for which it passes the
  // length 10 explicitly. Several cases sit just past a limit: the quoted frames have 14 and 16
  // bytes instead of 15, the cut asks for 17 bytes of at most 16, and the last scan is one byte
  // too long.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"bogus 1", "line 1: unknown step 'bogus'"},
      {"weight", "line 1: weight needs a number"},
      {"weight 12kg", "line 1: weight needs a number"},
      {"weight nan", "line 1: weight needs a number"},
      {"weight 123456.7", "line 1: weight 123456.7 does not fit the scale's 8 characters"},
      {"weight 1 for", "line 1: expected nothing or \"for DURATION\" after the value"},
      {"weight 1 during 2s", "line 1: expected nothing or \"for DURATION\" after the value"},
      {"weight 1 for 2", "line 1: bad duration '2' (use e.g. 2s or 500ms)"},
      {"weight 1 for -2s", "line 1: bad duration '-2s' (use e.g. 2s or 500ms)"},
      {"weight 1 for 0s", "line 1: bad duration '0s' (use e.g. 2s or 500ms)"},
      {"\n\npause soon", "line 3: pause takes one duration"},
      {"unplug soon", "line 1: unplug takes one duration"},
      {"unplug 1s 2s", "line 1: unplug takes one duration"},
      {"weight 1 oz", "line 1: expected nothing or \"for DURATION\" after the value"},
      {"weight 1 lb lb", "line 1: expected nothing or \"for DURATION\" after the value"},
      {"frame", "line 1: frame needs the 15 bytes before CR LF in quotes"},
      {"frame US,+0009.99__kg", "line 1: frame needs the 15 bytes before CR LF in quotes"},
      {"frame \"US,+0009.99 kg\"", "line 1: frame needs the 15 bytes before CR LF in quotes"},
      {"frame \"US,+0009.99   kg\"", "line 1: frame needs the 15 bytes before CR LF in quotes"},
      {"frame \"US,+0009.99  kg\" 2s", "line 1: expected nothing or \"for DURATION\""},
      {"garbage", "line 1: garbage takes a byte count from 1 to 4096"},
      {"garbage 0", "line 1: garbage takes a byte count from 1 to 4096"},
      {"garbage 99999", "line 1: garbage takes a byte count from 1 to 4096"},
      {"cut 17", "line 1: cut takes a byte count from 1 to 16"},
      {"hangup now", "line 1: hangup takes nothing"},
      {"text 12.34", "line 1: text needs a quoted text"},
      {"text \"123456789\"", "line 1: text longer than 8 bytes"},
      {"text \"12", "line 1: unterminated quoted text"},
      {"text \"\\q\"", "line 1: unknown escape \\q"},
      {"text \"\\xZZ\"", "line 1: \\x needs two hex digits"},
      {"text \"\\x4\"", "line 1: \\x needs two hex digits"},
      {std::string("weight 1\0x", 10), "line 1: weight needs a number"},
      {"scan", "line 1: scan needs a quoted code of 1 to 65536 bytes"},
      {"scan BOX-1", "line 1: scan needs a quoted code of 1 to 65536 bytes"},
      {"scan \"\"", "line 1: scan needs a quoted code of 1 to 65536 bytes"},
      {"scan \"BOX-1\" for 1s", "line 1: scan needs a quoted code of 1 to 65536 bytes"},
      {"scan \"" + std::string(65537, 'x') + "\"", "line 1: scan needs a quoted code"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseScaleScript(c.text, error)) << c.text;
    // rfind from position 0 can only match at the start, so this is a prefix test. The last case
    // uses that to give just the beginning of its message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
  }
}

TEST(ScaleScript, StepsAsWritten) {
  std::string error;
  // The doubled backslashes leave the escapes for the script parser to resolve. The script also
  // mixes in CR LF line ends, a # inside quotes, which starts no comment, and a line of blanks
  // only.
  const auto script = parseScaleScript(
      "# a comment line\n"
      "weight 12.34            # trailing comment\n"
      "weight -3.5 for 1.5s\r\n"
      "text \"12\\xFF34 #\\\"\" for 250ms\n"
      "pause 6s\n"
      "pause\n"
      "garbage 5\n"
      "cut 9\n"
      "   \n"
      "hangup\n"
      "weight 500 g\n"
      "weight 5 lb for 1s\n"
      "weight 2 kg\n"
      "frame \"OL,+9999999\\x20 kg\" for 200ms\n"
      "unplug 3s\n"
      "unplug\n",
      error);
  // Fatal, as the lines below dereference the script; the size check after it guards the indexing
  // in the same way.
  ASSERT_TRUE(script) << error;
  // Sixteen lines less the comment and the blank one.
  ASSERT_EQ(script->steps.size(), 14u);
  const auto& s = script->steps;
  auto frameText = [&](size_t i) { return std::string(s[i].frame.begin(), s[i].frame.end()); };
  EXPECT_EQ(frameText(0), "ST,+0012.34  kg\r\n");
  // 0 ticks stands for a step without a duration.
  EXPECT_EQ(s[0].ticks, 0);
  // A negative weight carries its minus twice, as the sign byte and in the weight field.
  EXPECT_EQ(frameText(1), "ST,--003.50  kg\r\n");
  // A tick is 100 ms, so 1.5 s makes 15.
  EXPECT_EQ(s[1].ticks, 15);
  // With both escapes resolved the text is exactly 8 bytes and fills the weight field without
  // padding.
  EXPECT_EQ(frameText(2),
            "ST,+12\xFF"
            "34 #\" kg\r\n");
  EXPECT_EQ(s[2].ticks, 3);  // 250 ms rounds to three periods
  EXPECT_EQ(s[3].kind, ScaleStep::Kind::Pause);
  EXPECT_EQ(s[3].ticks, 60);
  EXPECT_EQ(s[4].ticks, 0);
  EXPECT_EQ(s[5].kind, ScaleStep::Kind::Garbage);
  EXPECT_EQ(s[5].count, 5);
  EXPECT_EQ(s[6].kind, ScaleStep::Kind::Cut);
  EXPECT_EQ(s[7].kind, ScaleStep::Kind::Hangup);
  // Of the three blanks one pads the weight field and two belong to the right-aligned unit.
  EXPECT_EQ(frameText(8), "ST,+0500.00   g\r\n");
  EXPECT_EQ(frameText(9), "ST,+0005.00  lb\r\n");
  EXPECT_EQ(s[9].ticks, 10);
  EXPECT_EQ(frameText(10), "ST,+0002.00  kg\r\n");
  // The \x20 counts as one byte, which brings the quoted frame to the required 15.
  EXPECT_EQ(frameText(11), "OL,+9999999  kg\r\n");
  EXPECT_EQ(s[11].ticks, 2);
  EXPECT_EQ(s[12].kind, ScaleStep::Kind::Unplug);
  EXPECT_EQ(s[12].ticks, 30);
  EXPECT_EQ(s[13].kind, ScaleStep::Kind::Unplug);
  EXPECT_EQ(s[13].ticks, 0);
}

// One player is loaded with script after script. Every tick() moves it on by one period, so the
// order and number of calls below are part of the test.
TEST(ScaleScript, PlayerSendsPeriodByPeriodAndStartsOver) {
  std::string error;
  auto script = parseScaleScript(
      "weight 1 for 200ms\npause 100ms\ngarbage 40\ncut 9\nweight 2 for 100ms\n", error);
  ASSERT_TRUE(script) << error;
  ScalePlayer player;
  player.load(*script);
  const std::string one = "ST,+0001.00  kg\r\n";
  const std::string two = "ST,+0002.00  kg\r\n";
  // 200 ms are two periods, and the frame is sent anew in each.
  EXPECT_EQ(sent(player.tick()), one);
  EXPECT_EQ(sent(player.tick()), one);
  EXPECT_EQ(sent(player.tick()), "");  // the pause
  // Kept in a variable because it is checked twice; a second tick() would already be the next
  // step. All 40 bytes come in a single period.
  const auto noise = player.tick();
  EXPECT_EQ(noise.bytes.size(), 40u);
  EXPECT_EQ(sent(noise).find_first_of("\r\n"), std::string::npos)
      << "noise never holds an end marker";
  EXPECT_EQ(sent(player.tick()), one.substr(0, 9));  // the last weight, cut off
  EXPECT_EQ(sent(player.tick()), two);
  EXPECT_EQ(sent(player.tick()), one) << "the script starts over";

  // Without a duration a step lasts until the script is replaced.
  player.load(*parseScaleScript("weight 5\nweight 6\n", error));
  // Fifty periods are five seconds, and the second weight is never reached.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(sent(player.tick()), "ST,+0005.00  kg\r\n");
  player.load(*parseScaleScript("hangup\n", error));
  EXPECT_TRUE(player.tick().hangup);

  // A scan goes out once, with the CR a hand scanner ends it with.
  player.load(*parseScaleScript("scan \"BOX-\x41 7\"\npause 100ms\n", error));
  // The compiler has already turned \x41 into A here, so the parser sees a plain code.
  EXPECT_EQ(sent(player.tick()), "BOX-A 7\r");
  EXPECT_EQ(sent(player.tick()), "");
  EXPECT_EQ(sent(player.tick()), "BOX-A 7\r") << "the script starts over";

  // Unplugged for its duration, sending nothing; known before the first
  // period, so a launcher can start with no line plugged in.
  player.load(*parseScaleScript("unplug 200ms\nframe \"US,+0009.99  kg\"\n", error));
  // Asked before any tick(): unplugged() tells about the period to come, while the field of the
  // same name in the output tells about the one just played.
  EXPECT_TRUE(player.unplugged());
  for (int i = 0; i < 2; ++i) {
    const auto out = player.tick();
    EXPECT_TRUE(out.unplugged);
    EXPECT_TRUE(out.bytes.empty());
  }
  // Two ticks have used up the 200 ms, so the answer changes before the frame's own period is
  // played.
  EXPECT_FALSE(player.unplugged());
  const auto next = player.tick();
  EXPECT_FALSE(next.unplugged);
  EXPECT_EQ(sent(next), "US,+0009.99  kg\r\n");
  // The step's word and the 8-byte weight field, whose trailing blank is kept.
  EXPECT_EQ(next.what, "frame 0009.99 ");
}

}  // namespace
