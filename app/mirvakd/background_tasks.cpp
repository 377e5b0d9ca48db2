// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The background tasks of start-up: the webhook tasks, and the periodic
// loops (switch refreshes, the blob-collection sampler, the summary and
// full-text backfills, DMARC reporting, the admin job worker, sweeps and
// prunes, the usage recorder). Each is spawned detached on the executor
// and holds what it uses.
#include "dav_scheduling.hpp"
#include "dmarcreport.hpp"
#include "jobworker.hpp"
#include "stages.hpp"
#include "webhookworker.hpp"

#include "admin/usage/recorder.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/time.hpp"
#include "http/server.hpp"
#include "msa/producers.hpp"
#include "msa/sweep.hpp"
#include "mta/setup.hpp"
#include "net/connector.hpp"
#include "net/resolver.hpp"
#include "net/spawn.hpp"
#include "settings/switch_refresh.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

namespace mirvak::daemon {
namespace {

namespace asio = boost::asio;
namespace env = core::env;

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

// Deletes the objects of released bodies whose collection grace has
// passed: a pass every interval, bounded passes one after the other while
// more are due.
asio::awaitable<void> blob_gc_sweeper(store::Store st, std::chrono::seconds interval) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  constexpr std::uint64_t kBatch = 10000;
  for (;;) {
    auto pass = co_await store::sweep_blob_gc(st.db(), st.blobs(), now_secs(), kBatch);
    if (!pass) {
      MIRVAK_WARN(kTarget, "blob GC sweep failed; retrying next interval", {"error", pass.error().to_string()});
    } else {
      if (pass->deleted != 0 || pass->kept != 0 || pass->left != 0)
        MIRVAK_INFO(kTarget, "blob GC sweep", {"deleted", pass->deleted}, {"kept", pass->kept},
                    {"left", pass->left});
      else
        MIRVAK_DEBUG(kTarget, "blob GC sweep found nothing due");
      if (!pass->error.empty())
        MIRVAK_WARN(kTarget, "blob GC sweep left objects for its next pass", {"left", pass->left},
                    {"error", pass->error});
      if (pass->more) {
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
    }
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Queues for collection, every interval, the bodies of refused writes that
// the store could not queue when they were refused (a full disk).
asio::awaitable<void> owed_bodies_retry(store::Store st, std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await st.retry_owed_bodies();
  }
}

// Removes uploads older than `ttl`, of every account: a pass every
// `interval`, bounded passes one after the other while more are due.
asio::awaitable<void> upload_sweep(store::Store st, std::chrono::seconds ttl, std::chrono::seconds interval) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  constexpr std::size_t kBatch = 500;
  for (;;) {
    const std::int64_t before = core::now_ms() - static_cast<std::int64_t>(ttl.count()) * 1000;
    auto pass = co_await st.sweep_uploads(before, kBatch);
    if (!pass) {
      MIRVAK_WARN(kTarget, "upload sweep failed; retrying next interval", {"error", pass.error().to_string()});
    } else {
      if (pass->reclaimed != 0)
        MIRVAK_DEBUG(kTarget, "expired uploads removed", {"removed", pass->reclaimed}, {"examined", pass->examined});
      if (pass->more && pass->examined != 0) {
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
    }
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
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
  // On a strand of its own: the reports go out through submission, whose
  // malware scan and store writes race waits that end on two threads (an
  // || and an &&), safe only when their completions run one at a time.
  net::spawn(asio::make_strand(ex), dmarcreport::run_report_loop(std::move(job), interval, floor),
             "dmarc aggregate report pass");
}

}  // namespace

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

asio::awaitable<void> start_background_tasks(const StartupContext& ctx, const Storage& storage,
                                             const Registries& registries, const PlatformSettings& settings,
                                             const MailIntake& intake, const HttpSurface& http) {
  const env::Source& src = ctx.src;
  const auto& ex = ctx.ex;
  const kv::Database& db = storage.db;
  const store::Store& st = storage.st;
  const auto& switches = settings.switches;
  const auto& defaults = settings.defaults;
  const auto& resolver = settings.resolver;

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
  if (const auto sweep = blob_gc_sweep_secs(src); sweep != 0 && st.blobs_handle())
    net::spawn(ex, blob_gc_sweeper(st, std::chrono::seconds(sweep)), "blob collection sweep");

  net::spawn(ex, owed_bodies_retry(st, std::chrono::seconds(5)), "refused bodies collection retry");

  // Staged uploads past their time, of every account.
  {
    constexpr std::uint64_t kDefaultTtl = 86400;
    const std::string text = env::env_or(src, "MIRVAK_JMAP_UPLOAD_TTL_SECS", "86400");
    std::uint64_t ttl = parse_u64(text).value_or(0);
    if (ttl == 0 || ttl > 31536000) {
      MIRVAK_WARN(kTarget, "MIRVAK_JMAP_UPLOAD_TTL_SECS is not a number of seconds from 1 to 31536000; using 86400",
                  {"value", text});
      ttl = kDefaultTtl;
    }
    const auto interval = std::clamp<std::uint64_t>(ttl / 4, 1, 600);
    net::spawn(ex, upload_sweep(st, std::chrono::seconds(ttl), std::chrono::seconds(interval)), "upload sweep");
  }

  // Summary records for mail stored before them, a bounded step at a time.
  if (const auto batch = parse_u64(env::env_or(src, "MIRVAK_SUMMARY_BACKFILL_BATCH", "256")).value_or(256);
      batch != 0) {
    const auto pause = parse_u64(env::env_or(src, "MIRVAK_SUMMARY_BACKFILL_PAUSE_MS", "20")).value_or(20);
    net::spawn(ex, store::run_summary_backfill(st, batch, std::chrono::milliseconds(pause)), "summary backfill");
  }

  // Key column entries (the sort numbers a cold SORT reads per mailbox) for
  // mail stored before the column, a bounded step at a time.
  if (const auto batch = parse_u64(env::env_or(src, "MIRVAK_KEY_COLUMN_BACKFILL_BATCH", "512")).value_or(512);
      batch != 0) {
    const auto pause = parse_u64(env::env_or(src, "MIRVAK_KEY_COLUMN_BACKFILL_PAUSE_MS", "20")).value_or(20);
    net::spawn(ex, store::run_key_column_backfill(st, batch, std::chrono::milliseconds(pause)), "key column backfill");
  }

  // Sort texts records (the header texts a sort on them compares) for mail
  // stored before them, a bounded step at a time.
  if (const auto batch = parse_u64(env::env_or(src, "MIRVAK_SORT_TEXTS_BACKFILL_BATCH", "256")).value_or(256);
      batch != 0) {
    const auto pause = parse_u64(env::env_or(src, "MIRVAK_SORT_TEXTS_BACKFILL_PAUSE_MS", "20")).value_or(20);
    net::spawn(ex, store::run_sort_texts_backfill(st, batch, std::chrono::milliseconds(pause)), "sort texts backfill");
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

  // Calendar alarms: EMAIL alarms mailed to the calendar's owner.
  start_alarm_scheduler(src, ex, st, intake.mail.sink);

  // DMARC aggregate reporting: the observation flush, and in send mode the
  // daily report pass.
  if (intake.dmarc_aggregator) {
    const auto flush = parse_u64(env::env_or(src, "MIRVAK_DMARC_FLUSH_SECS", "60")).value_or(60);
    net::spawn(ex, dmarcreport::run_flush_loop(st, intake.dmarc_aggregator, flush), "dmarc observation flush");
  }
  if (storage.modes.dmarc == DmarcReportMode::Send)
    start_dmarc_reports(src, ex, st, settings.ops.helo, intake.mail.sink, intake.mail.signer != nullptr);

  // The admin job worker: claims queued jobs (bulk imports, account purges)
  // under a lease and records their outcomes.
  if (http.job_store)
    net::spawn(ex,
               jobworker::run(jobworker::worker_identity(), *http.job_store,
                              std::make_shared<const store::Store>(st), registries.registry,
                              http.job_timing.reap_period),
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
               store::run_spool_sweep(storage.blobs,
                                      std::chrono::seconds(std::min<std::uint64_t>(grace, std::uint64_t{1} << 40)),
                                      std::chrono::hours(1)),
               "blob spool sweep");
  }

  // Old greylist records, a pass at start-up and then every hour.
  if (intake.checks.hygiene)
    net::spawn(ex,
               hygiene::run_greylist_prune(intake.checks.hygiene, hygiene::kGreylistPruneInterval,
                                           hygiene::kGreylistMaxAgeSecs),
               "greylist prune");

  // The usage report's daily stock samples and frozen months, a pass at
  // start-up and then every hour.
  net::spawn(ex,
             admin::usage::run_usage_recorder(
                 std::make_shared<const admin::usage::UsageRecorder>(registries.registry, admin::DomainRegistry(db), st),
                 admin::usage::kRecorderInterval),
             "usage recorder");
}

}  // namespace mirvak::daemon
