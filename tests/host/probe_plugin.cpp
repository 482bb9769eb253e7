/*
 * Answers calls on the probe channel and streams events on the probe events channel, with
 * everything observable kept in one global State. The stream handler stores the current sink
 * there, and the emitting methods send through it from the handler's thread or from helper
 * threads. The mutex guards the journal and the sink. reset() has to run between tests, because
 * helpers, journal and sink outlive any one host.
 */
#include "probe_plugin.h"

namespace probe {

using namespace orva::host;

State& state() {
  static State s;
  return s;
}

void reset() {
  State& s = state();
  // Join before taking the mutex: a helper inside send() needs it to finish, so joining under the
  // lock could deadlock.
  for (auto& t : s.helpers) t.join();
  s.helpers.clear();
  std::lock_guard lock(s.mutex);
  s.journal.clear();
  s.sink.reset();
  s.sinkGeneration = 0;
}

namespace {

class Numbered : public Plugin {
 public:
  explicit Numbered(int n) : n_(n) {}
  ~Numbered() override { state().note("destroy:" + std::to_string(n_)); }

 private:
  int n_;
};

class Handler : public StreamHandler {
 public:
  std::optional<StreamHandlerError> OnListen(const Value& args,
                                             std::unique_ptr<EventSink> events) override {
    // A refusal leaves journal, sink and generation as they were.
    if (const auto* s = args.getIf<std::string>(); s && *s == "refuse")
      return StreamHandlerError{"REFUSED", "not today", Value(int32_t(7))};
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.journal.push_back("listen");
    st.sink = std::move(events);
    ++st.sinkGeneration;
    return std::nullopt;
  }
  std::optional<StreamHandlerError> OnCancel(const Value&) override {
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.journal.push_back("cancel");
    st.sink.reset();
    return std::nullopt;
  }
};

void onCall(const MethodCall& call, std::unique_ptr<MethodResult> result) {
  State& st = state();
  st.handlerThread = std::this_thread::get_id();
  const std::string& m = call.method_name();
  if (m == "echo") {
    result->Success(call.arguments());
  } else if (m == "fail") {
    result->Error("BAD_THING", "it went wrong", call.arguments());
  } else if (m == "twice") {
    result->Success(Value("first"));
    result->Success(Value("second"));
    result->Error("LATE", "also ignored");
  } else if (m == "drop") {
    // result goes out of scope unanswered
  } else if (m == "fromThread") {
    std::lock_guard lock(st.mutex);
    st.helpers.emplace_back([r = std::move(result)]() mutable { r->Success(Value("threaded")); });
  } else if (m == "emit") {
    // send() locks the mutex itself, so it must not be held here.
    st.send(call.arguments());
    result->Success();
  } else if (m == "emitFromThread") {
    // Copied out first, since the helper can outlive the referenced call.
    const int32_t n = call.arguments().get<int32_t>();
    std::lock_guard lock(st.mutex);
    st.helpers.emplace_back([n] {
      for (int32_t i = 0; i < n; ++i) state().send(Value(i));
    });
    result->Success();
  } else {
    result->NotImplemented();
  }
}

}  // namespace

void registerWith(OrvaRegistrar* handle, int extra) {
  PluginRegistrar& registrar = PluginRegistrar::ForHandle(handle);
  MethodChannel(registrar.GetMessenger(), kChannel).SetMethodCallHandler(&onCall);
  EventChannel(registrar.GetMessenger(), kEvents).SetStreamHandler(std::make_unique<Handler>());
  for (int i = 0; i < extra; ++i) registrar.AddPlugin(std::make_unique<Numbered>(i));
}

void entry(OrvaRegistrar* handle) { registerWith(handle, 0); }

}  // namespace probe
