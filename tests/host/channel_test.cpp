/*
 * Exercises the host's method and event channels end to end, against the probe plugin and, where a
 * test must send broken bytes or count releases, against handlers set through the C functions. The
 * fixture registers the probe plugin; its helpers start a call or a listen and then run the loop,
 * since outcomes and events arrive only while the loop runs on the test's own thread. Assertions
 * read what the callbacks collected and the journal of listens, cancels and destructions that the
 * plugin keeps. Taking the journal empties it, so each check sees only what happened since the one
 * before.
 */
#include <algorithm>
#include <thread>

#include "common/stdout_capture.h"
#include "loop_fixture.h"
#include "probe_plugin.h"

using namespace orva::host;
using Kind = MethodOutcome::Kind;

namespace {

class Channels : public LoopTest {
 protected:
  void SetUp() override {
    // The probe state is shared by the whole process, so it starts clean here whatever ran before.
    probe::reset();
    host->registerPlugin(&probe::entry);
  }
  void TearDown() override {
    // Shutdown destroys the plugins, which can still write to the probe state, so the reset has to
    // come after it.
    host->shutdown();
    probe::reset();
  }

  // Calls and runs the loop until the outcome arrives; counts deliveries.
  MethodOutcome call(const std::string& method, Value arg = Value(),
                     const std::string& channel = probe::kChannel) {
    // The callback shares ownership, so an outcome that arrives after this function has given up
    // still writes to live memory.
    auto outcomes = std::make_shared<std::vector<MethodOutcome>>();
    host->invokeMethod(channel, method, std::move(arg),
                       [outcomes](MethodOutcome o) { outcomes->push_back(std::move(o)); });
    EXPECT_TRUE(outcomes->empty()) << "delivered inside invokeMethod";
    EXPECT_TRUE(runUntil([&] { return !outcomes->empty(); }));
    runFor(std::chrono::milliseconds(20));  // room for a wrong second delivery
    EXPECT_EQ(outcomes->size(), 1u) << method;
    // After a timeout this yields a default outcome, so the test fails on its checks instead of
    // reading the front of an empty vector.
    return outcomes->empty() ? MethodOutcome{} : outcomes->front();
  }

