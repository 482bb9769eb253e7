// The plugin's one exported symbol; the host calls it once at start-up.
#pragma once

#include "orva_host/host_c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) void OrvaRulerFlowPluginCApiRegisterWithRegistrar(
    OrvaRegistrar* registrar);

#ifdef __cplusplus
}
#endif
