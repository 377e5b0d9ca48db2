// How many CPUs this process may run on: the size of the thread pools and
// background jobs that are sized by the machine.
#pragma once

namespace mirvak::core {

// The CPUs the calling thread's affinity mask allows (a container's cpuset,
// `taskset`), at least 1. std::thread::hardware_concurrency counts every
// online CPU of the host instead, so a process held to 2 of 16 cores would
// start 16 threads to share them.
unsigned usable_cores();

}  // namespace mirvak::core
