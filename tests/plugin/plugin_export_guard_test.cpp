// The plugin's one exported function, called by the host through a C
// function pointer, with each allocation of the registration failing in
// turn: nothing may unwind out of it, the failure is logged, and the host is
// left either with the whole plugin or with no handler that points at a
// plugin object already gone (which the sanitizer would catch on the call and
// listen below). This binary has its own global allocator for that.
#include <string>

#include "common/failing_allocator.h"
#include "common/stdout_capture.h"
#include "orva_ruler_flow_plugin_c_api.h"
#include "plugin_host_fixture.h"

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
      orva::testing::allocationFailed = false;
      orva::testing::allocationsBeforeFailure = allocations;
      try {
        OrvaRulerFlowPluginCApiRegisterWithRegistrar(host->registrar());
      } catch (...) {
        escaped = true;
      }
      orva::testing::allocationsBeforeFailure = -1;
      log = capture.finish();
    }
    ASSERT_FALSE(escaped) << "an exception crossed the C boundary";

    const orva::host::MethodOutcome answer = Call("getTextureId");
    bool listenRefused = false;
    orva::host::StreamCallbacks callbacks;
    callbacks.onError = [&](const orva::host::StreamError& e) { listenRefused = e.missingPlugin; };
    orva::host::Subscription listening = host->listen(kEvents, std::move(callbacks));
    drain();
    listening.cancel();
    drain();

    if (!orva::testing::allocationFailed) {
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
