#include "core/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace mirvak::core {
namespace {

// The count follows the affinity mask, not the host's CPUs; the mask is the
// calling thread's, so a thread of its own narrows it without touching the
// rest of the test binary.
TEST(UsableCores, FollowsTheAffinityMask) {
  const unsigned all = usable_cores();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    narrowed = usable_cores();
  }).join();
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(usable_cores(), all);
}

}  // namespace
}  // namespace mirvak::core
