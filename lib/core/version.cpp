/*
 * Hands out the build's MIRVAK_VERSION; compiling stops when it is not defined.
 */
#include "core/version.hpp"

#ifndef MIRVAK_VERSION
#error "MIRVAK_VERSION is set by lib/core/CMakeLists.txt from the project's version"
#endif

namespace mirvak::core {

std::string_view version() { return MIRVAK_VERSION; }

}  // namespace mirvak::core
