// Upgrading a packaged deployment: the per-host world, the version and
// origin rules, and the first step of every host's upgrade — fetching the
// release onto the host and proving it intact (a digest list whose detached
// OpenPGP signature verifies against the pinned release key on THIS machine,
// then every artifact against that list) before anything changes.
#pragma once

#include "quorvel/engine.hpp"
#include "quorvel/runner.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::upgrade {

inline constexpr std::string_view kDefaultOrigin = "https://get.quorvel.org";
inline constexpr std::string_view kDefaultKeyring = "/usr/share/quorvel/release-keyring.gpg";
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
  std::string workdir;  // on the host
  std::string keyring;  // on this machine: the pinned release key(s) for gpgv
  std::string fdb_sha256;  // the pinned digest of the FoundationDB client package

  // Runs a shell script on the host, through "sudo -n" when sudo is set.
  std::expected<util::CmdOutput, std::string> sh(const std::string& script) const;
};

std::expected<void, std::string> version_ok(std::string_view v);
// https:// anywhere; plain http:// only to a loopback host.
std::expected<void, std::string> origin_ok(std::string_view origin);
std::string workdir_for_target(std::string_view target);
std::vector<std::string> deb_set(const UpgradeWorld& w);
std::string fetch_snippet(const std::string& url, const std::string& file);
// Every byte an ASCII letter or digit or one of "+-._~".
bool artifact_name_ok(std::string_view name);

// The detached signature (armored) of the digest list, checked with gpgv on
// this machine against the pinned keyring; nullopt when it verifies.
std::optional<std::string> verify_digest_signature(const std::string& keyring, const std::string& sums,
                                                   const std::string& signature);

engine::Step<UpgradeWorld> step_fetch_verify();

// The upgrade's settings: QUORVEL_BASE (the artifact origin, checked with
// origin_ok), QUORVEL_RELEASE_KEYRING and QUORVEL_FDB_CLIENTS_SHA256.
struct Settings {
  std::string origin;
  std::string keyring;
  std::string fdb_sha256;
};
std::expected<Settings, std::string> settings_from_env();

}  // namespace mirvak::quorvel::upgrade
