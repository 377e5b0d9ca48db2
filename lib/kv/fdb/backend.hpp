// The FoundationDB backend of kv::Database (see database.hpp for how it is
// chosen). Internal to lib/kv.
#pragma once

#include "kv/database.hpp"

namespace mirvak::kv::fdb {

Result<Database> open(const FdbOptions& options);

}  // namespace mirvak::kv::fdb
