#pragma once

#include <string>

namespace orva {

// The calling thread's stack, one frame per line, for the "Stack trace: "
// lines that follow a start-up failure. C++ exceptions carry no trace of
// their own, so this is the stack of the handler that caught the failure.
std::string currentStackTrace();

}  // namespace orva
