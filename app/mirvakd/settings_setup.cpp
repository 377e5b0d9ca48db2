// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The settings stage of start-up: the message size cap, the platform layer
// of the settings and the switches, the settings resolver, the outbound
// queue with the operations state, the outbound caps; and the TLS state.
#include "acme.hpp"
#include "config_check.hpp"
#include "sender_accounts.hpp"
#include "stages.hpp"

#include "acme/csr.hpp"
#include "admin/domains/settings_source.hpp"
#include "admin/registry/settings_source.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "http/tls.hpp"
#include "net/blocking.hpp"
#include "net/runtime.hpp"
#include "settings/registry.hpp"

#include <fstream>
#include <limits>
#include <sstream>

namespace mirvak::daemon {

namespace asio = boost::asio;
namespace env = core::env;
namespace acme_csr = mirvak::acme::csr;

std::uint64_t now_secs() {
  auto s = core::now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be read");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(path + ": read failed");
  return ss.str();
}

Addresses read_addresses(const env::Source& src) {
  return Addresses{.smtp = env::env_or(src, "MIRVAK_SMTP_ADDR", "127.0.0.1:2525"),
                   .imap = env::env_or(src, "MIRVAK_IMAP_ADDR", "127.0.0.1:1143"),
                   .jmap = env::env_or(src, "MIRVAK_JMAP_ADDR", "127.0.0.1:8080"),
                   .hostname = env::env_or(src, "MIRVAK_HOSTNAME", kDefaultHostname)};
}

namespace {

// The per-account outbound caps of the submission path; none when both
// limits are 0.
std::expected<std::shared_ptr<const hygiene::OutboundLimits>, std::string> build_outbound_caps(const env::Source& src,
                                                                                              const kv::Database& db) {
  const std::string per_hour_text = env::env_or(src, "MIRVAK_OUTBOUND_MSGS_PER_HOUR", "0");
  const std::string per_day_text = env::env_or(src, "MIRVAK_OUTBOUND_RCPTS_PER_DAY", "0");
  // The parser's error texts.
  auto why = [](std::string_view t) -> std::string {
    if (t.empty()) return "cannot parse integer from empty string";
    std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
      return "number too large to fit in target type";
    return "invalid digit found in string";
  };
  auto per_hour = parse_u64(per_hour_text);
  if (!per_hour) return std::unexpected("MIRVAK_OUTBOUND_MSGS_PER_HOUR: " + why(per_hour_text));
  auto per_day = parse_u64(per_day_text);
  if (!per_day) return std::unexpected("MIRVAK_OUTBOUND_RCPTS_PER_DAY: " + why(per_day_text));
  const bool autolock = env::env_or(src, "MIRVAK_OUTBOUND_AUTOLOCK", "off") == "on";
  if (*per_hour == 0 && *per_day == 0) return nullptr;
  MIRVAK_INFO(kTarget, "outbound rate limits on submission", {"per_hour", *per_hour}, {"per_day", *per_day},
              {"autolock", autolock});
  return std::make_shared<const hygiene::OutboundLimits>(db, *per_hour, *per_day, autolock);
}

// The server certificate of the TLS endpoints, replaceable while running.
// Nothing when no certificate is configured; a refusal naming the variable
// and the file when one is configured but cannot be used, so that a typo in
// a path never leaves the listeners taking passwords in the clear.
asio::awaitable<std::expected<std::shared_ptr<http::TlsConfig>, std::string>> load_tls_state(const env::Source& src,
                                                                                            net::BlockingPool& pool) {
  using Result = std::expected<std::shared_ptr<http::TlsConfig>, std::string>;
  bool unreadable = false;
  auto read_both = [&] { return read_tls_pems(src, &unreadable); };
  auto read = co_await net::run_blocking(pool, read_both);
  if (read && !*read) co_return Result(nullptr);
  if (!read && !unreadable) co_return std::unexpected(read.error());
  TlsPems pems;
  if (read) {
    pems = std::move(**read);
  } else {
    if (!acme::enabled(src)) co_return std::unexpected(read.error());
    pems.cert_path = *env::get(src, "MIRVAK_TLS_CERT");
    pems.key_path = *env::get(src, "MIRVAK_TLS_KEY");
    // ACME issues the certificate later: serve a self-signed one meanwhile.
    auto placeholder = acme_csr::self_signed(acme::domains(src));
    if (!placeholder) co_return std::unexpected("acme: self-signed placeholder failed: " + placeholder.error());
    auto write_placeholder = [&] {
      (void)acme::write_secret_file(pems.cert_path, placeholder->first, 0644);
      (void)acme::write_secret_file(pems.key_path, placeholder->second, 0600);
    };
    co_await net::run_blocking(pool, write_placeholder);
    MIRVAK_WARN(kTarget, "MIRVAK_ACME on with no cert on disk; seeded a self-signed placeholder pending first issuance");
    pems.cert = std::move(placeholder->first);
    pems.key = std::move(placeholder->second);
  }
  // One certificate for mail protocols: no application protocols announced.
  auto tls = http::TlsConfig::from_pem(pems.cert, pems.key, std::nullopt, http::TlsOptions{.http2 = false});
  if (!tls) co_return std::unexpected(tls_load_refusal(pems, tls.error()));
  co_return Result(std::move(*tls));
}

}  // namespace

StageResult<PlatformSettings> read_platform_settings(const StartupContext& ctx, const Storage& storage,
                                                     const Registries& registries) {
  const env::Source& src = ctx.src;
  const kv::Database& db = storage.db;
  const admin::ProvisionRegistry& registry = registries.registry;

  std::uint64_t max_message_bytes =
      parse_u64(env::env_or(src, "MIRVAK_MAX_MESSAGE_BYTES", "104857600")).value_or(104857600);
  MIRVAK_INFO(kTarget, "maximum accepted message size (SIZE advertised in EHLO)",
              {"max_message_bytes", max_message_bytes});

  // ---- Platform settings and switches -------------------------------------
  const auto hard_cap = static_cast<std::int64_t>(
      std::min<std::uint64_t>(max_message_bytes, std::numeric_limits<std::int64_t>::max()));
  auto defaults =
      std::make_shared<const settings::PlatformDefaults>(platform_defaults(src, hard_cap, storage.modes.spam));
  settings::Switches switches = settings::Switches::from_fallbacks();
  {
    static constexpr std::string_view kSwitchKeys[] = {
        "hygiene.enabled",  "hygiene.greylist", "rbl.enabled",           "rbl.enforce",
        "mailauth.enabled", "mailauth.enforce", "av.enabled",            "smtp.verify_recipients",
        "smtp.subaddress",  "spam.enabled",     "spam.autofile",         "spam.autolearn"};
    for (std::size_t i = 0; i < std::size(kSwitchKeys); ++i) {
      const auto* s = settings::registry::get(kSwitchKeys[i]);
      auto v = s ? defaults->get(*s) : std::nullopt;
      if (v && v->is_bool()) switches.set(i, v->as_bool());
    }
  }
  // One settings resolver, shared by every component that resolves settings
  // for an account; the platform switch refresh installs its platform copy.
  const auto resolver = std::make_shared<const settings::SettingsResolver>(
      db, std::make_shared<const admin::RegistryDomainSource>(admin::DomainRegistry(db)),
      std::make_shared<const admin::RegistryAccountSource>(registry), defaults);
  resolver->publish_spam_policy(switches);

  // ---- Outbound queue and operations state --------------------------------
  // The persisted outbound queue under the node's HELO name, and what the
  // mail-operations endpoints report about this node: the settings it cannot
  // honour and the configuration summary. The queue runner, the submission
  // pipeline and the operations endpoints share this one queue.
  queue::OpsConfig ops = queue::read_ops_config(src);
  queue::OutboundQueue outbound = queue::make_outbound_queue(db, ops.helo);
  // Bounces find their sender through the directory (any letter case, an
  // alias); a sender without an account here gets them as outbound mail with
  // the null sender.
  outbound.with_sender_accounts(std::make_shared<RegistrySenderAccounts>(registry));
  // A queued body is released to the collection like a purged message's
  // once its entry is settled for good.
  outbound.with_bodies(storage.blobs, storage.modes.blob_gc_grace_secs);

  // ---- Outgoing mail: the caps the submission sink counts against ---------
  auto caps = build_outbound_caps(src, db);
  if (!caps) return std::unexpected(fail(caps.error()));
  return PlatformSettings{.max_message_bytes = max_message_bytes,
                          .defaults = std::move(defaults),
                          .switches = std::move(switches),
                          .resolver = resolver,
                          .ops = std::move(ops),
                          .outbound = std::move(outbound),
                          .caps = std::move(*caps)};
}

asio::awaitable<StageResult<std::shared_ptr<http::TlsConfig>>> load_tls(const StartupContext& ctx,
                                                                       const kv::Database& db) {
  const bool acme_on = acme::enabled(ctx.src);
  auto loaded = co_await load_tls_state(ctx.src, ctx.rt.blocking_pool());
  if (!loaded) co_return std::unexpected(config_fail(loaded.error()));
  std::shared_ptr<http::TlsConfig> tls = std::move(*loaded);
  if (!tls) {
    MIRVAK_WARN(kTarget, "no MIRVAK_TLS_CERT/MIRVAK_TLS_KEY; SMTP runs without STARTTLS");
    if (acme_on) MIRVAK_ERROR(kTarget, "MIRVAK_ACME on but TLS could not initialise; renewal loop not started");
  } else if (acme_on) {
    acme::spawn_renewal(ctx.ex, ctx.src, tls, ctx.rt.blocking_pool(), db);
  }
  co_return tls;
}

}  // namespace mirvak::daemon
