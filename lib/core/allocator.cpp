#include "core/allocator.hpp"

#include <gnu/libc-version.h>

#include <cstddef>

// jemalloc's control interface, present only in a process jemalloc is linked
// into (a weak reference resolves to null elsewhere).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace mirvak::core::allocator {

std::string name() {
  if (mallctl != nullptr) {
    const char* version = nullptr;
    std::size_t len = sizeof(version);
    if (mallctl("version", static_cast<void*>(&version), &len, nullptr, 0) == 0 && version != nullptr)
      return std::string("jemalloc ") + version;
    return "jemalloc";
  }
  const char* libc = gnu_get_libc_version();
  return libc != nullptr ? std::string("glibc ") + libc : std::string("system");
}

std::optional<Stats> stats() {
  if (mallctl == nullptr) return std::nullopt;
  // The statistics are a snapshot taken when the epoch advances.
  std::uint64_t epoch = 1;
  std::size_t len = sizeof(epoch);
  if (mallctl("epoch", static_cast<void*>(&epoch), &len, static_cast<void*>(&epoch), len) != 0) return std::nullopt;
  Stats s;
  std::size_t value = 0;
  len = sizeof(value);
  if (mallctl("stats.allocated", static_cast<void*>(&value), &len, nullptr, 0) != 0) return std::nullopt;
  s.allocated = value;
  len = sizeof(value);
  if (mallctl("stats.resident", static_cast<void*>(&value), &len, nullptr, 0) != 0) return std::nullopt;
  s.resident = value;
  return s;
}

}  // namespace mirvak::core::allocator
