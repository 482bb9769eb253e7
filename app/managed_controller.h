// Base of every controller the registry holds. The registry runs onInit on
// the first lookup after registration and onClose when the entry is removed;
// the two flags make each hook run at most once per instance, however often
// the registry asks. Loop thread only, like the registry itself.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace orva {

class ManagedController {
 public:
  virtual ~ManagedController() = default;

  // A failure propagates to the looking-up caller and leaves `initialised`
  // clear, so the next lookup tries again.
  virtual boost::asio::awaitable<void> onInit() { co_return; }
  virtual boost::asio::awaitable<void> onClose() { co_return; }

  bool initialised = false;
  bool closed = false;
};

}  // namespace orva
