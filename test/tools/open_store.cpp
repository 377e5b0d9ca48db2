#include "open_store.hpp"

#include "core/env.hpp"

namespace mirvak::testtools {

kv::Result<kv::Database> open_store(const std::filesystem::path& data_dir, bool read_only) {
  const core::env::Source env = core::env::Source::process();
  if (auto cluster = core::env::get(env, "MIRVAK_FDB_CLUSTER_FILE"); cluster && !cluster->empty()) {
    kv::FdbOptions fdb;
    fdb.cluster_file = *cluster;
    fdb.library = core::env::get(env, "MIRVAK_FDB_LIBRARY").value_or("");
    fdb.read_only = read_only;
    return kv::Database::open_fdb(fdb);
  }
  const std::string dir = (data_dir / "kv").string();
  return read_only ? kv::Database::open_read_only(dir) : kv::Database::open(dir);
}

}  // namespace mirvak::testtools
