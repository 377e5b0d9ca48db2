// The release version of the programs, the one the packages carry (the
// project's version in the top CMakeLists.txt).
#pragma once

#include <string_view>

namespace mirvak::core {

// "0.1.0".
std::string_view version();

}  // namespace mirvak::core
