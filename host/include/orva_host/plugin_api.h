// Header-only C++ layer over the host's C ABI, for plugins.
//
// Everything here is built into the plugin; only the C functions of
// host_c_api.h cross into liborva_host.so. Values are encoded with the host
// codec (value.h) on the plugin side and decoded on the host side. The
// callbacks handed to the host run the plugin's code inside the shared entry
// guard: no exception unwinds into the host's C frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orva_guard/entry_guard.h"
#include "orva_host/host_c_api.h"
#include "orva_host/value.h"

namespace orva::host {

using PixelBuffer = OrvaPixelBuffer;

// Base of every plugin object handed to the registrar.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

class MethodCall {
 public:
  MethodCall(std::string method, Value arguments)
      : method_(std::move(method)), arguments_(std::move(arguments)) {}
  const std::string& method_name() const { return method_; }
  // Null when the caller sent no argument.
  const Value& arguments() const { return arguments_; }

 private:
  std::string method_;
  Value arguments_;
};

// The answer to one call. Only the first answer counts; the host logs and
// drops any later one. Destroying the result without answering answers the
// caller with the error code ORVA_HOST_NO_REPLY_CODE. Usable from any thread.
class MethodResult {
 public:
  explicit MethodResult(OrvaMethodReply* reply) : reply_(reply) {}
  ~MethodResult() { orva_method_reply_release(reply_); }
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void Success(const Value& result = Value()) {
    Bytes b = encode(result);
    orva_method_reply_success(reply_, b.data(), b.size());
  }
  void Error(const std::string& code, const std::string& message = std::string(),
             const Value& details = Value()) {
    if (details.isNull()) {
      orva_method_reply_error(reply_, code.c_str(), message.c_str(), nullptr, 0);
    } else {
      Bytes b = encode(details);
      orva_method_reply_error(reply_, code.c_str(), message.c_str(), b.data(), b.size());
    }
  }
  void NotImplemented() { orva_method_reply_not_implemented(reply_); }

 private:
  OrvaMethodReply* reply_;
};

class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall&, std::unique_ptr<MethodResult>)>;

  MethodChannel(OrvaMessenger* messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}

  // The host keeps the handler after this channel object is gone, until it is
  // replaced or the host shuts down. An empty handler removes it.
  void SetMethodCallHandler(Handler handler) {
    if (!handler) {
      orva_messenger_set_method_handler(messenger_, name_.c_str(), nullptr, nullptr, nullptr);
      return;
    }
    auto* held = new Handler(std::move(handler));
    orva_messenger_set_method_handler(messenger_, name_.c_str(), &Trampoline, held,
                                      [](void* p) { delete static_cast<Handler*>(p); });
  }

  const std::string& name() const { return name_; }

 private:
  static void Trampoline(void* user, const char* method, size_t method_size,
                         const uint8_t* argument, size_t argument_size, OrvaMethodReply* reply) {
    std::unique_ptr<MethodResult> result;
    Value arg;
    // Until the handler owns the reply, a failure answers the caller here; a
    // reply that was never wrapped is released so the caller still hears.
    const bool decoded = orva::guard::contained(
        [&] {
          result = std::make_unique<MethodResult>(reply);
          arg = decode(argument, argument_size);
        },
        [&](const char* what) {
          if (result) {
            result->Error("BAD_ARGUMENT", what);
          } else {
            orva_method_reply_release(reply);
          }
        });
    if (!decoded) return;
    orva::guard::contained(
        [&] {
          (*static_cast<Handler*>(user))(
              MethodCall(std::string(method, method_size), std::move(arg)), std::move(result));
        },
        [](const char* what) {
          orva_debug_output((std::string("Method handler threw: ") + what).c_str());
        });
  }

  OrvaMessenger* messenger_;
  std::string name_;
};

// The plugin's end of one listen. Usable from any thread: the value is encoded
// on the calling thread and delivered on the loop. Once the listener has been
// cancelled or replaced, sends drop silently.
class EventSink {
 public:
  explicit EventSink(OrvaEventSink* sink) : sink_(sink) {}
  ~EventSink() { orva_event_sink_release(sink_); }
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  void Success(const Value& event = Value()) {
    Bytes b = encode(event);
    orva_event_sink_success(sink_, b.data(), b.size());
  }
  void Error(const std::string& code, const std::string& message = std::string(),
             const Value& details = Value()) {
    if (details.isNull()) {
      orva_event_sink_error(sink_, code.c_str(), message.c_str(), nullptr, 0);
    } else {
      Bytes b = encode(details);
      orva_event_sink_error(sink_, code.c_str(), message.c_str(), b.data(), b.size());
    }
  }
  void EndOfStream() { orva_event_sink_end_of_stream(sink_); }

 private:
  OrvaEventSink* sink_;
};

struct StreamHandlerError {
  std::string code;
  std::string message;
  Value details;
};

// Listen and cancel run on the loop. A listen while a listener is active is
// preceded by a cancel, so the handler drops the old sink before it gets the
// new one.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual std::optional<StreamHandlerError> OnListen(const Value& arguments,
                                                     std::unique_ptr<EventSink> events) = 0;
  virtual std::optional<StreamHandlerError> OnCancel(const Value& arguments) = 0;
};

class EventChannel {
 public:
  EventChannel(OrvaMessenger* messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}

