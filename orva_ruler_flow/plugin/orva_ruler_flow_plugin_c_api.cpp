#include "orva_ruler_flow_plugin_c_api.h"

#include <new>
#include <string>
#include <system_error>

#include "orva_base/station_folder.h"
#include "orva_guard/entry_guard.h"
#include "orva_ruler_flow_plugin.h"
#include "plugin_log.h"

void OrvaRulerFlowPluginCApiRegisterWithRegistrar(OrvaRegistrar* registrar) {
  // The host calls this through a C function pointer: a failed registration
  // is logged here and the host goes on without the plugin's channels.
  orva::guard::guarded("Plugin", __func__, [&] {
    // The plugin lives in the program's process and folder, so the program's
    // folder is the station folder for both.
    std::error_code error;
    std::filesystem::path folder = orva::stationFolder(error);
    // Out of memory is a failed registration like any other, not a reason
    // to settle for another folder.
    if (error == std::errc::not_enough_memory) throw std::bad_alloc();
    if (error) {
      // Relative names then resolve in the working directory: the only
      // folder left to use.
      orva_ruler_flow::LogLine(
          "[Plugin] ⚠️ Station folder unknown, using the working directory: " + error.message());
    }
    orva_ruler_flow::OrvaRulerFlowPlugin::RegisterWithRegistrar(
        &orva::host::PluginRegistrar::ForHandle(registrar), std::move(folder));
  });
}
