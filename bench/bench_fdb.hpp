// The FoundationDB cluster a benchmark also runs on, beside the embedded
// engine: the one named by MIRVAK_BENCH_FDB_CLUSTER_FILE, else by
// MIRVAK_TEST_FDB_CLUSTER_FILE (the client library from MIRVAK_FDB_LIBRARY
// when it is not on the loader's path). Nothing when neither is set.
#pragma once

#include "kv/database.hpp"

#include <cstdlib>
#include <optional>

namespace mirvak::bench {

inline kv::Result<std::optional<kv::Database>> open_bench_fdb() {
  const char* cluster = std::getenv("MIRVAK_BENCH_FDB_CLUSTER_FILE");
  if (!cluster || !*cluster) cluster = std::getenv("MIRVAK_TEST_FDB_CLUSTER_FILE");
  if (!cluster || !*cluster) return std::optional<kv::Database>{};
  kv::FdbOptions o;
  o.cluster_file = cluster;
  if (const char* lib = std::getenv("MIRVAK_FDB_LIBRARY")) o.library = lib;
  auto opened = kv::Database::open_fdb(o);
  if (!opened) return std::unexpected(opened.error());
  return std::optional<kv::Database>(std::move(*opened));
}

}  // namespace mirvak::bench
