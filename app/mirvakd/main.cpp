// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// mirvakd: reads its configuration from the environment, opens the store,
// seeds the platform records, binds its listeners, starts its background
// tasks and runs until the interrupt signal.
#include "acceptance.hpp"
#include "cells.hpp"
#include "assist.hpp"
#include "classify.hpp"
#include "dmarcreport.hpp"
#include "text_index.hpp"
#include "webhookworker.hpp"
#include "mail_adapters.hpp"
#include "portal.hpp"
#include "milter.hpp"
#include "seed.hpp"
#include "sender_accounts.hpp"
#include "startup.hpp"

#include "admin/credentials/jwks_source.hpp"
#include "admin/credentials/oauth.hpp"
#include "admin/credentials/verify.hpp"
#include "hygiene/engine.hpp"
#include "hygiene/limits.hpp"
#include "hygiene/outbound.hpp"
#include "hygiene/rbl.hpp"
#include "mailauth/verifier.hpp"
#include "milter/metrics.hpp"
#include "msa/producers.hpp"
#include "msa/signer_load.hpp"
#include "admin/api/router.hpp"
#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/verify.hpp"
#include "admin/plans/registry.hpp"
#include "admin/registry/registry.hpp"
#include "jmap_submit.hpp"
#include "admin/registry/settings_source.hpp"
#include "admin/usage/recorder.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/span.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "imap/server.hpp"
#include "imap/summary.hpp"
#include "jmap/jmap.hpp"
#include "jmap/push.hpp"
#include "jmap/websocket.hpp"
#include "managesieve/server.hpp"
#include "pop3/server.hpp"
#include "kv/database.hpp"
#include "msa/sweep.hpp"
#include "mta/setup.hpp"
#include "net/blocking.hpp"
#include "net/connector.hpp"
#include "net/resolver.hpp"
#include "net/runtime.hpp"
#include "net/spawn.hpp"
#include "otlp/exporter.hpp"
#include "queue/ops.hpp"
#include "jobworker.hpp"
#include "queue/runner.hpp"
#include "settings/registry.hpp"
#include "settings/resolver.hpp"
#include "settings/switch_refresh.hpp"
#include "settings/switches.hpp"
#include "smtp/server.hpp"
#include "store/write/batch.hpp"
#include "store/blobs/blob.hpp"
#include "store/push/push.hpp"
#include "store/store.hpp"
#include "store/writefence.hpp"

#include <malloc.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

