// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "scan.hpp"

#include "core/env.hpp"
#include "core/env_file.hpp"
#include "core/version.hpp"
#include "sieve/script.hpp"
#include "kv/store_owner.hpp"
#include "store/keys/keyspace.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace mirvak::sievescan {

namespace asio = boost::asio;
using store::Keyspace;

// Turns a command line and the text of an environment file into a store location, opens that store
// for reading and parses the Sieve scripts found in it. Failures travel as error strings in
// std::expected, which the caller turns into the no-verdict status, while scripts that do not
// parse are data in ScanResult. The three steps on a StoreLocation have an order:
// become_store_owner and refuse_odd_entries come before open_view, since both must act before
// anything of the store is opened. In each of them a non-empty cluster file decides for
// FoundationDB, and the data directory is then not looked at. scan fills the result that report
// renders.
std::string help_text() {
  return "mirvak-sieve-scan: checks that every stored Sieve script parses with this build's parser\n"
         "\n"
         "usage:\n"
         "  mirvak-sieve-scan [--env-file FILE] [--as-root]\n"
         "  mirvak-sieve-scan --help\n"
         "  mirvak-sieve-scan --version\n"
         "\n"
         "It finds the server's store through the server's environment file (default\n"
         "/etc/quorvel/mirvakd.env, the file the mirvakd unit reads): the FoundationDB\n"
         "cluster of MIRVAK_FDB_CLUSTER_FILE (with MIRVAK_FDB_LIBRARY), else the embedded\n"
         "store under MIRVAK_DATA_DIR, read through a read-only view while mirvakd runs\n"
         "(./var/data, the server's default, when the file names neither, or when no\n"
         "--env-file is given and the default file does not exist: a `make run` store).\n"
         "Run by root, it reads an embedded store as the user owning its kv/ directory\n"
         "(mirvak on an installed host), never as root, unless --as-root is given; it\n"
         "refuses a store directory holding anything but files and directories.\n"
         "It reads every account's stored scripts and the copy delivery runs, parses\n"
         "each, and writes nothing.\n"
         "\n"
         "Output: one line per script that does not parse (the account's address, the\n"
         "script's name, the line and the parser's message), then a count line.\n"
         "Exit status: 0 every script parses; 1 at least one does not; 2 no verdict\n"
         "(a bad command line, an unreadable environment file, a store that cannot be\n"
         "opened or read).\n"
         "\n"
         "`quorvel upgrade` runs the scanner of the NEW release's tools package before\n"
         "it installs the release, and refuses the upgrade on status 1.\n";
}

// Arguments are taken left to right and the first one that settles the outcome ends the walk:
// "--help --bogus" prints the help with status 0, while "--bogus --help" is refused with status 2.
// A repeated --env-file keeps the last name.
Parsed parse_args(const std::vector<std::string_view>& args) {
  Parsed p;
  p.env_file = std::string(kDefaultEnvFile);
  // Works on p by reference and returns a copy of it, so options already read stay in the refused
  // result; callers go by run and status.
  const auto refuse = [&](const std::string& why) {
    p.run = false;
    p.err = "mirvak-sieve-scan: " + why + "\n(mirvak-sieve-scan --help says how to call it)\n";
    p.status = 2;
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      p.out = help_text();
      return p;
    }
    if (a == "--version" || a == "-V") {
      p.out = "mirvak-sieve-scan " + std::string(core::version()) + "\n";
      return p;
    }
    if (a == "--env-file") {
      // The bound is tested before args[i + 1] is read. The ++i below consumes the file name,
      // which would otherwise be taken as an unknown argument on the next turn.
      if (i + 1 >= args.size() || args[i + 1].empty()) return refuse("--env-file needs a file");
      p.env_file = std::string(args[++i]);
      // Kept apart from the name itself because main accepts a missing default file but not a
      // missing file that was named, even if both have the same path.
      p.env_file_named = true;
      continue;
    }
    if (a == "--as-root") {
      p.as_root = true;
      continue;
    }
    return refuse("unknown argument " + core::env::debug_quote(a));
  }
  // Set after the last argument has been accepted, so help, version and refusals all leave with
  // run false.
  p.run = true;
  return p;
}

std::expected<StoreLocation, std::string> location_from_env(std::string_view text) {
  // Read as the server's unit reads it.
  const auto vars = core::env::parse_env_file(text).map();
  // A missing name and an empty value both come back as an empty string, so "MIRVAK_DATA_DIR="
  // counts as not set.
  const auto get = [&](std::string_view n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  };
  StoreLocation where{get("MIRVAK_FDB_CLUSTER_FILE"), get("MIRVAK_FDB_LIBRARY"), get("MIRVAK_DATA_DIR")};
  // The default applies when both settings are empty. With a cluster file alone, data_dir stays
  // empty, which does no harm as the cluster file is tested first everywhere below.
  if (where.cluster_file.empty() && where.data_dir.empty()) where.data_dir = std::string(kDefaultDataDir);
  return where;
}

std::expected<void, std::string> become_store_owner(const StoreLocation& where) {
  // A FoundationDB store has no kv/ directory here whose owner could be taken.
  if (!where.cluster_file.empty()) return {};
  // The switch every tool run by root on the store makes (kv/store_owner.hpp).
  auto became = kv::become_store_owner((std::filesystem::path(where.data_dir) / "kv").string());
  if (!became) return std::unexpected(became.error() + "; --as-root reads it as root");
  return {};
}