  struct Listener {
    std::vector<Value> events;
    std::vector<StreamError> errors;
    Subscription sub;
  };
  std::unique_ptr<Listener> listen(Value args = Value()) {
    auto l = std::make_unique<Listener>();
    // The callbacks keep this plain pointer. Returning the unique_ptr does not move the Listener
    // itself, so the pointer holds for as long as the caller keeps the result.
    Listener* raw = l.get();
    l->sub = host->listen(probe::kEvents,
                          {[raw](const Value& v) { raw->events.push_back(v); },
                           [raw](const StreamError& e) { raw->errors.push_back(e); },
                           {}},
                          std::move(args));
    return l;
  }
  // For checks that something did not happen, where there is no condition to wait for.
  void settle() { runFor(std::chrono::milliseconds(20)); }
};

TEST_F(Channels, CallsAreAnsweredOnTheLoopWithEachKindOfReply) {
  const Value arg = ValueMap{{"n", int32_t(3)}, {"s", "x"}};
  MethodOutcome ok = call("echo", arg);
  EXPECT_EQ(ok.kind, Kind::Success);
  EXPECT_EQ(ok.value, arg);
  // The handler ran on the thread that runs the loop, which here is the test's own.
  EXPECT_EQ(probe::state().handlerThread, std::this_thread::get_id());

  // The argument comes back as the error's details, still an int64.
  MethodOutcome err = call("fail", Value(int64_t(9)));
  EXPECT_EQ(err.kind, Kind::Error);
  EXPECT_EQ(err.code, "BAD_THING");
  EXPECT_EQ(err.message, "it went wrong");
  EXPECT_EQ(err.details, Value(int64_t(9)));

  EXPECT_EQ(call("noSuchMethod").kind, Kind::NotImplemented);

  MethodOutcome missing = call("anything", Value(), "no_such_channel");
  EXPECT_EQ(missing.kind, Kind::MissingPlugin);
  EXPECT_NE(missing.message.find("no_such_channel"), std::string::npos);
}

TEST_F(Channels, AReplyIsDeliveredExactlyOnce) {
  MethodOutcome first = call("twice");  // call() also checks for a second delivery
  EXPECT_EQ(first.kind, Kind::Success);
  EXPECT_EQ(first.value, Value("first"));

  // A call that the plugin lets go unanswered still ends, as an error, so the caller is not left
  // waiting.
  MethodOutcome dropped = call("drop");
  EXPECT_EQ(dropped.kind, Kind::Error);
  EXPECT_EQ(dropped.code, ORVA_HOST_NO_REPLY_CODE);

  MethodOutcome threaded = call("fromThread");
  EXPECT_EQ(threaded.value, Value("threaded"));
}

TEST_F(Channels, ListenCancelAndReplace) {
  auto a = listen();
  settle();
  EXPECT_EQ(probe::state().takeJournal(), (std::vector<std::string>{"listen"}));
  call("emit", Value("one"));
  settle();
  EXPECT_EQ(a->events, (std::vector<Value>{Value("one")}));

  // A second listen takes over: the plugin drops the old sink first.
  auto b = listen();
  // Checked before the loop runs again: the old subscription is inactive as soon as the second
  // listen returns.
  EXPECT_FALSE(a->sub.active());
  settle();
  EXPECT_EQ(probe::state().takeJournal(), (std::vector<std::string>{"cancel", "listen"}));
  call("emit", Value("two"));
  settle();
  EXPECT_EQ(a->events.size(), 1u);
  EXPECT_EQ(b->events, (std::vector<Value>{Value("two")}));

  // Cancelling the superseded one leaves the newest alone.
  a->sub.cancel();
  settle();
  EXPECT_TRUE(probe::state().takeJournal().empty());
  EXPECT_TRUE(b->sub.active());

  b->sub.cancel();
  b->sub.cancel();  // idempotent
  EXPECT_FALSE(b->sub.active());
  settle();
  EXPECT_EQ(probe::state().takeJournal(), (std::vector<std::string>{"cancel"}));
  call("emit", Value("three"));
  settle();
  EXPECT_EQ(b->events.size(), 1u);
}

TEST_F(Channels, EventsSentBeforeCancelButDeliveredAfterAreDropped) {
  auto a = listen();
  settle();
  // Queued on the loop, but the cancel comes first from the app's side.
  probe::state().send(Value("late"));
  a->sub.cancel();
  settle();
  EXPECT_TRUE(a->events.empty());
}

TEST_F(Channels, ListenFailures) {
  // A refusal ends the subscription by itself, without a cancel from the app.
  auto refused = listen(Value("refuse"));
  settle();
  ASSERT_EQ(refused->errors.size(), 1u);
  EXPECT_FALSE(refused->errors[0].missingPlugin);
  EXPECT_EQ(refused->errors[0].code, "REFUSED");
  EXPECT_EQ(refused->errors[0].details, Value(int32_t(7)));
  EXPECT_FALSE(refused->sub.active());

  std::vector<StreamError> errors;
  // The returned Subscription is discarded at once and the error still arrives, so dropping it
  // does not cancel the listen.
  host->listen("nobody/events", {{}, [&](const StreamError& e) { errors.push_back(e); }, {}});
  settle();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].missingPlugin);
  EXPECT_EQ(errors[0].code, kMissingPluginCode);
}

TEST_F(Channels, EventsFromAnotherThreadArriveOnTheLoopInOrder) {
  std::vector<Value> events;
  std::thread::id seen;
  // The callback writes to both locals without a lock, which holds only because events are handed
  // over on the loop's thread.
  Subscription sub = host->listen(probe::kEvents, {[&](const Value& v) {
                                                     seen = std::this_thread::get_id();
                                                     events.push_back(v);
                                                   },
                                                   {},
                                                   {}});
  settle();
  call("emitFromThread", Value(int32_t(500)));
  ASSERT_TRUE(runUntil([&] { return events.size() == 500; }));
  EXPECT_EQ(seen, std::this_thread::get_id());
  for (int32_t i = 0; i < 500; ++i) EXPECT_EQ(events[i], Value(i));
}

