#pragma once

// An in-process plugin for the channel tests, written against the same C++
// layer the camera plugin uses. Its state is global so tests can look in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orva_host/host_c_api.h"
#include "orva_host/plugin_api.h"

namespace probe {

inline constexpr const char* kChannel = "probe";
inline constexpr const char* kEvents = "probe/events";

struct State {
  std::mutex mutex;
  std::vector<std::string> journal;  // "listen", "cancel", "destroy:<n>"
  std::unique_ptr<orva::host::EventSink> sink;
  int64_t sinkGeneration = 0;
  std::thread::id handlerThread;
  std::vector<std::thread> helpers;

  void note(std::string s) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(s));
  }
  std::vector<std::string> takeJournal() {
    std::lock_guard lock(mutex);
    return std::exchange(journal, {});
  }
  // Sends on whatever sink is current, from any thread, the way the camera
  // worker does.
  void send(const orva::host::Value& v) {
    std::lock_guard lock(mutex);
    if (sink) sink->Success(v);
  }
  void sendGeneration() {
    std::lock_guard lock(mutex);
    if (sink) sink->Success(orva::host::Value(sinkGeneration));
  }
};

State& state();
void reset();
// Registers the probe plugin plus `extra` more plain plugin objects that note
// their destruction as "destroy:<index>".
void registerWith(OrvaRegistrar* registrar, int extra = 0);
void entry(OrvaRegistrar* registrar);

}  // namespace probe
