// The station software's version, as the central stations table shows it.
#pragma once

namespace orva {

inline constexpr const char* kSoftwareVersion = "1.3.5";

}  // namespace orva