// The camera worker sends while the app re-subscribes. Nothing may crash or
// leak, and each subscription only ever sees events of one plugin sink.
TEST_F(Channels, SendingWhileTheListenerIsReplaced) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) probe::state().sendGeneration();
  });
  // All listeners are kept to the end, because their callbacks point into them and the checks
  // below compare them in order.
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int round = 0; round < 300; ++round) {
    listeners.push_back(listen());
    // Rounds 0, 3, 6 and so on cancel before the loop has run, while the others are replaced by
    // the next listen. Every seventh round runs the loop for a moment, so that some events get
    // through.
    if (round % 3 == 0) listeners.back()->sub.cancel();
    io.poll();
    if (round % 7 == 0) runFor(std::chrono::milliseconds(1));
  }
  // The last round is 299, which is not a multiple of 3, so its subscription is still live.
  // Running the loop before the worker stops gives it events to receive.
  settle();
  stop = true;
  worker.join();
  settle();
  int64_t lastGeneration = 0;
  size_t delivered = 0;
  for (auto& l : listeners) {
    // A listener cancelled or replaced early may have received nothing, so generations can skip
    // numbers and are only required to rise.
    if (l->events.empty()) continue;
    const int64_t g = l->events.front().get<int64_t>();
    for (const Value& e : l->events) EXPECT_EQ(e.get<int64_t>(), g);
    EXPECT_GT(g, lastGeneration);
    lastGeneration = g;
    delivered += l->events.size();
  }
  // Without this the test would pass even if no event had arrived.
  EXPECT_GT(delivered, 0u);
}

// A stream handler on the C functions themselves, so it can send bytes the
// C++ layer would never encode.
struct RawStream {
  // Owned by the test once rawListen has stored it.
  OrvaEventSink* sink = nullptr;
  const Bytes* refuseWith = nullptr;  // listen fails with these as details
};

void rawListen(void* user, const uint8_t*, size_t, OrvaEventSink* sink, OrvaStreamStatus* status) {
  auto* raw = static_cast<RawStream*>(user);
  if (raw->refuseWith != nullptr) {
    orva_stream_status_set_error(status, "REFUSED", "no", raw->refuseWith->data(),
                                 raw->refuseWith->size());
    // A refused listen still hands over a sink, so it is released here and never stored.
    orva_event_sink_release(sink);
    return;
  }
  raw->sink = sink;
}

void rawCancel(void*, const uint8_t*, size_t, OrvaStreamStatus*) {}

