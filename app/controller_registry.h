// The one place where the application's controllers live: one instance per
// controller type, looked up by that type. Registration runs the instance's
// onInit before it returns, so controllers start in registration order.
//
// Loop thread only, like every controller: the registry holds no lock.
// Lookups are awaitables because a lookup may have to run onInit first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "managed_controller.h"
#include "support/result_slot.h"

namespace orva {

// A lookup of a type that has no entry.
class ControllerNotRegistered : public std::runtime_error {
 public:
  explicit ControllerNotRegistered(const std::string& typeName)
      : std::runtime_error(typeName + " is not registered in the ControllerRegistry") {}
};

class ControllerRegistry {
 public:
  ControllerRegistry() = default;
  ControllerRegistry(const ControllerRegistry&) = delete;
  ControllerRegistry& operator=(const ControllerRegistry&) = delete;

  // Returns the registered instance of T. When T already has an entry, the
  // entry is left as it is and `instance` is dropped without its onInit
  // running. Either way the call ends with a lookup, so a fresh entry runs
  // onInit before this returns and an onInit failure reaches the caller
  // (the entry stays registered for a later retry).
  template <class T>
  boost::asio::awaitable<std::shared_ptr<T>> registerController(std::shared_ptr<T> instance,
                                                                bool permanent = false) {
    static_assert(std::is_base_of_v<ManagedController, T>);
    const std::type_index key(typeid(T));
    if (!entries_.contains(key)) {
      auto entry = std::make_shared<Entry>();
      entry->instance = std::move(instance);
      entry->permanent = permanent;
      entries_.emplace(key, std::move(entry));
    }
    co_return co_await lookupController<T>();
  }

  // Throws ControllerNotRegistered when T has no entry. The first lookup of
  // an entry runs the instance's onInit; a failure leaves the entry
  // uninitialised so the next lookup runs it again. Lookups that arrive
  // while onInit is still running wait for that same run.
  template <class T>
  boost::asio::awaitable<std::shared_ptr<T>> lookupController() {
    static_assert(std::is_base_of_v<ManagedController, T>);
    std::shared_ptr<Entry> entry = find(typeid(T));
    if (!entry) throw ControllerNotRegistered(typeName(typeid(T)));
    if (!entry->initialised) co_await start(entry, co_await boost::asio::this_coro::executor);
    co_return std::static_pointer_cast<T>(entry->instance);
  }

  template <class T>
  bool hasController() const {
    return entries_.contains(std::type_index(typeid(T)));
  }

  // The registered instance of T as it is, without running its start step;
  // nullptr when T has no entry. For readers inside a callback that must not
  // wait (the event hub reading the current weight).
  template <class T>
  std::shared_ptr<T> findController() const {
    std::shared_ptr<Entry> entry = find(typeid(T));
    return entry ? std::static_pointer_cast<T>(entry->instance) : nullptr;
  }

  // False (and a log line) when T has no entry or its entry is permanent.
  // Otherwise runs onClose once per instance, removes the entry, returns true.
  template <class T>
  boost::asio::awaitable<bool> removeController() {
    co_return co_await remove(typeid(T));
  }

  // Readable name of a controller type, for errors and log lines.
  static std::string typeName(const std::type_info& type);

 private:
  struct Entry {
    std::shared_ptr<ManagedController> instance;
    bool permanent = false;
    bool initialised = false;
    // Set while onInit runs, so concurrent lookups join that run.
    std::optional<ResultSlot<bool>> starting;
  };

  std::shared_ptr<Entry> find(const std::type_info& type) const;
  static boost::asio::awaitable<void> start(std::shared_ptr<Entry> entry,
                                            boost::asio::any_io_executor executor);
  boost::asio::awaitable<bool> remove(const std::type_info& type);

  std::map<std::type_index, std::shared_ptr<Entry>> entries_;
};

}  // namespace orva
