// Which memory allocator serves this process's malloc and operator new: the
// programs built with MIRVAK_JEMALLOC link jemalloc, the rest (and the
// sanitizer builds) keep the C library's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvak::core::allocator {

// "jemalloc <version>" when jemalloc is linked into the process, else
// "glibc <version>" (or "system" when neither can say).
std::string name();

// jemalloc's own counters, refreshed on each call: bytes handed out to the
// program, and bytes of physical memory it holds (what it has allocated,
// its metadata, and freed pages not yet returned to the kernel). Empty when
// jemalloc is not linked.
struct Stats {
  std::uint64_t allocated = 0;
  std::uint64_t resident = 0;
};
std::optional<Stats> stats();

}  // namespace mirvak::core::allocator
