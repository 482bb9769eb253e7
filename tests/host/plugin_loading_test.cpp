/*
 * Loads plugin libraries by file name and checks what callers then see on their channels. call()
 * turns an asynchronous invoke into a plain return value by running the loop until the reply
 * callback has fired. Libraries that fail to load must leave both method calls and stream listens
 * answered as missing plugins.
 */
#include <dlfcn.h>

#include "loop_fixture.h"

using namespace orva::host;
using Kind = MethodOutcome::Kind;

namespace {

class PluginLoading : public LoopTest {
 protected:
  MethodOutcome call(const std::string& channel, const std::string& method, Value arg = Value()) {
    std::optional<MethodOutcome> out;
    host->invokeMethod(channel, method, std::move(arg), [&](MethodOutcome o) { out = o; });
    EXPECT_TRUE(runUntil([&] { return out.has_value(); }));
    return out.value_or(MethodOutcome{});
  }
};

TEST_F(PluginLoading, LoadsFromTheProgramFolderAnswersAndIsDestroyedAtShutdown) {
  ASSERT_TRUE(host->loadPlugin("liborva_host_test_plugin.so"));
  MethodOutcome out = call("test_plugin", "ping", Value(int32_t(5)));
  ASSERT_EQ(out.kind, Kind::Success);
  EXPECT_EQ(out.value, Value(ValueMap{{"reply", "pong"}, {"argument", int32_t(5)}}));
  EXPECT_EQ(call("test_plugin", "other").kind, Kind::NotImplemented);

  // RTLD_NOLOAD succeeds only if the host has already loaded the library. The extra reference
  // keeps it mapped, so the counter function can still be called after shutdown.
  void* lib = dlopen("liborva_host_test_plugin.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto destroyed = reinterpret_cast<int (*)()>(dlsym(lib, "orva_test_plugin_destroyed"));
  ASSERT_NE(destroyed, nullptr);
  // The counter belongs to the whole process, so the test compares a difference and not a total.
  const int before = destroyed();
  host->shutdown();
  EXPECT_EQ(destroyed(), before + 1);
  dlclose(lib);
}

TEST_F(PluginLoading, MissingPluginLeavesEveryChannelWithoutImplementation) {
  for (const char* file : {"liborva_no_such_plugin.so", "liborva_host_no_entry_plugin.so"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(host->loadPlugin(file));
  }
  MethodOutcome out = call("orva_ruler_flow", "getCameraInfo");
  EXPECT_EQ(out.kind, Kind::MissingPlugin);

  std::optional<StreamError> err;
  host->listen("orva_ruler_flow/events", {{}, [&](const StreamError& e) { err = e; }, {}});
  ASSERT_TRUE(runUntil([&] { return err.has_value(); }));
  EXPECT_TRUE(err->missingPlugin);
}

}  // namespace
