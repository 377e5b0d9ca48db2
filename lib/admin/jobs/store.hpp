// JobStore: the job records in the shared keyspace and their lifecycle.
//
// Admin requests create jobs (queued and ready at once). Workers claim a
// ready job under a lease (120 s unless set otherwise), keep the lease alive with heartbeats,
// read large inputs with `payload` and record the outcome with `finish`. A
// worker that stops reporting loses its lease; the next `reap` puts such a
// job back into the ready queue, and a later claim runs it again, at most
// three runs per job (a fourth claim fails it as abandoned). Every operation
// is one transaction in the database's retry loop; any number of processes
// sharing the keyspace may call them at once.
//
//   "jobs" 00 "r" 00 id                              the record
//   "jobs" 00 "q" 00 be64(created_ms) 00 id          ready entry
//   "jobs" 00 "s" 00 kind 00 id 00 be64(created) 00 id   subject index
//   "jobs" 00 "p" 00 id 00 be32(i)                   payload chunk i
#pragma once

#include "admin/jobs/job.hpp"
#include "admin/registry/registry.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::admin::jobs {

inline constexpr std::uint64_t kLeaseMs = 120'000;
inline constexpr std::size_t kClaimWindow = 32;
inline constexpr std::size_t kPayloadChunk = 65'536;
inline constexpr std::size_t kMaxPayload = 4'194'304;

class JobStore {
 public:
  explicit JobStore(kv::Database db);

  // The store with the webhook sink that stages "job.completed" at finish.
  JobStore with_webhooks(std::optional<webhooks::WebhookRegistry> webhooks) const;
  // The store whose claims and heartbeats lease a job for `lease_ms`
  // (kLeaseMs, 120 s, by default; 0 keeps the default). Every worker of a
  // cell should use the same lease.
  JobStore with_lease_ms(std::uint64_t lease_ms) const;
  std::uint64_t lease_ms() const { return lease_ms_; }
  // Tests only: the wall clock in ms since the epoch.
  JobStore with_clock(std::function<std::uint64_t()> now_ms) const;

  const kv::Database& database() const { return db_; }

  Async<Job> create(JobType type, const Subject& subject, std::string params_json) const;
  // Invalid "job payload is N bytes, over the 4194304-byte limit" when the
  // payload is too large, before anything is written.
  Async<Job> create_with_payload(JobType type, const Subject& subject, std::string params_json,
                                 std::string payload) const;
  Async<std::optional<Job>> get(std::string id) const;
  // The oldest ready job this worker may run, marked running and leased;
  // none when nothing is ready.
  Async<std::optional<Job>> claim(std::string worker) const;
  // True when the job is running and its lease was extended.
  Async<bool> heartbeat(std::string id, Progress progress) const;
  // Records the outcome; the status must be terminal (else Internal).
  Async<void> finish(std::string id, JobStatus status, Progress progress, std::optional<std::string> result_url,
                     std::vector<std::string> errors) const;
  // Puts running jobs whose lease has ended back into the ready queue;
  // gives how many.
  Async<std::size_t> reap() const;
  Async<std::string> payload(std::string id) const;
  // Job ids of the index keys in [begin, end), in descending key order.
  Async<std::vector<std::string>> ids_in_range(std::string begin, std::string end) const;
  Async<std::vector<Job>> hydrate(std::vector<std::string> ids, std::size_t limit, std::optional<JobType> type,
                                  std::optional<JobStatus> status) const;
  Async<std::vector<Job>> list_all(std::size_t limit, std::optional<JobType> type,
                                   std::optional<JobStatus> status) const;
  Async<std::vector<Job>> list_for(std::vector<Subject> subjects, std::size_t limit, std::optional<JobType> type,
                                   std::optional<JobStatus> status) const;

 private:
  std::uint64_t now() const;
  Async<Job> store_new(Job job, std::string payload) const;

  kv::Database db_;
  std::optional<webhooks::WebhookRegistry> webhooks_;
  std::uint64_t lease_ms_ = kLeaseMs;
  std::shared_ptr<const std::function<std::uint64_t()>> clock_;
};

}  // namespace mirvak::admin::jobs
