/*
 * Runs queued admin jobs one at a time: an endless loop claims a job, sends it to the handler for
 * its type, and records the outcome. Handlers report trouble through the Outcome they return, and
 * an exception from one is turned into a failed Outcome, so the loop goes on to the next job.
 * Ownership of a job is a lease in the job store: handlers send heartbeats while they work, and
 * the loop periodically re-queues jobs whose lease ran out. A job can therefore run more than
 * once, and handlers have to cope with work that an earlier run already did.
 */
#include "jobworker.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adminapi/job_routes.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "purge.hpp"
#include "store/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>

namespace mirvak::daemon::jobworker {

namespace asio = boost::asio;
using admin::jobs::Job;
using admin::jobs::JobStatus;
using admin::jobs::JobStore;
using admin::jobs::JobType;
using admin::jobs::Progress;

namespace {

constexpr std::string_view kJobLog = "mirvakd::jobworker";
// The wait after an empty or failed claim. After a finished job the loop claims again at once, so
// a backlog drains without pauses.
constexpr auto kIdlePause = std::chrono::seconds(5);
// Fifty rows must take less time than the lease lasts, or the job can be handed to another worker
// between two heartbeats.
constexpr std::size_t kHeartbeatRows = 50;

// Suspends only the calling coroutine, on its own executor; the thread stays free for other work.
asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// For a job that ends as a whole, with one message and no row counts.
Outcome Outcome::failed(std::string message) {
  Outcome o;
  o.errors.push_back(std::move(message));
  o.status = JobStatus::Failed;
  return o;
}

// Keeps a job's error list bounded. The first kMaxRowErrors messages are stored, the next call
// adds the closing line instead of its own message, and later calls add nothing because the size
// is then past the limit. The caller has to count failures separately.
void push_error(std::vector<std::string>& errors, std::string error) {
  if (errors.size() < kMaxRowErrors) errors.push_back(std::move(error));
  else if (errors.size() == kMaxRowErrors)
    errors.emplace_back("further row errors are not listed; progress.failed is the exact count");
}

// An unset variable takes the default silently; a value that is not a number, or is outside 1 to
// 86400, takes it with a warning. Neither stops the daemon. Zero is refused along with the rest,
// so neither duration can be zero through the environment.
Timing Timing::from_env(const core::env::Source& env) {
  Timing t;
  auto secs = [&](std::string_view name, std::uint64_t fallback) {
    const auto text = core::env::get(env, name);
    if (!text) return fallback;
    const auto v = core::env::parse_u64(*text);
    if (v && *v >= 1 && *v <= 86'400) return *v;
    MIRVAK_WARN(kJobLog, "job timing setting is not a number of seconds from 1 to 86400; the default applies",
                {"variable", name}, {"value", *text}, {"default", fallback});
    return fallback;
  };
  // The setting is in seconds and the lease in milliseconds: "90" gives 90000. The built-in
  // default goes through whole seconds as well.
  t.lease_ms = secs("MIRVAK_JOB_LEASE_SECS", admin::jobs::kLeaseMs / 1000) * 1000;
  t.reap_period = std::chrono::seconds(secs("MIRVAK_JOB_REAP_SECS", 60));
  return t;
}

// The process id tells apart workers on one host: HOSTNAME "mx1" and pid 4211 give "mx1:4211". An
// empty HOSTNAME counts as unset.
std::string worker_identity() {
  const char* host = std::getenv("HOSTNAME");
  std::string name = host && *host ? host : "mirvakd";
  return name + ":" + std::to_string(::getpid());
}

// ---- The loop ------------------------------------------------------------------------

asio::awaitable<void> run(std::string identity, JobStore jobs, std::shared_ptr<const store::Store> store,
                          admin::ProvisionRegistry registry, std::chrono::seconds reap_period) {
  MIRVAK_INFO(kJobLog, "admin job worker started", {"worker", identity});
  // Starting from now puts the first reap one full period after start-up.
  auto last_reap = std::chrono::steady_clock::now();
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Checked only between jobs, so a long job delays the reap. The time is taken before the call,
    // so a failed reap also waits a full period before the next attempt, and claiming goes on
    // meanwhile.
    if (std::chrono::steady_clock::now() - last_reap >= reap_period) {
      last_reap = std::chrono::steady_clock::now();
      auto reaped = co_await jobs.reap();
      if (!reaped)
        MIRVAK_ERROR(kJobLog, "could not reap expired job leases", {"error", reaped.error().to_string()});
      else if (*reaped > 0)
        MIRVAK_WARN(kJobLog,
                    "re-queued job(s) whose worker stopped reporting — a frontend probably restarted or was killed "
                    "mid-job",
                    {"reclaimed", static_cast<std::uint64_t>(*reaped)});
    }
    auto claimed = co_await jobs.claim(identity);
    if (!claimed) {
      MIRVAK_ERROR(kJobLog, "could not claim a job", {"error", claimed.error().to_string()});
      co_await pause(kIdlePause);
      continue;
    }
    if (!*claimed) {
      co_await pause(kIdlePause);
      continue;
    }
    const Job job = std::move(**claimed);
    const std::string type(admin::jobs::to_string(job.type));
    MIRVAK_INFO(kJobLog, "running admin job", {"job", job.id}, {"job_type", type});
    Outcome outcome;
    // An exception in the handler is rethrown here by the co_await. The catch blocks only log and
    // set the outcome, since C++ forbids co_await inside a handler; the outcome is recorded after
    // them, on the same path as a normal one.
    try {
      // On a strand: a handler races waits that end on different threads
      // of the runtime (the restore program's exit against its heartbeat
      // ticker), and Asio cancels the loser from the thread the winner
      // finished on, which is unsafe while the loser is woken on another.
      outcome = co_await asio::co_spawn(asio::make_strand(ex), dispatch(job, jobs, store, registry),
                                        asio::use_awaitable);
    } catch (const std::exception& e) {
      MIRVAK_ERROR(kJobLog, "admin job handler did not finish", {"job", job.id}, {"job_type", type},
                   {"panicked", true}, {"error", std::string(e.what())});
      outcome = Outcome::failed("the handler panicked; this is a defect in Quorvel, not in the request");
    } catch (...) {
      MIRVAK_ERROR(kJobLog, "admin job handler did not finish", {"job", job.id}, {"job_type", type},
                   {"panicked", true});
      outcome = Outcome::failed("the handler panicked; this is a defect in Quorvel, not in the request");
    }
    // Reached for failed outcomes too, so a job that was refused is closed and not left to its
    // lease.
    auto finished = co_await jobs.finish(job.id, outcome.status, outcome.progress, std::nullopt, outcome.errors);
    if (finished)
      MIRVAK_INFO(kJobLog, "admin job finished", {"job", job.id},
                  {"status", std::string(admin::jobs::to_string(outcome.status))});
    else
      MIRVAK_ERROR(kJobLog, "a job finished but its outcome could not be recorded; it will be retried",
                   {"job", job.id}, {"error", finished.error().to_string()});
  }
}

// Takes its arguments by value because the coroutine runs on another executor: its frame owns
// them, and the handlers' references stay valid until it returns. The store must not be null.
asio::awaitable<Outcome> dispatch(Job job, JobStore jobs, std::shared_ptr<const store::Store> store,
                                  admin::ProvisionRegistry registry) {
  switch (job.type) {
    case JobType::BulkAccounts: co_return co_await bulk_accounts(jobs, registry, job);
    case JobType::AccountPurge: co_return co_await account_purge(job, jobs, *store, registry);
    case JobType::MailboxRestore: co_return co_await mailbox_restore(jobs, job);
    default:
      // The tenant, domain and key jobs have no
      // handler on this node yet.
      co_return Outcome::failed("job type " + std::string(admin::jobs::to_string(job.type)) +
                                " is defined by the API but this node has no handler for it yet");
  }
}

// ---- Account purge -------------------------------------------------------------------

asio::awaitable<Outcome> account_purge(const Job& job, const JobStore& jobs, const store::Store& store,
                                       const admin::ProvisionRegistry& registry) {
  auto doc = core::JsonDocument::parse_borrowed(job.params);
  std::optional<core::JsonValue> address, account_id;
  if (doc && doc->root().is_object()) {
    address = doc->root().find("address");
    account_id = doc->root().find("accountId");
  }
  if (!address || !address->is_string()) co_return Outcome::failed("the job carries no address to delete");
  if (!account_id || !account_id->is_string()) co_return Outcome::failed("the job carries no accountId");
  const std::string addr(address->as_string());
  const std::string wanted(account_id->as_string());
  auto found = co_await registry.account_by_address(addr);
  if (!found) co_return Outcome::failed("could not resolve " + addr + ": " + found.error().to_string());
  // An account that is already gone is the wanted result, not an error. A repeated run after a
  // completed purge ends here.
  if (!*found) co_return Outcome{};
  const admin::AccountRecord& rec = **found;
  // The address may have been given to a new account while the job was queued. Only the id tells
  // the two apart, so both must match before anything is deleted.
  if (rec.id != wanted)
    co_return Outcome::failed(addr + " is now account " + rec.id + " and not " + wanted +
                              "; refusing to delete an account the request did not name");
  (void)co_await jobs.heartbeat(job.id, Progress{});
  auto report = co_await purge::delete_account_fully(store, registry, rec.tenant_id, rec.address, rec.id);
  if (!report) co_return Outcome::failed("purge failed: " + report.error().to_string());
  Outcome o;
  // The total is known only once the purge is over, so done and total are the same number: 120
  // purged reads as 120 of 120.
  o.progress = {report->purged, report->purged, 0};
  co_return o;
}

// ---- Bulk account import ---------------------------------------------------------------

asio::awaitable<Outcome> bulk_accounts(const JobStore& jobs, const admin::ProvisionRegistry& registry,
                                       const Job& job) {
  auto doc = core::JsonDocument::parse_borrowed(job.params);
  std::optional<core::JsonValue> tenant_v, conflict_v, dry_v;
  if (doc && doc->root().is_object()) {
    tenant_v = doc->root().find("tenantId");
    conflict_v = doc->root().find("onConflict");
    dry_v = doc->root().find("dryRun");
  }
  if (!tenant_v || !tenant_v->is_string()) co_return Outcome::failed("the job carries no tenantId");
  const std::string tenant(tenant_v->as_string());
  std::optional<adminapi::jobs::OnConflict> mode;
  if (conflict_v && conflict_v->is_string()) {
    const auto word = conflict_v->as_string();
    if (word == "skip") mode = adminapi::jobs::OnConflict::Skip;
    else if (word == "error") mode = adminapi::jobs::OnConflict::Error;
    else if (word == "update") mode = adminapi::jobs::OnConflict::Update;
  }
  if (!mode)
    co_return Outcome::failed(
        "the job carries no recognisable onConflict; refusing rather than choosing one, because each of the three "
        "does something different to existing accounts");
  // Only a JSON true makes a dry run; an absent value or one of another type does not.
  const bool dry_run = dry_v && dry_v->is_bool() && dry_v->as_bool();
  auto payload = co_await jobs.payload(job.id);
  if (!payload) co_return Outcome::failed("could not read the job's rows: " + payload.error().to_string());
  if (payload->empty())
    co_return Outcome::failed(
        "the job's rows are missing; it was queued with them in the same transaction, so this is not a partial "
        "write");
  // All rows are decoded before the first is applied, so a payload that does not decode fails the
  // job with no account touched.
  auto rows = adminapi::jobs::decode_rows(*payload);
  if (!rows) co_return Outcome::failed("the job's rows will not decode: " + rows.error().to_string());

  Outcome o;
  o.progress.total = rows->size();
  std::uint64_t created = 0, updated = 0, skipped = 0;
  // Rows are numbered from 0 in messages. The failure count stays exact even when the message list
  // is full.
  auto row_error = [&](std::size_t i, std::string text) {
    ++o.progress.failed;
    push_error(o.errors, fmt::format("row {}: {}", i, text));
  };
  // Moves the outcome out, so it may be called only once, as the last step. The summary goes in
  // front of the row errors and past their limit. With 10 rows, 3 created, 2 updated, 4 skipped
  // and 1 failed, the status is Partial; it is Partial too when every row failed.
  auto ended = [&](bool stopped) {
    if (!stopped) {
      const std::string summary = fmt::format(
          "{}: {} created, {} updated, {} skipped, {} failed, of {} row(s) (onConflict={})",
          dry_run ? "DRY RUN — nothing was written" : "import", created, updated, skipped, o.progress.failed,
          o.progress.total, adminapi::jobs::to_string(*mode));
      o.errors.insert(o.errors.begin(), summary);
    }
    o.status = o.progress.failed > 0 ? JobStatus::Partial : JobStatus::Succeeded;
    return std::move(o);
  };
  // Unless the job stops early, each row adds to exactly one of done and failed, so they sum to
  // the total. A re-queued job starts again at row 0, and accounts made by the earlier run are
  // then handled by the conflict mode.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const adminapi::jobs::BulkRow& row = (*rows)[i];
    // Due at rows 0, 50, 100 and so on; the one at row 0 publishes the total before any work.
    if (i % kHeartbeatRows == 0) {
      auto held = co_await jobs.heartbeat(job.id, o.progress);
      // A heartbeat that could not be sent does not prove the lease lost, so the import continues.
      // A clear answer that it is lost ends the job, as two workers would otherwise write the same
      // rows.
      if (!held) {
        o.errors.push_back(fmt::format("heartbeat failed at row {}: {}", i, held.error().to_string()));
      } else if (!*held) {
        o.errors.push_back(fmt::format(
            "stopped after {} row(s): this worker no longer holds the job's lease, so another worker is running it",
            i));
        co_return ended(true);
      }
    }
    // The lookup runs in a dry run too, so its counts come from the real accounts.
    auto existing = co_await registry.account_by_address_for_bulk(tenant, row.domain_id, row.local_part);
    if (!existing) {
      row_error(i, existing.error().to_string());
      continue;
    }
    if (!*existing) {
      if (!dry_run) {
        auto made = co_await registry.create_account_by_domain_id(tenant, row.local_part, row.domain_id,
                                                                  row.display_name, row.aliases,
                                                                  row.quota_bytes.value_or(0));
        if (!made) {
          row_error(i, made.error().to_string());
          continue;
        }
      }
      ++created;
      ++o.progress.done;
      continue;
    }
    switch (*mode) {
      case adminapi::jobs::OnConflict::Skip:
        ++skipped;
        ++o.progress.done;
        break;
      case adminapi::jobs::OnConflict::Error: row_error(i, row.local_part + " already exists"); break;
      case adminapi::jobs::OnConflict::Update: {
        if (!dry_run) {
          // Empty fields are passed on as not given, so a row cannot ask to clear a name or the
          // aliases. The quota keeps its optional form here, while creation turns a missing one
          // into 0.
          std::optional<std::string> name;
          if (!row.display_name.empty()) name = row.display_name;
          std::optional<std::vector<std::string>> aliases;
          if (!row.aliases.empty()) aliases = row.aliases;
          auto patched = co_await registry.patch_account((*existing)->id, name, row.quota_bytes, aliases);
          if (!patched) {
            row_error(i, patched.error().to_string());
            // Leaves the switch, not the loop: the row is not counted as updated, and the next one
            // follows.
            break;
          }
          if (!*patched) {
            row_error(i, "account vanished between lookup and update");
            break;
          }
        }
        ++updated;
        ++o.progress.done;
        break;
      }
    }
  }
  co_return ended(false);
}

}  // namespace mirvak::daemon::jobworker
