// Internal state of one host. Not installed; only host/src uses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orva_host/host.h"
#include "orva_host/host_c_api.h"

namespace orva::host::detail {
class Core;
}

// The C handles are thin views of the core they belong to.
struct OrvaRegistrar {
  orva::host::detail::Core* core;
};
struct OrvaMessenger {
  orva::host::detail::Core* core;
};
struct OrvaTextureRegistrar {
  orva::host::detail::Core* core;
};

namespace orva::host::detail {
struct SinkShared;
}

// What a plugin holds for one listen: a share of the listener's state, so the
// handle stays safe to use whatever happens to the host.
struct OrvaEventSink {
  std::shared_ptr<orva::host::detail::SinkShared> shared;
};

// Outcome of one listen or cancel call into a plugin.
struct OrvaStreamStatus {
  bool failed = false;
  std::string code;
  std::string message;
  orva::host::Bytes details;
};

namespace orva::host::detail {

// One line on standard output in a single write().
void writeLine(std::string_view text);

struct Window;
// Process-wide table of live windows, so a stale handle is recognised rather
// than dereferenced (a worker may post to a window whose host is gone).
std::shared_ptr<Window> createWindow(std::weak_ptr<Core> core);
std::shared_ptr<Window> findWindow(OrvaWindowHandle handle);
void retireWindow(uintptr_t id);

// A pointer the plugin handed over together with the function that frees it.
// Whoever holds this owns the pointer: the function runs once, when the last
// holder goes, also when the host fails half-way through taking it over.
class PluginOwned {
 public:
  PluginOwned(void* object, void (*release)(void*)) : object_(object), release_(release) {}
  PluginOwned(PluginOwned&& other) noexcept
      : object_(other.object_), release_(std::exchange(other.release_, nullptr)) {}
  PluginOwned& operator=(PluginOwned&&) = delete;
  ~PluginOwned() {
    if (release_) release_(object_);
  }
  void* get() const { return object_; }

 private:
  void* object_;
  void (*release_)(void*);
};

struct MethodHandlerEntry {
  OrvaMethodCallFn fn;
  PluginOwned user;
};

struct StreamHandlerEntry {
  OrvaStreamListenFn onListen;
  OrvaStreamCancelFn onCancel;
  PluginOwned user;
};

// Shared between the plugin's sink handle and the channel state. `active`
// drops to false on cancel, replacement, end of stream and shutdown; sends
// check it both when made and when delivered.
struct SinkShared {
  std::weak_ptr<Core> core;
  std::string channel;
  uint64_t subscription = 0;
  std::atomic<bool> active{true};
};

struct ChannelStreamState {
  uint64_t current = 0;  // newest live subscription, 0 for none
  StreamCallbacks callbacks;
  std::shared_ptr<SinkShared> sink;  // the plugin-side listener, if any
  Bytes listenArguments;
};

// The loop's half of one started timer. Whether it may still tick is decided
// by the core's table of live timers, which any thread can change.
struct TimerState {
  boost::asio::steady_timer timer;
  OrvaTimerProc proc;
  std::chrono::milliseconds period;
  uint64_t generation;
  TimerState(boost::asio::io_context& io, OrvaTimerProc p, std::chrono::milliseconds every,
             uint64_t gen)
      : timer(io), proc(p), period(every), generation(gen) {}
};

struct Window {
  uintptr_t id = 0;
  std::weak_ptr<Core> core;
  std::atomic<OrvaWindowProc> proc{nullptr};
  std::map<uintptr_t, std::shared_ptr<TimerState>> timers;  // loop thread only
  OrvaWindowHandle handle() const { return reinterpret_cast<OrvaWindowHandle>(id); }
};

struct TextureEntry {
  int64_t id = 0;
  OrvaPixelBufferFn fn = nullptr;
  void* user = nullptr;
  bool queued = false;
  TextureFrame latest;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(boost::asio::io_context& io, HostOptions options);
  ~Core();

  boost::asio::io_context& io;
  const HostOptions options;
  const std::thread::id loopThread;

  OrvaRegistrar registrar{this};
  OrvaMessenger messenger{this};
  OrvaTextureRegistrar textureRegistrar{this};
  std::shared_ptr<Window> view;

