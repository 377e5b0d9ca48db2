// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// mirvakd: reads its configuration from the environment, opens the store,
// seeds the platform records, binds its listeners, starts its background
// tasks and runs until the interrupt signal. main_task below is the list of
// start-up stages in their order; each stage is in stages.hpp.
#include "config_check.hpp"
#include "seed.hpp"
#include "cells.hpp"
#include "zonefeed.hpp"
#include "stages.hpp"

#include "core/admission.hpp"
#include "core/allocator.hpp"
#include "core/cores.hpp"
#include "core/env.hpp"
#include "core/env_check.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/span.hpp"
#include "core/version.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "kv/database.hpp"
#include "milter/metrics.hpp"
#include "mta/setup.hpp"
#include "net/inherited.hpp"
#include "net/runtime.hpp"
#include "net/spawn.hpp"
#include "otlp/exporter.hpp"

#include <malloc.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::daemon {
namespace {

namespace asio = boost::asio;
namespace env = core::env;

asio::awaitable<http::Response> metrics_handler(http::Request&) {
  core::trace::Span span("metrics.scrape", core::trace::SpanContext{});
  http::Response r = http::Response::text(200, core::metrics::render() + milter::metrics::render());
  r.headers.set("content-type", "text/plain; version=0.0.4; charset=utf-8");
  co_return r;
}

// The Prometheus metrics listener; the returned server must live as long as
// it is served.
StageResult<std::unique_ptr<http::Server>> start_metrics_listener(const StartupContext& ctx,
                                                                  const http::ServerOptions& http_options) {
  const std::string metrics_addr = env::env_or(ctx.src, "MIRVAK_METRICS_ADDR", "127.0.0.1:9464");
  http::Router metrics_app;
  metrics_app.get("/metrics", metrics_handler);
  auto metrics_server = std::make_unique<http::Server>(ctx.ex, std::move(metrics_app), http_options);
  auto metrics_bound = metrics_server->listen(metrics_addr);
  if (!metrics_bound) return std::unexpected(listen_failure("MIRVAK_METRICS_ADDR", metrics_addr, metrics_bound.error()));
  announce_listening(kTarget, "metrics listening", {{"metrics_addr", metrics_bound->to_string()}});
  return metrics_server;
}

// The outbound queue runner over the SMTP transport.
StageResult<std::shared_ptr<queue::QueueRunner>> start_outbound_delivery(const StartupContext& ctx,
                                                                         const Storage& storage,
                                                                         const PlatformSettings& settings) {
  auto outbound_settings = mta::outbound_settings_from(ctx.src, settings.ops.helo);
  if (!outbound_settings) return std::unexpected(fail(outbound_settings.error()));
  mta::log_outbound_settings(*outbound_settings);
  MIRVAK_INFO(kTarget, "outbound queue-runner started");
  auto transport = mta::make_transport(*outbound_settings, storage.blobs);
  if (!transport) return std::unexpected(fail(transport.error()));
  queue::RunnerOptions runner_options;
  runner_options.worker = queue::runner_name(settings.ops.helo);
  auto runner = std::make_shared<queue::QueueRunner>(settings.outbound, storage.st, *transport, std::move(runner_options));
  net::spawn(ctx.ex, runner->run(), "outbound queue runner");
  return runner;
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

// The end of the HTTP listeners, before the runtime goes: every connection
// is closed at once (as the servers' destruction would), and its task (an
// open event stream, a WebSocket session and the tasks it runs, a request
// still running) is cancelled and waited for (each server gives up on one
// that ignores cancellation after a second), so that none of them is left
// suspended, holding the store, when the runtime stops.
asio::awaitable<void> stop_http(std::vector<http::Server*> servers) {
  for (http::Server* server : servers) co_await server->shutdown(std::chrono::milliseconds(0));
}

// Writes the carried refusals of the limits once a second until stopped.
struct RefusalFlush {
  explicit RefusalFlush(const asio::any_io_executor& ex) : timer(asio::make_strand(ex)) {}
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

asio::awaitable<void> flush_refusals(std::shared_ptr<RefusalFlush> flush) {
  while (!flush->stopped) {
    flush->timer.expires_after(std::chrono::seconds(1));
    co_await flush->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (flush->stopped) co_return;
    core::RefusalNote::flush_overdue();
  }
}

// The ready line, the wait for the interrupt, and the stop of mail intake.
// `startup` is the start-up span, ended just before the ready line.
asio::awaitable<MainResult> serve_until_interrupt(const StartupContext& ctx,
                                                  std::optional<core::trace::Span>& startup,
                                                  const Storage& storage, const MailIntake& intake,
                                                  const std::shared_ptr<queue::QueueRunner>& runner) {
  const auto& ex = ctx.ex;
  if (!intake.mail.signer)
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
  if (auto unanswered = startup_store_unanswered(storage.db, "start-up")) co_return std::unexpected(fail(*unanswered));
  storage.db.limit_runs(std::chrono::milliseconds(0));
  startup.reset();
  MIRVAK_INFO(kTarget, "mirvakd up (spec 1.0.0)");
  // The limits' refusals carried past their log line's interval are
  // written each second, until the stop.
  auto flush = std::make_shared<RefusalFlush>(ex);
  asio::co_spawn(flush->timer.get_executor(), flush_refusals(flush), asio::detached);
  co_await interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
  flush->stopped = true;
  asio::post(flush->timer.get_executor(), [flush] { flush->timer.cancel(); });
  MIRVAK_INFO(kTarget, "shutting down");
  std::vector<std::shared_ptr<smtp::Listener>> smtp_listeners{intake.smtp, intake.submission, intake.submissions};
  co_await stop_delivery(runner, std::move(smtp_listeners), storage.batcher, intake.checks.hygiene);
  // The postings it has not written stay owed in the store, for the next start.
  if (storage.fts_indexer) co_await storage.fts_indexer->shutdown();
  asio::steady_timer settle(ex, std::chrono::milliseconds(20));
  co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return MainResult{};
}

// The start-up of the daemon, stage by stage in its order. What a stage
// gives back lives here until the main task returns, so that every listener
// and server it holds serves until then.
asio::awaitable<MainResult> main_task(net::Runtime& rt, env::Source src, std::optional<kv::Database>& store) {
  // Start-up is one span; the steps that wait on the store are its children.
  std::optional<core::trace::Span> startup(std::in_place, "mirvakd.startup", core::trace::SpanContext{});
  const StartupContext ctx{src, co_await asio::this_coro::executor, rt, startup->context()};

  const Addresses addrs = read_addresses(src);
  auto storage = co_await open_storage(ctx, store);
  if (!storage) co_return std::unexpected(storage.error());
  auto registries = build_registries(ctx, storage->db);
  if (!registries) co_return std::unexpected(registries.error());
  const SeedResult seeded = co_await seed(ctx, storage->db, *registries);
  if (auto unanswered = startup_store_unanswered(storage->db, "platform seed"))
    co_return std::unexpected(fail(*unanswered));
  auto settings = read_platform_settings(ctx, *storage, *registries);
  if (!settings) co_return std::unexpected(settings.error());
  auto tls_state = co_await load_tls(ctx, storage->db);
  if (!tls_state) co_return std::unexpected(tls_state.error());
  const std::shared_ptr<http::TlsConfig> tls = std::move(*tls_state);
  // One handle for every protocol login, over the registry and its directory.
  const auth::Credentials credentials =
      build_credentials(src, registries->registry, registries->oauth_verifier, load_totp_key(src));

  // ---- Listeners -------------------------------------------------------------
  auto intake = co_await start_mail_intake(ctx, addrs, *storage, *registries, seeded, *settings, tls, credentials);
  if (!intake) co_return std::unexpected(intake.error());
  http::ServerOptions http_options;
  auto http = start_http_surface(ctx, addrs, *storage, *registries, seeded, *settings, *intake, tls, credentials,
                                 http_options);
  if (!http) co_return std::unexpected(http.error());
  auto line_servers = start_line_listeners(ctx, addrs, *storage, *registries, intake->checks, tls, credentials);
  if (!line_servers) co_return std::unexpected(line_servers.error());
  auto metrics = start_metrics_listener(ctx, http_options);
  if (!metrics) co_return std::unexpected(metrics.error());

  // ---- Background tasks ------------------------------------------------------
  if (registries->webhooks) {
    auto started = co_await start_webhook_tasks(src, ctx.ex, *registries->webhooks);
    if (!started) co_return started;
  }
  auto cell_feed = co_await start_cell_feeds(src, registries->cells);
  if (!cell_feed) co_return std::unexpected(fail(cell_feed.error()));
  auto zone_feed = co_await start_zone_feed(src, storage->db);
  if (!zone_feed) co_return std::unexpected(fail(zone_feed.error()));
  // Every listener is bound: how many took a handed-over socket, and their lines now.
  if (const std::size_t taken = net::inherited::taken_count(); taken > 0)
    MIRVAK_INFO(kTarget, "listening sockets taken over from the service manager", {"sockets", taken});
  print_listening();
  for (const std::string& addr : net::inherited::close_untaken())
    MIRVAK_WARN(kTarget,
                "the service manager holds a listening socket on this address, which no listener of this "
                "configuration takes; it stays unused (the socket unit and the MIRVAK_*_ADDR settings differ)",
                {"addr", addr});
  co_await start_cell_tasks(src, registries->cells, storage->st, registries->pauses);
  co_await start_background_tasks(ctx, *storage, *registries, *settings, *intake, *http);
  auto runner = start_outbound_delivery(ctx, *storage, *settings);
  if (!runner) co_return std::unexpected(runner.error());

  auto served = co_await serve_until_interrupt(ctx, startup, *storage, *intake, *runner);
  std::vector<http::Server*> http_servers;
  for (http::Server* server : {http->server.get(), http->downloads.get(), metrics->get()})
    if (server) http_servers.push_back(server);
  co_await stop_http(std::move(http_servers));
  co_return served;
}

}  // namespace
}  // namespace mirvak::daemon

namespace {

// The runtime's threads: MIRVAK_IO_THREADS, else the usable cores, at most
// eight. The protocol sessions are short steps that hand work to the
// store's threads and wait; more runtime threads than that only wake one
// another (SMTP ingest at 16 and 64 connections ran 20-45 % slower with
// one per core on a busy 15-core machine than with 4 or 8).
constexpr std::size_t kDefaultIoThreads = 8;
constexpr std::uint64_t kMaxIoThreads = 256;

std::size_t io_threads(const mirvak::core::env::Source& src) {
  const std::string text = mirvak::core::env::env_or(src, "MIRVAK_IO_THREADS", "");
  if (const auto n = mirvak::core::env::parse_u64(text); n && *n > 0)
    return static_cast<std::size_t>(std::min(*n, kMaxIoThreads));
  return std::min<std::size_t>(mirvak::core::usable_cores(), kDefaultIoThreads);
}

// The runtime's lanes, on which the SMTP listeners' sessions run (each
// lane one thread, see net::Runtime): MIRVAK_SMTP_LANES, else as many as
// the runtime has threads; 0 keeps the sessions on the shared threads.
std::size_t smtp_lanes(const mirvak::core::env::Source& src, std::size_t threads) {
  const std::string text = mirvak::core::env::env_or(src, "MIRVAK_SMTP_LANES", "");
  if (text.empty()) return threads;
  if (const auto n = mirvak::core::env::parse_u64(text)) return static_cast<std::size_t>(std::min(*n, kMaxIoThreads));
  return threads;
}

constexpr const char* kUsage =
    "mirvakd: the mirvak mail and groupware server (SMTP, submission, IMAP, POP3, JMAP,\n"
    "ManageSieve, the admin and self-service APIs) on one store.\n"
    "\n"
    "Usage: mirvakd            run the server until SIGINT or SIGTERM\n"
    "       mirvakd --check [--env-file FILE]...\n"
    "                          read the environment files (without --env-file the ones the\n"
    "                          installed unit loads: /etc/quorvel/mirvakd.env, then\n"
    "                          /etc/quorvel/admin.env), run every check the start runs before\n"
    "                          it opens the store (unknown names with their values, values that\n"
    "                          do not parse, files that cannot be read, an unusable smarthost,\n"
    "                          key or certificate pair, the storage modes, no resolver), print\n"
    "                          the effective settings and exit 0, or 1 naming the first refusal\n"
    "                          (which the start refuses with the same text and status 78) or\n"
    "                          the file that cannot be read; opens no store and binds no port\n"
    "       mirvakd --help     print this text and exit\n"
    "       mirvakd --version  print the version and exit\n"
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
  bool check_only = false;
  std::vector<std::string> env_files;
  if (argc > 1) {
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        help = true;
        continue;
      }
      if (arg == "--version" || arg == "-V") {
        version = true;
        continue;
      }
      if (arg == "--check") {
        check_only = true;
        continue;
      }
      if (arg == "--env-file" || arg.starts_with("--env-file=")) {
        std::string file;
        if (arg == "--env-file") {
          if (i + 1 == argc) {
            std::fprintf(stderr, "mirvakd: --env-file needs a file name (mirvakd --help says what it takes)\n");
            return 2;
          }
          file = argv[++i];
        } else {
          file = std::string(arg.substr(std::string_view("--env-file=").size()));
        }
        if (file.empty()) {
          std::fprintf(stderr, "mirvakd: --env-file needs a file name (mirvakd --help says what it takes)\n");
          return 2;
        }
        env_files.push_back(std::move(file));
        continue;
      }
      std::fprintf(stderr, "mirvakd: unknown argument %s (mirvakd --help says what it takes)\n",
                   env::debug_quote(arg).c_str());
      return 2;
    }
    if (help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (version) {
      std::printf("mirvakd %.*s\n", static_cast<int>(mirvak::core::version().size()), mirvak::core::version().data());
      return 0;
    }
    if (!env_files.empty() && !check_only) {
      std::fprintf(stderr,
                   "mirvakd: --env-file goes with --check; the server itself takes its settings from its "
                   "environment (mirvakd --help)\n");
      return 2;
    }
  }
  // With the C library's malloc (a build without MIRVAK_JEMALLOC):
  // allocations of 1 MiB and more (a password hash's working memory, large
  // bodies) are mapped and given back when freed. Without a fixed threshold
  // the allocator raises it to the largest block freed so far, and a burst of
  // concurrent logins leaves hundreds of megabytes resident for good.
  // jemalloc ignores this and returns freed pages by its own decay.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A setting set to the empty text is unset, for every read that follows,
  // as `--check` takes it.
  env::unset_blank_settings();
  if (check_only) return run_check(env_files);
  // The listening sockets the service manager holds for this server, taken
  // over before any thread starts (and their variables cleared).
  const std::size_t inherited_sockets = mirvak::net::inherited::adopt_from_environment();
  note_handed_over_sockets(inherited_sockets);
  const env::Source src = env::Source::process();
  MainResult result;
  std::unique_ptr<mirvak::otlp::OtlpExporter> exporter;
  // Outlives the runtime: closed after the runtime stops, dropped after it.
  std::optional<mirvak::kv::Database> store;
  {
    const std::size_t threads = io_threads(src);
    mirvak::net::Runtime rt(threads, 0, smtp_lanes(src, threads));
    // Span export, when configured, is set up before logging: an endpoint
    // the exporter refuses ends the process before any log line.
    const auto otel = env::get(src, "MIRVAK_OTEL_ENDPOINT");
    if (otel && !otel->empty()) {
      auto made = mirvak::otlp::OtlpExporter::create(*otel);
      if (!made) {
        std::fprintf(stderr, "Error: %s\n", env::debug_quote(made.error()).c_str());
        return kExitConfig;
      }
      exporter = std::move(*made);
    }
    mirvak::core::log::install(src);
    // Unknown names are warned about; every refusal of the configuration
    // (a value that does not parse, a file that cannot be read, an unusable
    // smarthost, key or certificate, a collection grace below the retry
    // window, no resolver) ends the start with status 78 before anything is
    // opened: the same check `--check` runs.
    {
      std::optional<std::string> refused;
      for (const env::Issue& issue : configuration_issues(src)) {
        if (!issue.fatal)
          env::log_issue(issue, kTarget);
        else if (!refused)
          refused = issue.message;
      }
      if (refused) {
        mirvak::core::log::flush();
        std::fprintf(stderr, "Error: %s\n", env::debug_quote(*refused).c_str());
        return kExitConfig;
      }
    }
    MIRVAK_INFO(kTarget, "memory allocator", {"allocator", mirvak::core::allocator::name()});
    if (inherited_sockets > 0)
      MIRVAK_INFO(kTarget, "listening sockets handed over by the service manager", {"sockets", inherited_sockets});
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
    // Reads and commits a stopped task still awaits on FoundationDB end
    // now, while the runtime their waiters belong to exists.
    mirvak::kv::end_fdb_network();
  }
  // Spans still queued are not sent: the process is on its way out.
  mirvak::core::trace::install_exporter(nullptr);
  exporter.reset();
  mirvak::core::log::flush();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", env::debug_quote(result.error().text).c_str());
    return result.error().code == kExitConfig ? kExitConfig : 1;
  }
  return 0;
}
