// Upgrading a packaged deployment: the per-host world, the version and
// origin rules, and the first step of every host's upgrade — fetching the
// release onto the host and proving it intact (a digest list whose detached
// OpenPGP signature verifies against the pinned release key on THIS machine,
// then every artifact against that list) before anything changes.
#pragma once

#include "quorvel/engine.hpp"
#include "quorvel/runner.hpp"

#include <expected>
#include <istream>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::upgrade {

inline constexpr std::string_view kDefaultOrigin = "https://get.quorvel.org";
// No package ships a release key (this project signs no releases of its
// own): whoever publishes the releases a host upgrades to places their
// public key here, root's, as Debian places the keys of a release source
// the administrator adds.
inline constexpr std::string_view kDefaultKeyring = "/etc/apt/keyrings/quorvel-release.gpg";
inline constexpr std::string_view kFdbDeb = "foundationdb-clients_7.3.63-1_amd64.deb";
inline constexpr std::string_view kFdbMinVersion = "7.3.63-1";
inline constexpr std::string_view kFdbUpstream =
    "https://github.com/apple/foundationdb/releases/download/7.3.63/foundationdb-clients_7.3.63-1_amd64.deb";

struct UpgradeWorld {
  std::shared_ptr<const runner::Runner> runner;
  std::string origin;
  std::string target;
  std::string installed;
  bool sudo = false;
  bool dns = false;
  // The working directory on the host: made by this run's fetch (mktemp -d,
  // 0700, the upgrading user's) from workdir_prefix; empty until then, and
  // nothing found anywhere else is taken for fetched or verified.
  std::string workdir_prefix;
  std::string workdir;
  std::string keyring;  // on this machine: the pinned release key(s) for gpgv
  std::string fdb_sha256;  // the pinned digest of the FoundationDB client package
  bool skip_sieve_scan = false;
  // Set once this run's apt transaction installed the set: the restart and
  // its proofs then run even when a maintainer script restarted mirvakd.
  bool set_installed = false;
  // Set once this run's restart was proven: the restarted server was active,
  // running the installed binary, after every proof of the restart step.
  bool restart_proven = false;
  std::string env_file = "/etc/quorvel/mirvakd.env";  // the server's, on the host

  // Runs a shell script on the host, through "sudo -n" when sudo is set.
  std::expected<util::CmdOutput, std::string> sh(const std::string& script) const;
};

std::expected<void, std::string> version_ok(std::string_view v);
// https:// anywhere; plain http:// only to a loopback host.
std::expected<void, std::string> origin_ok(std::string_view origin);
// The prefix of the host's working directory for a target version: the run
// makes PREFIX.XXXXXXXX of its own.
std::string workdir_for_target(std::string_view target);
// Removes the host's working directory of this run, if one was made.
void remove_workdir(UpgradeWorld& w);
std::vector<std::string> deb_set(const UpgradeWorld& w);
std::string fetch_snippet(const std::string& url, const std::string& file);
// Every byte an ASCII letter or digit or one of "+-._~".
bool artifact_name_ok(std::string_view name);

// Why the keyring cannot be trusted, or nullopt: it and every directory
// above it (as named and as resolved) must belong to root or to the user
// running quorvel and be writable by nobody else (a root-owned sticky
// directory such as /tmp aside), and it must be a regular file.
std::optional<std::string> keyring_problem(const std::string& keyring);

// The detached signature (armored) of the digest list, checked with gpgv on
// this machine against the pinned keyring; nullopt when it verifies.
std::optional<std::string> verify_digest_signature(const std::string& keyring, const std::string& sums,
                                                   const std::string& signature);

engine::Step<UpgradeWorld> step_fetch_verify();

engine::Step<UpgradeWorld> step_sieve_gate();
engine::Step<UpgradeWorld> step_install();
engine::Step<UpgradeWorld> step_restart_health();
// A Debian package version: starts with a digit, then letters, digits and
// ". + ~ : -" only.
bool debian_version_ok(std::string_view v);
std::string health_failure(const UpgradeWorld& w, const std::string& detail);

// The upgrade's settings: QUORVEL_BASE (the artifact origin, checked with
// origin_ok), QUORVEL_RELEASE_KEYRING, QUORVEL_FDB_CLIENTS_SHA256 and
// QUORVEL_SERVER_ENV (where the server's environment file sits on a host).
struct Settings {
  std::string origin;
  std::string keyring;
  std::string fdb_sha256;
  std::string env_file;
};
std::expected<Settings, std::string> settings_from_env();

enum class Outcome { AlreadyAt, Skipped, Done, Failed, Io };
struct HostOutcome {
  Outcome outcome;
  std::string text;  // the reason of Skipped, the error of Io
};

struct UpgradeArgs {
  std::optional<std::string> version;
  std::optional<std::string> plan;
  bool dry_run = false;
  bool yes = false;
  bool skip_sieve_scan = false;
};

HostOutcome upgrade_one(std::shared_ptr<const runner::Runner> r, const Settings& s, const std::string& target,
                        bool skip_sieve_scan, bool dry_run, std::ostream& out);
// The whole command; the exit status.
int run_upgrade(const UpgradeArgs& args, std::istream& in, bool stdin_is_terminal, std::ostream& out,
                std::ostream& err);

}  // namespace mirvak::quorvel::upgrade
