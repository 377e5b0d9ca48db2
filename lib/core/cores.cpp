/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to the hardware count, and
 * to 1 if that is unknown.
 */
#include "core/cores.hpp"

#include <sched.h>

#include <thread>

namespace mirvak::core {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

}  // namespace mirvak::core
