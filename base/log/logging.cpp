#include "orva_log/logging.h"

#include "orva_host/host_c_api.h"

namespace orva {

// The host owns the process's one line writer, so the application, the host
// and the plugin never interleave their lines.
void logLine(std::string_view line) { orva_write_line(line.data(), line.size()); }

}  // namespace orva
