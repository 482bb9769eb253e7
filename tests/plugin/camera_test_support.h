// Helpers for the tests that run the camera worker on the virtual camera:
// a temporary station folder per test and a scene file the driver watches.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace camera_test {

namespace fs = std::filesystem;

inline fs::path MakeTempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

// The driver re-reads the scene when the file changes; a rename makes the
// change atomic, so it never reads half a file.
inline void WriteScene(const fs::path& path, const std::string& yaml) {
  const fs::path tmp = path.string() + ".new";
  std::ofstream(tmp, std::ios::trunc) << yaml;
  fs::rename(tmp, path);
}

inline void WriteStationFile(const fs::path& dir, const std::string& entries) {
  std::ofstream(dir / "test_type.yml", std::ios::trunc) << "%YAML:1.0\n---\n" << entries;
}

}  // namespace camera_test
