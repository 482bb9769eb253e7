#include "orva_ruler_flow_plugin_c_api.h"

#include "orva_ruler_flow_plugin.h"

void OrvaRulerFlowPluginCApiRegisterWithRegistrar(OrvaRegistrar* registrar) {
  orva_ruler_flow::OrvaRulerFlowPlugin::RegisterWithRegistrar(
      &orva::host::PluginRegistrar::ForHandle(registrar));
}
