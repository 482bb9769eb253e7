/* The C ABI that liborva_host.so exports to plugins.
 *
 * Plugins see only opaque handles and plain functions, so a plugin built with
 * another compiler or standard library still works. Channel values cross as
 * bytes in the host codec (value.h); each side owns its own copy.
 *
 * Threads: method handlers, stream handlers, window procedures and timer
 * procedures run on the host's loop thread. Functions marked "any thread" may
 * be called from any thread; the others belong on the loop thread.
 *
 * Nothing thrown inside the host leaves these functions: such a failure (out
 * of memory, say) is logged as one line "<function> failed: <reason>" and the
 * function returns its failure value (NULL, 0 or -1; nothing for void).
 */
#ifndef ORVA_HOST_C_API_H
#define ORVA_HOST_C_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_HOST_EXPORT __attribute__((visibility("default")))

typedef struct OrvaRegistrar OrvaRegistrar;
typedef struct OrvaMessenger OrvaMessenger;
typedef struct OrvaTextureRegistrar OrvaTextureRegistrar;
typedef struct OrvaMethodReply OrvaMethodReply;
typedef struct OrvaEventSink OrvaEventSink;
typedef struct OrvaStreamStatus OrvaStreamStatus;
typedef struct OrvaWindow* OrvaWindowHandle;

/* The one function a plugin exports. */
typedef void (*OrvaPluginRegisterFn)(OrvaRegistrar* registrar);
#define ORVA_PLUGIN_REGISTER_SYMBOL "OrvaRulerFlowPluginCApiRegisterWithRegistrar"

/* ---------------------------------------------------------------- registrar */

ORVA_HOST_EXPORT OrvaMessenger* orva_registrar_messenger(OrvaRegistrar* registrar);
ORVA_HOST_EXPORT OrvaWindowHandle orva_registrar_view_window(OrvaRegistrar* registrar);
/* NULL when the host runs without textures. */
ORVA_HOST_EXPORT OrvaTextureRegistrar* orva_registrar_texture_registrar(OrvaRegistrar* registrar);
/* The registrar owns the object from now on: destroy(object) runs at host
 * shutdown, on the loop thread, in reverse order of adding. */
ORVA_HOST_EXPORT void orva_registrar_add_plugin(OrvaRegistrar* registrar, void* object,
                                                void (*destroy)(void* object));
/* One slot per registrar for the plugin-side wrapper (plugin_api.h). Its
 * destroy runs at shutdown after every plugin object is gone. Setting the slot
 * again destroys the previous content first. */
ORVA_HOST_EXPORT void* orva_registrar_get_user_data(OrvaRegistrar* registrar);
ORVA_HOST_EXPORT void orva_registrar_set_user_data(OrvaRegistrar* registrar, void* data,
                                                   void (*destroy)(void* data));

/* ------------------------------------------------------------ method channels */

/* A call: method name (not NUL-terminated, method_size bytes), the encoded
 * argument, and the reply that the handler must eventually answer and release. */
typedef void (*OrvaMethodCallFn)(void* user, const char* method, size_t method_size,
                                 const uint8_t* argument, size_t argument_size,
                                 OrvaMethodReply* reply);

/* Installs (or with fn NULL removes) the handler of a channel. The host keeps
 * `user` until the handler is replaced or removed or the host shuts down, then
 * calls release_user(user) (if not NULL). */
ORVA_HOST_EXPORT void orva_messenger_set_method_handler(OrvaMessenger* messenger,
                                                        const char* channel, OrvaMethodCallFn fn,
                                                        void* user,
                                                        void (*release_user)(void* user));

/* Answers; any thread. Only the first answer of a reply counts; later ones are
 * logged and dropped. Returns 1 when this call was the answer, else 0.
 * details may be NULL (no details, decoded as null). */
ORVA_HOST_EXPORT int orva_method_reply_success(OrvaMethodReply* reply, const uint8_t* value,
                                               size_t value_size);
ORVA_HOST_EXPORT int orva_method_reply_error(OrvaMethodReply* reply, const char* code,
                                             const char* message, const uint8_t* details,
                                             size_t details_size);
ORVA_HOST_EXPORT int orva_method_reply_not_implemented(OrvaMethodReply* reply);
/* Frees the reply; any thread. A reply released without an answer answers the
 * caller with the error code ORVA_HOST_NO_REPLY_CODE, so every call completes. */
ORVA_HOST_EXPORT void orva_method_reply_release(OrvaMethodReply* reply);

#define ORVA_HOST_NO_REPLY_CODE "NO_REPLY"

/* ------------------------------------------------------------- event channels */

/* The handler reports failure by calling orva_stream_status_set_error on the
 * status it is handed (valid only during the call). The sink belongs to the
 * plugin, which releases it when done with it; after a failed listen it is
 * inert (sends drop) but must still be released. */
typedef void (*OrvaStreamListenFn)(void* user, const uint8_t* arguments, size_t arguments_size,
                                   OrvaEventSink* sink, OrvaStreamStatus* status);
typedef void (*OrvaStreamCancelFn)(void* user, const uint8_t* arguments, size_t arguments_size,
                                   OrvaStreamStatus* status);

ORVA_HOST_EXPORT void orva_messenger_set_stream_handler(OrvaMessenger* messenger,
                                                        const char* channel,
                                                        OrvaStreamListenFn on_listen,
                                                        OrvaStreamCancelFn on_cancel, void* user,
                                                        void (*release_user)(void* user));
ORVA_HOST_EXPORT void orva_stream_status_set_error(OrvaStreamStatus* status, const char* code,
                                                   const char* message, const uint8_t* details,
                                                   size_t details_size);