namespace mirvak::daemon {
namespace {

namespace asio = boost::asio;
namespace env = core::env;

// How the main task ends when it does not run to the interrupt.
struct Failure {
  std::string text;
  int code = 1;  // 2: already logged, the process ends without the "Error:" line
};
using MainResult = std::expected<void, Failure>;

Failure fail(std::string text) { return Failure{std::move(text), 1}; }

constexpr std::string_view kDefaultHostname = "mail.mirvak.test";
constexpr std::string_view kDefaultDkimDomain = "mirvak.test";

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

// The server certificate of the TLS endpoints, replaceable while running.
// Nothing when no certificate is configured or it does not load.
asio::awaitable<std::shared_ptr<http::TlsConfig>> load_tls_state(const env::Source& src, net::BlockingPool& pool) {
  auto cert_path = env::get(src, "MIRVAK_TLS_CERT");
  auto key_path = env::get(src, "MIRVAK_TLS_KEY");
  if (!cert_path || !key_path) co_return nullptr;
  auto read_both = [&]() -> std::expected<std::pair<std::string, std::string>, std::string> {
    auto c = read_file(*cert_path);
    if (!c) return std::unexpected(c.error());
    auto k = read_file(*key_path);
    if (!k) return std::unexpected(k.error());
    return std::pair{std::move(*c), std::move(*k)};
  };
  auto pems = co_await net::run_blocking(pool, read_both);
  if (!pems) co_return nullptr;
  // One certificate for mail protocols: no application protocols announced.
  auto tls = http::TlsConfig::from_pem(pems->first, pems->second, std::nullopt, http::TlsOptions{.http2 = false});
  if (!tls) {
    MIRVAK_ERROR(kTarget, "STARTTLS disabled: cannot load TLS cert/key", {"error", tls.error()});
    co_return nullptr;
  }
  co_return std::move(*tls);
}

// Samples the blob-collection backlog into its gauges every interval.
asio::awaitable<void> blob_gc_sampler(store::Store st, std::chrono::seconds interval, std::uint64_t cap) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto pending = co_await st.blob_gc_count_bounded(std::nullopt, cap);
    auto due = co_await st.blob_gc_count_bounded(now_secs(), cap);
    if (pending && due) {
      core::metrics::BLOB_GC_PENDING.set(pending->count);
      core::metrics::BLOB_GC_DUE.set(due->count);
      core::metrics::BLOB_GC_COUNT_CAPPED.set(pending->capped || due->capped ? 1 : 0);
    } else {
      MIRVAK_WARN(kTarget, "blob-collection backlog sample failed",
                  {"error", pending ? due.error().to_string() : pending.error().to_string()});
    }
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The end of mail intake, before the runtime goes: the outbound runner and
// the SMTP accept loops stop, then the delivery batcher commits and answers
// what it has queued and refuses the rest, and the hygiene engine stores the
// outcome reports it holds, so that nothing of it is left to run while the
// runtime is torn down. Sessions still open get a temporary
// failure for what they had not been answered yet.
asio::awaitable<void> stop_delivery(const std::shared_ptr<queue::QueueRunner>& runner,
                                    std::vector<std::shared_ptr<smtp::Listener>> listeners,
                                    const std::optional<store::batch::DeliveryBatcher>& batcher,
                                    const std::shared_ptr<const hygiene::Hygiene>& hygiene) {
  runner->stop();
  for (const auto& listener : listeners)
    if (listener) listener->stop();
  if (batcher) co_await batcher->shutdown();
  // Outcome reports of accepted messages still on their way to the store.
  if (hygiene) co_await hygiene->settle();
}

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
// The webhook registry when MIRVAK_WEBHOOKS is exactly "on", with the
// webhook master key from MIRVAK_WEBHOOK_KEY_FILE when it loads.
std::optional<admin::webhooks::WebhookRegistry> build_webhooks(const env::Source& src, const kv::Database& db) {
  if (env::env_or(src, "MIRVAK_WEBHOOKS", "off") != "on") return std::nullopt;
  std::shared_ptr<const admin::MasterKey> key;
  const std::string path = env::env_or(src, "MIRVAK_WEBHOOK_KEY_FILE", "");
  if (path.empty()) {
    MIRVAK_WARN(kTarget,
                "MIRVAK_WEBHOOKS is on but MIRVAK_WEBHOOK_KEY_FILE is unset; this node can DELIVER webhooks but cannot "
                "register an endpoint (an HMAC secret cannot be hashed, so it is sealed or not stored)");
  } else if (auto master = admin::MasterKey::from_file(path); !master) {
    MIRVAK_WARN(kTarget, "webhook master key unreadable; endpoint registration unavailable",
                {"error", master.error().to_string()});
  } else {
    key = std::make_shared<const admin::MasterKey>(std::move(*master));
  }
  admin::webhooks::AddressPolicy policy;
  if (env::env_or(src, "MIRVAK_WEBHOOK_TEST_LOOPBACK", "off") == "on") {
    policy.allow_loopback = true;
    MIRVAK_WARN(kTarget,
                "MIRVAK_WEBHOOK_TEST_LOOPBACK is on: webhook endpoints on this machine's loopback addresses are "
                "accepted and posted to; a setting for tests only");
  }
  return admin::webhooks::WebhookRegistry(db, std::move(key)).with_address_policy(policy);
}

// The delivery worker's trust store: the system roots, or exactly the CA
// certificates of MIRVAK_WEBHOOK_TEST_CA_FILE (tests' own receivers).
std::expected<std::shared_ptr<const net::TrustStore>, std::string> webhook_trust(const env::Source& src) {
  const std::string path = env::env_or(src, "MIRVAK_WEBHOOK_TEST_CA_FILE", "");
  if (path.empty()) return std::shared_ptr<const net::TrustStore>{};
  auto pem = read_file(path);
  if (!pem) return std::unexpected("MIRVAK_WEBHOOK_TEST_CA_FILE: " + pem.error());
  auto trust = net::TrustStore::from_pem(*pem);
  if (!trust) return std::unexpected("MIRVAK_WEBHOOK_TEST_CA_FILE: " + trust.error().to_string());
  MIRVAK_WARN(kTarget, "webhook receivers are verified against MIRVAK_WEBHOOK_TEST_CA_FILE, not the system roots");
  return std::move(*trust);
}

// The webhook tasks: the snapshot warmed once here, then the refresh loop
// and, on a node that holds the webhook master key, the delivery worker (a
// node without it could only give up the deliveries it claimed, so it leaves
// them to a node that can sign them).
asio::awaitable<MainResult> start_webhook_tasks(const env::Source& src, asio::any_io_executor ex,
                                                const admin::webhooks::WebhookRegistry& webhooks) {
  auto trust = webhook_trust(src);
  if (!trust) co_return std::unexpected(fail(trust.error()));
  if (auto warmed = co_await webhooks.refresh_snapshot())
    MIRVAK_INFO(kTarget, "webhook delivery on; endpoint snapshot warmed", {"endpoints", static_cast<std::uint64_t>(*warmed)});
  else
    MIRVAK_WARN(kTarget,
                "webhook delivery on but the endpoint list could not be read at boot; events are DROPPED until a "
                "refresh succeeds",
                {"error", warmed.error().to_string()});
  net::spawn(ex, webhookworker::refresh_loop(webhooks), "webhook endpoint refresh");
  if (!webhooks.has_key()) {
    MIRVAK_WARN(kTarget,
                "no webhook master key on this node, so it cannot sign deliveries: the delivery worker is not started "
                "here and queued deliveries wait for a node that holds the key");
    co_return MainResult{};
  }
  auto sender = std::make_shared<webhookworker::HttpsSender>(webhooks.address_policy(), std::move(*trust));
  net::spawn(ex, webhookworker::run(webhookworker::worker_id(), webhooks, std::move(sender)), "webhook delivery worker");
  co_return MainResult{};
}

admin::AdminState build_admin_state(const env::Source& src, const kv::Database& db,
                                    const admin::ProvisionRegistry& registry, const admin::Credentials& credentials,
                                    const store::Store& st,
                                    const std::optional<admin::webhooks::WebhookRegistry>& webhooks) {
  auto auth = std::make_shared<const admin::auth::AdminAuth>(
      admin::auth::AdminAuth::from_env(src).with_cluster_store(db));
  auth->log_posture();
  admin::AdminState state{.domains = admin::DomainRegistry(db).with_webhooks(webhooks),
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

asio::awaitable<http::Response> metrics_handler(http::Request&) {
  core::trace::Span span("metrics.scrape", core::trace::SpanContext{});
  http::Response r = http::Response::text(200, core::metrics::render() + milter::metrics::render());
  r.headers.set("content-type", "text/plain; version=0.0.4; charset=utf-8");
  co_return r;
}

// The inbound SMTP server's checks: the hygiene engine (greylisting), the
// DNS blocklist client, and the per-address limiter every listener shares.
struct InboundChecks {
  std::shared_ptr<const hygiene::Hygiene> hygiene;
  std::shared_ptr<const hygiene::Rbl> rbl;
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
};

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

// "a.b.c.d:port" or "[v6]:port" as the resolver address form "addr@port".
std::expected<std::string, std::string> parse_socket_addr(std::string_view text) {
  const std::string_view bad = "invalid socket address syntax";
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(std::string(bad));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(bad));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec || (text.starts_with('[') != addr.is_v6()) || port.empty() || port.front() == '+')
    return std::unexpected(std::string(bad));
  auto p = parse_u64(port);
  if (!p || *p > 65535) return std::unexpected(std::string(bad));
  return addr.to_string() + "@" + std::to_string(*p);
}

std::expected<InboundChecks, std::string> build_inbound_checks(const env::Source& src, const kv::Database& db) {
  InboundChecks out;
  const std::string hygiene_mode = env::env_or(src, "MIRVAK_HYGIENE", "scan");
  if (hygiene_mode != "off")
    out.hygiene = std::make_shared<const hygiene::Hygiene>(db, 60, 5, hygiene_mode == "greylist");

  const std::string rbl_mode = env::env_or(src, "MIRVAK_RBL", "off");
  std::optional<std::string> resolver;
  if (auto text = env::get(src, "MIRVAK_RBL_RESOLVER")) {
    auto parsed = parse_socket_addr(*text);
    if (!parsed) return std::unexpected("MIRVAK_RBL_RESOLVER: " + parsed.error());
    resolver = *parsed;
  }
  bool build_rbl = true, enforce = false;
  std::string mode_text = rbl_mode;
  if (rbl_mode == "enforce") enforce = true;
  else if (rbl_mode == "off") {
    build_rbl = resolver.has_value();
    mode_text = "observe";
  } else if (rbl_mode != "observe") {
    return std::unexpected("MIRVAK_RBL must be off|observe|enforce, got " + env::debug_quote(rbl_mode));
  }
  if (build_rbl) {
    if (!resolver)
      return std::unexpected(
          "MIRVAK_RBL is on but MIRVAK_RBL_RESOLVER is unset; it must name a LOCAL recursive resolver (e.g. "
          "127.0.0.1:5335) — never a public one");
    hygiene::RblConfig config;
    const std::string zone_text = env::env_or(src, "MIRVAK_RBL_ZONES", "zen.spamhaus.org");
    for (std::size_t start = 0; start <= zone_text.size();) {
      std::size_t comma = zone_text.find(',', start);
      if (comma == std::string::npos) comma = zone_text.size();
      std::string_view z = core::trim_white_space(std::string_view(zone_text).substr(start, comma - start));
      start = comma + 1;
      while (z.ends_with('.')) z.remove_suffix(1);
      if (z.empty()) continue;
      std::string zone(z);
      for (auto& c : zone)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      config.zones.push_back(std::move(zone));
    }
    if (config.zones.empty()) return std::unexpected("MIRVAK_RBL_ZONES parsed to nothing");
    std::string zones = "[";
    for (std::size_t i = 0; i < config.zones.size(); ++i) zones += (i ? ", " : "") + env::debug_quote(config.zones[i]);
    zones += "]";
    MIRVAK_INFO(kTarget, "rbl client built (the rbl.enabled switch decides whether it is consulted)",
                {"mode", mode_text}, {"zones", zones}, {"resolver", *env::get(src, "MIRVAK_RBL_RESOLVER")});
    config.resolver = *resolver;
    config.enforce = enforce;
    out.rbl = std::make_shared<const hygiene::Rbl>(std::move(config));
  }

  const auto limits = hygiene::LimitsConfig::from_env();
  if (limits.conns_per_ip != 0 || limits.conn_rate != 0 || limits.auth_fails != 0 || limits.rcpt_fails != 0) {
    MIRVAK_INFO(kTarget, "per-IP connection/auth limits on",
                {"limits_cfg", fmt::format("LimitsConfig {{ window_secs: {}, conns_per_ip: {}, conn_rate: {}, "
                                           "auth_fails: {}, rcpt_fails: {} }}",
                                           limits.window_secs, limits.conns_per_ip, limits.conn_rate,
                                           limits.auth_fails, limits.rcpt_fails)});
    out.limiter = std::make_shared<const hygiene::ConnLimiter>(limits);
  }
  return out;
}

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

// `store` receives the store handle as soon as it is open, so that the
// caller can close the store between stopping the runtime and dropping it.
// Send mode's report job and its pass loop; without a sender address or a
// resolver no job is built and reporting stays at recording.
void start_dmarc_reports(const env::Source& src, const asio::any_io_executor& ex, const store::Store& st,
                         const std::string& helo, std::shared_ptr<msa::MsaSink> sink, bool platform_signer) {
  const std::string from = env::env_or(src, "MIRVAK_DMARC_REPORT_FROM", "");
  if (from.empty()) {
    MIRVAK_ERROR(kTarget,
                 "MIRVAK_DMARC_REPORT=send but MIRVAK_DMARC_REPORT_FROM is unset; observations are being recorded "
                 "and NO reports will be sent");
    return;
  }
  // Reports go out through submission, which signs mail for other domains
  // or refuses it.
  if (!platform_signer)
    MIRVAK_WARN(kTarget,
                "MIRVAK_DMARC_REPORT=send but MIRVAK_DKIM_KEY is unset: report mail to other domains is refused "
                "unless a DKIM key of the report sender's domain is stored",
                {"from", from});
  // Report destinations are looked up through the name servers mail
  // authentication and outbound delivery ask.
  net::ResolverConfig dns = net::ResolverConfig::from_env();
  if (auto outbound = mta::outbound_settings_from(src, helo); outbound && !outbound->dns_upstreams.empty())
    dns.upstreams = outbound->dns_upstreams;
  auto txt = dmarcreport::LiveTxt::from_system(dns);
  if (!txt) {
    MIRVAK_ERROR(kTarget, "dmarc report sender has no resolver; NO reports will be sent", {"error", txt.error()});
    return;
  }
  const auto interval = parse_u64(env::env_or(src, "MIRVAK_DMARC_REPORT_INTERVAL_SECS", "3600")).value_or(3600);
  const auto min_messages = parse_u64(env::env_or(src, "MIRVAK_DMARC_REPORT_MIN_MESSAGES", "1")).value_or(1);
  // Tests only: a floor below 60 seconds between passes (1 to 60).
  const auto floor = std::clamp<std::uint64_t>(
      parse_u64(env::env_or(src, "MIRVAK_DMARC_REPORT_INTERVAL_FLOOR_SECS", "60")).value_or(60), 1, 60);
  auto job = std::make_shared<dmarcreport::ReportJob>(dmarcreport::ReportJob{
      .txt = std::move(*txt),
      .sender = std::make_shared<dmarcreport::SenderOf<msa::MsaReportSender>>(
          std::make_shared<msa::MsaReportSender>(from, std::move(sink))),
      .org_name = env::env_or(src, "MIRVAK_DMARC_REPORT_ORG", helo),
      .submitter = helo,
      .from = from,
      .contact = env::env_or(src, "MIRVAK_DMARC_REPORT_CONTACT", from),
      .store = st,
      .min_messages = min_messages,
  });
  MIRVAK_INFO(kTarget, "dmarc aggregate reports will be sent daily", {"from", from}, {"interval", interval},
              {"min_messages", min_messages});
  net::spawn(ex, dmarcreport::run_report_loop(std::move(job), interval, floor), "dmarc aggregate report pass");
}

asio::awaitable<MainResult> main_task(net::Runtime& rt, env::Source src, std::optional<kv::Database>& store) {
  auto ex = co_await asio::this_coro::executor;
  // Start-up is one span; the steps that wait on the store are its children.
  std::optional<core::trace::Span> startup(std::in_place, "mirvakd.startup", core::trace::SpanContext{});
  const core::trace::SpanContext startup_ctx = startup->context();

  // ---- Listener addresses and host name ---------------------------------
  const std::string smtp_addr = env::env_or(src, "MIRVAK_SMTP_ADDR", "127.0.0.1:2525");
  const std::string imap_addr = env::env_or(src, "MIRVAK_IMAP_ADDR", "127.0.0.1:1143");
  const std::string jmap_addr = env::env_or(src, "MIRVAK_JMAP_ADDR", "127.0.0.1:8080");
  const std::string hostname = env::env_or(src, "MIRVAK_HOSTNAME", kDefaultHostname);
  (void)imap_addr;

  // ---- Storage backend ---------------------------------------------------
  std::string data_dir = env::env_or(src, "MIRVAK_DATA_DIR", "./var/data");
  if (data_dir.empty()) data_dir = "./var/data";
  {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) co_return std::unexpected(fail("MIRVAK_DATA_DIR " + data_dir + ": " + ec.message()));
  }

