// mirvak-sieve-scan: checks that every Sieve script stored on this host's
// server parses with the parser of this build.
//
// Started by the operator, or by `quorvel upgrade` from the tools package of
// the release about to be installed (so the answer is the new parser's),
// on a host of the server, usually with no arguments. It finds the store
// through the server's environment file (--env-file, default
// /etc/quorvel/mirvakd.env): the FoundationDB cluster, or the embedded store
// through a read-only view (the running mirvakd keeps owning it). It never
// writes to the store and never creates one.
//
// Trusts: the environment file it is pointed at (only the three store
// settings are taken from it) and the store, which root reads as its owner
// (the user owning kv/, mirvak on an installed host) unless --as-root says
// otherwise. Refuses (status 2, nothing read): an unknown argument, an
// unreadable environment file, a store directory holding anything but
// files and directories (a FIFO, a link), a store that cannot be opened. Findings and the count go
// to standard output; errors to standard error. Status 0: every script
// parses; 1: at least one does not; 2: no verdict.
#include "scan.hpp"

#include "core/guarded_open.hpp"
#include "core/log.hpp"
#include "net/runtime.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace mirvak;
  core::log::Options log_options;
  log_options.filter = *core::log::Filter::parse("warn");
  log_options.colour = false;
  core::log::install(log_options);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const sievescan::Parsed parsed = sievescan::parse_args(args);
  if (!parsed.run) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "Error: %s\n", why.c_str());
    return 2;
  };
  // Without --env-file on a host without the installed file: the server's
  // defaults (a `make run` store in ./var/data).
  std::string text;
  if (parsed.env_file_named || std::filesystem::exists(std::filesystem::symlink_status(parsed.env_file))) {
    auto read = core::read_guarded(parsed.env_file, 1 << 20);
    if (!read)
      return fail("cannot read the server's environment file " + parsed.env_file + " (name it with --env-file)");
    text = std::move(*read);
  }
  auto where = sievescan::location_from_env(text);
  if (!where) return fail(parsed.env_file + ": " + where.error());
  if (!parsed.as_root)
    if (auto became = sievescan::become_store_owner(*where); !became) return fail(became.error());
  if (auto odd = sievescan::refuse_odd_entries(*where); !odd) return fail(odd.error());
  auto db = sievescan::open_view(*where);
  if (!db) return fail(db.error());
  std::expected<sievescan::ScanResult, std::string> result = std::unexpected(std::string("not run"));
  try {
    net::Runtime runtime;
    result = runtime.block_on(sievescan::scan(*db));
    runtime.stop();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  core::log::flush();
  if (!result) return fail(result.error());
  std::fputs(sievescan::report(*result).c_str(), stdout);
  std::fflush(stdout);
  return result->broken.empty() ? 0 : 1;
}
