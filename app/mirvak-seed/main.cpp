// mirvak-seed: fills the store of one cell with test accounts and mail.
//
// Run by an operator or a benchmark script, never by the server:
//
//   MIRVAK_SEED_PASSWORD=... mirvak-seed --mailboxes 1000 --msgs-per-mailbox 20
//
// It finds or creates one tenant, creates the accounts user<N>@<domain> for
// a numbered range with one common password, and appends generated messages
// to each account's INBOX. It writes directly into the embedded store in
// MIRVAK_DATA_DIR (default ./var/data), which it opens exclusively: while
// mirvakd (or another filler) holds that directory it refuses with "store in
// use" and changes nothing. With --sieve-file PATH every account of the run
// gets that Sieve script, stored as "seed" and made active. Bodies go to the object store when
// MIRVAK_S3_ENDPOINT is set, else to files under the data directory.
//
// Trusts: its command line and environment. The password comes from
// --password or MIRVAK_SEED_PASSWORD; there is no built-in one, and it is
// never printed or logged. Exit status 0 when the run completes (failures of
// single accounts and messages are counted), 1 when the set-up fails or a
// new account's password was refused (such accounts exist without one), 2
// for a refused command line (an unknown option: nothing is opened). --help
// prints the usage.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/env_check.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "kv/store_owner.hpp"
#include "net/runtime.hpp"
#include "options.hpp"
#include "seed.hpp"
#include "sieve/script.hpp"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirvak;
  // A setting set to the empty text is unset.
  core::env::unset_blank_settings();
  const core::env::Source env = core::env::Source::process();

  // Warnings and errors of the libraries only, on standard output.
  core::log::Options log_options;
  log_options.filter = *core::log::Filter::parse("warn");
  const auto no_colour = core::env::get(env, "NO_COLOR");
  log_options.colour = !(no_colour && !no_colour->empty());
  core::log::install(log_options);
  // Unknown MIRVAK_ names are warned about; a value of this program's own
  // settings that does not parse ends it.
  if (auto refused = core::env::startup_check(env, core::env::kSeed, "mirvak_seed")) {
    std::fprintf(stderr, "Error: %s\n", refused->c_str());
    return 1;
  }

  std::vector<std::string_view> args(argv, argv + argc);
  const seed::CommandLine line = seed::check_command_line(args);
  if (line.kind == seed::CommandLine::Kind::Help) {
    std::fputs(seed::usage().c_str(), stdout);
    return 0;
  }
  if (line.kind == seed::CommandLine::Kind::Version) {
    std::printf("mirvak-seed %.*s\n", static_cast<int>(core::version().size()), core::version().data());
    return 0;
  }
  if (line.kind == seed::CommandLine::Kind::Refused) {
    std::fprintf(stderr, "Error: %s\n\n%s", line.error.c_str(), seed::usage().c_str());
    return 2;
  }
  seed::Settings settings = seed::read_settings(args, env);
  if (settings.password.empty())
    return fail("no password: give --password or set " + std::string(seed::kPasswordVar));
  // Refused before anything is created: an account made with a password the
  // registry refuses would have none.
  if (settings.password.size() < admin::kMinPasswordBytes)
    return fail("the password is refused (" + std::string(admin::kPasswordTooShort) +
                "): nothing was created; give --password or " + std::string(seed::kPasswordVar) + " of " +
                std::to_string(admin::kMinPasswordBytes) + " characters or more");
  if (settings.concurrency == 0) settings.concurrency = 1;
  if (settings.mailboxes > UINT64_MAX - settings.start_index)
    return fail("--start-index plus --mailboxes passes the largest account number");
  if (!settings.sieve_file.empty()) {
    std::ifstream file(settings.sieve_file, std::ios::binary);
    if (!file) return fail("cannot read the Sieve script " + settings.sieve_file);
    settings.sieve_script.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (settings.sieve_script.empty()) return fail("the Sieve script " + settings.sieve_file + " is empty");
    if (auto parsed = sieve::parse(settings.sieve_script); !parsed)
      return fail("the Sieve script does not parse: " + parsed.error());
  }
  std::fputs(settings.start_line().c_str(), stderr);
  std::fflush(stderr);

  const std::string data_dir = core::env::env_or(env, "MIRVAK_DATA_DIR", "./var/data");
  // Run by root on a data directory of the server's, it writes as the directory's owner (before any thread
  // starts): nothing of root's lands there, and no link the service planted is followed by root.
  if (core::env::env_or(env, "MIRVAK_FDB_CLUSTER_FILE", "").empty())
    if (auto became = kv::become_store_owner((std::filesystem::path(data_dir) / "kv").string()); !became)
      return fail(became.error());
  int status = 0;
  try {
    net::Runtime runtime;
    auto result = runtime.block_on(
        seed::setup_and_run(std::move(settings), data_dir, env, runtime.blocking_pool()));
    // Drops the progress reporter and everything else still running.
    runtime.stop();
    if (!result) status = fail(result.error());
  } catch (const std::exception& e) {
    status = fail(e.what());
  }
  core::log::flush();
  return status;
}
