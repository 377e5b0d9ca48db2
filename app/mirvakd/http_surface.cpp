// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The HTTP stage of start-up: one HTTP listener carrying the JMAP API and
// session resource, the self-service routes, sign-up, response assist and
// the admin API under "/admin/api", under the CORS layer.
#include "admission.hpp"
#include "dav_scheduling.hpp"
#include "jobworker.hpp"
#include "assist.hpp"
#include "jmap_submit.hpp"
#include "portal.hpp"
#include "config_check.hpp"
#include "stages.hpp"

#include "adminapi/account/auth.hpp"
#include "adminapi/router.hpp"
#include "cellproxy/dialer.hpp"
#include "links/create.hpp"
#include "links/serve.hpp"
#include "msa/producers.hpp"
#include "msa/signer_load.hpp"
#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/verify.hpp"
#include "admin/plans/registry.hpp"
#include "core/log.hpp"
#include "davd/server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "jmap/jmap.hpp"
#include "jmap/groupware/projection_cache.hpp"
#include "jmap/push.hpp"
#include "jmap/query/query_cache.hpp"
#include "jmap/websocket.hpp"
#include "mta/setup.hpp"
#include "net/resolver.hpp"
#include "p11/http.hpp"

namespace mirvak::daemon {
namespace {

namespace asio = boost::asio;
namespace env = core::env;

// The DKIM master key for key rotation over the admin API, from
// MIRVAK_DNS_MASTER_KEY_FILE; none when unset or unreadable.
std::shared_ptr<const admin::MasterKey> admin_master_key(const env::Source& src) {
  const std::string path = env::env_or(src, "MIRVAK_DNS_MASTER_KEY_FILE", "");
  if (path.empty()) return nullptr;
  auto master = admin::MasterKey::from_file(path);
  if (!master) {
    MIRVAK_WARN(kTarget, "dkim master key unreadable; key rotation over the admin API is unavailable",
                {"error", master.error().to_string()});
    return nullptr;
  }
  return std::make_shared<const admin::MasterKey>(std::move(*master));
}

// The admin API's shared state: admin authentication from the environment
// with its tokens kept in the store (every node that shares the store
// honours them), the registries, the credential checks of the account
// grants and the mail store.
adminapi::AdminState build_admin_state(const env::Source& src, const kv::Database& db,
                                    const admin::ProvisionRegistry& registry, const auth::Credentials& credentials,
                                    const store::Store& st,
                                    const std::optional<admin::webhooks::WebhookRegistry>& webhooks,
                                    std::shared_ptr<const admin::AtRestReadiness> at_rest) {
  auto auth = std::make_shared<const adminapi::AdminAuth>(
      adminapi::AdminAuth::from_env(src).with_cluster_store(db));
  auth->log_posture();
  adminapi::AdminState state{.domains = admin::DomainRegistry(db).with_webhooks(webhooks),
                          .registry = registry,
                          .credentials = credentials,
                          .auth = std::move(auth),
                          .store = std::make_shared<store::Store>(st),
                          .master_key = admin_master_key(src),
                          .restore_configured =
                              [&] {
                                // Configured as the job worker reads it: set, UTF-8, not only white space.
                                const auto v = env::get(src, "MIRVAK_RESTORE_COMMAND");
                                return v && v->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
                              }(),
                          .cell_id = nullptr,
                          .settings = nullptr,
                          .switches = std::nullopt,
                          .unmet_prerequisites = {},
                          .dns = nullptr,
                          .at_rest = std::move(at_rest),
                          .plans = std::make_shared<const admin::plans::PlanRegistry>(db),
                          .ops = {},
                          .webhooks = webhooks,
                          .jobs = std::nullopt};
  if (auto cell = env::env_or(src, "MIRVAK_CELL_ID", ""); !cell.empty())
    state.cell_id = std::make_shared<const std::string>(std::move(cell));
  return state;
}

asio::awaitable<http::Response> cors(http::Request& request, http::Next next) {
  http::Response response = co_await next(request);
  response.headers.set("access-control-allow-origin", "*");
  co_return response;
}

// This machine's own loopback: 127.0.0.0/8, ::1, or IPv4's loopback mapped.
bool loopback_peer(std::string_view address) {
  if (address.starts_with("::ffff:")) address.remove_prefix(7);
  return address.starts_with("127.") || address == "::1";
}

// A request that hands the server a password or another credential: any
// Authorization header (Basic with a password, a bearer token), and the
// routes whose bodies take a password or a client secret.
bool carries_credential(const http::Request& request) {
  if (request.headers.contains("authorization")) return true;
  if (request.method != "POST") return false;
  const std::string_view path = request.path();
  return path == "/admin/api/oauth/token" || path == "/signup" || path == "/recover/confirm" ||
         path == "/account/password";
}

// Over plain HTTP from another host, a credential would cross the network
// in clear text: refused before any route sees it, as the mail protocols
// refuse a login without TLS off loopback. HTTPS (MIRVAK_HTTPS_ADDR) and
// clients on this machine (a TLS proxy in front of it) are not affected.
asio::awaitable<http::Response> refuse_clear_credentials(http::Request& request, http::Next next) {
  const auto& conn = request.connection;
  if (conn && !conn->tls && !loopback_peer(conn->peer_address) && carries_credential(request)) {
    MIRVAK_DEBUG(kTarget, "credential refused over plain HTTP from another host", {"peer", conn->peer_address},
                 {"path", std::string(request.path())});
    co_return http::Response::problem(
        403, "TLS required",
        "passwords, client secrets and tokens are refused over plain HTTP from another host; use HTTPS "
        "(MIRVAK_HTTPS_ADDR), or a TLS proxy on the server's own machine");
  }
  co_return co_await next(request);
}

// The HTTP listener's admission through the shared limiter: the guard
// lives as long as the connection.
http::Admission http_admission(std::shared_ptr<const hygiene::ConnLimiter> limiter) {
  return [limiter = std::move(limiter)](const std::string& peer) -> std::expected<std::shared_ptr<void>, std::string> {
    auto key = hygiene::IpKey::parse(peer);
    if (!key) return nullptr;
    auto admitted = limiter->try_connect(*key, std::chrono::steady_clock::now());
    if (auto* refusal = std::get_if<hygiene::ConnRefusal>(&admitted))
      return std::unexpected(std::string(hygiene::to_string(*refusal)));
    return std::make_shared<hygiene::ConnGuard>(std::move(std::get<hygiene::ConnGuard>(admitted)));
  };
}

// Tells a link's owner through the daemon's expiry notice mailer.
class ExpiryMail final : public links::ExpiryNotifier {
 public:
  explicit ExpiryMail(msa::LinkExpiryMailer mailer) : mailer_(std::move(mailer)) {}
  void expired(std::string tenant, std::string owner, std::string filename, std::uint64_t downloads) override {
    mailer_.expired(std::move(tenant), std::move(owner), std::move(filename), downloads);
  }

