// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The registries stage of start-up: webhooks, provisioning with its OAuth
// resource server and LDAP directory, the cell registry; and the platform
// seed under its span.
#include "config_check.hpp"
#include "stages.hpp"

#include "auth/jwks_source.hpp"
#include "admin/dkimkeys/master_key.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

#include <limits>

namespace mirvak::daemon {
namespace {

namespace env = core::env;

// The webhook registry when MIRVAK_WEBHOOKS is exactly "on", with the
// webhook master key from MIRVAK_WEBHOOK_KEY_FILE. A key file that is named
// but holds no usable key ends the start, naming the variable and the file.
StageResult<std::optional<admin::webhooks::WebhookRegistry>> build_webhooks(const env::Source& src,
                                                                            const kv::Database& db) {
  // Switched off is a success that holds an empty optional, which the caller can tell apart from
  // the error of an unusable key file: the first lets the start go on without webhooks, the second
  // ends it.
  if (env::env_or(src, "MIRVAK_WEBHOOKS", "off") != "on") return std::optional<admin::webhooks::WebhookRegistry>{};
  std::shared_ptr<const admin::MasterKey> key;
  const std::string path = env::env_or(src, "MIRVAK_WEBHOOK_KEY_FILE", "");
  if (path.empty()) {
    MIRVAK_WARN(kTarget,
                "MIRVAK_WEBHOOKS is on but MIRVAK_WEBHOOK_KEY_FILE is unset; this node can DELIVER webhooks but cannot "
                "register an endpoint (an HMAC secret cannot be hashed, so it is sealed or not stored)");
  } else if (auto master = admin::MasterKey::from_file(path); !master) {
    return std::unexpected(config_fail("MIRVAK_WEBHOOK_KEY_FILE=" + path + ": " + master.error().to_string()));
  } else {
    // Stays null when no key file is named; the registry is still built then, without a key to
    // seal endpoint secrets.
    key = std::make_shared<const admin::MasterKey>(std::move(*master));
  }
  // The policy keeps its defaults unless the test switch is exactly "on"; a value such as "true"
  // or "1" changes nothing.
  admin::webhooks::AddressPolicy policy;
  if (env::env_or(src, "MIRVAK_WEBHOOK_TEST_LOOPBACK", "off") == "on") {
    policy.allow_loopback = true;
    MIRVAK_WARN(kTarget,
                "MIRVAK_WEBHOOK_TEST_LOOPBACK is on: webhook endpoints on this machine's loopback addresses are "
                "accepted and posted to; a setting for tests only");
  }
  return std::optional<admin::webhooks::WebhookRegistry>(
      admin::webhooks::WebhookRegistry(db, std::move(key)).with_address_policy(policy));
}

}  // namespace

// Builds the parts in the order they depend on each other: the pause set and the webhooks first,
// because the provisioning registry takes both, then OAuth, LDAP and the cells. The first setting
// that is refused ends the build with its message, and no Registries value is returned.
StageResult<Registries> build_registries(const StartupContext& ctx, const kv::Database& db) {
  const env::Source& src = ctx.src;
  const std::string dkim_domain = env::env_or(src, "MIRVAK_DKIM_DOMAIN", kDefaultDkimDomain);
  // The write fence of tenant moves: the one pause set the store and the
  // registry consult, kept current by the cell tasks.
  const auto pauses = std::make_shared<store::PauseSet>();
  auto built_webhooks = build_webhooks(src, db);
  if (!built_webhooks) return std::unexpected(built_webhooks.error());
  std::optional<admin::webhooks::WebhookRegistry> webhooks = std::move(*built_webhooks);
  // The pause set is shared by pointer, so the registry sees later changes made through the
  // pointer returned in Registries. The webhooks are passed without a move because the same value
  // is moved into the result at the end.
  admin::ProvisionRegistry registry = admin::ProvisionRegistry(db).with_write_fence(pauses).with_webhooks(webhooks);
  // Remains null when OAuth is not configured, so users of Registries must test it first.
  std::shared_ptr<const auth::OauthVerifier> oauth_verifier;
  {
    // There are three outcomes: an error ends the start, an empty optional means OAuth is not
    // configured, and a value switches it on. Hence the two tests, first on the expected and then
    // on the optional inside it.
    auto oauth = auth::OauthConfig::from_env(src);
    if (!oauth) {
      return std::unexpected(config_fail(oauth_refusal(oauth.error())));
    }
    if (*oauth) {
      MIRVAK_INFO(kTarget, "OAuth resource server on; bearer tokens from this issuer are accepted",
                  {"issuer", (*oauth)->issuer}, {"audience", (*oauth)->audience}, {"claim", (*oauth)->address_claim});
      auto jwks = std::make_shared<auth::HttpsJwks>((*oauth)->jwks_uri, std::nullopt, auth::HttpsJwks::Clock{},
                                                     std::chrono::seconds((*oauth)->jwks_fresh_secs));
      // The first star opens the expected, the second the optional. The verifier receives the
      // configuration together with the key source built from its jwks_uri.
      oauth_verifier = std::make_shared<const auth::OauthVerifier>(auth::OauthVerifier{**oauth, std::move(jwks)});
    }
  }
  {
    // Read like the OAuth settings: an error ends the start, while an empty result leaves the
    // registry without a directory.
    auto directory = auth::LdapDirectory::from_env(src);
    if (!directory) {
      return std::unexpected(config_fail(ldap_refusal(directory.error())));
    }
    if (*directory) {
      const auto& cfg = (**directory)->directory().config();
      std::string domains = "[";
      // Writes the list for the log as ["a.example", "b.example"]; the separator goes before each
      // entry but the first, and no domains give [].
      for (std::size_t i = 0; i < cfg.domains.size(); ++i)
        domains += (i ? ", \"" : "\"") + cfg.domains[i] + "\"";
      domains += "]";
      MIRVAK_INFO(kTarget,
                  "external directory on; these domains authenticate against it and their                      "
                  "local passwords are not consulted",
                  {"domains", domains}, {"auto_provision", cfg.auto_provision});
      // with_ldap returns a registry, so its result must be assigned back, and this has to happen
      // before the registry is moved into the result.
      registry = registry.with_ldap(**directory);
    }
  }

  // ---- Cell registry -----------------------------------------------------
  cells::CellRegistry cells(db, env::env_or(src, "MIRVAK_CELL_ID", "cell-dev-1"));
  {
    constexpr std::uint64_t kDefaultStalenessMs = 21'600'000;
    const auto secs = parse_u64(env::env_or(src, "MIRVAK_CELL_SERVING_STALENESS_SECS", "21600"));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Converts seconds to milliseconds without wrapping: 90 becomes 90000, and a value above kMax
    // / 1000 is held at kMax. Text that does not parse gives 21,600,000 ms, the same six hours as
    // the default of 21600 seconds.
    cells.set_serving_staleness_ms(!secs ? kDefaultStalenessMs : (*secs > kMax / 1000 ? kMax : *secs * 1000));
  }
  return Registries{.dkim_domain = dkim_domain,
                    .pauses = pauses,
                    .webhooks = std::move(webhooks),
                    .registry = std::move(registry),
                    .oauth_verifier = std::move(oauth_verifier),
                    .cells = std::move(cells)};
}

boost::asio::awaitable<SeedResult> seed(const StartupContext& ctx, const kv::Database& db,
                                        const Registries& registries) {
  // Matters only when the seed writes a new domain record; one that is already registered keeps
  // its own selectors.
  const std::string selector = env::env_or(ctx.src, "MIRVAK_DKIM_SELECTOR", "qvl1");
  // Held in an optional so that the span can be ended by reset() at a chosen point, not when the
  // coroutine's frame is destroyed.
  std::optional<core::trace::Span> seed_span(std::in_place, "platform.seed", ctx.span);
  seed_span->field("domain", registries.dkim_domain);
  SeedResult seeded = co_await seed_platform(db, registries.registry, registries.dkim_domain, selector);
  // Here "created" means that the seed found no existing domain record.
  seed_span->field("created", !seeded.existing.has_value()).field("tenant", seeded.tenant_id);
  seed_span.reset();
  co_return seeded;
}

}  // namespace mirvak::daemon
