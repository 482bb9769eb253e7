#include "core.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <limits>

#include "orva_guard/entry_guard.h"

namespace orva::host::detail {

void writeLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Long lines take more than one write(), so a process-wide lock keeps
  // them whole; anything still in stdio's buffer goes out first so lines
  // printed through printf elsewhere are not overtaken.
  static std::mutex lineMutex;
  std::lock_guard<std::mutex> lock(lineMutex);
  std::fflush(stdout);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {

// Error details from the plugin that do not decode: the error itself still
// reaches the listener, with null details, and the log says what was lost.
Value detailsOrNull(const std::string& channel, const Bytes& details) {
  if (details.empty()) return Value();
  try {
    return decode(details);
  } catch (const CodecError& e) {
    writeLine("Undecodable error details on channel " + channel +
              " passed on as null: " + e.what());
    return Value();
  }
}

}  // namespace

Core::Core(boost::asio::io_context& ioContext, HostOptions opts)
    : io(ioContext), options(opts), loopThread(std::this_thread::get_id()) {
  if (options.textures) textureThread_ = std::thread([this] { textureLoop(); });
}

Core::~Core() {
  // shutdown() normally ran already; this only covers a Core that outlived
  // its Host through a queued handler.
  if (textureThread_.joinable()) {
    {
      std::lock_guard lock(textureMutex_);
      textureStop_ = true;
    }
    textureCv_.notify_all();
    textureThread_.join();
  }
}

void Core::addPlugin(PluginOwned plugin) {
  // Too late to keep it, or no room to: either way it is destroyed here, as
  // `plugin` goes.
  if (shutDown_) return;
  plugins_.push_back(std::move(plugin));
}

// ------------------------------------------------------------ method channels

void Core::setMethodHandler(const std::string& channel, std::shared_ptr<MethodHandlerEntry> entry) {
  std::shared_ptr<MethodHandlerEntry> old;  // released outside the lock
  std::lock_guard lock(handlersMutex_);
  auto it = methodHandlers_.find(channel);
  if (it != methodHandlers_.end()) old = std::move(it->second);
  if (entry && !shutDown_)
    methodHandlers_[channel] = std::move(entry);
  else
    methodHandlers_.erase(channel);
}

void Core::invoke(const std::string& channel, const std::string& method, Bytes argument,
                  std::function<void(MethodOutcome)> done) {
  post([this, channel, method, argument = std::move(argument), done = std::move(done)]() mutable {
    std::shared_ptr<MethodHandlerEntry> handler;
    {
      std::lock_guard lock(handlersMutex_);
      auto it = methodHandlers_.find(channel);
      if (it != methodHandlers_.end()) handler = it->second;
    }
    if (!handler) {
      MethodOutcome out;
      out.kind = MethodOutcome::Kind::MissingPlugin;
      out.message = "No implementation found for method " + method + " on channel " + channel;
      post([done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
      return;
    }
    auto* reply = new OrvaMethodReply{shared_from_this(), channel, method, std::move(done), {}};
    // The handler keeps `handler` alive: a handler that replaces itself must
    // not free the closure it is running in.
    handler->fn(handler->user.get(), method.data(), method.size(), argument.data(), argument.size(),
                reply);
  });
}

// ------------------------------------------------------------- event channels

void Core::setStreamHandler(const std::string& channel, std::shared_ptr<StreamHandlerEntry> entry) {
  std::shared_ptr<StreamHandlerEntry> old;
  std::lock_guard lock(handlersMutex_);
  auto it = streamHandlers_.find(channel);
  if (it != streamHandlers_.end()) old = std::move(it->second);
  if (entry && !shutDown_)
    streamHandlers_[channel] = std::move(entry);
  else
    streamHandlers_.erase(channel);
}

uint64_t Core::listen(const std::string& channel, StreamCallbacks callbacks, Bytes arguments) {
  ChannelStreamState& state = streams_[channel];
  const uint64_t id = ++nextSubscription_;
  // The previous subscription goes quiet at once; the plugin hears about the
  // takeover when the listen reaches it.
  state.current = id;
  state.callbacks = std::move(callbacks);
  state.listenArguments = std::move(arguments);
  post([this, channel, id] { dispatchListen(channel, id); });
  return id;
}

void Core::cancelPluginListener(const std::string& channel, ChannelStreamState& state) {
  std::shared_ptr<SinkShared> sink = std::move(state.sink);
  state.sink.reset();
  if (!sink) return;
  sink->active.store(false, std::memory_order_release);
  std::shared_ptr<StreamHandlerEntry> handler;
  {
    std::lock_guard lock(handlersMutex_);
    auto it = streamHandlers_.find(channel);
    if (it != streamHandlers_.end()) handler = it->second;
  }
  if (!handler || !handler->onCancel) return;
  OrvaStreamStatus status;
  const Bytes nullArg = encode(Value());
  handler->onCancel(handler->user.get(), nullArg.data(), nullArg.size(), &status);
  // A cancel's error has nobody to go to: the subscription is already gone.
  if (status.failed)
    writeLine("Cancel on channel " + channel + " failed: " + status.code + " " + status.message);
}

void Core::dispatchListen(const std::string& channel, uint64_t id) {
  auto found = streams_.find(channel);
  if (found == streams_.end() || found->second.current != id) return;  // superseded meanwhile
  ChannelStreamState& state = found->second;

  std::shared_ptr<StreamHandlerEntry> handler;
  {
    std::lock_guard lock(handlersMutex_);
    auto it = streamHandlers_.find(channel);
    if (it != streamHandlers_.end()) handler = it->second;
  }
  if (!handler || !handler->onListen) {
    StreamCallbacks cb = std::move(state.callbacks);
    state.current = 0;
    state.callbacks = {};
    if (cb.onError) {
      StreamError err;
      err.missingPlugin = true;
      err.code = kMissingPluginCode;
      err.message = "No implementation found for listen on channel " + channel;
      cb.onError(err);
    }
    return;
  }

  // A listen while a listener exists cancels that listener first, so the
  // plugin drops the old sink before it receives the new one.
  cancelPluginListener(channel, state);

  auto sink = std::make_shared<SinkShared>();
  sink->core = weak_from_this();
  sink->channel = channel;
  sink->subscription = id;
  state.sink = sink;
  auto* handle = new OrvaEventSink{sink};

  OrvaStreamStatus status;
  const Bytes args = state.listenArguments;
  handler->onListen(handler->user.get(), args.data(), args.size(), handle, &status);

  // The handler ran plugin code; look the state up again.
  auto again = streams_.find(channel);
  if (!status.failed) return;
  sink->active.store(false, std::memory_order_release);
  if (again == streams_.end() || again->second.current != id) return;
  again->second.sink.reset();
  again->second.current = 0;
  StreamCallbacks cb = std::move(again->second.callbacks);
  again->second.callbacks = {};
  if (cb.onError) {
    StreamError err;
    err.code = status.code;
    err.message = status.message;
    err.details = detailsOrNull(channel, status.details);
    cb.onError(err);
  }
}

void Core::cancel(const std::string& channel, uint64_t id) {
  auto it = streams_.find(channel);
  if (it == streams_.end() || it->second.current != id || id == 0) return;
  ChannelStreamState& state = it->second;
  state.current = 0;
  state.callbacks = {};
  std::shared_ptr<SinkShared> sink = state.sink;
  if (!sink) return;  // the listen has not reached the plugin; it will be skipped
  sink->active.store(false, std::memory_order_release);
  // The plugin's cancel runs later so the caller never re-enters plugin code.
  post([this, channel, sink] {
    auto s = streams_.find(channel);
    if (s == streams_.end() || s->second.sink != sink) return;  // replaced since
    cancelPluginListener(channel, s->second);
  });
}

bool Core::subscriptionActive(const std::string& channel, uint64_t id) const {
  if (!alive() || id == 0) return false;
  auto it = streams_.find(channel);
  return it != streams_.end() && it->second.current == id;
}

void Core::deliverSinkEvent(const std::shared_ptr<SinkShared>& sink, int kind, Bytes value,
                            std::string code, std::string message) {
  if (!sink->active.load(std::memory_order_acquire)) return;
  auto it = streams_.find(sink->channel);
  if (it == streams_.end() || it->second.current != sink->subscription) return;
  ChannelStreamState& state = it->second;
  // Callbacks are copied: they may listen or cancel while running.
  if (kind == 0) {
    Value event;
    try {
      event = decode(value);
    } catch (const CodecError& e) {
      writeLine("Dropped an undecodable event on channel " + sink->channel + ": " + e.what());
      return;
    }
    if (auto cb = state.callbacks.onEvent) cb(event);
  } else if (kind == 1) {
    StreamError err;
    err.code = std::move(code);
    err.message = std::move(message);
    err.details = detailsOrNull(sink->channel, value);
    if (auto cb = state.callbacks.onError) cb(err);
  } else {
    sink->active.store(false, std::memory_order_release);
    state.sink.reset();
    state.current = 0;
    auto cb = std::move(state.callbacks.onDone);
    state.callbacks = {};
    if (cb) cb();
  }
}

// ---------------------------------------------------------------- timers

bool Core::setTimer(uintptr_t id, uint32_t periodMs, OrvaTimerProc proc) {
  if (!view) return false;
  const auto period = std::chrono::milliseconds(std::max<uint32_t>(periodMs, 1));
  uint64_t generation = 0;
  {
    std::lock_guard lock(timersMutex_);
    // Checked under this lock: shutdown empties the table after the host
    // stops, so a timer is either refused here or removed there.
    if (!alive()) return false;
    generation = ++nextTimerGeneration_;
    liveTimers_[id] = generation;
  }
  auto start = [this, id, proc, period, generation] {
    // A kill or a newer set that came in meanwhile has the last word.
    if (!timerLive(id, generation)) return;
    startTimer(std::make_shared<TimerState>(io, proc, period, generation), id);
  };
  if (onLoopThread()) {
    start();
    return true;
  }
  return post(std::move(start));
}

void Core::startTimer(std::shared_ptr<TimerState> timer, uintptr_t id) {
  dropTimer(id);
  timer->timer.expires_after(timer->period);
  armTimer(timer, id);
  view->timers[id] = std::move(timer);
}

void Core::armTimer(const std::shared_ptr<TimerState>& timer, uintptr_t id) {
  std::weak_ptr<TimerState> weak = timer;
  timer->timer.async_wait([weak, id, self = weak_from_this()](boost::system::error_code ec) {
    auto core = self.lock();
    std::shared_ptr<TimerState> t = weak.lock();
    if (!ec && core && t) core->onTimerExpired(t, id);
  });
}

void Core::onTimerExpired(const std::shared_ptr<TimerState>& t, uintptr_t id) {
  uintptr_t outer = 0;  // a tick further up the stack, should a procedure run the loop
  bool live = false;
  {
    std::lock_guard lock(timersMutex_);
    auto it = liveTimers_.find(id);
    live = alive() && it != liveTimers_.end() && it->second == t->generation;
    if (live) outer = std::exchange(tickingId_, id);
  }
  if (!live) {
    // Killed (or replaced) from another thread since it was armed; the loop
    // lets go of it now.
    dropTimer(id, t.get());
    return;
  }

  const auto now = std::chrono::steady_clock::now();
  const uint32_t tick = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  OrvaWindowHandle w = view->handle();
  if (t->proc) {
    t->proc(w, ORVA_WM_TIMER, id, tick);
  } else if (OrvaWindowProc p = view->proc.load()) {
    p(w, ORVA_WM_TIMER, id, 0);
  }

  {
    std::lock_guard lock(timersMutex_);
    tickingId_ = outer;
  }
  tickDone_.notify_all();
  if (!timerLive(id, t->generation)) {
    dropTimer(id, t.get());
    return;
  }
  // Keep the cadence of the original schedule, but never queue a burst of
  // catch-up ticks after a stall.
  auto next = t->timer.expiry() + t->period;
  if (next < now) next = now + t->period;
  t->timer.expires_at(next);
  armTimer(t, id);
}

bool Core::timerLive(uintptr_t id, uint64_t generation) {
  std::lock_guard lock(timersMutex_);
  auto it = liveTimers_.find(id);
  return it != liveTimers_.end() && it->second == generation;
}

bool Core::killTimer(uintptr_t id) {
  const bool onLoop = onLoopThread();
  bool existed = false;
  {
    std::unique_lock lock(timersMutex_);
    existed = liveTimers_.erase(id) > 0;
    // The caller may free what the procedure uses as soon as this returns.
    // On the loop a running tick can only be the caller's own.
    if (existed && !onLoop) tickDone_.wait(lock, [&] { return tickingId_ != id; });
  }
  // Off the loop, the asio timer is let go at its next expiry.
  if (onLoop) dropTimer(id);
  return existed;
}

void Core::dropTimer(uintptr_t id, const TimerState* only) {
  if (!view) return;
  auto it = view->timers.find(id);
  if (it == view->timers.end() || (only != nullptr && it->second.get() != only)) return;
  it->second->timer.cancel();
  view->timers.erase(it);
}

// ---------------------------------------------------------------- textures

int64_t Core::registerTexture(OrvaPixelBufferFn fn, void* user) {
  if (!options.textures || fn == nullptr) return -1;
  std::lock_guard lock(textureMutex_);
  if (textureStop_) return -1;
  auto entry = std::make_shared<TextureEntry>();
  entry->id = ++nextTexture_;
  entry->fn = fn;
  entry->user = user;
  textures_[entry->id] = entry;
  return entry->id;
}

bool Core::markTexture(int64_t id) {
  {
    std::lock_guard lock(textureMutex_);
    auto it = textures_.find(id);
    if (it == textures_.end() || textureStop_) return false;
    if (it->second->queued) return true;
    it->second->queued = true;
    textureQueue_.push_back(id);
  }
  textureCv_.notify_all();
  return true;
}

bool Core::unregisterTexture(int64_t id) {
  std::unique_lock lock(textureMutex_);
  if (textures_.erase(id) == 0) return false;
  // The entry may be in the middle of its callback; the plugin is about to
  // free what the callback reads, so wait for it to finish.
  textureCv_.wait(lock, [&] { return textureBusy_ != id; });
  return true;
}

std::optional<TextureFrame> Core::latestTexture(int64_t id) const {
  std::lock_guard lock(textureMutex_);
  auto it = textures_.find(id);
  if (it == textures_.end() || it->second->latest.sequence == 0) return std::nullopt;
  return it->second->latest;
}

void Core::textureLoop() {
  std::vector<uint8_t> work;
  std::unique_lock lock(textureMutex_);
  for (;;) {
    textureCv_.wait(lock, [&] { return textureStop_ || !textureQueue_.empty(); });
    if (textureStop_) return;
    const int64_t id = textureQueue_.front();
    textureQueue_.pop_front();
    auto it = textures_.find(id);
    if (it == textures_.end()) continue;
    std::shared_ptr<TextureEntry> entry = it->second;
    entry->queued = false;
    textureBusy_ = id;
    const size_t lastW = entry->latest.width, lastH = entry->latest.height;
    // No host lock is held while plugin code runs: the plugin marks frames
    // while holding the very lock its descriptor callback takes.
    lock.unlock();

    size_t w = 0, h = 0;
    bool copied = false;
    if (const OrvaPixelBuffer* desc = entry->fn(entry->user, lastW, lastH)) {
      w = desc->width;
      h = desc->height;
      const bool sane = desc->buffer != nullptr && w > 0 && h > 0 &&
                        w <= std::numeric_limits<size_t>::max() / 4 / h;
      if (sane) {
        work.resize(w * h * 4);
        std::memcpy(work.data(), desc->buffer, work.size());
        copied = true;
      }
      if (desc->release_callback) desc->release_callback(desc->release_context);
    }

    lock.lock();
    if (copied) {
      entry->latest.width = w;
      entry->latest.height = h;
      entry->latest.pixels.swap(work);
      ++entry->latest.sequence;
    }
    textureBusy_ = 0;
    textureCv_.notify_all();
  }
}

// ---------------------------------------------------------------- shutdown

void Core::shutdown() {
  {
    std::lock_guard lock(handlersMutex_);
    if (shutDown_) return;
    shutDown_ = true;
  }

  // Plugins go first, newest first, while the host still works for them:
  // their destructors kill timers, unregister textures and join workers that
  // may still be sending.
  while (!plugins_.empty()) {
    PluginOwned newest = std::move(plugins_.back());
    plugins_.pop_back();
  }
  if (userDataDestroy) {
    auto destroy = std::exchange(userDataDestroy, nullptr);
    destroy(std::exchange(userData, nullptr));
  }
  userData = nullptr;

  {
    std::lock_guard lock(postMutex_);
    alive_.store(false, std::memory_order_release);
  }

  for (auto& [name, state] : streams_) {
    if (state.sink) state.sink->active.store(false, std::memory_order_release);
  }
  streams_.clear();

  std::unordered_map<std::string, std::shared_ptr<MethodHandlerEntry>> methods;
  std::unordered_map<std::string, std::shared_ptr<StreamHandlerEntry>> streams;
  {
    std::lock_guard lock(handlersMutex_);
    methods.swap(methodHandlers_);
    streams.swap(streamHandlers_);
  }
  methods.clear();
  streams.clear();

  {
    std::lock_guard lock(timersMutex_);
    liveTimers_.clear();
  }
  if (view) {
    for (auto& [id, t] : view->timers) t->timer.cancel();
    view->timers.clear();
    retireWindow(view->id);
  }

  if (textureThread_.joinable()) {
    {
      std::lock_guard lock(textureMutex_);
      textureStop_ = true;
    }
    textureCv_.notify_all();
    textureThread_.join();
  }
}

}  // namespace orva::host::detail

// ======================================================================= Host

namespace orva::host {

namespace {

std::string programFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

Host::Host(boost::asio::io_context& loop, HostOptions options)
    : core_(std::make_shared<detail::Core>(loop, options)) {
  core_->view = detail::createWindow(core_);
}

Host::~Host() { shutdown(); }

void Host::shutdown() { core_->shutdown(); }

bool Host::loadPlugin(const std::string& fileName) {
  const std::string path =
      fileName.find('/') != std::string::npos ? fileName : programFolder() + "/" + fileName;
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    detail::writeLine("Plugin not loaded: " + std::string(err ? err : path));
    return false;
  }
  auto entry = reinterpret_cast<OrvaPluginRegisterFn>(::dlsym(lib, ORVA_PLUGIN_REGISTER_SYMBOL));
  if (entry == nullptr) {
    detail::writeLine(std::string("Plugin not loaded: ") + path + " has no " +
                      ORVA_PLUGIN_REGISTER_SYMBOL);
    return false;
  }
  // The library is never closed: code of it may still be referenced by
  // handlers until the very end of the process.
  registerPlugin(entry);
  return true;
}

void Host::registerPlugin(OrvaPluginRegisterFn entry) {
  if (entry == nullptr || !core_->alive()) return;
  // A plugin is expected to stop its own exceptions at its entry; one that
  // does not must still not take the application's loop down with it.
  orva::guard::guarded(nullptr, ORVA_PLUGIN_REGISTER_SYMBOL, [&] { entry(&core_->registrar); });
}

void Host::invokeMethod(const std::string& channel, const std::string& method, Value argument,
                        std::function<void(MethodOutcome)> done) {
  core_->invoke(channel, method, encode(argument), std::move(done));
}

Subscription Host::listen(const std::string& channel, StreamCallbacks callbacks, Value arguments) {
  if (!core_->alive()) return Subscription();
  const uint64_t id = core_->listen(channel, std::move(callbacks), encode(arguments));
  return Subscription(core_, channel, id);
}

OrvaWindowHandle Host::viewWindow() const { return core_->view ? core_->view->handle() : nullptr; }

OrvaRegistrar* Host::registrar() const { return &core_->registrar; }

std::optional<TextureFrame> Host::latestTextureFrame(int64_t textureId) const {
  return core_->latestTexture(textureId);
}

void Subscription::cancel() {
  if (auto core = core_.lock()) core->cancel(channel_, id_);
  core_.reset();
}

bool Subscription::active() const {
  auto core = core_.lock();
  return core && core->subscriptionActive(channel_, id_);
}

}  // namespace orva::host
