// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The HTTP stage of start-up: one HTTP listener carrying the JMAP API and
// session resource, the self-service routes, sign-up, response assist and
// the admin API under "/admin/api", under the CORS layer.
#include "jobworker.hpp"
#include "assist.hpp"
#include "jmap_submit.hpp"
#include "portal.hpp"
#include "stages.hpp"

#include "adminapi/router.hpp"
#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/verify.hpp"
#include "admin/plans/registry.hpp"
#include "core/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "jmap/jmap.hpp"
#include "jmap/push.hpp"
#include "jmap/query/query_cache.hpp"
#include "jmap/websocket.hpp"
#include "mta/setup.hpp"
#include "net/resolver.hpp"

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
                                    const std::optional<admin::webhooks::WebhookRegistry>& webhooks) {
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
                          .at_rest = nullptr,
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
  // with MIRVAK_ASSIST); the DAV routers are not built yet.
  http::Router app;
  const std::string jmap_base_url = env::get(src, "MIRVAK_JMAP_BASE_URL").value_or("");
  std::shared_ptr<const jmap::WsRuntime> jmap_ws;
  if (auto ws = jmap::WsConfig::from_env(src, jmap_base_url)) {
    MIRVAK_INFO(kTarget, "jmap over websocket on", {"url", ws->url.value_or("")},
                {"max_per_account", ws->max_per_account}, {"max_total", ws->max_total},
                {"tickets", ws->tickets_enabled});
    jmap_ws = std::make_shared<const jmap::WsRuntime>(std::move(*ws));
  }
  app.merge(jmap::router(jmap::JmapState{st, credentials, jmap_base_url, inbound_checks.limiter, registries.cells,
                                         jmap_ws, std::make_shared<JmapSubmitAdapter>(intake.mail.sink), registry,
                                         jmap::EventSourceRuntime::from_env(src),
                                         jmap::query::QueryCache::from_env(src)}));
  app.merge(portal_router(src, credentials, intake.mail.sink, jmap_base_url, tls != nullptr,
                          oauth_verifier ? oauth_verifier->config.reauth_max_age_secs : 300, resolver,
                          recovery_mail_check(src, admin::DomainRegistry(db)), st));
  // Response assist ("/account/ai", with MIRVAK_ASSIST).
  if (auto assist = assist_router(src, credentials, db, seeded.tenant_id)) app.merge(std::move(*assist));
  adminapi::AdminState admin_state = build_admin_state(src, db, registry, credentials, st, registries.webhooks);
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
    if (auto outbound = mta::outbound_settings_from(src, addrs.hostname); outbound && !outbound->dns_upstreams.empty())
      dns.upstreams = outbound->dns_upstreams;
    auto verifier = admin::DnsVerifier::from_system(dns);
    if (!verifier) return std::unexpected(fail("domain DNS verifier: " + verifier.error()));
    admin_state.dns = std::move(*verifier);
  }
  app.nest("/admin/api", adminapi::router(std::move(admin_state)));
  app.layer(cors);
  // Every HTTP listener takes the header and body time limits of the
  // environment; the public one admits connections through the per-address
  // limiter the mail listeners share.
  std::vector<std::string> http_warnings;
  http_options = http::ServerOptions::from_env(src, &http_warnings);
  for (const auto& w : http_warnings) MIRVAK_WARN(kTarget, w);
  auto http_server = std::make_unique<http::Server>(ctx.ex, std::move(app), http_options);
  if (inbound_checks.limiter) http_server->with_admission(http_admission(inbound_checks.limiter));
  auto jmap_bound = http_server->listen(addrs.jmap);
  if (!jmap_bound) return std::unexpected(fail(jmap_bound.error()));
  MIRVAK_INFO(kTarget, "jmap + admin api listening", {"jmap_addr", jmap_bound->to_string()});
  // The same routes over TLS with the server certificate of the mail
  // listeners (renewed in place by ACME), when an address is given.
  if (const std::string https = env::env_or(src, "MIRVAK_HTTPS_ADDR", ""); !https.empty()) {
    if (!tls) return std::unexpected(fail("MIRVAK_HTTPS_ADDR is set but no TLS certificate is configured"));
    auto https_bound = http_server->listen_tls(https, tls);
    if (!https_bound) return std::unexpected(fail(https_bound.error()));
    MIRVAK_INFO(kTarget, "https listening", {"https_addr", https_bound->to_string()});
  }
  return HttpSurface{.server = std::move(http_server), .job_store = std::move(job_store), .job_timing = job_timing};
}

}  // namespace mirvak::daemon
