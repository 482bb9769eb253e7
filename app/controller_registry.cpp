#include "controller_registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>

#include "orva_log/logging.h"

namespace orva {

std::string ControllerRegistry::typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  // Log lines name controllers the way the code does, without the namespace.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::shared_ptr<ControllerRegistry::Entry> ControllerRegistry::find(
    const std::type_info& type) const {
  auto it = entries_.find(std::type_index(type));
  return it == entries_.end() ? nullptr : it->second;
}

boost::asio::awaitable<void> ControllerRegistry::start(std::shared_ptr<Entry> entry,
                                                       boost::asio::any_io_executor executor) {
  if (entry->starting) {
    // Copies share one slot: wait for the run in progress and share its outcome.
    ResultSlot<bool> running = *entry->starting;
    co_await running.wait();
    co_return;
  }
  ResultSlot<bool> done(executor);
  entry->starting.emplace(done);
  std::exception_ptr failure;
  try {
    // The instance's own flag covers an instance whose onInit already ran
    // elsewhere; the entry's flag covers this registration.
    if (!entry->instance->initialised) {
      co_await entry->instance->onInit();
      entry->instance->initialised = true;
    }
    entry->initialised = true;
  } catch (...) {
    failure = std::current_exception();
  }
  entry->starting.reset();
  if (failure) {
    done.fail(failure);
    std::rethrow_exception(failure);
  }
  done.set(true);
}

boost::asio::awaitable<bool> ControllerRegistry::remove(const std::type_info& type) {
  std::shared_ptr<Entry> entry = find(type);
  if (!entry) {
    logLine("[ControllerRegistry] " + typeName(type) + " is not registered, nothing to remove");
    co_return false;
  }
  if (entry->permanent) {
    logLine("[ControllerRegistry] " + typeName(type) + " is permanent and cannot be removed");
    co_return false;
  }
  if (!entry->instance->closed) {
    // Marked before it runs: a second removal while onClose is suspended
    // must not close the instance again.
    entry->instance->closed = true;
    co_await entry->instance->onClose();
  }
  // Erase by identity: a new entry of the same type may have been made while
  // onClose was suspended.
  auto it = entries_.find(std::type_index(type));
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
  co_return true;
}

}  // namespace orva
