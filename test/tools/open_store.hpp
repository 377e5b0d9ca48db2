// The store a test tool works on: the one the daemon it stands beside opens,
// that is the FoundationDB cluster named by MIRVAK_FDB_CLUSTER_FILE (client
// library from MIRVAK_FDB_LIBRARY), else the embedded store under the data
// directory.
#pragma once

#include "kv/database.hpp"

#include <filesystem>

namespace mirvak::testtools {

kv::Result<kv::Database> open_store(const std::filesystem::path& data_dir, bool read_only = false);

}  // namespace mirvak::testtools
