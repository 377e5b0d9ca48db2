// The stages of mirvakd's main task, in the order it runs them:
//
//   open_storage         object store, database, push bus, storage modes,
//                        the Store and the delivery group commit
//   build_registries     webhooks, provisioning (OAuth, LDAP), cells
//   seed                 the platform tenant, domain and mailboxes
//   read_platform_settings  message cap, platform settings and switches,
//                        the settings resolver, the outbound queue, caps
//   load_tls             the server certificate
//   start_mail_intake    SMTP ingress, submission, implicit-TLS submission
//   start_http_surface   JMAP, self-service, sign-up, assist, admin API
//   start_line_listeners IMAP, POP3, ManageSieve and their TLS forms
//   start_metrics_listener
//   start_webhook_tasks, start_cell_feeds, start_cell_tasks (cells.hpp)
//   start_background_tasks
//   start_outbound_delivery
//   serve_until_interrupt  the ready line, the wait, the stop
//
// Each stage reads its variables from the environment snapshot, logs what
// it decides and gives back what the later stages use; a stage that fails
// gives back the Failure that ends start-up. What a stage gives back that
// serves connections (listeners, servers, the acceptance teardown) is held
// by the main task until it returns.
#pragma once

#include "acceptance.hpp"
#include "mail_adapters.hpp"
#include "seed.hpp"
#include "startup.hpp"
#include "listening.hpp"

#include "cells/registry.hpp"
#include "auth/oauth.hpp"
#include "auth/verify.hpp"
#include "admin/jobs/store.hpp"
#include "jobworker.hpp"
#include "admin/domains/survey.hpp"
#include "admin/registry/registry.hpp"
#include "admin/webhooks/registry.hpp"
#include "core/env.hpp"
#include "core/span.hpp"
#include "hygiene/engine.hpp"
#include "hygiene/limits.hpp"
#include "hygiene/outbound.hpp"
#include "hygiene/rbl.hpp"
#include "imap/server.hpp"
#include "kv/database.hpp"
#include "managesieve/server.hpp"
#include "mailauth/dmarc_aggregator.hpp"
#include "pop3/server.hpp"
#include "queue/ops.hpp"
#include "queue/runner.hpp"
#include "settings/resolver.hpp"
#include "settings/switches.hpp"
#include "smtp/server.hpp"
#include "store/blobs/blob.hpp"
#include "store/store.hpp"
#include "store/write/fts_indexer.hpp"
#include "store/write/batch.hpp"
#include "store/writefence.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::http {
class Server;
class TlsConfig;
struct ServerOptions;
}  // namespace mirvak::http
namespace mirvak::net {
class Runtime;
}

