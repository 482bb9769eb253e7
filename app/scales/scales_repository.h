// What the measurement controller needs of a weighing scale. Loop thread
// only: an implementation that reads on a thread of its own hands its bytes
// to the loop before any of these answers change.
#pragma once

#include <string>

namespace orva {

class ScalesRepository {
 public:
  virtual ~ScalesRepository() = default;

  // Opens and configures the named port and starts reading. True when the
  // port is open and the reader runs, false when it opened without a usable
  // handle. Throws when the port cannot be created or configured.
  virtual bool connect(const std::string& portName) = 0;

  // True while readings arrive: the last complete frame is less than 5 s old.
  virtual bool hc() const = 0;

  // The last valid reading, in the scale's unit; 0.0 before the first one.
  virtual double weight() const = 0;
};

}  // namespace orva
