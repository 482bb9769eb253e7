// The plugin's one exported function, called by the host through a C
// function pointer, with each allocation of the registration failing in
// turn: nothing may unwind out of it, the failure is logged, and the host is
// left either with the whole plugin or with no handler that points at a
// plugin object already gone (which the sanitizer would catch on the call and
// listen below). This binary has its own global allocator for that.
#include <cstdlib>
#include <new>
#include <string>

#include "../common/stdout_capture.h"
#include "orva_ruler_flow_plugin_c_api.h"
#include "plugin_host_fixture.h"

namespace {
// Allocations on this thread still to go before one fails; negative: none fails.
thread_local long t_allocationsBeforeFailure = -1;
thread_local bool t_failed = false;
}  // namespace

// malloc and free on both sides; the compiler, seeing free meet a pointer
// from operator new once it inlines, cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (t_allocationsBeforeFailure == 0) {
    t_allocationsBeforeFailure = -1;
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_allocationsBeforeFailure > 0) --t_allocationsBeforeFailure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Kind = orva::host::MethodOutcome::Kind;

TEST_F(PluginHostTest, ARegistrationThatThrowsStopsAtTheExportAndLeavesNoHandlerBehind) {
  int failedRegistrations = 0;
  for (long allocations = 0;; ++allocations) {
    SCOPED_TRACE("allocation " + std::to_string(allocations) + " fails");
    ASSERT_LT(allocations, 10000) << "the registration never completed";
    NewHost();
    bool escaped = false;
    std::string log;
    {
      orva::testing::StdoutCapture capture;
      t_failed = false;
      t_allocationsBeforeFailure = allocations;
      try {
        OrvaRulerFlowPluginCApiRegisterWithRegistrar(host->registrar());
      } catch (...) {
        escaped = true;
      }
      t_allocationsBeforeFailure = -1;
      log = capture.finish();
    }
    ASSERT_FALSE(escaped) << "an exception crossed the C boundary";

    const orva::host::MethodOutcome answer = Call("getTextureId");
    bool listenRefused = false;
    orva::host::StreamCallbacks callbacks;
    callbacks.onError = [&](const orva::host::StreamError& e) { listenRefused = e.missingPlugin; };
    orva::host::Subscription listening = host->listen(kEvents, std::move(callbacks));
    Drain();
    listening.cancel();
    Drain();

    if (!t_failed) {
      // Every allocation went through: the whole plugin is there.
      EXPECT_TRUE(answer.ok()) << answer.message;
      EXPECT_FALSE(listenRefused);
      break;
    }
    ++failedRegistrations;
    EXPECT_NE(log.find(" failed: std::bad_alloc\n"), std::string::npos) << log;
    EXPECT_TRUE(answer.ok() || answer.kind == Kind::MissingPlugin)
        << static_cast<int>(answer.kind) << " " << answer.message;
  }
  EXPECT_GT(failedRegistrations, 3) << "the registration allocates; its failures were not reached";
}

}  // namespace
