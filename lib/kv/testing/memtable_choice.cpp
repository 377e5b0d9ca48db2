// The kv test binary runs its stores on the memtable MIRVAK_KV_MEMTABLE
// names ("ours", the default, or "rocksdb"), so that ctest runs the suites
// once on each.
#include "kv/database.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

const bool chosen = [] {
  const char* name = std::getenv("MIRVAK_KV_MEMTABLE");
  if (name == nullptr || *name == '\0') return true;
  auto memtable = mirvak::kv::memtable_named(name);
  if (!memtable) {
    std::fprintf(stderr, "MIRVAK_KV_MEMTABLE=%s names no memtable (ours or rocksdb)\n", name);
    std::exit(2);
  }
  mirvak::kv::set_default_memtable(*memtable);
  return true;
}();

}  // namespace
