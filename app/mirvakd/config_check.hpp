// The start's check of its configuration, before anything is opened, and
// `mirvakd --check`, which runs the same check: the table of known settings
// (unknown names are warned about, a value that does not parse ends the
// start), then what the start would refuse of the settings read together,
// in the start's order: the platform DKIM key, the master key of the
// per-domain keys, outbound delivery (smarthost, DNS server, DANE trust
// anchor), the object store's secret, the embedded store's options, the
// body memory budget against the largest message, the
// storage modes (the collection grace), the webhook key, the OAuth and LDAP
// settings, the TLS certificate and key (read and matched), the HTTPS
// listener's certificate, and the resolver of the domains' DNS check.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"

namespace mirvak::daemon {

// Every issue of the configuration: warnings, and errors (fatal) that end
// the start with exit status 78. The later checks run only when the table
// check refused nothing, and stop at the first refusal. The start runs this
// before it opens anything, and `--check` runs it too: every refusal of
// the configuration the start makes is here, with its text.
std::vector<core::env::Issue> configuration_issues(const core::env::Source& src);

// The pieces of that check the start's stages use again for the same text.
// Each gives the refusal, or none.
// An object store named without its secret key.
std::optional<std::string> object_store_refusal(const core::env::Source& src);
// A body memory budget too small for one message of the largest size
// accepted (MIRVAK_BODY_MEMORY_BYTES below three times
// MIRVAK_MAX_MESSAGE_BYTES).
std::optional<std::string> body_memory_refusal(const core::env::Source& src);
// A memtable or compaction of the embedded store that no name gives.
std::optional<std::string> kv_options_refusal(const core::env::Source& src);

// OAuth or LDAP settings set but incomplete, from their reader's account.
inline std::string oauth_refusal(std::string_view why) {
  return "MIRVAK_OAUTH_* is set but incomplete: " + std::string(why);
}
inline std::string ldap_refusal(std::string_view why) {
  return "MIRVAK_LDAP_* is set but incomplete: " + std::string(why);
}
inline constexpr std::string_view kHttpsWithoutTls = "MIRVAK_HTTPS_ADDR is set but no TLS certificate is configured";

// The server certificate and key of MIRVAK_TLS_CERT / MIRVAK_TLS_KEY, read.
struct TlsPems {
  std::string cert_path, key_path;
  std::string cert, key;
};
// None when neither is set; a refusal when only one is, or when one cannot
// be read (`unreadable` is then set: with ACME on, the start seeds a
// placeholder instead).
std::expected<std::optional<TlsPems>, std::string> read_tls_pems(const core::env::Source& src,
                                                                 bool* unreadable = nullptr);
// The refusal of a pair that does not load (a key that is not the
// certificate's, a file that holds no PEM).
std::string tls_load_refusal(const TlsPems& pems, std::string_view why);

// The upstream servers of the hosted domains' DNS check: MIRVAK_DNS_UPSTREAM,
// then MIRVAK_DNS_SERVER, then MIRVAK_DNS_PROBE_RESOLVER, the later one
// winning; none: the host's /etc/resolv.conf.
std::vector<std::string> domain_check_upstreams(const core::env::Source& src);
// The refusal of a resolver that cannot be set up (no /etc/resolv.conf and
// no server named), from the resolver's own account of why.
std::string resolver_refusal(std::string_view why);

// The files the installed unit loads (its EnvironmentFile= lines), in order.
inline constexpr const char* kUnitEnvFiles[] = {"/etc/quorvel/mirvakd.env", "/etc/quorvel/admin.env"};

// `mirvakd --check`: reads the environment files (the unit's when none is
// named), checks them as the start would, prints the effective settings and
// a verdict; 0 when the start would go ahead, 1 when it would not or a file
// cannot be read.
int run_check(std::span<const std::string> env_files);

}  // namespace mirvak::daemon
