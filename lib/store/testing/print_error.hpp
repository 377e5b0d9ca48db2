#pragma once

#include "store/error.hpp"

#include <ostream>

namespace mirvak::store {

// GoogleTest prints a StoreError in an assertion's message by its debug text.
inline void PrintTo(const StoreError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace mirvak::store
