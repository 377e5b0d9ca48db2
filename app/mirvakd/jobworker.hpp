// The admin job worker: one long-lived task of mirvakd (MIRVAK_JOBS=on) that
// claims ready jobs from the shared job store under a lease, runs each in a
// task of its own, and records the outcome. Every mirvakd of a cell with the
// worker on runs one; they divide the work only through the store's
// transactions and leases. A job whose worker died is put back by a later
// reap (of any worker) once its lease has ended, and runs again, at most
// three times in all.
#pragma once

#include "admin/jobs/store.hpp"
#include "admin/registry/registry.hpp"
#include "core/env.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::store {
class Store;
}

namespace mirvak::daemon::jobworker {

// The result of one job run.
struct Outcome {
  std::vector<std::string> errors;
  admin::jobs::Progress progress;
  admin::jobs::JobStatus status = admin::jobs::JobStatus::Succeeded;

  // A run that stopped with one error: status failed, counters 0.
  static Outcome failed(std::string message);
};

// Row errors kept in one outcome before the closing line.
inline constexpr std::size_t kMaxRowErrors = 100;
// Appends `error` while the list holds fewer than 100 entries; at 100 adds
// the closing line instead; past that drops it.
void push_error(std::vector<std::string>& errors, std::string error);

// How long a claim or heartbeat leases a job (MIRVAK_JOB_LEASE_SECS, 120 s)
// and how often the worker puts jobs with an ended lease back
// (MIRVAK_JOB_REAP_SECS, 60 s). Each is 1 to 86400 seconds; another value
// keeps the default, with a warning.
struct Timing {
  std::uint64_t lease_ms = admin::jobs::kLeaseMs;
  std::chrono::seconds reap_period{60};

  static Timing from_env(const core::env::Source& env);
};

// "<HOSTNAME or mirvakd>:<pid>".
std::string worker_identity();

// The worker loop; never returns.
boost::asio::awaitable<void> run(std::string identity, admin::jobs::JobStore jobs,
                                 std::shared_ptr<const store::Store> store, admin::ProvisionRegistry registry,
                                 std::chrono::seconds reap_period = std::chrono::seconds(60));

// Runs the job's handler by its type.
boost::asio::awaitable<Outcome> dispatch(admin::jobs::Job job, admin::jobs::JobStore jobs,
                                         std::shared_ptr<const store::Store> store,
                                         admin::ProvisionRegistry registry);

// The handlers.
boost::asio::awaitable<Outcome> account_purge(const admin::jobs::Job& job, const admin::jobs::JobStore& jobs,
                                              const store::Store& store, const admin::ProvisionRegistry& registry);
boost::asio::awaitable<Outcome> bulk_accounts(const admin::jobs::JobStore& jobs,
                                              const admin::ProvisionRegistry& registry, const admin::jobs::Job& job);

// The restore program named by MIRVAK_RESTORE_COMMAND, read from the
// environment at each call, unchanged; none when the variable is unset, not
// valid UTF-8 or only white space.
std::optional<std::string> restore_command();

// How often a running restore renews the job's lease.
inline constexpr std::chrono::steady_clock::duration kRestoreHeartbeatPeriod = std::chrono::seconds(30);

// Runs the restore program for a "mailbox_restore" job and turns its exit
// status into the outcome; sends a heartbeat every `heartbeat_period`, the
// first one period after the start.
boost::asio::awaitable<Outcome> mailbox_restore(const admin::jobs::JobStore& jobs, const admin::jobs::Job& job);
boost::asio::awaitable<Outcome> mailbox_restore(const admin::jobs::JobStore& jobs, const admin::jobs::Job& job,
                                                std::chrono::steady_clock::duration heartbeat_period);

}  // namespace mirvak::daemon::jobworker