  // ---- Object store ------------------------------------------------------
  if (auto endpoint = env::get(src, "MIRVAK_S3_ENDPOINT"); endpoint && !endpoint->empty()) {
    auto secret = env::get(src, "MIRVAK_S3_SECRET_KEY");
    if (!secret || secret->empty())
      co_return std::unexpected(fail(
          "MIRVAK_S3_SECRET_KEY is unset or empty: the object store named by MIRVAK_S3_ENDPOINT needs the secret "
          "key of MIRVAK_S3_ACCESS_KEY"));
  }
  std::shared_ptr<store::BlobStore> blobs = store::BlobStore::from_env(data_dir, rt.blocking_pool());
  if (auto ensured = co_await blobs->ensure_bucket(); !ensured)
    co_return std::unexpected(fail(ensured.error().to_string()));

  // ---- Database ----------------------------------------------------------
  kv::EmbeddedOptions options;
  const std::int64_t max_watches = [&] {
    auto v = env::parse_signed(env::env_or(src, "MIRVAK_MAX_WATCHES", "250000"), 32, true);
    return v ? *v : std::int64_t{250000};
  }();
  if (max_watches >= 1) options.max_watches = static_cast<std::size_t>(max_watches);
  // The embedded store's memtable skip list: ours unless "rocksdb" asks for
  // RocksDB's (to compare the two, or to step back should ours misbehave).
  if (auto memtable = env::get(src, "MIRVAK_KV_MEMTABLE"); memtable && !memtable->empty()) {
    auto chosen = kv::memtable_named(*memtable);
    if (!chosen)
      co_return std::unexpected(
          fail("MIRVAK_KV_MEMTABLE=" + *memtable + " names no memtable (ours, the default, or rocksdb)"));
    options.memtable = *chosen;
  }
  auto opened = [&] {
    core::trace::Span span("store.open", startup_ctx);
    // A FoundationDB cluster when MIRVAK_FDB_CLUSTER_FILE names one, else
    // the embedded store under the data directory.
    auto cluster = env::get(src, "MIRVAK_FDB_CLUSTER_FILE");
    kv::Result<kv::Database> db;
    if (cluster && !cluster->empty()) {
      span.field("cluster_file", *cluster);
      kv::FdbOptions fdb;
      fdb.cluster_file = *cluster;
      fdb.library = env::env_or(src, "MIRVAK_FDB_LIBRARY", "");
      fdb.max_watches = options.max_watches;
      db = kv::Database::open_fdb(fdb);
    } else {
      span.field("dir", data_dir);
      db = kv::Database::open((std::filesystem::path(data_dir) / "kv").string(), options);
    }
    if (!db) span.fail(db.error().message());
    return db;
  }();
  if (!opened) co_return std::unexpected(fail(opened.error().message()));
  kv::Database db = std::move(*opened);
  store = db;
  // Until the daemon is up, a store that does not answer ends the start.
  db.limit_runs(startup_store_limit(src));
  if (max_watches >= 1) MIRVAK_INFO(kTarget, "raised the store's outstanding-watch limit", {"max_watches", max_watches});

  // ---- Inline bodies -----------------------------------------------------
  std::uint64_t inline_max = 65536;
  {
    const std::string text = env::env_or(src, "MIRVAK_BLOB_INLINE_MAX", "65536");
    inline_max = text == "off" ? 0 : parse_u64(text).value_or(65536);
    if (inline_max != 0)
      MIRVAK_INFO(kTarget, "small bodies are kept inline in the store", {"inline_max", inline_max});
  }

