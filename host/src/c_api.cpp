// The exported C functions: argument checks and hand-off to the core.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "core.h"
#include "orva_guard/entry_guard.h"

using orva::host::Bytes;
using orva::host::CodecError;
using orva::host::MethodOutcome;
using orva::host::Value;
using namespace orva::host::detail;

namespace orva::host::detail {

namespace {

// Guards the table, the order list and the id counter together. It is released before a window
// procedure is called, so a procedure may call the window functions again without deadlocking.
std::mutex g_windowsMutex;
// Weak pointers, so the table never keeps a window alive; an entry whose window has gone locks to
// null.
std::unordered_map<uintptr_t, std::weak_ptr<Window>> g_windows;
std::vector<uintptr_t> g_activeOrder;  // live view windows, oldest first
// Raised by 0x10 before each use, so the first window gets 0x1010 and no early id collides with
// the null handle.
uintptr_t g_nextWindowId = 0x1000;

// Placed in every new window so that a plugin replacing the procedure gets a callable previous one
// to chain to, not null.
intptr_t defaultWindowProc(OrvaWindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

}  // namespace

// The caller receives the one strong reference and must keep it, because the table holds a weak
// one. The weak core pointer likewise means a window does not prolong its Core's life.
std::shared_ptr<Window> createWindow(std::weak_ptr<Core> core) {
  auto w = std::make_shared<Window>();
  w->core = std::move(core);
  w->proc.store(&defaultWindowProc);
  std::lock_guard lock(g_windowsMutex);
  // Ids are never reused, so a stale handle can never reach a newer window.
  g_nextWindowId += 0x10;
  w->id = g_nextWindowId;
  g_windows[w->id] = w;
  g_activeOrder.push_back(w->id);
  return w;
}

// The handle is the numeric id cast to a pointer and is never dereferenced, so an unknown or
// retired handle just yields null. The strong reference returned keeps the window alive while the
// caller uses it.
std::shared_ptr<Window> findWindow(OrvaWindowHandle handle) {
  std::lock_guard lock(g_windowsMutex);
  auto it = g_windows.find(reinterpret_cast<uintptr_t>(handle));
  return it == g_windows.end() ? nullptr : it->second.lock();
}

// Once this returns, findWindow() answers null for the id even if somebody still holds the Window.
// An id that is not registered changes nothing.
void retireWindow(uintptr_t id) {
  std::lock_guard lock(g_windowsMutex);
  g_windows.erase(id);
  // Removes the id wherever it stands. With 0x1010 and 0x1020 listed, retiring 0x1020 makes 0x1010
  // the active window again.
  std::erase(g_activeOrder, id);
}

}  // namespace orva::host::detail

namespace {

// No exception may unwind out of an exported function into a plugin's C
// frames: every body runs inside the shared entry guard, which logs what was
// thrown (a line starting with the function's name) and answers the
// function's failure value instead.
template <class Body>
void guarded(const char* entry, Body&& body) noexcept {
  orva::guard::guarded(nullptr, entry, std::forward<Body>(body));
}

// R is deduced from `failure` too, which is why callers pass a typed null such as
// OrvaWindowHandle{nullptr} instead of a bare nullptr.
template <class R, class Body>
R guarded(const char* entry, R failure, Body&& body) noexcept {
  return orva::guard::guarded(nullptr, entry, failure, std::forward<Body>(body));
}

// These three overloads turn a null handle into a null Core, so each exported function needs a
// single check for both cases.
Core* coreOf(OrvaRegistrar* r) { return r ? r->core : nullptr; }
Core* coreOf(OrvaMessenger* m) { return m ? m->core : nullptr; }
Core* coreOf(OrvaTextureRegistrar* t) { return t ? t->core : nullptr; }

// A window refers to its Core weakly, so this overload returns a strong reference that the caller
// holds for the length of its call. Null means the window is unknown or its Core has gone.
std::shared_ptr<Core> coreOf(OrvaWindowHandle window) {
  auto w = findWindow(window);
  return w ? w->core.lock() : nullptr;
}

// The plugin's buffer is borrowed for the length of the call, while events are delivered from a
// queued task, so the bytes have to be copied. A null pointer gives an empty result whatever size
// comes with it.
Bytes copyBytes(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return {};
  return Bytes(data, data + size);
}

// Replies arrive as encoded bytes; a plugin that sends garbage gets an error
// outcome rather than a crash in the application.
bool decodeInto(const uint8_t* data, size_t size, Value& out, MethodOutcome& failure) {
  // No bytes at all stands for a null value. This has to come before decode(), which throws on
  // empty input.
  if (data == nullptr || size == 0) {
    out = Value();
    return true;
  }
  try {
    out = orva::host::decode(data, size);
    return true;
  } catch (const CodecError& e) {
    // Overwrites whatever the caller had prepared, so an outcome that began as Success leaves here
    // as an Error.
    failure.kind = MethodOutcome::Kind::Error;
    failure.code = "BAD_REPLY";
    failure.message = e.what();
    return false;
  }
}

// The outcome is built before the reply is claimed: if building it fails, the
// reply stays unanswered and its release still answers the caller.
int answer(OrvaMethodReply* reply, MethodOutcome out) {
  // A lost claim means the reply was already answered: the new outcome is dropped and the plugin
  // sees 0.
  if (!reply->claim()) return 0;
  reply->complete(std::move(out));
  return 1;
}

// The kinds used by the callers below are 0 for a value, 1 for an error and 2 for the end of the
// stream. An event is dropped silently when the sink is null, no longer active or has outlived its
// Core.
void sinkSend(OrvaEventSink* sink, int kind, Bytes value, std::string code, std::string message) {
  if (sink == nullptr || !sink->shared) return;
  const auto& shared = sink->shared;
  if (!shared->active.load(std::memory_order_acquire)) return;
  auto core = shared->core.lock();
  if (!core) return;
  // `shared` is captured by value because the plugin may release the sink itself before the task
  // runs. The raw Core pointer keeps a queued event from extending the Core's lifetime.
  core->post([core = core.get(), shared, kind, value = std::move(value), code = std::move(code),
              message = std::move(message)]() mutable {
    core->deliverSinkEvent(shared, kind, std::move(value), std::move(code), std::move(message));
  });
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- registrar

OrvaMessenger* orva_registrar_messenger(OrvaRegistrar* registrar) {
  return guarded(__func__, static_cast<OrvaMessenger*>(nullptr), [&]() -> OrvaMessenger* {
    Core* c = coreOf(registrar);
    // Points at a member of the Core, so the plugin must not free it or use it after the Core is
    // gone.
    return c ? &c->messenger : nullptr;
  });
}

OrvaWindowHandle orva_registrar_view_window(OrvaRegistrar* registrar) {
  return guarded(__func__, OrvaWindowHandle{nullptr}, [&]() -> OrvaWindowHandle {
    Core* c = coreOf(registrar);
    // Null also when the Core has no view, so plugins have to check the result.
    return c && c->view ? c->view->handle() : nullptr;
  });
}

OrvaTextureRegistrar* orva_registrar_texture_registrar(OrvaRegistrar* registrar) {
  return guarded(__func__, static_cast<OrvaTextureRegistrar*>(nullptr),
                 [&]() -> OrvaTextureRegistrar* {
                   Core* c = coreOf(registrar);
                   // Null when the options leave textures off, which lets a plugin detect that
                   // before registering one.
                   return c && c->options.textures ? &c->textureRegistrar : nullptr;
                 });
}

void orva_registrar_add_plugin(OrvaRegistrar* registrar, void* object,
                               void (*destroy)(void* object)) {
  guarded(__func__, [&] {
    Core* c = coreOf(registrar);
    // With a null object there is nothing to own, and `destroy` is not called.
    if (!c || object == nullptr) return;
    // Owned from here on, so a registrar that cannot keep it destroys it.
    c->addPlugin(PluginOwned(object, destroy));
  });
}

void* orva_registrar_get_user_data(OrvaRegistrar* registrar) {
  return guarded(__func__, static_cast<void*>(nullptr), [&]() -> void* {
    Core* c = coreOf(registrar);
    return c ? c->userData : nullptr;
  });
}

void orva_registrar_set_user_data(OrvaRegistrar* registrar, void* data,
                                  void (*destroy)(void* data)) {
  guarded(__func__, [&] {
    Core* c = coreOf(registrar);
    if (!c) return;
    // The old data is destroyed only when the pointer changes. Setting the same pointer again
    // keeps the object alive and merely swaps its destroy function; setting null frees the old
    // data.
    if (c->userDataDestroy && c->userData != data) c->userDataDestroy(c->userData);
    c->userData = data;
    c->userDataDestroy = destroy;
  });
}

// ---------------------------------------------------------- method channels

void orva_messenger_set_method_handler(OrvaMessenger* messenger, const char* channel,
                                       OrvaMethodCallFn fn, void* user,
                                       void (*release_user)(void* user)) {
  guarded(__func__, [&] {
    // Whatever happens below, `user` is released exactly once.
    PluginOwned held(user, release_user);
    Core* c = coreOf(messenger);
    // Returning here still releases `user`, through the destructor of `held`.
    if (!c || !channel) return;
    std::shared_ptr<MethodHandlerEntry> entry;
    // Ownership of `user` moves into the entry. Without a function the entry stays null, is passed
    // on as such, and `held` releases `user` when the body ends.
    if (fn) entry = std::make_shared<MethodHandlerEntry>(fn, std::move(held));
    c->setMethodHandler(channel, std::move(entry));
  });
}

// Returns 1 when this call answered the caller, and 0 for a null or already answered reply. Bytes
// that do not decode still use up the reply: the caller gets a BAD_REPLY error and the plugin gets
// 1.
int orva_method_reply_success(OrvaMethodReply* reply, const uint8_t* value, size_t value_size) {
  return guarded(__func__, 0, [&] {
    if (!reply) return 0;
    MethodOutcome out;
    out.kind = MethodOutcome::Kind::Success;
    Value v;
    if (decodeInto(value, value_size, v, out)) out.value = std::move(v);
    return answer(reply, std::move(out));
  });
}

int orva_method_reply_error(OrvaMethodReply* reply, const char* code, const char* message,
                            const uint8_t* details, size_t details_size) {
  return guarded(__func__, 0, [&] {
    if (!reply) return 0;
    MethodOutcome out;
    out.kind = MethodOutcome::Kind::Error;
    out.code = code ? code : "";
    out.message = message ? message : "";
    Value d;
    // Details that do not decode replace the plugin's own code and message with BAD_REPLY and the
    // codec's explanation.
    if (decodeInto(details, details_size, d, out)) out.details = std::move(d);
    return answer(reply, std::move(out));
  });
}

// Same return values as the other two answers: 1 if this call settled the reply, 0 if it was null
// or settled before.
int orva_method_reply_not_implemented(OrvaMethodReply* reply) {
  return guarded(__func__, 0, [&] {
    if (!reply) return 0;
    MethodOutcome out;
    out.kind = MethodOutcome::Kind::NotImplemented;
    return answer(reply, std::move(out));
  });
}

void orva_method_reply_release(OrvaMethodReply* reply) {
  guarded(__func__, [&] {
    std::unique_ptr<OrvaMethodReply> owned(reply);  // freed whatever happens
    // Skips building the message in the usual case of a reply that was answered before its
    // release.
    if (!reply || reply->answered.load(std::memory_order_acquire)) return;
    MethodOutcome out;
    out.kind = MethodOutcome::Kind::Error;
    out.code = ORVA_HOST_NO_REPLY_CODE;
    out.message = "The plugin dropped the call to " + reply->method + " without answering";
    // The exchange decides who answers: if another thread got in after the load above, it returns
    // true and this outcome is discarded. It comes after the strings are built, so a failed
    // allocation does not mark the reply as answered.
    if (!reply->answered.exchange(true, std::memory_order_acq_rel)) reply->complete(std::move(out));
  });
}

// ----------------------------------------------------------- event channels

void orva_messenger_set_stream_handler(OrvaMessenger* messenger, const char* channel,
                                       OrvaStreamListenFn on_listen, OrvaStreamCancelFn on_cancel,
                                       void* user, void (*release_user)(void* user)) {
  guarded(__func__, [&] {
    // Releases `user` on every path that does not hand it to an entry, including a null messenger
    // or channel.
    PluginOwned held(user, release_user);
    Core* c = coreOf(messenger);
    if (!c || !channel) return;
    std::shared_ptr<StreamHandlerEntry> entry;
    // The listen function alone decides whether there is an entry; `on_cancel` is passed along
    // even when null.
    if (on_listen)
      entry = std::make_shared<StreamHandlerEntry>(on_listen, on_cancel, std::move(held));
    c->setStreamHandler(channel, std::move(entry));
  });
}

void orva_stream_status_set_error(OrvaStreamStatus* status, const char* code, const char* message,
                                  const uint8_t* details, size_t details_size) {
  guarded(__func__, [&] {
    if (!status) return;
    // Set first, so the failure is recorded even if copying one of the strings below throws.
    status->failed = true;
    status->code = code ? code : "";
    status->message = message ? message : "";
    // Kept as encoded bytes; unlike the details of a method reply, they are not decoded here.
    status->details = copyBytes(details, details_size);
  });
}

void orva_event_sink_success(OrvaEventSink* sink, const uint8_t* value, size_t value_size) {
  // The bytes are queued still encoded, so the plugin gets no sign from this call that they are
  // malformed.
  guarded(__func__, [&] { sinkSend(sink, 0, copyBytes(value, value_size), {}, {}); });
}

void orva_event_sink_error(OrvaEventSink* sink, const char* code, const char* message,
                           const uint8_t* details, size_t details_size) {
  guarded(__func__, [&] {
    sinkSend(sink, 1, copyBytes(details, details_size), code ? code : "", message ? message : "");
  });
}

void orva_event_sink_end_of_stream(OrvaEventSink* sink) {
  guarded(__func__, [&] { sinkSend(sink, 2, {}, {}, {}); });
}

void orva_event_sink_release(OrvaEventSink* sink) {
  // Frees the plugin's handle only. Events already queued hold their own reference to the shared
  // state.
  guarded(__func__, [&] { delete sink; });
}

// ---------------------------------------------------------------- windows

OrvaWindowProc orva_window_get_proc(OrvaWindowHandle window) {
  return guarded(__func__, OrvaWindowProc{nullptr}, [&]() -> OrvaWindowProc {
    auto w = findWindow(window);
    return w ? w->proc.load() : nullptr;
  });
}

OrvaWindowProc orva_window_set_proc(OrvaWindowHandle window, OrvaWindowProc proc) {
  return guarded(__func__, OrvaWindowProc{nullptr}, [&]() -> OrvaWindowProc {
    auto w = findWindow(window);
    // A null procedure is refused and the current one stays, so a null result means that nothing
    // was replaced.
    if (!w || !proc) return nullptr;
    // The atomic exchange gives each caller the procedure it really displaced. If two plugins
    // install P1 and then P2, the second gets P1 and the chain stays whole.
    return w->proc.exchange(proc);
  });
}

// Meant for chaining to the procedure that orva_window_set_proc() returned. The window is not
// looked up; its handle is passed through as given.
intptr_t orva_window_call_proc(OrvaWindowProc proc, OrvaWindowHandle window, uint32_t message,
                               uintptr_t wparam, intptr_t lparam) {
  return guarded(__func__, intptr_t{0},
                 [&]() -> intptr_t { return proc ? proc(window, message, wparam, lparam) : 0; });
}

// Runs the procedure synchronously on the calling thread and returns its result. Use
// orva_window_post_message() to reach the loop instead.
intptr_t orva_window_send_message(OrvaWindowHandle window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam) {
  return guarded(__func__, intptr_t{0}, [&]() -> intptr_t {
    auto w = findWindow(window);
    if (!w) return 0;
    OrvaWindowProc p = w->proc.load();
    return p ? p(window, message, wparam, lparam) : 0;
  });
}

int orva_window_post_message(OrvaWindowHandle window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam) {
  return guarded(__func__, 0, [&] {
    auto w = findWindow(window);
    if (!w) return 0;
    auto core = w->core.lock();
    if (!core) return 0;
    // One FIFO queue on the loop keeps each thread's posts in order.
    std::weak_ptr<Window> weak = w;
    // The procedure is read when the task runs, not when it is posted, so one installed in between
    // receives the message. If the window has gone by then, the message is dropped even though 1
    // was returned.
    return core->post([weak, window, message, wparam, lparam] {
      if (auto target = weak.lock()) {
        if (OrvaWindowProc p = target->proc.load()) p(window, message, wparam, lparam);
      }
    })
               ? 1
               : 0;
  });
}

uintptr_t orva_window_set_timer(OrvaWindowHandle window, uintptr_t timer_id, uint32_t period_ms,
                                OrvaTimerProc proc) {
  return guarded(__func__, uintptr_t{0}, [&]() -> uintptr_t {
    // Zero is the failure result, so it cannot serve as a timer id.
    if (timer_id == 0) return 0;
    auto core = coreOf(window);
    // The window serves only to find the Core, which is given the id without the window. Windows
    // sharing a Core should therefore not pick the same id.
    return core && core->setTimer(timer_id, period_ms, proc) ? timer_id : 0;
  });
}

int orva_window_kill_timer(OrvaWindowHandle window, uintptr_t timer_id) {
  return guarded(__func__, 0, [&] {
    auto core = coreOf(window);
    return core && core->killTimer(timer_id) ? 1 : 0;
  });
}

OrvaWindowHandle orva_active_window(void) {
  return guarded(__func__, OrvaWindowHandle{nullptr}, [&] {
    std::lock_guard lock(g_windowsMutex);
    // The newest view window that has not been retired, or null when there is none.
    return g_activeOrder.empty() ? nullptr
                                 : reinterpret_cast<OrvaWindowHandle>(g_activeOrder.back());
  });
}

uint64_t orva_current_thread_id(void) {
  // The kernel's thread id, which is not the same thing as a pthread_t.
  return guarded(__func__, uint64_t{0},
                 [] { return static_cast<uint64_t>(::syscall(SYS_gettid)); });
}

void orva_debug_output(const char* text) {
  guarded(__func__, [&] { writeLine(text ? text : ""); });
}

void orva_write_line(const char* text, size_t size) {
  // The size is explicit, so the text needs no terminator; with null text the size is ignored.
  guarded(__func__, [&] { writeLine(text ? std::string_view(text, size) : std::string_view()); });
}

// ---------------------------------------------------------------- textures

int64_t orva_texture_register_pixel_buffer(OrvaTextureRegistrar* registrar,
                                           OrvaPixelBufferFn callback, void* user) {
  return guarded(__func__, int64_t{-1}, [&]() -> int64_t {
    Core* c = coreOf(registrar);
    // Failure is -1 here, not 0 as in the other texture functions.
    return c ? c->registerTexture(callback, user) : -1;
  });
}

int orva_texture_mark_frame_available(OrvaTextureRegistrar* registrar, int64_t texture_id) {
  return guarded(__func__, 0, [&] {
    Core* c = coreOf(registrar);
    return c && c->markTexture(texture_id) ? 1 : 0;
  });
}

int orva_texture_unregister(OrvaTextureRegistrar* registrar, int64_t texture_id) {
  return guarded(__func__, 0, [&] {
    Core* c = coreOf(registrar);
    return c && c->unregisterTexture(texture_id) ? 1 : 0;
  });
}

}  // extern "C"