namespace mirvak::daemon {

// How the main task ends when it does not run to the interrupt.
// The exit status of a start refused for its configuration (a value that
// does not parse, a file that cannot be read, settings that are set but
// incomplete): EX_CONFIG of <sysexits.h>. The service unit does not restart
// on it (RestartPreventExitStatus=78).
inline constexpr int kExitConfig = 78;

struct Failure {
  std::string text;
  int code = 1;  // kExitConfig: a refusal of the configuration
};
using MainResult = std::expected<void, Failure>;
template <class T>
using StageResult = std::expected<T, Failure>;

inline Failure fail(std::string text) { return Failure{std::move(text), 1}; }
// A refusal of the configuration (what `--check` refuses too): exit status 78.
inline Failure config_fail(std::string text) { return Failure{std::move(text), kExitConfig}; }
// A listener that could not be bound, named by its variable:
// "MIRVAK_IMAP_ADDR=127.0.0.1:143: Address already in use".
inline Failure listen_failure(std::string_view variable, std::string_view addr, std::string_view error) {
  return fail(listen_error(variable, addr, error));
}

inline constexpr std::string_view kDefaultHostname = "mail.mirvak.test";
inline constexpr std::string_view kDefaultDkimDomain = "mirvak.test";

// Whole seconds since the epoch; 0 before it.
std::uint64_t now_secs();

// The bytes of a file, or "<path>: cannot be read" / "<path>: read failed".
std::expected<std::string, std::string> read_file(const std::string& path);

// What every stage is given: the environment snapshot, the executor the
// main task runs on, the runtime (its blocking pool) and the start-up span
// whose children the steps that wait on the store are.
struct StartupContext {
  const core::env::Source& src;
  boost::asio::any_io_executor ex;
  net::Runtime& rt;
  core::trace::SpanContext span;
};

// The listener addresses and host name read at the very start.
struct Addresses {
  std::string smtp;
  std::string imap;
  std::string jmap;
  std::string hostname;
};
Addresses read_addresses(const core::env::Source& src);

// ---- Storage -------------------------------------------------------------
struct Storage {
  std::shared_ptr<store::BlobStore> blobs;
  kv::Database db;
  store::Store st;
  StorageModes modes;
  std::optional<store::batch::DeliveryBatcher> batcher;
  // The background indexer of full-text postings (with the index on).
  std::optional<store::FtsIndexer> fts_indexer;
  // At-rest encryption (MIRVAK_P11=on): the transform is installed on the
  // store; the readiness query of the admin API and the RCPT-time gate.
  bool at_rest = false;
  std::shared_ptr<const admin::AtRestReadiness> at_rest_readiness;
  std::shared_ptr<smtp::AtRestGate> at_rest_gate;
};
// `opened` receives the database handle as soon as it is open, so that the
// caller can close it between stopping the runtime and dropping it.
boost::asio::awaitable<StageResult<Storage>> open_storage(const StartupContext& ctx,
                                                          std::optional<kv::Database>& opened);

// ---- Registries and identity sources -------------------------------------
struct Registries {
  std::string dkim_domain;
  // The write fence of tenant moves: the one pause set the store and the
  // registry consult, kept current by the cell tasks.
  std::shared_ptr<store::PauseSet> pauses;
  std::optional<admin::webhooks::WebhookRegistry> webhooks;
  admin::ProvisionRegistry registry;
  std::shared_ptr<const auth::OauthVerifier> oauth_verifier;
  cells::CellRegistry cells;
};
StageResult<Registries> build_registries(const StartupContext& ctx, const kv::Database& db);

// The platform seed under its span; never fails.
boost::asio::awaitable<SeedResult> seed(const StartupContext& ctx, const kv::Database& db,
                                        const Registries& registries);

// ---- Limits, platform settings and the outbound queue ----------------------
struct PlatformSettings {
  std::uint64_t max_message_bytes = 0;
  std::shared_ptr<const settings::PlatformDefaults> defaults;
  settings::Switches switches;
  std::shared_ptr<const settings::SettingsResolver> resolver;
  queue::OpsConfig ops;
  queue::OutboundQueue outbound;
  std::shared_ptr<const hygiene::OutboundLimits> caps;
};
StageResult<PlatformSettings> read_platform_settings(const StartupContext& ctx, const Storage& storage,
                                                     const Registries& registries);

// The server certificate of the TLS endpoints (none without one), with the
// lines that say what that means for STARTTLS and ACME.
// None when neither MIRVAK_TLS_CERT nor MIRVAK_TLS_KEY is set; a failure,
// naming the variable and the file, when only one is set or the files do
// not read or load (with ACME on, a missing file gets a placeholder).
boost::asio::awaitable<StageResult<std::shared_ptr<http::TlsConfig>>> load_tls(const StartupContext& ctx,
                                                                              const kv::Database& db);

// ---- Mail intake: the SMTP listeners -------------------------------------
// The inbound SMTP server's checks: the hygiene engine (greylisting), the
// DNS blocklist client, and the per-address limiter every listener shares.
struct InboundChecks {
  std::shared_ptr<const hygiene::Hygiene> hygiene;
  std::shared_ptr<const hygiene::Rbl> rbl;
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
};

struct MailIntake {
  InboundChecks checks;
  // Detaches the delivery batcher when the main task ends, after what is
  // declared below has gone.
  std::unique_ptr<AcceptanceTeardown> teardown;
  MailPipeline mail;
  std::shared_ptr<mailauth::DmarcAggregator> dmarc_aggregator;
  std::shared_ptr<smtp::Listener> smtp;
  std::shared_ptr<smtp::Listener> submission;
  std::shared_ptr<smtp::Listener> submissions;  // none without TLS or an address
};
boost::asio::awaitable<StageResult<MailIntake>> start_mail_intake(
    const StartupContext& ctx, const Addresses& addrs, const Storage& storage, const Registries& registries,
    const SeedResult& seeded, const PlatformSettings& settings, const std::shared_ptr<http::TlsConfig>& tls,
    const auth::Credentials& credentials);

// ---- The HTTP surface ------------------------------------------------------
struct HttpSurface {
  std::unique_ptr<http::Server> server;
  // The link-download listener (MIRVAK_LINK_ADDR with link attachments on).
  std::unique_ptr<http::Server> downloads;
  // The job store of MIRVAK_JOBS=on, which the job worker runs from.
  std::optional<admin::jobs::JobStore> job_store;
  // The job lease and reap period, read once for the store and the worker.
  jobworker::Timing job_timing;
};
// `options` are the HTTP listeners' options, read here and used again by the
// metrics listener.
StageResult<HttpSurface> start_http_surface(const StartupContext& ctx, const Addresses& addrs,
                                            const Storage& storage, const Registries& registries,
                                            const SeedResult& seeded, const PlatformSettings& settings,
                                            const MailIntake& intake, const std::shared_ptr<http::TlsConfig>& tls,
                                            const auth::Credentials& credentials, http::ServerOptions& options);

// ---- The line listeners ------------------------------------------------------
struct LineServers {
  imap::ImapServer imap;
  pop3::Pop3Server pop3;
  managesieve::ManageSieveServer sieve;
};
StageResult<std::unique_ptr<LineServers>> start_line_listeners(const StartupContext& ctx, const Addresses& addrs,
                                                               const Storage& storage, const Registries& registries,
                                                               const InboundChecks& checks,
                                                               const std::shared_ptr<http::TlsConfig>& tls,
                                                               const auth::Credentials& credentials);

// ---- Background work ---------------------------------------------------------
// The webhook endpoint refresh and, on a node with the webhook master key,
// the delivery worker.
boost::asio::awaitable<MainResult> start_webhook_tasks(const core::env::Source& src, boost::asio::any_io_executor ex,
                                                       const admin::webhooks::WebhookRegistry& webhooks);

// The periodic tasks: switch refreshes, samplers, backfills, DMARC
// reporting, the job worker, sweeps and prunes, the usage recorder.
boost::asio::awaitable<void> start_background_tasks(const StartupContext& ctx, const Storage& storage,
                                                    const Registries& registries, const PlatformSettings& settings,
                                                    const MailIntake& intake, const HttpSurface& http);

}  // namespace mirvak::daemon