  // ---- Push bus ----------------------------------------------------------
  std::shared_ptr<store::PushBus> bus;
  if (auto url = env::get(src, "MIRVAK_NATS_URL"); url && !url->empty() && *url != "off") {
    store::NatsOptions nats;
    nats.url = *url;
    auto connect = [&nats] { return store::NatsClient::connect(nats); };
    auto client = co_await net::run_blocking(rt.blocking_pool(), connect);
    if (client) {
      bus = store::NatsBus::from_client(std::move(*client), ex);
      MIRVAK_INFO(kTarget, "push fan-out via NATS", {"url", redact_url(*url)});
    } else {
      MIRVAK_WARN(kTarget, "NATS connect failed; push falls back to FDB watches", {"error", client.error().text},
                  {"url", redact_url(*url)});
    }
  }

  // ---- Storage modes and the store ----------------------------------------
  auto modes = read_storage_modes(src);
  if (!modes) co_return std::unexpected(fail(modes.error()));
  warn_not_built(src);
  store::Store st(db, blobs);
  st.with_inline_max(inline_max)
      .with_push_bus(bus)
      .set_trust_counts(modes->trust_counts)
      .set_blob_gc_grace_secs(modes->blob_gc_grace_secs)
      .set_threads(modes->threads)
      .set_fts(modes->fts)
      .set_spam(modes->spam)
      .set_alarms(modes->alarms)
      .set_undelete_retention_secs(modes->undelete_retention_secs)
      .with_summarizer(std::make_shared<imap::ImapSummarizer>())
      .with_fts_analyser(build_fts_analyser(modes->fts));

  // At-rest encryption is not part of this build: refusing to start beats
  // storing mail in the clear for accounts that asked for encryption.
  if (env::normalise(env::env_or(src, "MIRVAK_P11", "off"), env::Match::trimmed_lower) == "on")
    co_return std::unexpected(fail(
        "MIRVAK_P11 is on, but this build has no at-rest encryption; unset it rather than store opted-in mail "
        "unencrypted"));

  // ---- Delivery group commit ---------------------------------------------
  std::optional<store::batch::DeliveryBatcher> batcher;
  {
    const std::string text = env::env_or(src, "MIRVAK_DELIVER_BATCH", "64");
    if (text == "0" || text == "off") {
      MIRVAK_INFO(kTarget, "delivery batching off (per-message txns)");
    } else if (auto max_batch = parse_u64(text); !max_batch) {
      MIRVAK_WARN(kTarget, "unparseable MIRVAK_DELIVER_BATCH; batching off", {"value", text});
    } else {
      const std::uint64_t workers = parse_u64(env::env_or(src, "MIRVAK_DELIVER_WORKERS", "8")).value_or(8);
      const std::uint64_t target = parse_u64(env::env_or(src, "MIRVAK_DELIVER_TARGET_COMMITS", "60")).value_or(60);
      MIRVAK_INFO(kTarget, "delivery group-commit batching on (adaptive)", {"max_batch", *max_batch},
                  {"max_workers", workers}, {"target_commits", target});
      batcher = store::batch::DeliveryBatcher::spawn_adaptive(ex, st, *max_batch, workers, target);
    }
  }

  // ---- Registries and identity sources -----------------------------------
  const std::string dkim_domain = env::env_or(src, "MIRVAK_DKIM_DOMAIN", kDefaultDkimDomain);
  // The write fence of tenant moves: the one pause set the store and the
  // registry consult, kept current by the cell tasks below.
  const auto pauses = std::make_shared<store::PauseSet>();
  std::optional<admin::webhooks::WebhookRegistry> webhooks = build_webhooks(src, db);
  admin::ProvisionRegistry registry = admin::ProvisionRegistry(db).with_write_fence(pauses).with_webhooks(webhooks);
  std::shared_ptr<const admin::OauthVerifier> oauth_verifier;
  {
    auto oauth = admin::OauthConfig::from_env(src);
    if (!oauth) {
      MIRVAK_ERROR(kTarget, fmt::format("MIRVAK_OAUTH_* is set but incomplete: {}", oauth.error()));
      co_return std::unexpected(Failure{oauth.error(), 2});
    }
    if (*oauth) {
      MIRVAK_INFO(kTarget, "OAuth resource server on; bearer tokens from this issuer are accepted",
                  {"issuer", (*oauth)->issuer}, {"audience", (*oauth)->audience}, {"claim", (*oauth)->address_claim});
      auto jwks = std::make_shared<admin::HttpsJwks>((*oauth)->jwks_uri, std::nullopt, admin::HttpsJwks::Clock{},
                                                     std::chrono::seconds((*oauth)->jwks_fresh_secs));
      oauth_verifier = std::make_shared<const admin::OauthVerifier>(admin::OauthVerifier{**oauth, std::move(jwks)});
    }
  }
  {
    auto directory = admin::LdapDirectory::from_env(src);
    if (!directory) {
      MIRVAK_ERROR(kTarget, fmt::format("MIRVAK_LDAP_* is set but incomplete: {}", directory.error()));
      co_return std::unexpected(Failure{directory.error(), 2});
    }
    if (*directory) {
      const auto& cfg = (**directory)->directory().config();
      std::string domains = "[";
      for (std::size_t i = 0; i < cfg.domains.size(); ++i)
        domains += (i ? ", \"" : "\"") + cfg.domains[i] + "\"";
      domains += "]";
      MIRVAK_INFO(kTarget,
                  "external directory on; these domains authenticate against it and their                      "
                  "local passwords are not consulted",
                  {"domains", domains}, {"auto_provision", cfg.auto_provision});
      registry = registry.with_ldap(**directory);
    }
  }

  // ---- Cell registry -----------------------------------------------------
  admin::cells::CellRegistry cells(db, env::env_or(src, "MIRVAK_CELL_ID", "cell-dev-1"));
  {
    constexpr std::uint64_t kDefaultStalenessMs = 21'600'000;
    const auto secs = parse_u64(env::env_or(src, "MIRVAK_CELL_SERVING_STALENESS_SECS", "21600"));
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    cells.set_serving_staleness_ms(!secs ? kDefaultStalenessMs : (*secs > kMax / 1000 ? kMax : *secs * 1000));
  }

  // ---- Platform seed -----------------------------------------------------
  const std::string selector = env::env_or(src, "MIRVAK_DKIM_SELECTOR", "qvl1");
  std::optional<core::trace::Span> seed_span(std::in_place, "platform.seed", startup_ctx);
  seed_span->field("domain", dkim_domain);
  SeedResult seeded = co_await seed_platform(db, registry, dkim_domain, selector);
  seed_span->field("created", !seeded.existing.has_value()).field("tenant", seeded.tenant_id);
  seed_span.reset();
  if (auto unanswered = startup_store_unanswered(db, "platform seed")) co_return std::unexpected(fail(*unanswered));

  std::uint64_t max_message_bytes =
      parse_u64(env::env_or(src, "MIRVAK_MAX_MESSAGE_BYTES", "104857600")).value_or(104857600);
  MIRVAK_INFO(kTarget, "maximum accepted message size (SIZE advertised in EHLO)",
              {"max_message_bytes", max_message_bytes});

  // ---- Platform settings and switches -------------------------------------
  const auto hard_cap = static_cast<std::int64_t>(
      std::min<std::uint64_t>(max_message_bytes, std::numeric_limits<std::int64_t>::max()));
  auto defaults = std::make_shared<const settings::PlatformDefaults>(platform_defaults(src, hard_cap, modes->spam));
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
  const queue::OpsConfig ops = queue::read_ops_config(src);
  queue::OutboundQueue outbound = queue::make_outbound_queue(db, ops.helo);
  // Bounces find their sender through the directory (any letter case, an
  // alias); a sender without an account here gets them as outbound mail with
  // the null sender.
  outbound.with_sender_accounts(std::make_shared<RegistrySenderAccounts>(registry));

  // ---- Outgoing mail: the caps the submission sink counts against ---------
  auto caps = build_outbound_caps(src, db);
  if (!caps) co_return std::unexpected(fail(caps.error()));