  // Queues f on the loop unless the host has shut down. Any thread. The
  // mutex makes "check alive, then post" atomic against shutdown, so once
  // shutdown() returns nobody touches the io_context any more.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(postMutex_);
    if (!alive_) return false;
    boost::asio::post(io, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      if (self->alive()) f();
    });
    return true;
  }
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  bool onLoopThread() const { return std::this_thread::get_id() == loopThread; }

  // plugins and the wrapper slot (loop thread)
  void addPlugin(PluginOwned plugin);
  void* userData = nullptr;
  void (*userDataDestroy)(void*) = nullptr;

  // method channels
  void setMethodHandler(const std::string& channel, std::shared_ptr<MethodHandlerEntry> entry);
  void invoke(const std::string& channel, const std::string& method, Bytes argument,
              std::function<void(MethodOutcome)> done);

  // event channels (loop thread)
  void setStreamHandler(const std::string& channel, std::shared_ptr<StreamHandlerEntry> entry);
  uint64_t listen(const std::string& channel, StreamCallbacks callbacks, Bytes arguments);
  void cancel(const std::string& channel, uint64_t subscription);
  bool subscriptionActive(const std::string& channel, uint64_t subscription) const;
  void deliverSinkEvent(const std::shared_ptr<SinkShared>& sink, int kind, Bytes value,
                        std::string code, std::string message);

  // window timers; any thread. Which timers live is settled at once; the asio
  // timers themselves are started and stopped on the loop. killTimer from
  // another thread waits for a tick of that timer that is running right now.
  bool setTimer(uintptr_t id, uint32_t periodMs, OrvaTimerProc proc);
  bool killTimer(uintptr_t id);

  // textures
  int64_t registerTexture(OrvaPixelBufferFn fn, void* user);
  bool markTexture(int64_t id);
  bool unregisterTexture(int64_t id);
  std::optional<TextureFrame> latestTexture(int64_t id) const;

  void shutdown();

 private:
  void dispatchListen(const std::string& channel, uint64_t subscription);
  void cancelPluginListener(const std::string& channel, ChannelStreamState& state);
  void startTimer(std::shared_ptr<TimerState> timer, uintptr_t id);
  void armTimer(const std::shared_ptr<TimerState>& timer, uintptr_t id);
  void onTimerExpired(const std::shared_ptr<TimerState>& timer, uintptr_t id);
  bool timerLive(uintptr_t id, uint64_t generation);
  void dropTimer(uintptr_t id, const TimerState* only = nullptr);
  void textureLoop();

  std::mutex postMutex_;
  std::atomic<bool> alive_{true};

  std::vector<PluginOwned> plugins_;  // loop thread only

  // Guards the handler maps and shutDown_, which closes them. Only the loop
  // writes shutDown_, so the loop may also read it without the lock.
  mutable std::mutex handlersMutex_;
  bool shutDown_ = false;
  std::unordered_map<std::string, std::shared_ptr<MethodHandlerEntry>> methodHandlers_;
  std::unordered_map<std::string, std::shared_ptr<StreamHandlerEntry>> streamHandlers_;

  std::unordered_map<std::string, ChannelStreamState> streams_;  // loop thread only
  uint64_t nextSubscription_ = 0;

  // A timer ticks only while its generation is the live one for its id; a
  // kill or a newer set changes that at once from any thread. tickingId_
  // names the timer whose procedure runs on the loop right now.
  std::mutex timersMutex_;
  std::condition_variable tickDone_;
  std::map<uintptr_t, uint64_t> liveTimers_;
  uint64_t nextTimerGeneration_ = 0;
  uintptr_t tickingId_ = 0;

  mutable std::mutex textureMutex_;
  std::condition_variable textureCv_;
  std::map<int64_t, std::shared_ptr<TextureEntry>> textures_;
  std::deque<int64_t> textureQueue_;
  int64_t textureBusy_ = 0;  // id whose callback runs right now
  int64_t nextTexture_ = 0;
  bool textureStop_ = false;
  std::thread textureThread_;
};

}  // namespace orva::host::detail

// The reply travels with the call into the plugin and may be answered from
// any thread; `answered` makes the first answer the only one.
struct OrvaMethodReply {
  std::shared_ptr<orva::host::detail::Core> core;
  std::string channel;
  std::string method;
  std::function<void(orva::host::MethodOutcome)> done;
  std::atomic<bool> answered{false};

  bool claim() {
    if (answered.exchange(true, std::memory_order_acq_rel)) {
      orva::host::detail::writeLine("Reply to " + method + " on channel " + channel +
                                    " was already sent; the extra answer is dropped");
      return false;
    }
    return true;
  }
  void complete(orva::host::MethodOutcome outcome) {
    core->post([done = std::move(done), outcome = std::move(outcome)]() mutable {
      done(std::move(outcome));
    });
  }
};
