// What the measurement controller needs of a weighing scale. Loop thread
// only: an implementation that reads on a thread of its own hands its bytes
// to the loop before any of these answers change.
#pragma once

#include <string>

namespace orva {

// What the newest frame from the scale said about the load on it.
struct ScaleReading {
  enum class Status {
    None,        // no frame since the line was opened
    Ok,          // a stable weight of zero or more
    Unstable,    // the scale says the load is still moving
    Overload,    // more than the scale can weigh
    Unreadable,  // weight text, header or unit that cannot be read as a weight
    Negative,    // a stable reading below zero (a tare taken with a load on it)
  };
  Status status = Status::None;
  // Kilograms when the status is Ok; 0.0 for every other status, so that no
  // reading but a usable one can ever be taken for a weight.
  double kilograms = 0.0;
};

// "ok", "no scale" (for None), "unstable", "overload", "unreadable",
// "negative": the texts a measurement carries as its weight status.
inline const char* weightStatusText(ScaleReading::Status status) {
  switch (status) {
    case ScaleReading::Status::Ok: return "ok";
    case ScaleReading::Status::Unstable: return "unstable";
    case ScaleReading::Status::Overload: return "overload";
    case ScaleReading::Status::Unreadable: return "unreadable";
    case ScaleReading::Status::Negative: return "negative";
    case ScaleReading::Status::None: break;
  }
  return "no scale";
}

class ScalesRepository {
 public:
  virtual ~ScalesRepository() = default;

  // Opens and configures the named port and starts reading; a port opened
  // before is closed first, so this is also how a lost line is reopened.
  // True when the port is open and the reader runs, false when it opened
  // without a usable handle. Throws when the port cannot be found, opened
  // or configured. While lineOpen() is false it does not wait on anything:
  // a missing device fails at once.
  virtual bool connect(const std::string& portName) = 0;

  // True while the port is open and read; false before the first connect,
  // after a failed one, and once the line hung up or failed a read.
  virtual bool lineOpen() const = 0;

  // True while frames arrive: the last complete frame is less than 5 s old.
  virtual bool hc() const = 0;

  // The newest frame's reading; Status::None again after each connect.
  virtual ScaleReading lastReading() const = 0;
};

}  // namespace orva
