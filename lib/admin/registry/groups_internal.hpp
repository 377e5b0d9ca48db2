// Shared by the registry's group writes; private to the admin library.
#pragma once

#include "admin/registry/registry.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace mirvak::admin::detail {

// The most address-index entries one loop check reads.
inline constexpr std::size_t kMaxLoopWalk = 10'000;

// Walks `members`, and the members of every group among them, through the
// address index inside `tr` (plain reads, so a concurrent change of any
// group on the way conflicts with the caller's transaction). Refuses with
// Invalid "a group cannot be its own member" when the walk reaches
// `address`, and with Invalid when it would read more than kMaxLoopWalk
// entries rather than answer from part of the walk.
Async<void> refuse_group_loop(kv::Transaction& tr, const std::string& address,
                              const std::vector<std::string>& members);

}  // namespace mirvak::admin::detail
