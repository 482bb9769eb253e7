// What the virtual scale sends, as a small script file that a test or a demo
// edits while the scale runs. One step per line; '#' starts a comment.
//
//   weight 12.34 [kg|g|lb] [for 2s]
//                             stable frames carrying this weight, 10 per
//                             second, in the unit named (kg when none)
//   text "12\xFF34" [for 1s]  stable kg frames whose 8-byte weight field is
//                             exactly this (padded with spaces; \xHH, \\ and
//                             \" escapes)
//   frame "US,+0009.99  kg" [for 1s]
//                             frames of exactly these 15 bytes, then CR LF:
//                             any state, sign, weight field and unit
//   scan "BOX-42"             a hand scanner's read, once: these bytes (the
//                             same escapes), then CR; the line plays a
//                             barcode scanner (follow it with "pause", or
//                             the script starts over and scans again)
//   pause 6s                  silence
//   garbage 5                 five noise bytes (never 13 or 10)
//   cut 9                     the first 9 bytes of a frame, then nothing
//   unplug [3s]               the line is pulled out: its end hangs up and the
//                             device name opens as no serial line; the next
//                             step plugs a new line in under the same name
//   hangup                    the scale's end of the line goes away for good
//
// Durations are NUMBERs or NUMBERms, rounded to whole frame periods (100 ms).
// A weight, text, frame, pause or unplug without a duration lasts until the
// file changes; after the last step the script starts over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva::sim {

constexpr int kFramePeriodMs = 100;  // the scale's stream: ~10 frames per second
constexpr size_t kScaleFrameSize = 17;
constexpr size_t kWeightFieldSize = 8;

using ScaleFrame = std::array<uint8_t, kScaleFrameSize>;
using WeightField = std::array<uint8_t, kWeightFieldSize>;

struct ScaleStep {
  enum class Kind { Frames, Pause, Garbage, Cut, Unplug, Hangup, Scan };
  Kind kind = Kind::Frames;
  ScaleFrame frame{};  // Frames: each frame sent
  int ticks = 1;       // Frames, Pause, Unplug: frame periods; 0 = until the file changes
  int count = 0;       // Garbage: bytes; Cut: bytes of the frame sent
  std::string scan;    // Scan: the code, sent with a CR after it
};

struct ScaleScript {
  std::vector<ScaleStep> steps;
};

// Parses a whole script. On a malformed line returns nothing and says which
// line and why in `error`.
std::optional<ScaleScript> parseScaleScript(std::string_view text, std::string& error);

// The weight field for `weight` as the scale prints it: "0012.34 ", "-003.50 ".
// Nothing when it does not fit the 8 bytes.
std::optional<WeightField> weightField(double weight);

// A whole stable frame around a weight field: "ST,+" ("ST,-" when the
// field starts with '-'), the field, the unit right-aligned in 3 bytes
// (" kg", "  g", " lb"), 13, 10.
ScaleFrame scaleFrame(const WeightField& field, std::string_view unit = "kg");

// Plays a script one frame period at a time.
class ScalePlayer {
 public:
  struct Output {
    std::vector<uint8_t> bytes;  // what to send this period (may be empty)
    std::string what;            // a short description for the frame log
    bool unplugged = false;      // no line under the device name this period
    bool hangup = false;
  };

  void load(ScaleScript script);  // starts from the first step
  Output tick();
  // The step about to play pulls the line out (so a launcher starting with
  // it plugs no line in first).
  bool unplugged() const;

 private:
  void advance();

  ScaleScript script_;
  size_t index_ = 0;
  int ticksLeft_ = 0;
  ScaleFrame lastFrame_{};
  uint32_t noise_ = 0x2545F491u;
};

}  // namespace orva::sim
