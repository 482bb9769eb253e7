/*
 * Splits each iteration of a GLib main context into steps an Asio loop can run. cycle() acquires
 * and prepares the context, asks for its fds and timeout, and arms a wait on each fd Asio accepts
 * plus a timer. finish() runs once those waits have drained, or from a post when the timeout is
 * zero; it polls, checks, dispatches and calls cycle() again. Handlers hold a shared_ptr to Impl,
 * so it can outlive GlibPump until they are gone, and clearing running ends the chain.
 */
#include "support/glib_pump.h"

#include <glib.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace orva {

namespace {
// GLib only learns about new work (a Qt timer started from an Asio handler,
// for instance) when it prepares again, and it does not wake a context whose
// owner is the current thread. Bounding each wait keeps such a late timer at
// most this far behind.
constexpr gint kMaxWaitMs = 20;
}  // namespace

struct GlibPump::Impl : std::enable_shared_from_this<GlibPump::Impl> {
  Impl(boost::asio::io_context& l, GMainContext* c)
      : loop(l), context(c ? c : g_main_context_default()), timer(l) {
    g_main_context_ref(context);
  }
  ~Impl() {
    releaseWatchers();
    if (acquired) g_main_context_release(context);
    g_main_context_unref(context);
  }

  boost::asio::io_context& loop;
  GMainContext* context;
  boost::asio::steady_timer timer;
  std::vector<GPollFD> fds;
  std::vector<std::unique_ptr<boost::asio::posix::stream_descriptor>> watchers;
  gint priority = 0;
  bool running = false;
  bool acquired = false;
  bool woken = false;
  int outstanding = 0;

  void releaseWatchers() {
    for (auto& w : watchers) {
      boost::system::error_code ec;
      w->cancel(ec);
      // Without this, clear() would destroy the descriptors and close GLib's fds with them.
      w->release();  // the fds belong to GLib
    }
    watchers.clear();
  }

  void cycle() {
    if (!running) return;
    if (!acquired) acquired = g_main_context_acquire(context);
    if (!acquired) {
      // Someone else iterates this context; try again later.
      timer.expires_after(std::chrono::milliseconds(kMaxWaitMs));
      timer.async_wait(
          [self = shared_from_this()](const boost::system::error_code&) { self->cycle(); });
      return;
    }
    g_main_context_prepare(context, &priority);
    gint timeout = -1;
    if (fds.empty()) fds.resize(8);
    // The query returns how many fds it needs, which may exceed the room given: with 8 slots and
    // 11 needed, the vector grows to 11 and the query runs again.
    for (;;) {
      gint n = g_main_context_query(context, priority, &timeout, fds.data(),
                                    static_cast<gint>(fds.size()));
      if (static_cast<size_t>(n) <= fds.size()) {
        fds.resize(static_cast<size_t>(n));
        break;
      }
      fds.resize(static_cast<size_t>(n));
    }
    if (timeout < 0 || timeout > kMaxWaitMs) timeout = kMaxWaitMs;

    // Work is already due, but it goes through a post so that other handlers of the loop get their
    // turn.
    if (timeout == 0) {
      boost::asio::post(loop, [self = shared_from_this()] { self->finish(); });
      return;
    }

    woken = false;
    outstanding = 0;
    auto self = shared_from_this();
    // The first wait to complete cancels the rest, and each of them still reports here. With two
    // fds and the timer, outstanding goes 3, 2, 1, 0, so finish() runs once, with no wait pending.
    auto onWake = [self](const boost::system::error_code&) {
      if (!self->woken) {
        self->woken = true;
        self->timer.cancel();
        for (auto& w : self->watchers) {
          boost::system::error_code ignored;
          w->cancel(ignored);
        }
      }
      if (--self->outstanding == 0) self->finish();
    };
    for (const GPollFD& p : fds) {
      auto w = std::make_unique<boost::asio::posix::stream_descriptor>(loop);
      boost::system::error_code ec;
      w->assign(p.fd, ec);
      if (ec) {
        w->release();
        continue;
      }
      // An fd watched for both directions waits for reading only; g_poll in finish() picks up its
      // write readiness after the timer or another wake.
      auto kind = (p.events & G_IO_OUT) && !(p.events & G_IO_IN)
                      ? boost::asio::posix::stream_descriptor::wait_write
                      : boost::asio::posix::stream_descriptor::wait_read;
      ++outstanding;
      w->async_wait(kind, onWake);
      watchers.push_back(std::move(w));
    }
    ++outstanding;
    timer.expires_after(std::chrono::milliseconds(timeout));
    timer.async_wait(onWake);
  }

  void finish() {
    releaseWatchers();
    if (!running) return;
    // Let GLib see exactly which fds are ready, as its own poll would.
    if (!fds.empty()) g_poll(fds.data(), static_cast<guint>(fds.size()), 0);
    if (g_main_context_check(context, priority, fds.data(), static_cast<gint>(fds.size()))) {
      g_main_context_dispatch(context);
    }
    cycle();
  }
};

GlibPump::GlibPump(boost::asio::io_context& loop, GMainContext* context)
    : impl_(std::make_shared<Impl>(loop, context)) {}

GlibPump::~GlibPump() { stop(); }

void GlibPump::start() {
  if (impl_->running) return;
  impl_->running = true;
  boost::asio::post(impl_->loop, [impl = impl_] { impl->cycle(); });
}

void GlibPump::stop() {
  if (!impl_->running) return;
  // Cleared before the cancels: the cancelled handlers still reach finish(), which sees the flag
  // and dispatches nothing.
  impl_->running = false;
  impl_->timer.cancel();
  for (auto& w : impl_->watchers) {
    boost::system::error_code ec;
    w->cancel(ec);
  }
}

}  // namespace orva