  // ---- TLS state ---------------------------------------------------------
  const bool acme = env::env_or(src, "MIRVAK_ACME", "off") == "on";
  std::shared_ptr<http::TlsConfig> tls = co_await load_tls_state(src, rt.blocking_pool());
  if (!tls) {
    MIRVAK_WARN(kTarget, "no MIRVAK_TLS_CERT/MIRVAK_TLS_KEY; SMTP runs without STARTTLS");
    if (acme) MIRVAK_ERROR(kTarget, "MIRVAK_ACME on but TLS could not initialise; renewal loop not started");
  } else if (acme) {
    MIRVAK_ERROR(kTarget, "MIRVAK_ACME is on, but this build has no ACME client; the certificate is not renewed");
  }

  // ---- Credential checks ---------------------------------------------------
  // One handle for every protocol login, over the registry and its directory.
  const admin::Credentials credentials = build_credentials(src, registry, oauth_verifier, load_totp_key(src));

  // ---- SMTP inbound server: identity, switches and inbound checks ----------
  // Inbound (mail exchanger), submission, and submission over implicit TLS.
  // Inbound messages are checked at MAIL/RCPT, then screened and delivered to
  // the recipients' mailboxes (acceptance.hpp).
  auto inbound_checks = build_inbound_checks(src, db);
  if (!inbound_checks) co_return std::unexpected(fail(inbound_checks.error()));
  const bool verify_rcpt = env::env_or(src, "MIRVAK_RCPT_VERIFY", "on") != "off";
  std::shared_ptr<smtp::TlsConfig> smtp_tls;
  if (tls) smtp_tls = smtp::tls_from_context(tls->context());
  smtp::SmtpConfig inbound_cfg;
  inbound_cfg.hostname = hostname;
  inbound_cfg.max_message_bytes = max_message_bytes;
  inbound_cfg.verify = verify_rcpt;
  smtp::SmtpServer inbound = smtp::SmtpServer(inbound_cfg).with_switches(switches).with_directory(credentials);
  if (inbound_checks->hygiene) inbound = inbound.with_hygiene(inbound_checks->hygiene);
  if (inbound_checks->rbl) inbound = inbound.with_rbl(inbound_checks->rbl);
  // One mail-auth verifier, shared by the RCPT-time checks and the acceptance.
  auto mail_auth = build_mailauth_verifier(src, hostname);
  if (!mail_auth) co_return std::unexpected(fail(mail_auth.error()));
  if (*mail_auth) {
    // ARC sealing of the copies passed on (forwards, redirects) with the
    // platform DKIM key; only the exact word "off" disables it. No key
    // material means no sealer and no log line.
    if (env::env_or(src, "MIRVAK_ARC_SEAL", "on") != "off") {
      if (auto km = msa::load_dkim_key_material(src, dkim_domain)) {
        mailauth::Verifier sealed = **mail_auth;
        if (auto set = sealed.set_arc_sealer(km->pem, km->domain, km->selector, hostname); set) {
          MIRVAK_INFO(kTarget, "ARC sealing on (mediation path)", {"domain", km->domain}, {"selector", km->selector});
          *mail_auth = std::make_shared<const mailauth::Verifier>(std::move(sealed));
        } else {
          MIRVAK_WARN(kTarget, "ARC sealer key invalid; verify-only", {"error", set.error().message()});
        }
      }
    }
    inbound = inbound.with_mailauth(*mail_auth, env::env_or(src, "MIRVAK_MAILAUTH", "observe") == "enforce");
  }
  auto acceptance = make_acceptance(src, hostname, dkim_domain, st, batcher, registry, switches,
                                    inbound_checks->hygiene, *mail_auth);
  if (!acceptance) co_return std::unexpected(fail(acceptance.error()));
  const AcceptanceTeardown acceptance_teardown(acceptance->services);
  // Outgoing mail: signer, scanner, the submission and relay sinks. The
  // hosted copies of submissions share inbound delivery's batcher slot, which
  // the teardown above detaches.
  // Full-text postings are written with each message (the store's
  // analyser above): no post-delivery indexing hook.
  // The spam classifier delivery scores with (MIRVAK_SPAM not off).
  acceptance->services->spam = build_spam_filter(src, st, ex);
  auto mail = build_mail_pipeline(src, registry, st, outbound, dkim_domain, *caps, resolver,
                                  acceptance->services->batcher, cells, acceptance->services->fts_sink);
  if (!mail) co_return std::unexpected(fail(mail.error()));
  // Copies inbound delivery sends on (vacation replies, Sieve redirects,
  // group forwards) and the coexistence copies of migrating accounts go
  // through the submission pipeline with no account: not screened, capped or
  // counted, and never signed with a hosted domain's own key.
  acceptance->services->redirect_sink = mail->sink;
  if (const std::string word = env::env_or(src, "MIRVAK_COEXISTENCE", "off");
      word == "1" || word == "true" || word == "on") {
    acceptance->services->coexistence_sink = mail->sink;
    MIRVAK_INFO(kTarget, "migration coexistence (dual delivery) enabled");
  }
  // DMARC observations of inbound mail, when reporting records or sends.
  std::shared_ptr<mailauth::DmarcAggregator> dmarc_aggregator;
  if (modes->dmarc != DmarcReportMode::Off) {
    dmarc_aggregator = std::make_shared<mailauth::DmarcAggregator>(modes->dmarc_max_tuples);
    acceptance->services->dmarc_aggregator = dmarc_aggregator;
    MIRVAK_INFO(kTarget, "dmarc aggregate reporting: observing inbound authentication verdicts",
                {"mode", modes->dmarc == DmarcReportMode::Send ? "Send" : "Record"});
  }
  // Recipients of another cell are handed to it through the outbound queue.
  acceptance->services->relay_sink = mail->relay;
  // Advisory labels on stored inbound copies, when an AI endpoint is set.
  acceptance->services->classify_sink = build_classify_sink(src, st, seeded.tenant_id, ex);
  if (mail->av) acceptance->inbound->with_av(mail->av);
  // The external content filter (milter) judges inbound mail only, never
  // what the submission road takes.
  if (auto filtered = install_milter_filter(src, *acceptance->inbound); !filtered)
    co_return std::unexpected(fail(filtered.error()));
  inbound = inbound.with_acceptance(acceptance->inbound);
  // The submission road: every message of an authenticated session goes to
  // the submission pipeline.
  smtp::AcceptanceConfig submit_cfg;
  submit_cfg.hostname = hostname;
  submit_cfg.submission_trace = read_submission_trace(src);
  auto submit_acceptance = std::make_shared<smtp::MessageAcceptance>(submit_cfg, acceptance->services);
  submit_acceptance->with_submission_sink(mail->sink);
  if (smtp_tls) inbound = inbound.with_tls(smtp_tls);
  if (inbound_checks->limiter) inbound = inbound.with_conn_limiter(inbound_checks->limiter);
  inbound = inbound.with_cell_router(cells).with_relay_sink(mail->relay);
  auto smtp_bound = smtp::Listener::start_at(ex, inbound, smtp_addr);
  if (!smtp_bound) co_return std::unexpected(fail(smtp_bound.error()));
  MIRVAK_INFO(kTarget, "smtp ingress listening", {"smtp_addr", (*smtp_bound)->address()},
              {"verify_rcpt", verify_rcpt});

  const std::string submission_addr = env::env_or(src, "MIRVAK_SUBMISSION_ADDR", "127.0.0.1:2587");
  smtp::SmtpConfig submission_cfg;
  submission_cfg.hostname = hostname;
  submission_cfg.max_message_bytes = max_message_bytes;
  smtp::SmtpServer submission = smtp::SmtpServer(submission_cfg)
                                    .with_directory(credentials)
                                    .with_submission()
                                    .with_acceptance(submit_acceptance);
  if (inbound_checks->limiter) submission = submission.with_conn_limiter(inbound_checks->limiter);
  if (smtp_tls) submission = submission.with_tls(smtp_tls);
  auto submission_bound = smtp::Listener::start_at(ex, submission, submission_addr);
  if (!submission_bound) co_return std::unexpected(fail(submission_bound.error()));
  MIRVAK_INFO(kTarget, "submission (msa) listening", {"submission_addr", (*submission_bound)->address()});

