// Process-wide counters of external filter results, for the metrics endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace mirvak::milter::metrics {

inline std::atomic<std::uint64_t> FILTER_ACCEPTED{0};
inline std::atomic<std::uint64_t> FILTER_REFUSED{0};
inline std::atomic<std::uint64_t> FILTER_QUARANTINED{0};
inline std::atomic<std::uint64_t> FILTER_UNAVAILABLE{0};
inline std::atomic<std::uint64_t> FILTER_UNHONOURED{0};

// Prometheus text lines (HELP, TYPE, value) for each counter.
std::string render();

}  // namespace mirvak::milter::metrics
