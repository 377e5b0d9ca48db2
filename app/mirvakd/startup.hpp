// Pieces of mirvakd's start-up that are plain functions of the environment:
// the storage feature modes and the platform settings layer. Each reads its
// variables once from the snapshot it is given and logs what it decides.
#pragma once

#include "admin/registry/registry.hpp"
#include "auth/oauth.hpp"
#include "auth/verify.hpp"
#include "core/env.hpp"
#include "settings/settings_map.hpp"
#include "smtp/trace.hpp"
#include "store/modes.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirvak::daemon {

inline constexpr std::string_view kTarget = "mirvakd";

// The outbound queue's longest retry window in seconds.
inline constexpr std::uint64_t kMaxRetryWindowSecs = 58860;

enum class DmarcReportMode { Off, Record, Send };

struct StorageModes {
  bool trust_counts = false;
  std::uint64_t blob_gc_grace_secs = 0;
  store::ThreadMode threads = store::ThreadMode::Off;
  DmarcReportMode dmarc = DmarcReportMode::Off;
  std::uint64_t dmarc_max_tuples = 20000;
  store::FtsMode fts = store::FtsMode::Off;
  store::SpamMode spam = store::SpamMode::Off;
  bool alarms = false;
  std::uint64_t undelete_retention_secs = 0;
};

// Reads the eight storage switches in order; fails (with the text that ends
// start-up) only for a collection grace shorter than the retry window.
// MIRVAK_BLOB_GC_SWEEP_SECS: seconds between passes of the collection
// sweep (default 3600; a value that does not parse counts as 3600); 0 runs
// none.
std::uint64_t blob_gc_sweep_secs(const core::env::Source& src);
std::expected<StorageModes, std::string> read_storage_modes(const core::env::Source& env);
// That one refusal: a collection grace above 0 and below the retry window.
std::optional<std::string> blob_gc_grace_refusal(const core::env::Source& env);

// The platform settings layer seeded from the environment: the link
// settings (checked against the registry, refusals logged) and the twelve
// switch values, plus the spam numbers.
settings::PlatformDefaults platform_defaults(const core::env::Source& env, std::int64_t hard_cap_default,
                                             store::SpamMode spam);

// The credential checks every protocol login shares, over the finished
// registry (its LDAP directory, when one is attached, is the one consulted):
// the verified-credential cache of MIRVAK_CRED_CACHE_SECS / MIRVAK_CRED_CACHE_MB
// (none when the lifetime is 0), the ceiling of failed passwords per name
// across networks (MIRVAK_AUTH_NAME_FAIL_MAX, _WINDOW_SECS, _NAMES), the
// bounds of the stored failure counters (MIRVAK_AUTH_FAIL_RECORDS_*), bearer tokens
// when `oauth` is given, and TOTP secrets sealed under `totp_key` when there
// is one.
auth::Credentials build_credentials(const core::env::Source& env, admin::ProvisionRegistry registry,
                                     std::shared_ptr<const auth::OauthVerifier> oauth,
                                     std::optional<std::string> totp_key);

// The key TOTP secrets are sealed under: the master key of
// MIRVAK_DNS_MASTER_KEY_FILE. None when the variable is unset or empty, and
// none with a warning when the file does not hold a valid key.
std::optional<std::string> load_totp_key(const core::env::Source& env);

// MIRVAK_SUBMISSION_TRACE: "on" or "private", "full", "off" (the default);
// any other text is logged and means off.
smtp::SubmissionTrace read_submission_trace(const core::env::Source& env);

// An unsigned decimal with at most one leading "+" (no blanks), 64 bits.
using core::env::parse_u64;
// The same for a signed number, optionally "+" or "-".
std::optional<std::int64_t> parse_i64(std::string_view text);

// A URL with any "user:password@" part removed.
std::string redact_url(std::string_view url);

}  // namespace mirvak::daemon