/* Sink operations; any thread. The value is copied before the call returns and
 * delivered later on the loop. After the listener was cancelled or replaced,
 * or the host shut down, they drop silently. */
ORVA_HOST_EXPORT void orva_event_sink_success(OrvaEventSink* sink, const uint8_t* value,
                                              size_t value_size);
ORVA_HOST_EXPORT void orva_event_sink_error(OrvaEventSink* sink, const char* code,
                                            const char* message, const uint8_t* details,
                                            size_t details_size);
ORVA_HOST_EXPORT void orva_event_sink_end_of_stream(OrvaEventSink* sink);
ORVA_HOST_EXPORT void orva_event_sink_release(OrvaEventSink* sink);

/* ---------------------------------------------------------------- the window */

typedef intptr_t (*OrvaWindowProc)(OrvaWindowHandle window, uint32_t message, uintptr_t wparam,
                                   intptr_t lparam);
typedef void (*OrvaTimerProc)(OrvaWindowHandle window, uint32_t message, uintptr_t timer_id,
                              uint32_t tick_ms);

/* First message number free for plugins' own messages. */
#define ORVA_WM_USER 0x0400u
/* Delivered to the window procedure by a timer set without a timer procedure;
 * wparam is the timer id. */
#define ORVA_WM_TIMER 0x0113u

/* get/set: any thread. set returns the previous procedure; NULL is refused
 * (returns NULL, nothing changes). A window that no longer exists gives NULL. */
ORVA_HOST_EXPORT OrvaWindowProc orva_window_get_proc(OrvaWindowHandle window);
ORVA_HOST_EXPORT OrvaWindowProc orva_window_set_proc(OrvaWindowHandle window, OrvaWindowProc proc);
/* Calls proc directly; how a procedure hands a message on to the one it
 * replaced. proc NULL gives 0. */
ORVA_HOST_EXPORT intptr_t orva_window_call_proc(OrvaWindowProc proc, OrvaWindowHandle window,
                                                uint32_t message, uintptr_t wparam,
                                                intptr_t lparam);
/* Runs the window's current procedure now and returns its result (loop thread). */
ORVA_HOST_EXPORT intptr_t orva_window_send_message(OrvaWindowHandle window, uint32_t message,
                                                   uintptr_t wparam, intptr_t lparam);
/* Any thread; never waits for the loop. Messages from one thread are
 * delivered in posting order, each to the procedure current at delivery.
 * Returns 1 when queued, 0 when the window no longer exists. */
ORVA_HOST_EXPORT int orva_window_post_message(OrvaWindowHandle window, uint32_t message,
                                              uintptr_t wparam, intptr_t lparam);
/* Starts (or restarts, replacing period and procedure) the timer with this
 * non-zero id on the window; any thread. proc NULL sends ORVA_WM_TIMER to the
 * window procedure instead. Returns timer_id, or 0 on failure. Ticks run on
 * the loop. */
ORVA_HOST_EXPORT uintptr_t orva_window_set_timer(OrvaWindowHandle window, uintptr_t timer_id,
                                                 uint32_t period_ms, OrvaTimerProc proc);
/* Stops the timer; any thread. Once it returns no tick of that timer runs:
 * called from another thread than the loop, it waits for a tick of that timer
 * that is running at that moment, so that thread must not be one the timer
 * procedure waits for (a lock the caller holds, a join of the caller). Later
 * calls in one thread take effect in order (a set, then a kill: no tick).
 * Returns 1 when the timer existed. */
ORVA_HOST_EXPORT int orva_window_kill_timer(OrvaWindowHandle window, uintptr_t timer_id);

/* The view window of the newest host still running, or NULL. */
ORVA_HOST_EXPORT OrvaWindowHandle orva_active_window(void);
/* The kernel's id of the calling thread. */
ORVA_HOST_EXPORT uint64_t orva_current_thread_id(void);
/* Writes the text as one line on standard output in a single write, so lines
 * from different threads never mix (a trailing newline is added if missing). */
ORVA_HOST_EXPORT void orva_debug_output(const char* text);
/* The same for text of a given length: the one line writer of the process,
 * shared by the host, the plugins and the application. */
ORVA_HOST_EXPORT void orva_write_line(const char* text, size_t size);

/* ------------------------------------------------------------------ textures */

typedef struct OrvaPixelBuffer {
  const uint8_t* buffer; /* width * height RGBA pixels, rows back to back */
  size_t width;
  size_t height;
  void (*release_callback)(void* release_context); /* may be NULL */
  void* release_context;
} OrvaPixelBuffer;

/* Called on the host's texture thread after a frame was marked available. The
 * host copies width * height * 4 bytes from buffer, then calls
 * release_callback(release_context) (also when buffer is NULL or a size is
 * 0, in which case nothing is copied). Returning NULL skips the frame. */
typedef const OrvaPixelBuffer* (*OrvaPixelBufferFn)(void* user, size_t width, size_t height);

/* Returns the new texture's id (> 0), or -1. */
ORVA_HOST_EXPORT int64_t orva_texture_register_pixel_buffer(OrvaTextureRegistrar* registrar,
                                                            OrvaPixelBufferFn callback, void* user);
/* Any thread. Marks coalesce: several marks before the texture thread gets to
 * the texture give one copy. Returns 1 for a registered texture, else 0. */
ORVA_HOST_EXPORT int orva_texture_mark_frame_available(OrvaTextureRegistrar* registrar,
                                                       int64_t texture_id);
/* After it returns the callback is not running and is never called again.
 * Must not be called from inside the callback. Returns 1 when it existed. */
ORVA_HOST_EXPORT int orva_texture_unregister(OrvaTextureRegistrar* registrar, int64_t texture_id);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_HOST_C_API_H */
