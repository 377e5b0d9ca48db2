/*
 * Decides whether a set of settings would let the daemon start, largely by doing the start's own
 * work on them: keys are loaded, the certificate pair is parsed, the resolver is created, and the
 * results are thrown away. Small refusal functions each return a text or nothing, and
 * configuration_issues runs them in a fixed order behind the table check. run_check feeds it
 * settings read from files, then turns the issues into a report on stdout and an exit code. No
 * state is kept between calls apart from the installed log.
 */
#include "config_check.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "acme.hpp"
#include "stages.hpp"
#include "startup.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/verify.hpp"
#include "auth/oauth.hpp"
#include "auth/verify.hpp"
#include "core/admission.hpp"
#include "core/env_check.hpp"
#include "core/env_file.hpp"
#include "core/log.hpp"
#include "http/tls.hpp"
#include "kv/database.hpp"
#include "msa/signer_load.hpp"
#include "mta/setup.hpp"
#include "net/resolver.hpp"
#include "queue/ops.hpp"

namespace mirvak::daemon {

namespace env = core::env;

namespace {

// Only the message is filled in, so the text passed has to name the setting and, where useful, its
// value.
env::Issue refused(std::string message) {
  env::Issue e;
  e.message = std::move(message);
  e.fatal = true;
  return e;
}

bool any_fatal(const std::vector<env::Issue>& issues) {
  for (const env::Issue& i : issues)
    if (i.fatal) return true;
  return false;
}

}  // namespace

std::optional<std::string> object_store_refusal(const env::Source& src) {
  auto endpoint = env::get(src, "MIRVAK_S3_ENDPOINT");
  if (!endpoint || endpoint->empty()) return std::nullopt;
  auto secret = env::get(src, "MIRVAK_S3_SECRET_KEY");
  if (secret && !secret->empty()) return std::nullopt;
  return "MIRVAK_S3_SECRET_KEY is unset or empty: the object store named by MIRVAK_S3_ENDPOINT needs the secret key "
         "of MIRVAK_S3_ACCESS_KEY";
}

std::optional<std::string> body_memory_refusal(const env::Source& src) {
  const std::string set = env::env_or(src, "MIRVAK_BODY_MEMORY_BYTES", "");
  if (set.empty()) return std::nullopt;  // the default makes room for the largest message
  const auto budget = env::parse_u64(set);
  const auto largest = env::parse_u64(env::env_or(src, "MIRVAK_MAX_MESSAGE_BYTES", "104857600"));
  // A value that is not a number is no concern of this check; the table check in
  // configuration_issues deals with those before this is called.
  if (!budget || !largest) return std::nullopt;
  // One of the largest messages accepted, being stored or appended or a
  // section of it being read, is counted three times its size.
  const std::uint64_t need = *largest > UINT64_MAX / core::kBodyCopies ? UINT64_MAX : *largest * core::kBodyCopies;
  // With the default largest message of 104857600 bytes the need is 314572800: a budget of exactly
  // that passes and one byte less is refused. When the multiplication would overflow, the need is
  // capped at the largest 64-bit value, so a huge message limit cannot wrap round to a small need.
  if (*budget >= need) return std::nullopt;
  return "MIRVAK_BODY_MEMORY_BYTES=" + set + " is less than three times MIRVAK_MAX_MESSAGE_BYTES (" +
         std::to_string(*largest) + "), what one message of that size needs while it is stored, appended over IMAP or "
         "a part of it fetched: such a message could be accepted and never be read; raise MIRVAK_BODY_MEMORY_BYTES to " +
         std::to_string(need) + " or more, or lower MIRVAK_MAX_MESSAGE_BYTES";
}

// Only asks whether each name is known and drops what it maps to. Unset and empty both mean the
// default and pass.
std::optional<std::string> kv_options_refusal(const env::Source& src) {
  if (auto memtable = env::get(src, "MIRVAK_KV_MEMTABLE"); memtable && !memtable->empty())
    if (!kv::memtable_named(*memtable))
      return "MIRVAK_KV_MEMTABLE=" + *memtable + " names no memtable (ours, the default, or rocksdb)";
  if (auto compaction = env::get(src, "MIRVAK_KV_COMPACTION"); compaction && !compaction->empty())
    if (!kv::compaction_named(*compaction))
      return "MIRVAK_KV_COMPACTION=" + *compaction + " names no compaction (level, the default, or universal)";
  return std::nullopt;
}

// There are three outcomes: an empty optional for no TLS, a filled one for a pair that was read,
// and a refusal. The flag separates a file that could not be read from a half-made setting, which
// the caller must refuse even with ACME on. Whether the two files belong together is not tested
// here.
std::expected<std::optional<TlsPems>, std::string> read_tls_pems(const env::Source& src, bool* unreadable) {
  if (unreadable) *unreadable = false;
  auto cert_path = env::get(src, "MIRVAK_TLS_CERT");
  auto key_path = env::get(src, "MIRVAK_TLS_KEY");
  // An empty path counts as unset, so one empty and one filled variable is refused as a half-made
  // setting.
  if (cert_path && cert_path->empty()) cert_path.reset();
  if (key_path && key_path->empty()) key_path.reset();
  if (!cert_path && !key_path) return std::optional<TlsPems>{};
  if (!key_path)
    return std::unexpected("MIRVAK_TLS_CERT is set (" + *cert_path +
                           ") but MIRVAK_TLS_KEY is not: set both, or neither for no TLS");
  if (!cert_path)
    return std::unexpected("MIRVAK_TLS_KEY is set (" + *key_path +
                           ") but MIRVAK_TLS_CERT is not: set both, or neither for no TLS");
  TlsPems out{*cert_path, *key_path, {}, {}};
  auto c = read_file(out.cert_path);
  // The key is read only once the certificate has been. Otherwise k is a default value holding an
  // empty string, and the error below is taken from c, so k.error() is called only when k really
  // holds one.
  auto k = c ? read_file(out.key_path) : std::expected<std::string, std::string>{};
  if (!c || !k) {
    if (unreadable) *unreadable = true;
    return std::unexpected(!c ? "MIRVAK_TLS_CERT: " + c.error() : "MIRVAK_TLS_KEY: " + k.error());
  }
  out.cert = std::move(*c);
  out.key = std::move(*k);
  return std::optional<TlsPems>(std::move(out));
}

std::string tls_load_refusal(const TlsPems& pems, std::string_view why) {
  return "MIRVAK_TLS_CERT/MIRVAK_TLS_KEY (" + pems.cert_path + ", " + pems.key_path + ") do not load: " +
         std::string(why);
}

// Each later source replaces the list as a whole and never adds to it, and a source that names no
// server leaves the earlier result standing.
std::vector<std::string> domain_check_upstreams(const env::Source& src) {
  std::vector<std::string> out;
  const std::string listed = env::env_or(src, "MIRVAK_DNS_UPSTREAM", "");
  std::string_view rest = listed;
  while (!rest.empty()) {
    // Blanks around an item are trimmed and empty items skipped, so "a, ,b" gives a and b.
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A refusal from the outbound settings is not reported here; the list simply stays as it was.
  // configuration_issues checks those settings itself before it asks for this list.
  if (auto outbound = mta::outbound_settings_from(src, env::env_or(src, "MIRVAK_HOSTNAME", kDefaultHostname));
      outbound && !outbound->dns_upstreams.empty())
    out = outbound->dns_upstreams;
  if (auto probe = admin::probe_resolver_servers(env::env_or(src, "MIRVAK_DNS_PROBE_RESOLVER", "")); !probe.empty())
    out = std::move(probe);
  return out;
}

std::string resolver_refusal(std::string_view why) {
  return "no usable resolver configuration (" + std::string(why) +
         "): mirvakd looks names up (the hosted domains' DNS check, mail authentication, outbound delivery) through "
         "the host's /etc/resolv.conf unless MIRVAK_DNS_SERVER, MIRVAK_DNS_UPSTREAM or MIRVAK_DNS_PROBE_RESOLVER "
         "names a server: give the host a resolv.conf with a nameserver line, or name a server in MIRVAK_DNS_SERVER";
}

std::vector<env::Issue> configuration_issues(const env::Source& src) {
  std::vector<env::Issue> issues = env::check_environment(src, env::kMirvakd);
  // The checks below read the same settings again and count on values the table check has
  // accepted. Warnings do not stop them.
  if (any_fatal(issues)) return issues;
  // What the start builds from several settings at once, in the order it
  // builds them: the platform DKIM key, the master key of the per-domain
  // keys, outbound delivery.
  const std::string dkim_domain = env::env_or(src, "MIRVAK_DKIM_DOMAIN", kDefaultDkimDomain);
  // load_signer is called only to see whether it succeeds, and only when a key is named, so a
  // missing key is not refused at this point.
  if (auto named = env::get(src, "MIRVAK_DKIM_KEY"); named && !msa::load_signer(src, dkim_domain)) {
    issues.push_back(refused("MIRVAK_DKIM_KEY=" + *named +
                             ": not a usable private key (an RSA key in PKCS#8 PEM; the log says why)"));
    return issues;
  }
  if (const std::string path = env::env_or(src, "MIRVAK_DNS_MASTER_KEY_FILE", ""); !path.empty()) {
    if (auto master = admin::MasterKey::from_file(path); !master) {
      issues.push_back(refused("MIRVAK_DNS_MASTER_KEY_FILE=" + path + ": " + master.error().to_string()));
      return issues;
    }
  }
  // The settings are built and dropped; only the refusal matters.
  if (auto outbound = mta::outbound_settings_from(src, env::env_or(src, "MIRVAK_HELO", queue::default_helo()));
      !outbound) {
    issues.push_back(refused(outbound.error()));
    return issues;
  }
  // What the stages before the listeners refuse: the storage, the
  // registries, the certificate, the HTTP surface.
  const auto first_refusal = [&]() -> std::optional<std::string> {
    if (auto r = object_store_refusal(src)) return r;
    if (auto r = kv_options_refusal(src)) return r;
    if (auto r = body_memory_refusal(src)) return r;
    if (auto r = blob_gc_grace_refusal(src)) return r;
    // The key file is opened only when webhooks are on, so a stale path does no harm while they
    // are off.
    if (env::env_or(src, "MIRVAK_WEBHOOKS", "off") == "on")
      if (const std::string path = env::env_or(src, "MIRVAK_WEBHOOK_KEY_FILE", ""); !path.empty())
        if (auto master = admin::MasterKey::from_file(path); !master)
          return "MIRVAK_WEBHOOK_KEY_FILE=" + path + ": " + master.error().to_string();
    if (auto oauth = auth::OauthConfig::from_env(src); !oauth) return oauth_refusal(oauth.error());
    if (auto directory = auth::LdapDirectory::from_env(src); !directory) return ldap_refusal(directory.error());
    bool unreadable = false;
    auto pems = read_tls_pems(src, &unreadable);
    // With ACME on, a pair not yet on disk is seeded at the start.
    if (!pems && !(unreadable && acme::enabled(src))) return pems.error();
    // The first test asks whether reading worked, the second whether a pair is configured at all.
    // Parsing the two together catches a key that does not fit its certificate.
    if (pems && *pems)
      if (auto tls = http::TlsConfig::from_pem((*pems)->cert, (*pems)->key, std::nullopt,
                                               http::TlsOptions{.http2 = false});
          !tls)
        return tls_load_refusal(**pems, tls.error());
    // If unreadable is still true here, ACME must be on, as the return above has dealt with the
    // other case. The start will then have a certificate, so an HTTPS address is acceptable.
    const bool tls = (pems && *pems) || unreadable;
    if (!tls && !env::env_or(src, "MIRVAK_HTTPS_ADDR", "").empty()) return std::string(kHttpsWithoutTls);
    // An empty list is meaningful: creating the resolver then depends on the host's own
    // configuration, and the failure is reported with the advice in resolver_refusal.
    net::ResolverConfig dns;
    dns.upstreams = domain_check_upstreams(src);
    if (auto resolver = net::Resolver::create(dns); !resolver) return resolver_refusal(resolver.error().message());
    return std::nullopt;
  };
  if (auto r = first_refusal()) issues.push_back(refused(std::move(*r)));
  return issues;
}

int run_check(std::span<const std::string> env_files) {
  std::vector<std::string> files(env_files.begin(), env_files.end());
  if (files.empty()) files.assign(std::begin(kUnitEnvFiles), std::end(kUnitEnvFiles));
  std::string names;
  for (const std::string& f : files) names += (names.empty() ? "" : ", ") + f;
  std::vector<env::Issue> issues;
  // Issues found while reading the files go into the same list as those of the later checks, ahead
  // of them, so a fatal one from a file is the one reported.
  auto read = env::read_env_files(files, issues);
  if (!read) {
    std::fprintf(stderr, "Error: %s\n", read.error().c_str());
    return 1;
  }
  // An empty value is unset, as the start takes it.
  const env::Source src = env::without_unset(*read);
  // Comes before the checks because some of them, such as loading the DKIM key, leave the detailed
  // reason in the log.
  core::log::install(src);
  for (env::Issue& i : configuration_issues(src)) issues.push_back(std::move(i));
  std::string out = env::effective_settings(*read, env::kMirvakd);
  std::size_t warnings = 0;
  // Points into issues, so nothing may be added to that vector from here on: a reallocation would
  // leave the pointer dangling. Only the first fatal issue is shown, while all warnings are
  // printed and counted.
  const env::Issue* first = nullptr;
  for (const env::Issue& i : issues) {
    if (i.fatal) {
      if (!first) first = &i;
      continue;
    }
    ++warnings;
    out += "warning: " + i.message;
    if (!i.value.empty()) out += " value=" + env::debug_quote(i.value);
    out += '\n';
  }
  if (first)
    out += fmt::format("checked {}: the start would be refused\n", names);
  else if (warnings)
    out += fmt::format("checked {}: {} warning{}; the start would go ahead\n", names, warnings,
                       warnings == 1 ? "" : "s");
  else
    out += fmt::format("checked {}: the start would go ahead\n", names);
  core::log::flush();
  std::fputs(out.c_str(), stdout);
  // stdout may be buffered and stderr usually is not. Without this flush the error line could come
  // out ahead of the verdict when both go to the same place.
  std::fflush(stdout);
  if (first) {
    std::fprintf(stderr, "Error: %s\n", env::debug_quote(first->message).c_str());
    return 1;
  }
  return 0;
}

}  // namespace mirvak::daemon
