// The bounds of a YAML file the station reads: every reader of a station
// file (the plugin's through the image library, the application's own)
// refuses a larger one, so both sides agree on which files exist for them.
// Kept apart from yaml_guard.h, which pulls in the image library, so that a
// reader that never touches that library can share the same figures.
#pragma once

#include <cstddef>

namespace orva::guard {

constexpr std::size_t kMaxYamlBytes = std::size_t{1} << 20;
constexpr int kMaxYamlDepth = 64;

}  // namespace orva::guard
