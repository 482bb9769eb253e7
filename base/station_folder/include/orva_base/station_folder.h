// Where a station keeps its files: the folder that holds the running program
// (the program, its plugin and libraries, "test_type.yml", the record file,
// "Images/", the camera's reference file, the tray icons). The working
// directory plays no part, so a station started from any folder reads and
// writes the same files and leaves nothing where it was started.
//
// The program decides the folder once at start-up with this function and
// hands it to whatever needs it; the camera plugin, loaded into the same
// process, asks the same function when it registers. Tests hand their own
// temporary folder in instead.
#pragma once

#include <filesystem>
#include <system_error>

namespace orva {

// Absolute folder of the running program file, symbolic links resolved.
// Throws std::filesystem::filesystem_error when the kernel does not tell.
std::filesystem::path stationFolder();
// The same; empty with `error` set when the kernel does not tell.
std::filesystem::path stationFolder(std::error_code& error) noexcept;

}  // namespace orva
