// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The mail-intake stage of start-up: the inbound checks, the inbound SMTP
// server with its acceptance, the outgoing mail pipeline, the submission
// server, and the three SMTP listeners (ingress, submission, implicit-TLS
// submission).
#include "admission.hpp"
#include "classify.hpp"
#include "dav_scheduling.hpp"
#include "milter.hpp"
#include "stages.hpp"
#include "text_index.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "http/tls.hpp"
#include "net/runtime.hpp"
#include "mailauth/verifier.hpp"
#include "msa/producers.hpp"
#include "msa/signer_load.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

namespace mirvak::daemon {
namespace {

namespace asio = boost::asio;
namespace env = core::env;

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
      config.zones.push_back(core::ascii_lower(z));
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

}  // namespace

asio::awaitable<StageResult<MailIntake>> start_mail_intake(const StartupContext& ctx, const Addresses& addrs,
                                                           const Storage& storage, const Registries& registries,
                                                           const SeedResult& seeded, const PlatformSettings& settings,
                                                           const std::shared_ptr<http::TlsConfig>& tls,
                                                           const auth::Credentials& credentials) {
  const env::Source& src = ctx.src;
  const auto& ex = ctx.ex;
  const std::string& hostname = addrs.hostname;
  const std::string& dkim_domain = registries.dkim_domain;
  const store::Store& st = storage.st;

  // ---- SMTP inbound server: identity, switches and inbound checks ----------
  // Inbound (mail exchanger), submission, and submission over implicit TLS.
  // Inbound messages are checked at MAIL/RCPT, then screened and delivered to
  // the recipients' mailboxes (acceptance.hpp).
  auto inbound_checks = build_inbound_checks(src, storage.db);
  if (!inbound_checks) co_return std::unexpected(fail(inbound_checks.error()));
  const bool verify_rcpt = env::env_or(src, "MIRVAK_RCPT_VERIFY", "on") != "off";
  std::shared_ptr<smtp::TlsConfig> smtp_tls;
  if (tls) smtp_tls = smtp::tls_from_context(tls->context());
  // Message bodies past the spool threshold go to files in the data
  // directory's spool while they are read; their load at acceptance, and
  // every IMAP APPEND literal, counts against one budget of body bytes.
  const ServerAdmission& admission = server_admission(src);
  auto spool = std::make_shared<smtp::SpoolConfig>();
  {
    std::string data_dir = env::env_or(src, "MIRVAK_DATA_DIR", "./var/data");
    if (data_dir.empty()) data_dir = "./var/data";
    spool->dir = data_dir + "/spool";
    if (auto ready = smtp::prepare_spool_dir(spool->dir); !ready)
      co_return std::unexpected(fail("message spool: " + ready.error()));
    spool->memory_max = static_cast<std::size_t>(admission.body_memory_max);
    spool->budget = admission.body_budget;
    spool->disk_budget = admission.spool_budget;
    spool->pool = &ctx.rt.blocking_pool();
    spool->store_refusing = [db = storage.db] { return db.refusing_writes().has_value(); };
  }
  smtp::SmtpConfig inbound_cfg;
  inbound_cfg.hostname = hostname;
  inbound_cfg.max_message_bytes = settings.max_message_bytes;
  inbound_cfg.verify = verify_rcpt;
  inbound_cfg.mail_deadline = std::chrono::seconds(admission.smtp_mail_deadline_secs);
  inbound_cfg.transaction_deadline = std::chrono::seconds(admission.smtp_transaction_deadline_secs);
  inbound_cfg.junk_command_limit = admission.smtp_junk_command_limit;
  smtp::SmtpServer inbound =
      smtp::SmtpServer(inbound_cfg).with_switches(settings.switches).with_directory(credentials);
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
  auto acceptance = make_acceptance(src, hostname, dkim_domain, st, storage.batcher, registries.registry,
                                    settings.switches, inbound_checks->hygiene, *mail_auth);
  if (!acceptance) co_return std::unexpected(fail(acceptance.error()));
  auto acceptance_teardown = std::make_unique<AcceptanceTeardown>(acceptance->services);
  // Outgoing mail: signer, scanner, the submission and relay sinks. The
  // hosted copies of submissions share inbound delivery's batcher slot, which
  // the teardown above detaches.
  // Full-text postings are written with each message (the store's
  // analyser above): no post-delivery indexing hook.
  // The spam classifier delivery scores with (MIRVAK_SPAM not off).
  acceptance->services->spam = build_spam_filter(src, st, ex);
  // Calendar scheduling mail, with the DAV server: one sink for local
  // delivery and for the hosted copies of submissions.
  std::shared_ptr<smtp::SchedulingSink> scheduling;
  if (dav_enabled(src)) {
    scheduling = std::make_shared<DavSchedulingSink>(st);
    acceptance->services->scheduling_sink = scheduling;
    MIRVAK_INFO(kTarget, "inbound caldav scheduling wired to smtp ingress AND to hosted submission");
  }
  auto mail = build_mail_pipeline(src, registries.registry, st, settings.outbound, dkim_domain, settings.caps,
                                  settings.resolver, acceptance->services->batcher, registries.cells,
                                  acceptance->services->fts_sink, scheduling);
  if (!mail) co_return std::unexpected(fail(mail.error()));
  // Copies inbound delivery sends on (vacation replies, Sieve redirects,
  // group forwards) and the coexistence copies of migrating accounts go
  // through the submission pipeline with no authenticated account but with
  // the account they are for (submit_for), sent only while its tenant holds
  // its domain, proved: not screened, capped or counted, and never signed
  // with a hosted domain's own key.
  acceptance->services->redirect_sink = mail->sink;
  // The hosted copies of submissions follow their recipients' Sieve rules
  // as inbound copies do.
  mail->sink->with_recipient_rules(acceptance->services);
  if (const std::string word = env::env_or(src, "MIRVAK_COEXISTENCE", "off");
      word == "1" || word == "true" || word == "on") {
    acceptance->services->coexistence_sink = mail->sink;
    MIRVAK_INFO(kTarget, "migration coexistence (dual delivery) enabled");
  }
  // DMARC observations of inbound mail, when reporting records or sends.
  std::shared_ptr<mailauth::DmarcAggregator> dmarc_aggregator;
  if (storage.modes.dmarc != DmarcReportMode::Off) {
    dmarc_aggregator = std::make_shared<mailauth::DmarcAggregator>(storage.modes.dmarc_max_tuples);
    acceptance->services->dmarc_aggregator = dmarc_aggregator;
    MIRVAK_INFO(kTarget, "dmarc aggregate reporting: observing inbound authentication verdicts",
                {"mode", storage.modes.dmarc == DmarcReportMode::Send ? "Send" : "Record"});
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
  inbound = inbound.with_cell_router(registries.cells).with_relay_sink(mail->relay);
  // Recipients whose mail must be encrypted but cannot be are refused at RCPT.
  if (storage.at_rest_gate) inbound = inbound.with_at_rest_gate(storage.at_rest_gate);
  // Each connection's session on a lane of the runtime (one thread each):
  // its steps then never wake another thread to go on.
  net::Runtime* const runtime = &ctx.rt;
  const smtp::SmtpServer::SessionExecutors on_lanes = [runtime] { return runtime->lane_executor(); };
  inbound = inbound.with_session_executors(on_lanes).with_spool(spool).with_conn_cap(admission.smtp);
  auto smtp_bound = smtp::Listener::start_at(ex, inbound, addrs.smtp);
  if (!smtp_bound) co_return std::unexpected(listen_failure("MIRVAK_SMTP_ADDR", addrs.smtp, smtp_bound.error()));
  announce_listening(kTarget, "smtp ingress listening",
                     {{"smtp_addr", (*smtp_bound)->address()}, {"verify_rcpt", verify_rcpt ? "true" : "false"}});

  const std::string submission_addr = env::env_or(src, "MIRVAK_SUBMISSION_ADDR", "127.0.0.1:2587");
  smtp::SmtpConfig submission_cfg;
  submission_cfg.hostname = hostname;
  submission_cfg.max_message_bytes = settings.max_message_bytes;
  submission_cfg.mail_deadline = std::chrono::seconds(admission.smtp_mail_deadline_secs);
  submission_cfg.transaction_deadline = std::chrono::seconds(admission.smtp_transaction_deadline_secs);
  submission_cfg.junk_command_limit = admission.smtp_junk_command_limit;
  smtp::SmtpServer submission = smtp::SmtpServer(submission_cfg)
                                    .with_directory(credentials)
                                    .with_submission()
                                    .with_acceptance(submit_acceptance);
  if (inbound_checks->limiter) submission = submission.with_conn_limiter(inbound_checks->limiter);
  if (smtp_tls) submission = submission.with_tls(smtp_tls);
  submission = submission.with_session_executors(on_lanes).with_spool(spool).with_conn_cap(admission.smtp);
  auto submission_bound = smtp::Listener::start_at(ex, submission, submission_addr);
  if (!submission_bound)
    co_return std::unexpected(listen_failure("MIRVAK_SUBMISSION_ADDR", submission_addr, submission_bound.error()));
  announce_listening(kTarget, "submission (msa) listening", {{"submission_addr", (*submission_bound)->address()}});

  const std::string submissions_addr = env::env_or(src, "MIRVAK_SUBMISSIONS_ADDR", "");
  std::shared_ptr<smtp::Listener> submissions_bound;
  if (smtp_tls && !submissions_addr.empty()) {
    auto bound = smtp::Listener::start_at(ex, submission, submissions_addr, true);
    if (!bound) co_return std::unexpected(listen_failure("MIRVAK_SUBMISSIONS_ADDR", submissions_addr, bound.error()));
    submissions_bound = *bound;
    announce_listening(kTarget, "submissions (implicit TLS) listening",
                       {{"submissions_addr", submissions_bound->address()}});
  }
  co_return MailIntake{.checks = std::move(*inbound_checks),
                       .teardown = std::move(acceptance_teardown),
                       .mail = std::move(*mail),
                       .dmarc_aggregator = std::move(dmarc_aggregator),
                       .smtp = *smtp_bound,
                       .submission = *submission_bound,
                       .submissions = std::move(submissions_bound)};
}

}  // namespace mirvak::daemon
