// One guard for every function another library calls into: the virtual
// camera driver's entries (called by OpenNI2's C code) and the measuring
// library's exported operations (called by the camera worker, which relies
// on their return values and never expects an exception). An exception that
// escaped either would unwind through frames that cannot handle it, so the
// body runs inside the guard, which catches, logs one line and answers the
// function's failure value instead.
//
// Thread: any; the guard holds no state. The log line is formatted into a
// fixed buffer and written with one write(2), so it neither allocates (the
// failure may be an exhausted heap) nor interleaves with other threads' lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

namespace orva::guard {

// "[component] entry failed: what" on standard output.
inline void logEntryFailure(const char* component, const char* entry, const char* what) noexcept {
  char line[512];
  int n =
      std::snprintf(line, sizeof line, "[%s] %s failed: %s\n", component, entry, what ? what : "");
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof line)) {
    n = sizeof line - 1;
    line[n - 1] = '\n';
  }
  // A message with line breaks of its own would split the line.
  for (int i = 0; i < n - 1; ++i)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, line, static_cast<size_t>(n));
}

// Runs body() and returns its result; on an exception logs it and returns
// failure. body's result must convert to R.
template <typename R, typename Body>
R guarded(const char* component, const char* entry, R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    logEntryFailure(component, entry, e.what());
  } catch (...) {
    logEntryFailure(component, entry, "unknown exception");
  }
  return failure;
}

// The same for an entry without a result: a failure is only logged.
template <typename Body>
void guarded(const char* component, const char* entry, Body&& body) noexcept {
  static_assert(std::is_void_v<std::invoke_result_t<Body>>,
                "an entry with a result names its failure value");
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    logEntryFailure(component, entry, e.what());
  } catch (...) {
    logEntryFailure(component, entry, "unknown exception");
  }
}

}  // namespace orva::guard
