// The one guard for every function that code on the other side of a library
// boundary calls into: the host's C functions (called by plugins), the
// callbacks the plugin-side wrapper hands the host, the plugin's registration
// export (called by the host), the measuring library's operations (called by
// the camera worker, which relies on their return values) and the virtual
// camera driver's entries (called by OpenNI2's C code). An exception that
// escaped any of them would unwind through frames that cannot handle it, so
// the body runs inside the guard, which stops the exception and answers the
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

// "[component] entry failed: what" on standard output; without a component
// the line starts with the entry's name.
inline void logEntryFailure(const char* component, const char* entry, const char* what) noexcept {
  char line[512];
  const char* detail = what ? what : "";
  int n = component
              ? std::snprintf(line, sizeof line, "[%s] %s failed: %s\n", component, entry, detail)
              : std::snprintf(line, sizeof line, "%s failed: %s\n", entry, detail);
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

namespace detail {
template <typename OnFailure>
void report(OnFailure& onFailure, const char* what) noexcept {
  try {
    onFailure(what);
  } catch (...) {
  }
}
}  // namespace detail

// Runs body() and returns true. When it throws, the exception goes no
// further: onFailure(what) gets its message ("unknown exception" for one
// that is no std::exception) and the result is false. For entries whose
// failure is reported to their caller rather than logged; an exception out
// of onFailure itself is dropped.
template <typename Body, typename OnFailure>
bool contained(Body&& body, OnFailure&& onFailure) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    detail::report(onFailure, e.what());
  } catch (...) {
    detail::report(onFailure, "unknown exception");
  }
  return false;
}

// Runs body() and returns its result; on an exception logs it and returns
// failure. body's result must convert to R.
template <typename R, typename Body>
R guarded(const char* component, const char* entry, R failure, Body&& body) noexcept {
  R result = failure;
  contained([&] { result = std::forward<Body>(body)(); },
            [&](const char* what) noexcept { logEntryFailure(component, entry, what); });
  return result;
}

// The same for an entry without a result: a failure is only logged.
template <typename Body>
void guarded(const char* component, const char* entry, Body&& body) noexcept {
  static_assert(std::is_void_v<std::invoke_result_t<Body>>,
                "an entry with a result names its failure value");
  contained(std::forward<Body>(body),
            [&](const char* what) noexcept { logEntryFailure(component, entry, what); });
}

}  // namespace orva::guard
