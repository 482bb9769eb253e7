// The embedder's side of the plugin host: what the application and tools use.
//
// Everything the host delivers (method outcomes, events, window messages,
// timer ticks, plugin handlers) runs on the thread that runs the io_context
// given to the constructor. The members below are called on that thread too
// (or before the loop runs, on the thread that will run it). The host takes
// its own locks internally, so callers need none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orva_host/host_c_api.h"
#include "orva_host/value.h"

namespace boost::asio {
class io_context;
}

namespace orva::host {

namespace detail {
class Core;
}

struct MethodOutcome {
  enum class Kind {
    Success,
    Error,           // the plugin answered with an error
    NotImplemented,  // the plugin's handler does not know the method
    MissingPlugin,   // no handler on the channel at all
  };
  Kind kind = Kind::Success;
  Value value;          // Success: the result
  std::string code;     // Error: the error code
  std::string message;  // Error: the plugin's message; MissingPlugin: a description
  Value details;        // Error: details, null when none

  bool ok() const { return kind == Kind::Success; }
};

struct StreamError {
  bool missingPlugin = false;  // no stream handler on the channel
  std::string code;
  std::string message;
  Value details;
};

// Error code given to StreamError for a missing stream handler, for callers
// that only look at codes.
inline constexpr const char* kMissingPluginCode = "MISSING_PLUGIN";

struct StreamCallbacks {
  std::function<void(const Value& event)> onEvent;
  // A failed listen or an error event sent by the plugin.
  std::function<void(const StreamError& error)> onError;
  std::function<void()> onDone;  // end of stream sent by the plugin
};

// One listen on an event channel. Only the newest subscription of a channel
// receives anything: a newer listen takes the channel over (the plugin gets a
// cancel and a new listen) and this one goes quiet. cancel() is idempotent;
// cancelling the newest subscription sends the plugin a cancel, cancelling a
// superseded one changes nothing. Destroying the object does not cancel.
class Subscription {
 public:
  Subscription() = default;
  void cancel();
  // True until cancelled, superseded, failed or the host shut down.
  bool active() const;

 private:
  friend class Host;
  Subscription(std::weak_ptr<detail::Core> core, std::string channel, uint64_t id)
      : core_(std::move(core)), channel_(std::move(channel)), id_(id) {}
  std::weak_ptr<detail::Core> core_;
  std::string channel_;
  uint64_t id_ = 0;
};

// The last pixels the texture thread copied for a texture.
struct TextureFrame {
  size_t width = 0;
  size_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, RGBA
  uint64_t sequence = 0;        // number of copies made so far, 1 for the first
};

struct HostOptions {
  // Without textures the registrar offers no texture registrar (plugins see
  // nullptr) and no texture thread runs.
  bool textures = true;
};

class Host {
 public:
  static constexpr const char* kDefaultPluginFile = "liborva_ruler_flow_plugin.so";

  // Construct on the thread that runs (or will run) `loop`: the host takes
  // that thread as its loop thread.
  explicit Host(boost::asio::io_context& loop, HostOptions options = {});
  ~Host();  // shutdown()
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads a plugin from the program's own folder (a name with a '/' is used as
  // a path as it is) and calls its registration entry once. A missing file or
  // entry is logged in one line and returns false; the host goes on without
  // the plugin. Libraries stay loaded until the process ends.
  bool loadPlugin(const std::string& fileName = kDefaultPluginFile);
  // The same for an entry already linked into the program (tests, tools).
  void registerPlugin(OrvaPluginRegisterFn entry);

  // Calls a method; `done` runs later on the loop, exactly once (never from
  // inside this call). After shutdown() pending outcomes are dropped.
  void invokeMethod(const std::string& channel, const std::string& method, Value argument,
                    std::function<void(MethodOutcome)> done);

  // Listens on an event channel; see Subscription. The listen reaches the
  // plugin later on the loop; a missing stream handler gives onError with
  // missingPlugin set.
  Subscription listen(const std::string& channel, StreamCallbacks callbacks,
                      Value arguments = Value());

  OrvaWindowHandle viewWindow() const;
  OrvaRegistrar* registrar() const;

  // Latest copy the texture thread made for a texture; any thread.
  std::optional<TextureFrame> latestTextureFrame(int64_t textureId) const;

  // Destroys the plugin objects (newest first), then the plugin-side wrapper
  // and the channel handlers; stops timers and the texture thread; afterwards
  // nothing more is delivered and every plugin call into the host is a no-op.
  // Idempotent. Must run on the loop thread (or with the loop not running).
  void shutdown();

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace orva::host