TEST_F(Channels, UndecodableValuesFromThePluginAreLoggedAndNeverDelivered) {
  // The length says 5, but only four bytes follow it.
  const Bytes truncated = {0x06, 0x05, 0x00, 0x00, 0x00, 'a'};  // a string cut short
  std::string reason;
  // The expected reason is taken from the codec itself, so the log check below follows any change
  // in its wording.
  try {
    (void)decode(truncated);
  } catch (const CodecError& e) {
    reason = e.what();
  }
  ASSERT_FALSE(reason.empty());
  struct Case {
    const char* name;
    bool refuse;    // the listen itself fails with the bad details
    int kind;       // else sent on the sink: 0 event, 1 error
    size_t errors;  // errors the listener gets, each with null details
  };
  // An error still reaches the listener without its details, but an event is nothing except its
  // value, so it is dropped whole.
  const Case cases[] = {
      {"failed listen", true, 0, 1},
      {"error event", false, 1, 1},
      {"event", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawStream raw;
    if (c.refuse) raw.refuseWith = &truncated;
    orva_messenger_set_stream_handler(orva_registrar_messenger(host->registrar()), "raw/events",
                                      &rawListen, &rawCancel, &raw, nullptr);
    std::vector<Value> events;
    std::vector<StreamError> errors;
    std::string log;
    {
      orva::testing::StdoutCapture capture;
      Subscription sub =
          host->listen("raw/events", {[&](const Value& v) { events.push_back(v); },
                                      [&](const StreamError& e) { errors.push_back(e); },
                                      {}});
      settle();
      if (!c.refuse) {
        EXPECT_NE(raw.sink, nullptr);
        if (c.kind == 0) orva_event_sink_success(raw.sink, truncated.data(), truncated.size());
        if (c.kind == 1)
          orva_event_sink_error(raw.sink, "BROKEN", "m", truncated.data(), truncated.size());
        settle();
      }
      // Cancelled inside the capture, so a line logged by the cancel would also count against the
      // single line allowed below.
      sub.cancel();
      settle();
      log = capture.finish();
    }
    // rawListen kept the sink, so it is given back here, after the cancel. In the refused case it
    // was released there and this is null.
    orva_event_sink_release(raw.sink);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(errors.size(), c.errors);
    for (const StreamError& e : errors) {
      EXPECT_EQ(e.code, c.refuse ? "REFUSED" : "BROKEN");
      EXPECT_TRUE(e.details.isNull());
    }
    // One line tells what was lost: it names the channel and the codec's
    // reason.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("raw/events"), std::string::npos) << log;
    EXPECT_NE(log.find(reason), std::string::npos) << log;
  }
}

// Atomic because both the setter thread and the thread in shutdown can release handlers.
std::atomic<int> g_handlersReleased{0};

void countHandlerRelease(void*) { ++g_handlersReleased; }
void noCall(void*, const char*, size_t, const uint8_t*, size_t, OrvaMethodReply* reply) {
  orva_method_reply_release(reply);
}

// A thread installing handlers while the host shuts down: every handler is
// released exactly once, whichever side of the shutdown it lands on.
TEST(HostShutdown, HandlersSetFromAnotherThreadMeanwhileAreReleasedOnce) {
  g_handlersReleased = 0;
  boost::asio::io_context io;
  Host host(io);
  OrvaMessenger* messenger = orva_registrar_messenger(host.registrar());
  // Plugin destruction is the first step of shutdown; holding it until the
  // setter is busy makes the two overlap.
  orva_registrar_add_plugin(host.registrar(), &g_handlersReleased, [](void*) {
    while (g_handlersReleased.load() < 50) std::this_thread::yield();
  });
  // Every set uses the same channel, so it replaces and releases the handler before it. The
  // plugin's destruction waits for 50 releases, which leaves more than 1900 sets to overlap the
  // rest of the shutdown. A lock held during plugin destruction and also needed to set a handler
  // would hang the test here.
  constexpr int kSets = 2000;
  std::thread setter([messenger] {
    for (int i = 0; i < kSets; ++i)
      orva_messenger_set_method_handler(messenger, "late", &noCall, nullptr, &countHandlerRelease);
  });
  host.shutdown();
  // The setter uses the messenger until it ends, so it is joined before the host goes out of
  // scope. A total below kSets would mean a leaked handler, and one above it a double release.
  setter.join();
  EXPECT_EQ(g_handlersReleased.load(), kSets);
}

TEST(HostShutdown, DestroysPluginsNewestFirstAndThenDeliversNothing) {
  probe::reset();
  boost::asio::io_context io;
  Host host(io);
  // One entry function registers three plugins, numbered 0 to 2.
  host.registerPlugin([](OrvaRegistrar* r) { probe::registerWith(r, 3); });
  bool delivered = false;
  host.invokeMethod(probe::kChannel, "echo", Value(1), [&](MethodOutcome) { delivered = true; });
  host.shutdown();
  // A second shutdown must do nothing: the journal below holds each destruction once.
  host.shutdown();
  // Runs whatever the call left queued, which must find the host closed. It returns only when no
  // work is left, so pending work kept by the host would hang the test here.
  io.run();
  EXPECT_FALSE(delivered);
  EXPECT_EQ(probe::state().takeJournal(),
            (std::vector<std::string>{"destroy:2", "destroy:1", "destroy:0"}));
  probe::reset();
}

}  // namespace
