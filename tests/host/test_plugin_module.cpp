// Minimal plugin library: one channel, one method, and a counter of how many
// plugin objects the host has destroyed, which the loading test reads with
// dlsym.
#include <atomic>

#include "orva_host/plugin_api.h"

namespace {

std::atomic<int> g_destroyed{0};

class PingPlugin : public orva::host::Plugin {
 public:
  ~PingPlugin() override { g_destroyed.fetch_add(1); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int orva_test_plugin_destroyed() {
  return g_destroyed.load();
}

extern "C" __attribute__((visibility("default"))) void OrvaRulerFlowPluginCApiRegisterWithRegistrar(
    OrvaRegistrar* handle) {
  using namespace orva::host;
  PluginRegistrar& registrar = PluginRegistrar::ForHandle(handle);
  MethodChannel channel(registrar.GetMessenger(), "test_plugin");
  channel.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method_name() == "ping")
      result->Success(Value(ValueMap{{"reply", "pong"}, {"argument", call.arguments()}}));
    else
      result->NotImplemented();
  });
  registrar.AddPlugin(std::make_unique<PingPlugin>());
}
