#include "plugin_log.h"

#include "orva_host/host_c_api.h"

namespace orva_ruler_flow {

// The host owns the process's one line writer; going through it keeps the
// plugin's lines whole next to the application's.
void LogLine(std::string_view line) { orva_write_line(line.data(), line.size()); }

}  // namespace orva_ruler_flow