  // The host owns the handler from now on and destroys it when it is replaced
  // or at host shutdown (after the plugin objects). nullptr removes it.
  void SetStreamHandler(std::unique_ptr<StreamHandler> handler) {
    if (!handler) {
      orva_messenger_set_stream_handler(messenger_, name_.c_str(), nullptr, nullptr, nullptr,
                                        nullptr);
      return;
    }
    orva_messenger_set_stream_handler(messenger_, name_.c_str(), &Listen, &Cancel,
                                      handler.release(),
                                      [](void* p) { delete static_cast<StreamHandler*>(p); });
  }

  const std::string& name() const { return name_; }

 private:
  static void Report(OrvaStreamStatus* status, const std::optional<StreamHandlerError>& err) {
    if (!err) return;
    if (err->details.isNull()) {
      orva_stream_status_set_error(status, err->code.c_str(), err->message.c_str(), nullptr, 0);
    } else {
      Bytes b = encode(err->details);
      orva_stream_status_set_error(status, err->code.c_str(), err->message.c_str(), b.data(),
                                   b.size());
    }
  }
  static void Listen(void* user, const uint8_t* args, size_t args_size, OrvaEventSink* sink,
                     OrvaStreamStatus* status) {
    bool wrapped = false;
    orva::guard::contained(
        [&] {
          auto events = std::make_unique<EventSink>(sink);
          wrapped = true;
          Value a = decode(args, args_size);
          Report(status, static_cast<StreamHandler*>(user)->OnListen(a, std::move(events)));
        },
        [&](const char* what) {
          // A sink never wrapped is still the plugin's to let go.
          if (!wrapped) orva_event_sink_release(sink);
          orva_stream_status_set_error(status, "LISTEN_FAILED", what, nullptr, 0);
        });
  }
  static void Cancel(void* user, const uint8_t* args, size_t args_size, OrvaStreamStatus* status) {
    orva::guard::contained(
        [&] {
          Value a = decode(args, args_size);
          Report(status, static_cast<StreamHandler*>(user)->OnCancel(a));
        },
        [&](const char* what) {
          orva_stream_status_set_error(status, "CANCEL_FAILED", what, nullptr, 0);
        });
  }

  OrvaMessenger* messenger_;
  std::string name_;
};

// A texture whose pixels the host pulls through a callback. The callback runs
// on the host's texture thread; see OrvaPixelBufferFn for the copy protocol.
class PixelBufferTexture {
 public:
  using CopyBufferCallback = std::function<const PixelBuffer*(size_t width, size_t height)>;
  explicit PixelBufferTexture(CopyBufferCallback callback) : callback_(std::move(callback)) {}
  const PixelBuffer* CopyPixelBuffer(size_t width, size_t height) const {
    return callback_(width, height);
  }

 private:
  CopyBufferCallback callback_;
};

class TextureRegistrar {
 public:
  explicit TextureRegistrar(OrvaTextureRegistrar* handle) : handle_(handle) {}

  // The texture is borrowed and must outlive its registration. Returns the id
  // (> 0) or -1.
  int64_t RegisterTexture(PixelBufferTexture* texture) {
    return orva_texture_register_pixel_buffer(
        handle_,
        [](void* user, size_t w, size_t h) -> const PixelBuffer* {
          // A failed copy is a frame the host skips; it has nothing to log.
          const PixelBuffer* copied = nullptr;
          orva::guard::contained(
              [&] { copied = static_cast<PixelBufferTexture*>(user)->CopyPixelBuffer(w, h); },
              [](const char*) {});
          return copied;
        },
        texture);
  }
  bool MarkTextureFrameAvailable(int64_t texture_id) {
    return orva_texture_mark_frame_available(handle_, texture_id) != 0;
  }
  bool UnregisterTexture(int64_t texture_id) {
    return orva_texture_unregister(handle_, texture_id) != 0;
  }
  OrvaTextureRegistrar* handle() const { return handle_; }

 private:
  OrvaTextureRegistrar* handle_;
};

// The plugin-side view of the host's registrar. One instance per registrar
// handle, kept by the host until shutdown, so references to it (and to its
// texture registrar) stay valid for the plugin's whole life.
class PluginRegistrar {
 public:
  static PluginRegistrar& ForHandle(OrvaRegistrar* handle) {
    if (void* existing = orva_registrar_get_user_data(handle))
      return *static_cast<PluginRegistrar*>(existing);
    auto* created = new PluginRegistrar(handle);
    orva_registrar_set_user_data(handle, created,
                                 [](void* p) { delete static_cast<PluginRegistrar*>(p); });
    return *created;
  }

  OrvaRegistrar* handle() const { return handle_; }
  OrvaMessenger* GetMessenger() const { return orva_registrar_messenger(handle_); }
  OrvaWindowHandle GetViewWindow() const { return orva_registrar_view_window(handle_); }
  // nullptr when the host runs without textures.
  TextureRegistrar* GetTextureRegistrar() { return textures_.get(); }

  // The registrar owns the plugin from now on; plugins are destroyed at host
  // shutdown, on the loop, newest first.
  void AddPlugin(std::unique_ptr<Plugin> plugin) {
    orva_registrar_add_plugin(handle_, plugin.release(),
                              [](void* p) { delete static_cast<Plugin*>(p); });
  }

 private:
  explicit PluginRegistrar(OrvaRegistrar* handle) : handle_(handle) {
    if (OrvaTextureRegistrar* t = orva_registrar_texture_registrar(handle))
      textures_ = std::make_unique<TextureRegistrar>(t);
  }

  OrvaRegistrar* handle_;
  std::unique_ptr<TextureRegistrar> textures_;
};

}  // namespace orva::host
