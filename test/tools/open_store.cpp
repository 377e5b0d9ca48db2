/*
 * Chooses the key-value backend from the process environment at each call, and builds JSON string
 * literals one byte at a time.
 */
#include "open_store.hpp"

#include "core/env.hpp"

#include <cstdio>

namespace mirvak::testtools {

kv::Result<kv::Database> open_store(const std::filesystem::path& data_dir, bool read_only) {
  const core::env::Source env = core::env::Source::process();
  // A variable set to an empty string counts as unset, so the embedded store is opened.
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

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // Where char is signed, byte 0xC3 is -61, so without the cast UTF-8 text would pass as control
    // bytes.
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace mirvak::testtools
