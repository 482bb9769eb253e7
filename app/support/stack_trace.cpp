/*
 * Renders the calling thread's stack with Boost.Stacktrace and trims trailing line breaks, so the
 * text ends with its last frame.
 */
#include "support/stack_trace.h"

#include <boost/stacktrace.hpp>

#include <sstream>

namespace orva {

std::string currentStackTrace() {
  std::ostringstream out;
  // Skip this function's own frame.
  out << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace orva
