// Nothing thrown inside the host may unwind into a plugin through an exported
// function. Running out of memory is what any of them can meet, so this
// binary has its own global allocator that can fail the calling thread's next
// allocation; each case below then has to come back with its failure value,
// one log line, and nothing half done.
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>

#include "common/failing_allocator.h"
#include "common/stdout_capture.h"
#include "loop_fixture.h"


using namespace orva::host;

namespace {

int g_released = 0;
int g_ticks = 0;
OrvaMethodReply* g_reply = nullptr;
OrvaEventSink* g_sink = nullptr;

void countRelease(void*) { ++g_released; }
void countTick(OrvaWindowHandle, uint32_t, uintptr_t, uint32_t) { ++g_ticks; }
const OrvaPixelBuffer* noPixels(void*, size_t, size_t) { return nullptr; }
void holdCall(void*, const char*, size_t, const uint8_t*, size_t, OrvaMethodReply* reply) {
  g_reply = reply;
}
void holdListen(void*, const uint8_t*, size_t, OrvaEventSink* sink, OrvaStreamStatus*) {
  g_sink = sink;
}
void ignoreCancel(void*, const uint8_t*, size_t, OrvaStreamStatus*) {}

class EntryGuard : public LoopTest {
 protected:
  void SetUp() override {
    g_reply = nullptr;
    g_sink = nullptr;
  }
  void TearDown() override {
    orva_event_sink_release(g_sink);
    orva_method_reply_release(g_reply);
    host->shutdown();
  }
};

TEST_F(EntryGuard, AllocationFailureIsLoggedAndAnsweredWithTheFailureValue) {
  OrvaRegistrar* registrar = host->registrar();
  OrvaMessenger* messenger = orva_registrar_messenger(registrar);
  OrvaTextureRegistrar* textures = orva_registrar_texture_registrar(registrar);
  const OrvaWindowHandle window = host->viewWindow();

  // A call waiting for its answer and a listen holding its sink, both caught
  // at the C level so the cases can answer and send through them.
  orva_messenger_set_method_handler(messenger, "held", &holdCall, nullptr, nullptr);
  std::optional<MethodOutcome> outcome;
  host->invokeMethod("held", "m", Value(), [&](MethodOutcome o) { outcome = std::move(o); });
  orva_messenger_set_stream_handler(messenger, "held/events", &holdListen, &ignoreCancel, nullptr,
                                    nullptr);
  std::vector<Value> events;
  host->listen("held/events", {[&](const Value& v) { events.push_back(v); }, {}, {}});
  ASSERT_TRUE(runUntil([] { return g_reply != nullptr && g_sink != nullptr; }));

  // Decoding it needs a heap string.
  const Bytes value = encode(Value(std::string(64, 'x')));
  int object = 0;

  struct Case {
    const char* entry;
    std::function<bool()> failsCleanly;  // the failure value came back, nothing left half done
  };
  const std::vector<Case> cases = {
      {"orva_registrar_add_plugin",
       [&] {
         // Not kept, so destroyed at once rather than leaked.
         orva_registrar_add_plugin(registrar, &object, &countRelease);
         return g_released == 1;
       }},
      {"orva_messenger_set_method_handler",
       [&] {
         orva_messenger_set_method_handler(messenger, "other", &holdCall, &object, &countRelease);
         return g_released == 1;
       }},
      {"orva_messenger_set_stream_handler",
       [&] {
         orva_messenger_set_stream_handler(messenger, "other/events", &holdListen, &ignoreCancel,
                                           &object, &countRelease);
         return g_released == 1;
       }},
      {"orva_window_set_timer",
       [&] {
         const bool refused = orva_window_set_timer(window, 3, 1, &countTick) == 0;
         runFor(std::chrono::milliseconds(10));
         return refused && g_ticks == 0 && orva_window_kill_timer(window, 3) == 0;
       }},
      {"orva_texture_register_pixel_buffer",
       [&] { return orva_texture_register_pixel_buffer(textures, &noPixels, nullptr) == -1; }},
      {"orva_method_reply_success",
       [&] {
         // The failed answer does not use the reply up: the caller still
         // hears of the call when the plugin lets it go.
         const bool refused = orva_method_reply_success(g_reply, value.data(), value.size()) == 0;
         orva_method_reply_release(std::exchange(g_reply, nullptr));
         return refused && runUntil([&] { return outcome.has_value(); }) &&
                outcome->code == ORVA_HOST_NO_REPLY_CODE;
       }},
      {"orva_event_sink_success",
       [&] {
         orva_event_sink_success(g_sink, value.data(), value.size());
         runFor(std::chrono::milliseconds(10));
         return events.empty();
       }},
      {"orva_debug_output",
       [&] {
         orva_debug_output("a line the host has no memory for");
         return true;
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    g_released = 0;
    bool clean = false;
    bool injected = false;
    std::string log;
    {
      orva::testing::StdoutCapture capture;
      orva::testing::allocationFailed = false;
      orva::testing::allocationsBeforeFailure = 0;
      clean = c.failsCleanly();
      injected = orva::testing::allocationFailed;
      orva::testing::allocationsBeforeFailure = -1;
      log = capture.finish();
    }
    EXPECT_TRUE(injected) << "the call reached no allocation, so nothing was tested";
    EXPECT_TRUE(clean);
    // The report names the entry and what escaped it.
    EXPECT_NE(log.find(c.entry), std::string::npos) << log;
    EXPECT_NE(log.find("std::bad_alloc"), std::string::npos) << log;
  }

  // The sink is still good for the next value.
  orva_event_sink_success(g_sink, value.data(), value.size());
  ASSERT_TRUE(runUntil([&] { return events.size() == 1; }));
  EXPECT_EQ(events[0], Value(std::string(64, 'x')));
}

}  // namespace