  const std::string submissions_addr = env::env_or(src, "MIRVAK_SUBMISSIONS_ADDR", "");
  std::shared_ptr<smtp::Listener> submissions_bound;
  if (smtp_tls && !submissions_addr.empty()) {
    auto bound = smtp::Listener::start_at(ex, submission, submissions_addr, true);
    if (!bound) co_return std::unexpected(fail(bound.error()));
    submissions_bound = *bound;
    MIRVAK_INFO(kTarget, "submissions (implicit TLS) listening", {"submissions_addr", submissions_bound->address()});
  }

  // ---- HTTP surface ------------------------------------------------------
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
  app.merge(jmap::router(jmap::JmapState{st, credentials, jmap_base_url, inbound_checks->limiter, cells, jmap_ws,
                                         std::make_shared<JmapSubmitAdapter>(mail->sink), registry,
                                         jmap::EventSourceRuntime::from_env(src)}));
  app.merge(portal_router(src, credentials, mail->sink, jmap_base_url, tls != nullptr,
                          oauth_verifier ? oauth_verifier->config.reauth_max_age_secs : 300, resolver,
                          recovery_mail_check(src, admin::DomainRegistry(db)), st));
  // Response assist ("/account/ai", with MIRVAK_ASSIST).
  if (auto assist = assist_router(src, credentials, db, seeded.tenant_id)) app.merge(std::move(*assist));
  admin::AdminState admin_state = build_admin_state(src, db, registry, credentials, st, webhooks);
  // Asynchronous admin jobs (MIRVAK_JOBS=on): the store the admin routes
  // queue into and the worker below runs from. The embedded store has one
  // owner per process, so the job store shares the daemon's handle.
  std::optional<admin::jobs::JobStore> job_store;
  const jobworker::Timing job_timing = jobworker::Timing::from_env(src);
  if (ops.jobs_on)
    job_store.emplace(admin::jobs::JobStore(db).with_webhooks(webhooks).with_lease_ms(job_timing.lease_ms));
  admin_state.jobs = job_store;
  admin_state.settings = resolver;
  admin_state.switches = switches;
  // The mail-operations routes: this node's queue and store, what it was
  // started with, and where its alerts and DMARC reports are.
  admin_state.ops.features = ops.summary_json;
  admin_state.ops.alertmanager_url = ops.alert_url;
  admin_state.ops.queue = std::make_shared<const queue::OutboundQueue>(outbound);
  admin_state.ops.store = admin_state.store;
  admin_state.ops.unavailable_settings.insert(ops.unavailable.begin(), ops.unavailable.end());
  admin_state.ops.switches = switches;
  admin_state.ops.host_name = ops.helo;
  if (ops.dmarc) admin_state.ops.dmarc_source = admin::OpsDmarcSource{ops.dmarc->address, ops.dmarc->domain};
  if (!inbound_checks->rbl)
    admin_state.unmet_prerequisites.emplace(
        "rbl.enabled", "this node has no DNS blocklist resolver (MIRVAK_RBL_RESOLVER), so blocklists are not checked here");
  if (!mail->av)
    admin_state.unmet_prerequisites.emplace(
        "av.enabled", "this node has no malware scanner address (MIRVAK_AV_CLAMD), so mail is not scanned here");
  // The hosted domains' DNS check asks what outbound delivery asks
  // (MIRVAK_DNS_SERVER), unless MIRVAK_DNS_PROBE_RESOLVER names its servers.
  {
    net::ResolverConfig dns = net::ResolverConfig::from_env();
    if (auto outbound = mta::outbound_settings_from(src, hostname); outbound && !outbound->dns_upstreams.empty())
      dns.upstreams = outbound->dns_upstreams;
    auto verifier = admin::DnsVerifier::from_system(dns);
    if (!verifier) co_return std::unexpected(fail("domain DNS verifier: " + verifier.error()));
    admin_state.dns = std::move(*verifier);
  }
  app.nest("/admin/api", admin::router(std::move(admin_state)));
  app.layer(cors);
  // Every HTTP listener takes the header and body time limits of the
  // environment; the public one admits connections through the per-address
  // limiter the mail listeners share.
  std::vector<std::string> http_warnings;
  const http::ServerOptions http_options = http::ServerOptions::from_env(src, &http_warnings);
  for (const auto& w : http_warnings) MIRVAK_WARN(kTarget, w);
  http::Server http_server(ex, std::move(app), http_options);
  if (inbound_checks->limiter) http_server.with_admission(http_admission(inbound_checks->limiter));
  auto jmap_bound = http_server.listen(jmap_addr);
  if (!jmap_bound) co_return std::unexpected(fail(jmap_bound.error()));
  MIRVAK_INFO(kTarget, "jmap + admin api listening", {"jmap_addr", jmap_bound->to_string()});

  // ---- IMAP and IMAPS listeners -------------------------------------------
  imap::ImapServer imap_server(st);
  {
    std::vector<std::string> warnings;
    imap_server.with_limits(imap::ImapLimits::from_env(src, &warnings));
    for (const auto& w : warnings) MIRVAK_WARN(kTarget, w);
  }
  imap_server.with_credentials(credentials);
  if (inbound_checks->limiter) imap_server.with_conn_limiter(inbound_checks->limiter);
  // Logins for domains another cell serves go there, routed by the daemon's
  // one cell registry (its copies share the fence state the feed keeps).
  imap_server.with_cell_router(cells);
  if (const auto ca = env::env_or(src, "MIRVAK_CELL_PROXY_CA", "");
      !std::string_view(ca).empty() && ca.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (auto proxied = imap_server.enable_proxy(ca); !proxied)
      co_return std::unexpected(fail("MIRVAK_CELL_PROXY_CA (imap): " + proxied.error()));
    MIRVAK_INFO(kTarget, "imap cross-cell proxy enabled");
  }
  if (tls) imap_server.with_tls(tls->context());
  auto imap_bound = imap_server.listen(ex, imap_addr, false);
  if (!imap_bound) co_return std::unexpected(fail(imap_bound.error()));
  MIRVAK_INFO(kTarget, "imap listening",
              {"imap_addr", imap_addr.substr(0, imap_addr.rfind(':')) + ":" + std::to_string(*imap_bound)});
  if (const std::string imaps_addr = env::env_or(src, "MIRVAK_IMAPS_ADDR", ""); tls && !imaps_addr.empty()) {
    auto imaps_bound = imap_server.listen(ex, imaps_addr, true);
    if (!imaps_bound) co_return std::unexpected(fail(imaps_bound.error()));
    MIRVAK_INFO(kTarget, "imaps (implicit TLS) listening",
                {"imaps_addr", imaps_addr.substr(0, imaps_addr.rfind(':')) + ":" + std::to_string(*imaps_bound)});
  }

  // ---- POP3 and POP3S listeners -------------------------------------------
  pop3::Pop3Server pop3_server(st);
  pop3_server.with_credentials(credentials);
  pop3_server.with_cell_router(cells);
  if (inbound_checks->limiter) pop3_server.with_conn_limiter(inbound_checks->limiter);
  if (const auto ca = env::env_or(src, "MIRVAK_CELL_PROXY_CA", "");
      !std::string_view(ca).empty() && ca.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (auto proxied = pop3_server.enable_proxy(ca); !proxied)
      co_return std::unexpected(fail("MIRVAK_CELL_PROXY_CA (pop3): " + proxied.error()));
  }
  if (tls) pop3_server.with_tls(tls->context());
  const std::string pop3_addr = env::env_or(src, "MIRVAK_POP3_ADDR", "127.0.0.1:1110");
  auto pop3_bound = pop3_server.listen(ex, pop3_addr, false);
  if (!pop3_bound) co_return std::unexpected(fail(pop3_bound.error()));
  MIRVAK_INFO(kTarget, "pop3 listening",
              {"pop3_addr", pop3_addr.substr(0, pop3_addr.rfind(':')) + ":" + std::to_string(*pop3_bound)});
  if (const std::string pop3s_addr = env::env_or(src, "MIRVAK_POP3S_ADDR", ""); tls && !pop3s_addr.empty()) {
    auto pop3s_bound = pop3_server.listen(ex, pop3s_addr, true);
    if (!pop3s_bound) co_return std::unexpected(fail(pop3s_bound.error()));
    MIRVAK_INFO(kTarget, "pop3s (implicit TLS) listening",
                {"pop3s_addr", pop3s_addr.substr(0, pop3s_addr.rfind(':')) + ":" + std::to_string(*pop3s_bound)});
  }

