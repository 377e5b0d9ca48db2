// Identifiers of external filter consultations: "f", the Unix time in
// seconds in lower-case hexadecimal, "-", and a process-wide sequence number
// in lower-case hexadecimal ("f6763a2b1-0" is the first of a process). The
// seconds keep the ids of different runs of the daemon apart; the sequence
// keeps those of one second apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace mirvak::daemon::filter_id {

// The next sequence number; starts at 0 with the process.
inline std::atomic<std::uint64_t> SEQ{0};

// Whole seconds since the Unix epoch; 0 for a clock that reads earlier.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// The id for a time (in Unix seconds) and a sequence number.
std::string format(std::uint64_t unix_seconds, std::uint64_t seq);

// Takes the next sequence number and builds the id with the current time.
std::string next();

}  // namespace mirvak::daemon::filter_id
