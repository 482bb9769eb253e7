// A global allocator that fails on request, for binaries that check how code
// meets running out of memory. Include it in exactly one file of a test
// binary: it replaces operator new and delete for the whole program.
#pragma once

#include <cstdlib>
#include <new>

namespace orva::testing {
// Allocations on this thread still to go before one fails (0: the next one);
// negative: none fails. Back to negative once one has failed.
inline thread_local long allocationsBeforeFailure = -1;
// Set when an allocation was failed on purpose.
inline thread_local bool allocationFailed = false;
}  // namespace orva::testing

// malloc and free on both sides; the compiler, seeing free meet a pointer
// from operator new once it inlines, cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  long& before = orva::testing::allocationsBeforeFailure;
  if (before == 0) {
    before = -1;
    orva::testing::allocationFailed = true;
    throw std::bad_alloc();
  }
  if (before > 0) --before;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
