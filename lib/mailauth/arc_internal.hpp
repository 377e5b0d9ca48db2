// The structure check of a message's ARC fields behind verify_arc
// (arc.cpp), visible for the tests and the fuzz target. Not for other
// callers.
#pragma once

#include "mailauth/arc.hpp"

#include <map>
#include <vector>

namespace mirvak::mailauth::arc_internal {

// The three fields of one instance (each the first of its name).
struct ArcSet {
  const detail::Field* seal = nullptr;
  const detail::Field* ams = nullptr;
  const detail::Field* aar = nullptr;
};

struct ArcChain {
  ArcOutcome outcome;  // the sets present; the result and reason when decided
  bool decided = true;  // the fields alone give the result (no signature to check)
  std::map<unsigned, ArcSet> sets;  // by instance; complete and numbered 1..n when not decided
};

// Reads the ARC fields among `fields`: the result when there are none, an
// instance is not usable, a field repeats, an instance is missing or
// incomplete, or a seal's cv= is not none for the first and pass for the
// later ones; otherwise undecided, with the sets to verify.
ArcChain arc_chain(const std::vector<detail::Field>& fields);

}  // namespace mirvak::mailauth::arc_internal
