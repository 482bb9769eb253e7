/*
 * Reads the kernel's link to the running program and drops the file name, so /opt/a/app gives
 * /opt/a.
 */
#include "orva_base/station_folder.h"

namespace orva {

namespace {
constexpr const char* kRunningProgram = "/proc/self/exe";
}

std::filesystem::path stationFolder() {
  return std::filesystem::read_symlink(kRunningProgram).parent_path();
}

std::filesystem::path stationFolder(std::error_code& error) noexcept {
  try {
    std::filesystem::path program = std::filesystem::read_symlink(kRunningProgram, error);
    if (error) return {};
    return program.parent_path();
  } catch (const std::bad_alloc&) {
    // Building a path can allocate, and an exception leaving this noexcept function would
    // terminate the process.
    error = std::make_error_code(std::errc::not_enough_memory);
    return {};
  }
}

}  // namespace orva
