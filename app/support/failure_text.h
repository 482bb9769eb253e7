// The text of a failure that arrives as an exception_ptr (a coroutine's
// completion), for the one line that reports it.
#pragma once

#include <exception>
#include <string>

namespace orva {

inline std::string failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace orva
