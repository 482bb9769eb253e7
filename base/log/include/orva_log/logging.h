#pragma once

#include <string_view>

namespace orva {

// Writes one whole line (a newline is appended) to standard output and
// flushes it. Lines from different threads never interleave: tests and
// operators read the console through a pipe, line by line.
void logLine(std::string_view line);

}  // namespace orva
