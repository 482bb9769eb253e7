// Log lines of the plugin. Several threads log at once (the UI loop and the
// camera worker) and tests read standard output through a pipe, so every line
// leaves in one piece and is flushed at once.
#pragma once

#include <string_view>

namespace orva_ruler_flow {

void LogLine(std::string_view line);

}  // namespace orva_ruler_flow
