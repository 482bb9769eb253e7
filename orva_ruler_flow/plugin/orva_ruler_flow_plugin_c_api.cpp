#include "orva_ruler_flow_plugin_c_api.h"

#include "orva_guard/entry_guard.h"
#include "orva_ruler_flow_plugin.h"

void OrvaRulerFlowPluginCApiRegisterWithRegistrar(OrvaRegistrar* registrar) {
  // The host calls this through a C function pointer: a failed registration
  // is logged here and the host goes on without the plugin's channels.
  orva::guard::guarded("Plugin", __func__, [&] {
    orva_ruler_flow::OrvaRulerFlowPlugin::RegisterWithRegistrar(
        &orva::host::PluginRegistrar::ForHandle(registrar));
  });
}