  // ---- ManageSieve listeners ---------------------------------------------
  managesieve::ManageSieveServer sieve_server(credentials);
  sieve_server.with_cell_router(cells);
  if (inbound_checks->limiter) sieve_server.with_conn_limiter(inbound_checks->limiter);
  if (const auto ca = env::env_or(src, "MIRVAK_CELL_PROXY_CA", "");
      !std::string_view(ca).empty() && ca.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (auto proxied = sieve_server.enable_proxy(ca); !proxied)
      co_return std::unexpected(fail("MIRVAK_CELL_PROXY_CA (sieve): " + proxied.error()));
  }
  if (tls) sieve_server.with_tls(tls->context());
  const std::string sieve_addr = env::env_or(src, "MIRVAK_MANAGESIEVE_ADDR", "127.0.0.1:14190");
  auto sieve_bound = sieve_server.listen(ex, sieve_addr, false);
  if (!sieve_bound) co_return std::unexpected(fail(sieve_bound.error()));
  MIRVAK_INFO(kTarget, "managesieve listening",
              {"managesieve_addr", sieve_addr.substr(0, sieve_addr.rfind(':')) + ":" + std::to_string(*sieve_bound)});
  if (const std::string sieve_tls_addr = env::env_or(src, "MIRVAK_MANAGESIEVE_TLS_ADDR", "");
      tls && !sieve_tls_addr.empty()) {
    auto sieve_tls_bound = sieve_server.listen(ex, sieve_tls_addr, true);
    if (!sieve_tls_bound) co_return std::unexpected(fail(sieve_tls_bound.error()));
    MIRVAK_INFO(kTarget, "managesieve (implicit TLS) listening",
                {"managesieve_tls_addr",
                 sieve_tls_addr.substr(0, sieve_tls_addr.rfind(':')) + ":" + std::to_string(*sieve_tls_bound)});
  }

  // ---- Metrics listener --------------------------------------------------
  const std::string metrics_addr = env::env_or(src, "MIRVAK_METRICS_ADDR", "127.0.0.1:9464");
  http::Router metrics_app;
  metrics_app.get("/metrics", metrics_handler);
  http::Server metrics_server(ex, std::move(metrics_app), http_options);
  auto metrics_bound = metrics_server.listen(metrics_addr);
  if (!metrics_bound) co_return std::unexpected(fail(metrics_bound.error()));
  MIRVAK_INFO(kTarget, "metrics listening", {"metrics_addr", metrics_bound->to_string()});

  // ---- Webhook tasks -----------------------------------------------------
  if (webhooks) {
    auto started = co_await start_webhook_tasks(src, ex, *webhooks);
    if (!started) co_return started;
  }

  // ---- Cell feeds and cell tasks --------------------------------------------
  auto cell_feed = co_await start_cell_feeds(src, cells);
  if (!cell_feed) co_return std::unexpected(fail(cell_feed.error()));
  co_await start_cell_tasks(src, cells, st, pauses);

  // ---- Background tasks --------------------------------------------------
  auto refresh = settings::SwitchRefreshConfig::from_env(src);
  if (refresh.platform_secs != 0) {
    std::function<void(const settings::SettingsMap&, std::uint64_t)> keep =
        [resolver](const settings::SettingsMap& map, std::uint64_t at_ms) { resolver->install_platform(map, at_ms); };
    net::spawn(ex,
               settings::run_platform_refresh(db, switches, defaults, std::chrono::seconds(refresh.platform_secs),
                                              std::move(keep)),
               "platform switch refresh");
    MIRVAK_INFO(kTarget,
                "platform protocol switches are runtime-changeable; a change lands on every frontend within one "
                "interval",
                {"interval_secs", refresh.platform_secs});
  } else {
    MIRVAK_INFO(kTarget,
                "platform switch refresh disabled; the protocol switches are frozen at their environment values for "
                "the life of this process");
  }
  if (refresh.domain_secs != 0) {
    std::function<settings::SettingsMap()> platform = [resolver] { return *resolver->platform_snapshot().first; };
    net::spawn(ex,
               settings::run_domain_sweep(db, switches, defaults, std::chrono::seconds(refresh.domain_secs),
                                          refresh.overlay_max, std::move(platform)),
               "domain switch overlay sweep");
    MIRVAK_INFO(kTarget,
                "per-domain protocol switches are runtime-changeable; a domain's change lands on every frontend "
                "within one interval",
                {"interval_secs", refresh.domain_secs}, {"max_domains", refresh.overlay_max});
  } else {
    MIRVAK_INFO(kTarget,
                "domain switch overlay sweep disabled; every domain answers the platform value for the life of this "
                "process");
  }
  if (const auto sample = parse_u64(env::env_or(src, "MIRVAK_BLOB_GC_SAMPLE_SECS", "60")).value_or(60);
      sample != 0) {
    const auto cap = parse_u64(env::env_or(src, "MIRVAK_BLOB_GC_COUNT_CAP", "5000000")).value_or(5000000);
    net::spawn(ex, blob_gc_sampler(st, std::chrono::seconds(sample), cap), "blob-collection backlog sampler");
  }

  // Summary records for mail stored before them, a bounded step at a time.
  if (const auto batch = parse_u64(env::env_or(src, "MIRVAK_SUMMARY_BACKFILL_BATCH", "256")).value_or(256);
      batch != 0) {
    const auto pause = parse_u64(env::env_or(src, "MIRVAK_SUMMARY_BACKFILL_PAUSE_MS", "20")).value_or(20);
    net::spawn(ex, store::run_summary_backfill(st, batch, std::chrono::milliseconds(pause)), "summary backfill");
  }

  // Full-text postings for mail stored while the index was off, a bounded
  // step at a time; with the index off, mail stored now is walked again
  // before searches trust the index.
  if (st.fts() != store::FtsMode::Off) {
    const auto batch = parse_u64(env::env_or(src, "MIRVAK_FTS_BACKFILL_BATCH", "64")).value_or(64);
    const auto pause = parse_u64(env::env_or(src, "MIRVAK_FTS_BACKFILL_PAUSE_MS", "20")).value_or(20);
    if (batch != 0)
      net::spawn(ex, store::run_fts_backfill(st, batch, std::chrono::milliseconds(pause)), "full-text backfill");
  } else if (auto restarted = co_await st.fts_backfill_restart(); !restarted) {
    MIRVAK_WARN(kTarget, "could not mark the full-text index incomplete; searches may trust it for mail stored now",
                {"error", restarted.error().to_string()});
  }

  // DMARC aggregate reporting: the observation flush, and in send mode the
  // daily report pass.
  if (dmarc_aggregator) {
    const auto flush = parse_u64(env::env_or(src, "MIRVAK_DMARC_FLUSH_SECS", "60")).value_or(60);
    net::spawn(ex, dmarcreport::run_flush_loop(st, dmarc_aggregator, flush), "dmarc observation flush");
  }
  if (modes->dmarc == DmarcReportMode::Send)
    start_dmarc_reports(src, ex, st, ops.helo, mail->sink, mail->signer != nullptr);

  // The admin job worker: claims queued jobs (bulk imports, account purges)
  // under a lease and records their outcomes.
  if (job_store)
    net::spawn(ex,
               jobworker::run(jobworker::worker_identity(), *job_store,
                                       std::make_shared<const store::Store>(st), registry, job_timing.reap_period),
               "admin job worker");

  // Submission retry markers past their time, a bounded pass every hour.
  net::spawn(ex, msa::run_marker_sweep(db, std::chrono::hours(1), 500), "submission retry marker sweep");