 private:
  msa::LinkExpiryMailer mailer_;
};

// The link-download listener on MIRVAK_LINK_ADDR, only with link
// attachments on; none otherwise.
// The event streams' runtime, its streams counted in each tenant's share
// of the HTTP cap together with the WebSockets.
std::shared_ptr<const jmap::EventSourceRuntime> eventsource_runtime(const env::Source& src) {
  auto runtime = jmap::EventSourceRuntime::from_env(src);
  runtime->live->share_tenants(server_admission(src).push_per_tenant);
  return runtime;
}

StageResult<std::unique_ptr<http::Server>> start_link_downloads(const StartupContext& ctx, const Storage& storage,
                                                                const Registries& registries,
                                                                const PlatformSettings& settings,
                                                                const MailIntake& intake,
                                                                const std::shared_ptr<http::TlsConfig>& tls,
                                                                const http::ServerOptions& options) {
  const env::Source& src = ctx.src;
  if (!intake.mail.links) return std::unique_ptr<http::Server>();
  const std::string& domain = intake.mail.link_domain;
  const std::string addr = env::env_or(src, "MIRVAK_LINK_ADDR", "");
  if (addr.empty()) {
    MIRVAK_ERROR(kTarget,
                 "link-attachments are REWRITING outgoing mail but MIRVAK_LINK_ADDR is unset, so nothing serves "
                 "/d/<token>: set it, or unset MIRVAK_LINK_DOMAIN to turn the feature off",
                 {"domain", domain});
    return std::unique_ptr<http::Server>();
  }
  auto state = std::make_shared<links::DownloadState>();
  state->links = std::make_shared<const links::Links>(storage.st);
  state->host = domain;
  state->guesses = links::guess_limiter();
  if (auto from = env::env_or(src, "MIRVAK_RECOVERY_FROM", ""); !from.empty()) {
    state->expiry = std::make_shared<ExpiryMail>(msa::LinkExpiryMailer(ctx.ex, from, intake.mail.sink));
  } else {
    MIRVAK_INFO(kTarget,
                "expired-link notices have no sender (set MIRVAK_RECOVERY_FROM); an expired link is still refused, "
                "its sender is just not told");
  }
  if (intake.mail.link_scanner)
    state->av = std::make_shared<const links::AvPolicy>(links::AvPolicy{intake.mail.link_scanner, settings.resolver});
  if (auto cell = env::env_or(src, "MIRVAK_CELL_ID", ""); !cell.empty()) state->cell = std::move(cell);
  // Whole numbers from 1 to `max`; unset: the default.
  auto bounded = [&src](const char* name, std::uint64_t fallback,
                        std::uint64_t max) -> std::expected<std::uint64_t, std::string> {
    const std::string text = env::env_or(src, name, "");
    if (text.empty()) return fallback;
    if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6 || std::stoul(text) == 0 ||
        std::stoul(text) > max)
      return std::unexpected(std::string(name) + " must be a whole number from 1 to " + std::to_string(max));
    return std::stoul(text);
  };
  if (auto ca = env::env_or(src, "MIRVAK_CELL_PROXY_CA", ""); ca.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto dialer = cellproxy::CellDialer::create(ca);
    auto proxied = bounded("MIRVAK_LINK_MAX_PROXIED_DOWNLOADS", 4, 9999);
    if (!proxied) return std::unexpected(fail(proxied.error()));
    auto deadline = bounded("MIRVAK_LINK_PROXY_TIMEOUT_SECS", 30, 600);
    if (!deadline) return std::unexpected(fail(deadline.error()));
    if (dialer) {
      state->foreign = std::make_shared<const links::DownloadProxy>(
          std::make_shared<const links::RegistryEndpoints>(registries.cells), domain, std::move(*dialer),
          std::chrono::seconds(*deadline));
      state->proxied = std::make_shared<const links::BufferGate>(ctx.ex, *proxied);
    } else {
      MIRVAK_WARN(kTarget, "cross-cell download proxy disabled: peer CA unusable", {"error", dialer.error()});
    }
  }
  if (auto trusted = env::env_or(src, "MIRVAK_LINK_TRUSTED_PROXIES", ""); !trusted.empty()) {
    auto parsed = links::TrustedProxies::parse(trusted);
    if (!parsed) return std::unexpected(fail("MIRVAK_LINK_TRUSTED_PROXIES: " + parsed.error()));
    state->trusted_proxies = std::make_shared<const links::TrustedProxies>(std::move(*parsed));
  }
  std::uint64_t buffered = 4;
  if (auto text = env::env_or(src, "MIRVAK_LINK_MAX_BUFFERED_DOWNLOADS", ""); !text.empty()) {
    if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 6 || std::stoul(text) == 0)
      return std::unexpected(fail("MIRVAK_LINK_MAX_BUFFERED_DOWNLOADS must be a whole number from 1 to 999999"));
    buffered = std::stoul(text);
  }
  state->buffers = std::make_shared<const links::BufferGate>(ctx.ex, buffered);
  // A link ends with its owner's account: gone, of another tenant, or
  // fenced for deletion; and it is withheld while the owner may not sign in
  // (the account suspended or locked, its tenant not active, or its domain
  // moved to another tenant). A registry that cannot be read refuses nothing.
  state->owner_gone = [registry = registries.registry](std::string tenant,
                                                       std::string owner) -> asio::awaitable<bool> {
    auto account = co_await registry.account_by_address(std::move(owner));
    if (!account) co_return false;
    if (!*account || (*account)->tenant_id != tenant) co_return true;
    const admin::AccountRecord& a = **account;
    if (a.status != admin::AccountStatus::Active && a.status != admin::AccountStatus::Maintenance) co_return true;
    if (!a.tenant_id.empty()) {
      auto t = co_await registry.get_tenant(a.tenant_id);
      if (t && *t && (*t)->status != admin::TenantStatus::Active) co_return true;
    }
    if (!a.domain.empty()) {
      auto standing = co_await registry.domain_standing(a.tenant_id, a.domain);
      if (standing && *standing == admin::DomainStanding::Elsewhere) co_return true;
    }
    co_return false;
  };
  auto server = std::make_unique<http::Server>(ctx.ex, links::router(state), options);
  auto bound = server->listen(addr);
  if (!bound) return std::unexpected(listen_failure("MIRVAK_LINK_ADDR", addr, bound.error()));
  announce_listening(kTarget, "link-attachment downloads listening", {{"dl_addr", bound->to_string()}, {"domain", domain}});
  // The same routes over TLS with the server certificate: the endpoint
  // that peer cells' download proxies reach, published as this cell's
  // download endpoint in the cell map.
  if (const std::string tls_addr = env::env_or(src, "MIRVAK_LINK_TLS_ADDR", ""); !tls_addr.empty()) {
    if (!tls) return std::unexpected(fail("MIRVAK_LINK_TLS_ADDR is set but no TLS certificate is configured"));
    auto tls_bound = server->listen_tls(tls_addr, tls);
    if (!tls_bound) return std::unexpected(listen_failure("MIRVAK_LINK_TLS_ADDR", tls_addr, tls_bound.error()));
    announce_listening(kTarget, "link-attachment downloads listening over TLS for peer cells",
                       {{"dl_tls_addr", tls_bound->to_string()}});
  }
  return server;
}

}  // namespace

