// mirvak-sieve-scan's parts: its command line, where the server's store is
// (from the server's environment file), and the scan of every stored Sieve
// script with this build's parser.
#pragma once

#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::sievescan {

inline constexpr std::string_view kDefaultEnvFile = "/etc/quorvel/mirvakd.env";

// The command line: what to do, or what to print and the exit status.
struct Parsed {
  bool run = false;
  std::string env_file;  // when run
  bool env_file_named = false;  // --env-file given
  bool as_root = false;         // --as-root: read the store as root
  std::string out, err;
  int status = 0;
};
Parsed parse_args(const std::vector<std::string_view>& args);
std::string help_text();

// Where the server's store is: its cluster file (FoundationDB), else its
// data directory (the embedded store in kv/ below it).
struct StoreLocation {
  std::string cluster_file;
  std::string fdb_library;
  std::string data_dir;
};
// The server's own default data directory (MIRVAK_DATA_DIR unset).
inline constexpr std::string_view kDefaultDataDir = "./var/data";
// From the text of an environment file as systemd reads it (NAME=VALUE
// lines, # comments, a value in matching quotes unquoted). Only
// MIRVAK_FDB_CLUSTER_FILE, MIRVAK_FDB_LIBRARY and MIRVAK_DATA_DIR are used;
// a file naming neither gives the server's default, kDefaultDataDir.
std::expected<StoreLocation, std::string> location_from_env(std::string_view text);

// Root reads an embedded store as its owner: the user owning its kv/
// directory, when that is not root, becomes this process's user (groups
// dropped) before anything of the store is opened. Nothing is done for
// another caller or a FoundationDB store. An error when the switch fails.
std::expected<void, std::string> become_store_owner(const StoreLocation& where);

// Refuses an embedded store whose kv/ directory holds an entry that is
// neither a regular file nor a directory (a FIFO would block the read, a
// link lead elsewhere), naming it.
std::expected<void, std::string> refuse_odd_entries(const StoreLocation& where);

// Opens the store without writing to it: FoundationDB, or a read-only view
// of the embedded store (the running server keeps owning it).
std::expected<kv::Database, std::string> open_view(const StoreLocation& where);

// One stored script that does not parse.
struct Finding {
  std::string account;  // the account's address, as the store keys it
  std::string script;   // the script's name; empty for the delivery copy
  std::size_t line = 0;
  std::string message;
};
struct ScanResult {
  std::uint64_t scripts = 0;  // stored scripts and delivery copies read
  std::vector<Finding> broken;
};
// Reads every account's stored scripts and delivery copy (snapshot reads,
// pages of their own transactions) and parses each. A delivery copy whose
// text is one of the account's stored scripts is not parsed again.
boost::asio::awaitable<std::expected<ScanResult, std::string>> scan(const kv::Database& db);

// The report: one line per broken script, then the count line.
std::string report(const ScanResult& r);

}  // namespace mirvak::sievescan