std::expected<void, std::string> refuse_odd_entries(const StoreLocation& where) {
  if (!where.cluster_file.empty()) return {};
  const std::filesystem::path dir = std::filesystem::path(where.data_dir) / "kv";
  std::error_code ec;
  // The error_code forms keep a failed step from throwing. If kv/ does not exist, the loop body
  // never runs and the function succeeds; open_view then reports the missing store.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status looks at the link itself. With status, a link to a regular file would pass as
    // a regular file.
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory)
      return std::unexpected("refusing to read the store: " + it->path().string() +
                             " is neither a regular file nor a directory");
  }
  return {};
}

std::expected<kv::Database, std::string> open_view(const StoreLocation& where) {
  if (!where.cluster_file.empty()) {
    kv::FdbOptions fdb;
    fdb.cluster_file = where.cluster_file;
    fdb.library = where.fdb_library;
    auto db = kv::Database::open_fdb(fdb);
    if (!db) return std::unexpected("FoundationDB cluster " + where.cluster_file + ": " + db.error().message());
    return std::move(*db);
  }
  const std::string dir = (std::filesystem::path(where.data_dir) / "kv").string();
  std::error_code ec;
  // Tested before the open so that a wrong data directory gets an error naming the setting it came
  // from.
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected("no store in " + dir + " (MIRVAK_DATA_DIR of the environment file)");
  // Never the writable handle: opened by root it would leave files of
  // root's in the server's directory.
  auto view = kv::Database::open_read_only(dir);
  if (!view) return std::unexpected(dir + ": " + view.error().message());
  return std::move(*view);
}

namespace {

// Every row below `prefix`, page by page, each page its own transaction.
asio::awaitable<std::expected<void, std::string>> each_row(
    const kv::Database& db, const std::string& prefix, const std::function<void(const kv::KeyValue&)>& take) {
  // prefix and take are references used across suspensions. The caller must co_await the call in
  // the same expression, because the std::function made from its lambda lives no longer than that.
  std::string begin = prefix;
  const std::string end = Keyspace::prefix_end(prefix);
  for (;;) {
    auto page = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await tr.get_range(begin, end, 200, false, /*snapshot=*/true);
    });
    if (!page) co_return std::unexpected("reading the stored scripts: " + page.error().message());
    // Rows are handed over after the transaction has ended, so a callback run more than once would
    // not count a row twice.
    for (const kv::KeyValue& row : page->rows) take(row);
    // The test for an empty page also protects back() below, which needs at least one row.
    if (!page->more || page->rows.empty()) co_return std::expected<void, std::string>{};
    // The last key plus a zero byte is the smallest key after it: a page ending at "k" is followed
    // by one starting at "k\0", so no row is repeated or skipped.
    begin = page->rows.back().key;
    begin.push_back('\0');
  }
}

void check(ScanResult& r, std::string account, std::string script, const std::string& text) {
  ++r.scripts;
  auto parsed = sieve::parse_located(text);
  if (!parsed) r.broken.push_back({std::move(account), std::move(script), parsed.error().line, parsed.error().message});
}

// Control characters and bytes that are not text are shown escaped.
std::string shown(std::string_view s) {
  // An empty string starts as not plain, so it is shown quoted instead of vanishing from the line.
  // The loop reads unsigned bytes, so those from 0x80 up fail the upper bound instead of turning
  // negative.
  bool plain = !s.empty();
  for (unsigned char c : s) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  return plain ? std::string(s) : core::env::debug_quote(s);
}

}  // namespace

asio::awaitable<std::expected<ScanResult, std::string>> scan(const kv::Database& db) {
  ScanResult r;
  // account -> the digests of its stored scripts' texts
  std::map<std::string, std::set<std::size_t>> texts;
  // Stored scripts are read first because the second pass needs the complete texts map to
  // recognise copies.
  const std::string scripts = Keyspace::prov_sieve_script_all_prefix();
  auto done = co_await each_row(db, scripts, [&](const kv::KeyValue& row) {
    const std::string_view rest = std::string_view(row.key).substr(scripts.size());
    // What follows the prefix is the account, a zero byte and the script's name; a key without the
    // zero byte is passed over and not counted.
    const std::size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) return;
    std::string account(rest.substr(0, zero));
    // Must come before account is moved into check. Broken scripts are recorded too, so the
    // delivery copy of a broken script does not give a second finding.
    texts[account].insert(std::hash<std::string>{}(row.value));
    check(r, std::move(account), std::string(rest.substr(zero + 1)), row.value);
  });
  if (!done) co_return std::unexpected(done.error());
  const std::string copies = Keyspace::prov_sieve_all_prefix();
  done = co_await each_row(db, copies, [&](const kv::KeyValue& row) {
    std::string account = row.key.substr(copies.size());
    auto it = texts.find(account);
    // Returns before check, so a recognised copy is not in the count either.
    if (it != texts.end() && it->second.contains(std::hash<std::string>{}(row.value))) return;
    check(r, std::move(account), std::string(), row.value);
  });
  if (!done) co_return std::unexpected(done.error());
  co_return r;
}

std::string report(const ScanResult& r) {
  std::string out;
  for (const Finding& f : r.broken) {
    out += shown(f.account) + ": ";
    // The empty name that scan gives a delivery copy selects this wording.
    out += f.script.empty() ? std::string("the active script (the copy delivery runs)")
                            : "script " + core::env::debug_quote(f.script);
    out += " does not parse, line " + std::to_string(f.line) + ": " + shown(f.message) + "\n";
  }
  // The count includes the broken scripts: 4 read with 2 broken gives "4 stored Sieve script(s)"
  // and "2 do(es) not parse".
  out += std::to_string(r.scripts) + " stored Sieve script(s) checked with the parser of mirvak " +
         std::string(core::version()) + ": " +
         (r.broken.empty() ? std::string("every one parses") : std::to_string(r.broken.size()) + " do(es) not parse") +
         "\n";
  return out;
}

}  // namespace mirvak::sievescan