StageResult<HttpSurface> start_http_surface(const StartupContext& ctx, const Addresses& addrs,
                                            const Storage& storage, const Registries& registries,
                                            const SeedResult& seeded, const PlatformSettings& settings,
                                            const MailIntake& intake, const std::shared_ptr<http::TlsConfig>& tls,
                                            const auth::Credentials& credentials, http::ServerOptions& http_options) {
  const env::Source& src = ctx.src;
  const kv::Database& db = storage.db;
  const store::Store& st = storage.st;
  const admin::ProvisionRegistry& registry = registries.registry;
  const auto& oauth_verifier = registries.oauth_verifier;
  const auto& resolver = settings.resolver;
  const queue::OpsConfig& ops = settings.ops;
  const InboundChecks& inbound_checks = intake.checks;

  // The JMAP API and session resource, the self-service routes ("/account/",
  // "/recover") and the admin API under "/admin/api", under the CORS layer;
  // sign-up ("/signup", with MIRVAK_SIGNUP); response assist ("/account/ai",
  // with MIRVAK_ASSIST); CalDAV and CardDAV ("/dav" and the well-known
  // paths, with MIRVAK_DAV).
  http::Router app;
  const std::string jmap_base_url = env::get(src, "MIRVAK_JMAP_BASE_URL").value_or("");
  std::shared_ptr<const jmap::WsRuntime> jmap_ws;
  if (auto ws = jmap::WsConfig::from_env(src, jmap_base_url)) {
    MIRVAK_INFO(kTarget, "jmap over websocket on", {"url", ws->url.value_or("")},
                {"max_per_account", ws->max_per_account}, {"max_total", ws->max_total},
                {"tickets", ws->tickets_enabled});
    auto runtime = std::make_shared<jmap::WsRuntime>(std::move(*ws));
    runtime->live->share_tenants(server_admission(src).push_per_tenant);
    jmap_ws = std::move(runtime);
  }
  // Failed Basic logins are limited per address like the line protocols':
  // by the shared limiter, or else by a throttle of JMAP's own.
  auto jmap_throttle = inbound_checks.limiter ? inbound_checks.limiter
                                              : std::make_shared<const hygiene::ConnLimiter>(
                                                    hygiene::LimitsConfig::login_throttle());
  app.merge(jmap::router(jmap::JmapState{st, credentials, jmap_base_url, jmap_throttle, registries.cells,
                                         jmap_ws, std::make_shared<JmapSubmitAdapter>(intake.mail.sink), registry,
                                         eventsource_runtime(src),
                                         jmap::query::QueryCache::from_env(src),
                                         jmap::groupware::ProjectionCache::from_env(src),
                                         jmap::groupware::projection_workers_from_env(src),
                                         server_admission(src).body_budget, server_admission(src).body_shares,
                                         server_admission(src).body_min_rate}));
  // The DAV server: exactly "1", "true" or "on" mount it.
  if (dav_enabled(src)) {
    const std::string strict = env::env_or(src, "MIRVAK_DAV_STRICT_PROPFIND", "off");
    const bool strict_propfind = strict == "1" || strict == "true" || strict == "on";
    // Scheduling mail leaves through the submission pipeline as the writer.
    app.merge(davd::router_with_options(st, credentials, make_schedule_sender(intake.mail.sink), strict_propfind));
    MIRVAK_INFO(kTarget, "caldav/carddav enabled at /dav", {"strict_propfind", strict_propfind});
  } else {
    // The paths still answer, saying why there is nothing there.
    app.merge(davd::disabled_router());
  }
  app.merge(portal_router(src, credentials, intake.mail.sink, jmap_base_url, tls != nullptr,
                          oauth_verifier ? oauth_verifier->config.reauth_max_age_secs : 300, resolver,
                          recovery_mail_check(src, admin::DomainRegistry(db)), st));
  // The account holder's link routes ("/account/links"), with or without
  // link attachments.
  if (!intake.mail.links)
    MIRVAK_INFO(kTarget,
                "POST /account/links is mounted but link-attachments are OFF (no MIRVAK_LINK_DOMAIN): it answers 501 "
                "until one is set");
  // Uploads are read whole into memory: at most so many at once, per
  // account and in all.
  std::size_t uploads_per_account = 2, uploads_total = 8;
  for (auto [name, value] : {std::pair{"MIRVAK_LINK_UPLOADS_PER_ACCOUNT", &uploads_per_account},
                             std::pair{"MIRVAK_LINK_UPLOADS_TOTAL", &uploads_total}}) {
    const std::string text = env::env_or(src, name, "");
    if (text.empty()) continue;
    if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 4 || std::stoul(text) == 0)
      return std::unexpected(fail(std::string(name) + " must be a whole number from 1 to 9999"));
    *value = std::stoul(text);
  }
  app.merge(links::create_router(links::CreateState{
      [credentials](http::Request& req) -> asio::awaitable<std::expected<admin::AccountRecord, http::Response>> {
        std::string source = req.connection ? req.connection->peer_address : std::string();
        co_return co_await adminapi::account::authenticate(credentials, req, std::move(source));
      },
      intake.mail.links, std::make_shared<const links::UploadGate>(uploads_per_account, uploads_total)}));
  // Response assist ("/account/ai", with MIRVAK_ASSIST).
  // At-rest encryption self-service ("/account/encryption", with MIRVAK_P11).
  if (storage.at_rest) {
    MIRVAK_INFO(kTarget, "at-rest encryption self-service at /account/encryption");
    app.merge(p11::http::router(p11::http::EncryptionState(credentials, st)));
  }
  if (auto assist = assist_router(src, credentials, db, seeded.tenant_id, storage.at_rest ? &st : nullptr))
    app.merge(std::move(*assist));
  adminapi::AdminState admin_state =
      build_admin_state(src, db, registry, credentials, st, registries.webhooks, storage.at_rest_readiness);
  // Asynchronous admin jobs (MIRVAK_JOBS=on): the store the admin routes
  // queue into and the worker runs from. The embedded store has one owner
  // per process, so the job store shares the daemon's handle.
  std::optional<admin::jobs::JobStore> job_store;
  const jobworker::Timing job_timing = jobworker::Timing::from_env(ctx.src);
  if (ops.jobs_on)
    job_store.emplace(
        admin::jobs::JobStore(db).with_webhooks(registries.webhooks).with_lease_ms(job_timing.lease_ms));
  admin_state.jobs = job_store;
  admin_state.settings = resolver;
  admin_state.switches = settings.switches;
  // The mail-operations routes: this node's queue and store, what it was
  // started with, and where its alerts and DMARC reports are.
  admin_state.ops.features = ops.summary_json;
  admin_state.ops.alertmanager_url = ops.alert_url;
  admin_state.ops.queue = std::make_shared<const queue::OutboundQueue>(settings.outbound);
  admin_state.ops.store = admin_state.store;
  admin_state.ops.unavailable_settings.insert(ops.unavailable.begin(), ops.unavailable.end());
  admin_state.ops.switches = settings.switches;
  admin_state.ops.host_name = ops.helo;
  if (ops.dmarc) admin_state.ops.dmarc_source = adminapi::OpsDmarcSource{ops.dmarc->address, ops.dmarc->domain};
  if (!inbound_checks.rbl)
    admin_state.unmet_prerequisites.emplace(
        "rbl.enabled", "this node has no DNS blocklist resolver (MIRVAK_RBL_RESOLVER), so blocklists are not checked here");
  if (!intake.mail.av)
    admin_state.unmet_prerequisites.emplace(
        "av.enabled", "this node has no malware scanner address (MIRVAK_AV_CLAMD), so mail is not scanned here");
  // The hosted domains' DNS check asks what outbound delivery asks
  // (MIRVAK_DNS_SERVER), unless MIRVAK_DNS_PROBE_RESOLVER names its servers.
  {
    net::ResolverConfig dns = net::ResolverConfig::from_env();
    dns.upstreams = domain_check_upstreams(src);
    auto verifier = admin::DnsVerifier::from_system(dns);
    if (!verifier) return std::unexpected(config_fail(resolver_refusal(verifier.error())));
    // The platform domain's DKIM record is the platform key's public half.
    if (auto km = msa::load_dkim_key_material(src, registries.dkim_domain))
      if (auto pub = admin::dkimkeys::public_of_pem(km->selector, km->pem))
        (*verifier)->set_platform_key(km->domain, std::move(*pub));
    admin_state.dns = std::move(*verifier);
  }
  app.nest("/admin/api", adminapi::router(std::move(admin_state)));
  app.layer(cors);
  app.layer(refuse_clear_credentials);
  // Every HTTP listener takes the header and body time limits of the
  // environment; the public one admits connections through the per-address
  // limiter the mail listeners share.
  std::vector<std::string> http_warnings;
  http_options = http::ServerOptions::from_env(src, &http_warnings);
  for (const auto& w : http_warnings) MIRVAK_WARN(kTarget, w);
  // The server-wide cap on connections of this listener, counted in the
  // metrics (the metrics listener stays outside it).
  http::ServerOptions capped = http_options;
  capped.conn_cap = server_admission(src).http;
  capped.per_address = server_admission(src).http_per_address;
  capped.pending_per_address = server_admission(src).http_pending_per_address;
  capped.per_tenant = server_admission(src).http_per_tenant;
  capped.per_account = server_admission(src).http_per_account;
  capped.unauth_idle_timeout = std::chrono::seconds(server_admission(src).http_unauth_idle_secs);
  auto http_server = std::make_unique<http::Server>(ctx.ex, std::move(app), capped);
  if (inbound_checks.limiter) http_server->with_admission(http_admission(inbound_checks.limiter));
  auto jmap_bound = http_server->listen(addrs.jmap);
  if (!jmap_bound) return std::unexpected(listen_failure("MIRVAK_JMAP_ADDR", addrs.jmap, jmap_bound.error()));
  announce_listening(kTarget, "jmap + admin api listening", {{"jmap_addr", jmap_bound->to_string()}});
  if (!loopback_peer(jmap_bound->address))
    MIRVAK_WARN(kTarget,
                "the plain-HTTP listener is off loopback: clients on other hosts reach it without TLS, so every "
                "password, client secret and token they send there is refused (HTTPS is MIRVAK_HTTPS_ADDR; a TLS "
                "proxy on this machine reaches it on loopback)",
                {"jmap_addr", jmap_bound->to_string()});
  // The same routes over TLS with the server certificate of the mail
  // listeners (renewed in place by ACME), when an address is given.
  if (const std::string https = env::env_or(src, "MIRVAK_HTTPS_ADDR", ""); !https.empty()) {
    if (!tls) return std::unexpected(config_fail(std::string(kHttpsWithoutTls)));
    auto https_bound = http_server->listen_tls(https, tls);
    if (!https_bound) return std::unexpected(listen_failure("MIRVAK_HTTPS_ADDR", https, https_bound.error()));
    announce_listening(kTarget, "https listening", {{"https_addr", https_bound->to_string()}});
  }
  auto downloads = start_link_downloads(ctx, storage, registries, settings, intake, tls, http_options);
  if (!downloads) return std::unexpected(std::move(downloads).error());
  return HttpSurface{.server = std::move(http_server),
                     .downloads = std::move(*downloads),
                     .job_store = std::move(job_store),
                     .job_timing = job_timing};
}

}  // namespace mirvak::daemon
