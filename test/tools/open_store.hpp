// What the test tools share: the store a test tool works on, the one the
// daemon it stands beside opens, that is the FoundationDB cluster named by
// MIRVAK_FDB_CLUSTER_FILE (client library from MIRVAK_FDB_LIBRARY), else the
// embedded store under the data directory; and the quoting of the texts the
// dumping tools print as JSON.
#pragma once

#include "kv/database.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace mirvak::testtools {

kv::Result<kv::Database> open_store(const std::filesystem::path& data_dir, bool read_only = false);

// The text as a JSON string: quotes and backslashes escaped, control bytes
// as six-character escapes of their code, every other byte as it is.
std::string json_text(std::string_view s);

}  // namespace mirvak::testtools
