#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

typedef struct _GMainContext GMainContext;

namespace orva {

// Runs a GLib main context as a guest of an io_context: the context's poll
// fds and timeout are waited on with Asio, and its sources are dispatched
// from an ordinary handler of the loop. Qt's event dispatcher on Linux sits
// on the default GLib context, so this is what lets Qt timers, posted Qt
// events and Asio work share the one main thread without QApplication::exec.
class GlibPump {
 public:
  // nullptr means the default (global) context.
  explicit GlibPump(boost::asio::io_context& loop, GMainContext* context = nullptr);
  ~GlibPump();
  GlibPump(const GlibPump&) = delete;
  GlibPump& operator=(const GlibPump&) = delete;

  void start();
  // Stops waiting on GLib; pending sources stay undispatched. Safe to call
  // twice.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orva