  // What a process ending mid-body left behind (multipart uploads and spool
  // objects in the object store; spool files and write temporaries under the
  // data directory), once older than MIRVAK_S3_SPOOL_GRACE_SECS (a day by
  // default, for either backend): a pass at start-up and then every hour.
  {
    const std::uint64_t grace = parse_u64(env::env_or(src, "MIRVAK_S3_SPOOL_GRACE_SECS", "86400")).value_or(86400);
    net::spawn(ex,
               store::run_spool_sweep(blobs, std::chrono::seconds(std::min<std::uint64_t>(grace, std::uint64_t{1} << 40)),
                                      std::chrono::hours(1)),
               "blob spool sweep");
  }

  // Old greylist records, a pass at start-up and then every hour.
  if (inbound_checks->hygiene)
    net::spawn(ex,
               hygiene::run_greylist_prune(inbound_checks->hygiene, hygiene::kGreylistPruneInterval,
                                           hygiene::kGreylistMaxAgeSecs),
               "greylist prune");

  // The usage report's daily stock samples and frozen months, a pass at
  // start-up and then every hour.
  net::spawn(ex,
             admin::usage::run_usage_recorder(
                 std::make_shared<const admin::usage::UsageRecorder>(registry, admin::DomainRegistry(db), st),
                 admin::usage::kRecorderInterval),
             "usage recorder");

  // ---- Outbound delivery: the queue runner over the SMTP transport ---------
  auto outbound_settings = mta::outbound_settings_from(src, ops.helo);
  if (!outbound_settings) co_return std::unexpected(fail(outbound_settings.error()));
  auto transport = mta::make_transport(*outbound_settings, blobs);
  if (!transport) co_return std::unexpected(fail(transport.error()));
  queue::RunnerOptions runner_options;
  runner_options.worker = queue::runner_name(ops.helo);
  auto runner = std::make_shared<queue::QueueRunner>(outbound, st, *transport, std::move(runner_options));
  net::spawn(ex, runner->run(), "outbound queue runner");

  // ---- Ready, then wait for the interrupt ----------------------------------
  if (!mail->signer)
    MIRVAK_INFO(kTarget,
                "no MIRVAK_DKIM_KEY configured: mail for this platform's own accounts is delivered and the queue "
                "drains, but submitted mail for other domains is refused unless a DKIM key of its sender's domain "
                "is stored");
  // The stop signals are caught from before the ready line on, so that a
  // supervisor that signals as soon as it reads the line gets a clean stop.
  // A service manager stops with SIGTERM, a terminal with SIGINT: the same.
  asio::signal_set interrupt(ex);
  boost::system::error_code ec;
  interrupt.add(SIGINT, ec);
  if (!ec) interrupt.add(SIGTERM, ec);
  if (ec) co_return std::unexpected(fail(ec.message()));
  if (auto unanswered = startup_store_unanswered(db, "start-up")) co_return std::unexpected(fail(*unanswered));
  db.limit_runs(std::chrono::milliseconds(0));
  startup.reset();
  MIRVAK_INFO(kTarget, "mirvakd up (spec 1.0.0)");
  co_await interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
  MIRVAK_INFO(kTarget, "shutting down");
  std::vector<std::shared_ptr<smtp::Listener>> smtp_listeners{*smtp_bound, *submission_bound, submissions_bound};
  co_await stop_delivery(runner, std::move(smtp_listeners), batcher, inbound_checks->hygiene);
  asio::steady_timer settle(ex, std::chrono::milliseconds(20));
  co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return MainResult{};
}

}  // namespace
}  // namespace mirvak::daemon

namespace {

constexpr const char* kUsage =
    "mirvakd: the mirvak mail and groupware server (SMTP, submission, IMAP, POP3, JMAP,\n"
    "ManageSieve, the admin and self-service APIs) on one store.\n"
    "\n"
    "Usage: mirvakd            run the server until SIGINT or SIGTERM\n"
    "       mirvakd --help     print this text and exit\n"
    "\n"
    "mirvakd takes no other arguments and reads no configuration file: it is configured by\n"
    "MIRVAK_* environment variables. The main ones:\n"
    "  MIRVAK_DATA_DIR                 the embedded store and the message files (./var/data)\n"
    "  MIRVAK_FDB_CLUSTER_FILE         use this FoundationDB cluster instead of the embedded store\n"
    "  MIRVAK_SMTP_ADDR                inbound SMTP listener (127.0.0.1:2525)\n"
    "  MIRVAK_SUBMISSION_ADDR          submission listener (127.0.0.1:2587)\n"
    "  MIRVAK_IMAP_ADDR                IMAP listener (127.0.0.1:1143)\n"
    "  MIRVAK_POP3_ADDR                POP3 listener (127.0.0.1:1110)\n"
    "  MIRVAK_MANAGESIEVE_ADDR         ManageSieve listener (127.0.0.1:14190)\n"
    "  MIRVAK_JMAP_ADDR                HTTP listener: JMAP, admin and self-service APIs (127.0.0.1:8080)\n"
    "  MIRVAK_METRICS_ADDR             Prometheus metrics (127.0.0.1:9464)\n"
    "  MIRVAK_TLS_CERT, MIRVAK_TLS_KEY TLS certificate chain and key (STARTTLS, implicit-TLS listeners)\n"
    "  MIRVAK_HOSTNAME                 the name the server gives itself (SMTP greeting, EHLO)\n"
    "  MIRVAK_ADMIN_CLIENT_ID, MIRVAK_ADMIN_CLIENT_SECRET   the admin API's first credential\n"
    "  MIRVAK_LOG                      log level filter (info)\n"
    "\n"
    "Every variable, its default and its meaning: docs/configuration.md.\n";

}  // namespace

int main(int argc, char** argv) {
  namespace env = mirvak::core::env;
  using namespace mirvak::daemon;
  // Arguments are looked at before anything else: asking for help opens no
  // store, creates no directory and binds no port.
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--help" || arg == "-h") continue;
      std::fprintf(stderr, "mirvakd: unknown argument %s (mirvakd --help says what it takes)\n",
                   env::debug_quote(arg).c_str());
      return 2;
    }
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Allocations of 1 MiB and more (a password hash's working memory, large
  // bodies) are mapped and given back when freed. Without a fixed threshold
  // the allocator raises it to the largest block freed so far, and a burst of
  // concurrent logins leaves hundreds of megabytes resident for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const env::Source src = env::Source::process();
  MainResult result;
  std::unique_ptr<mirvak::otlp::OtlpExporter> exporter;
  // Outlives the runtime: closed after the runtime stops, dropped after it.
  std::optional<mirvak::kv::Database> store;
  {
    mirvak::net::Runtime rt;
    // Span export, when configured, is set up before logging: an endpoint
    // the exporter refuses ends the process before any log line.
    const auto otel = env::get(src, "MIRVAK_OTEL_ENDPOINT");
    if (otel && !otel->empty()) {
      auto made = mirvak::otlp::OtlpExporter::create(*otel);
      if (!made) {
        std::fprintf(stderr, "Error: %s\n", env::debug_quote(made.error()).c_str());
        return 1;
      }
      exporter = std::move(*made);
    }
    mirvak::core::log::install(src);
    if (exporter) {
      mirvak::core::trace::install_exporter(exporter.get());
      MIRVAK_INFO(kTarget, "otel span export on", {"endpoint", *otel});
    }
    try {
      result = rt.block_on(main_task(rt, src, store));
    } catch (const std::exception& e) {
      result = std::unexpected(Failure{e.what(), 1});
    }
    rt.stop();
    // Nothing runs on the runtime any more; the store's own threads end now,
    // while the runtime they answer to still exists.
    if (store) store->close();
  }
  // Spans still queued are not sent: the process is on its way out.
  mirvak::core::trace::install_exporter(nullptr);
  exporter.reset();
  mirvak::core::log::flush();
  if (!result) {
    if (result.error().code == 2) return 2;
    std::fprintf(stderr, "Error: %s\n", env::debug_quote(result.error().text).c_str());
    return 1;
  }
  return 0;
}
