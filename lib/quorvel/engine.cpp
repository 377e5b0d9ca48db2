/*
 * Builds the two texts run_steps prints when a run breaks off: one for an act whose proof does not
 * hold, one closing line after a failure of either kind.
 */
#include "quorvel/engine.hpp"

namespace mirvak::quorvel::engine {

std::string postcondition_message(std::string_view step) {
  return "step `" + std::string(step) +
         "` reported success but its postcondition does not hold afterwards — the actions above ran, the state "
         "they were meant to establish is absent. This is a bug in the step or a race with something else "
         "changing the host; nothing after this step was attempted.";
}

// The count may be zero: a failing last step makes run_steps pass n - i - 1 = 0.
std::string stopped_message(std::size_t not_attempted, std::string_view command) {
  return "stopped. " + std::to_string(not_attempted) + " step(s) were not attempted; completed steps skip themselves, "
         "so re-running `" + std::string(command) + "` resumes at the failure.";
}

}  // namespace mirvak::quorvel::engine
