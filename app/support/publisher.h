#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orva {

// Handle of one listener of a Publisher. Cancelling is idempotent and may
// happen from inside the listener itself; an item already published but not
// yet delivered is not delivered to a cancelled listener.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<bool> active) : active_(std::move(active)) {}
  void cancel() {
    if (active_) *active_ = false;
  }
  bool active() const { return active_ && *active_; }

 private:
  std::shared_ptr<bool> active_;
};

// A broadcast stream living on one loop. publish() never calls a listener
// directly: delivery happens later on the loop, in publish order, to the
// listeners that were subscribed at the moment of publishing. Nothing is
// buffered for listeners that subscribe later. Loop-thread only.
template <class T>
class Publisher {
 public:
  using Listener = std::function<void(const T&)>;

  explicit Publisher(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  Subscription subscribe(Listener listener) {
    auto entry = std::make_shared<Entry>();
    entry->listener = std::move(listener);
    entry->active = std::make_shared<bool>(true);
    prune();
    entries_.push_back(entry);
    return Subscription(entry->active);
  }

  void publish(T item) {
    prune();
    if (entries_.empty()) return;
    boost::asio::post(executor_, [targets = entries_, item = std::move(item)]() {
      for (const auto& e : targets) {
        if (*e->active) e->listener(item);
      }
    });
  }

  size_t listenerCount() {
    prune();
    return entries_.size();
  }

 private:
  struct Entry {
    Listener listener;
    std::shared_ptr<bool> active;
  };

  void prune() {
    std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return !*e->active; });
  }

  boost::asio::any_io_executor executor_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace orva
