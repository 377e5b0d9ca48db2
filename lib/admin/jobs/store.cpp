/*
 * Keeps jobs in a key-value store and moves them from creation through claim and heartbeat to
 * finish. Creating a job writes its record, a row in the subject index, a ready row and its
 * payload chunks in one transaction. A claim takes a ready row away and gives the job a lease,
 * which heartbeats extend; reap writes a new ready row once a running job's lease has run out, and
 * the next claim counts another attempt. Listings collect ids from a key range and then load each
 * job by itself. Times come from now(), so a replaced clock governs leases and timestamps alike.
 */
#include "admin/jobs/store.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace mirvak::admin::jobs {

using store::Keyspace;

namespace {

std::uint64_t wall_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned time if
  // cast as it is.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The text after the key's last 0x00 byte; none without one or when it is
// not UTF-8.
std::optional<std::string> id_of_key(std::string_view key) {
  // Searches from the end because earlier parts of a key are separated by 0x00 as well, as the
  // prefix in list_all shows.
  const auto at = key.rfind('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view id = key.substr(at + 1);
  if (!core::is_valid_utf8(id)) return std::nullopt;
  return std::string(id);
}

// Drops entries from the end, so the oldest errors stay and a new one added to a full list is
// lost.
void cut_errors(Job& job) {
  if (job.errors.size() > kMaxJobErrors) job.errors.resize(kMaxJobErrors);
}

template <class T>
std::expected<T, AdminError> fail(const kv::Error& e) {
  return std::unexpected(AdminError(e));
}

}  // namespace

JobStore::JobStore(kv::Database db) : db_(std::move(db)) {}

// Like the other with_ methods, returns a changed copy and leaves this store as it was.
JobStore JobStore::with_webhooks(std::optional<webhooks::WebhookRegistry> webhooks) const {
  JobStore copy = *this;
  copy.webhooks_ = std::move(webhooks);
  return copy;
}

JobStore JobStore::with_lease_ms(std::uint64_t lease_ms) const {
  JobStore copy = *this;
  // Zero selects the default lease length; taken literally, it would let each lease run out at the
  // moment of the claim.
  copy.lease_ms_ = lease_ms == 0 ? kLeaseMs : lease_ms;
  return copy;
}

JobStore JobStore::with_clock(std::function<std::uint64_t()> now_ms) const {
  JobStore copy = *this;
  copy.clock_ = std::make_shared<const std::function<std::uint64_t()>>(std::move(now_ms));
  return copy;
}

std::uint64_t JobStore::now() const { return clock_ ? (*clock_)() : wall_ms(); }

Async<Job> JobStore::create(JobType type, const Subject& subject, std::string params_json) const {
  co_return co_await store_new(Job::make(type, subject, std::move(params_json), now()), {});
}

Async<Job> JobStore::create_with_payload(JobType type, const Subject& subject, std::string params_json,
                                         std::string payload) const {
  // Checked before the job is built, so an oversized payload writes nothing. A payload of exactly
  // kMaxPayload bytes passes.
  if (payload.size() > kMaxPayload)
    co_return std::unexpected(AdminError::invalid(
        fmt::format("job payload is {} bytes, over the {}-byte limit", payload.size(), kMaxPayload)));
  co_return co_await store_new(Job::make(type, subject, std::move(params_json), now()), std::move(payload));
}

Async<Job> JobStore::store_new(Job job, std::string payload) const {
  // Encoding comes before the transaction, so params that are not JSON are refused before a key is
  // set.
  auto bytes = encode(job);
  if (!bytes) co_return std::unexpected(std::move(bytes).error());
  const std::string record = std::move(*bytes);
  // The record, the index row and the ready row must appear together: without the ready row no
  // claim would find the job, and without the index row list_for would miss it.
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    tr.set(Keyspace::job(job.id), record);
    tr.set(Keyspace::job_by_subject(job.subject_kind, job.subject_id, job.created_ms, job.id), "");
    tr.set(Keyspace::job_ready(job.created_ms, job.id), "");
    std::uint32_t index = 0;
    // Cuts the payload into numbered pieces, the last one possibly shorter: with a chunk size of
    // 4, ten bytes would give pieces of 4, 4 and 2. An empty payload writes no rows.
    for (std::size_t at = 0; at < payload.size(); at += kPayloadChunk, ++index)
      tr.set(Keyspace::job_payload(job.id, index), std::string_view(payload).substr(at, kPayloadChunk));
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return job;
}

Async<std::optional<Job>> JobStore::get(std::string id) const {
  const std::string key = Keyspace::job(id);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<Job>> {
    auto v = co_await tr.get(key);
    if (!v) co_return fail<std::optional<Job>>(v.error());
    if (!*v) co_return std::optional<Job>{};
    // A record that does not decode gives an empty optional, so callers cannot tell it from a
    // missing job.
    co_return decode(**v);
  });
}

Async<std::optional<Job>> JobStore::claim(std::string worker) const {
  // Read once, so that the lease check, the start time and the new lease in this call rest on the
  // same moment.
  const std::uint64_t at = now();
  const std::string begin = Keyspace::job_ready_prefix();
  const std::string end = Keyspace::prefix_end(begin);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<Job>> {
    // Looks at no more than kClaimWindow ready rows; none usable among them gives an empty result,
    // not an error.
    auto ready = co_await tr.get_range(begin, end, kClaimWindow);
    if (!ready) co_return fail<std::optional<Job>>(ready.error());
    for (const auto& row : ready->rows) {
      auto id = id_of_key(row.key);
      if (!id) continue;
      auto stored = co_await tr.get(Keyspace::job(*id));
      if (!stored) co_return fail<std::optional<Job>>(stored.error());
      std::optional<Job> job;
      if (*stored) job = decode(**stored);
      if (!job) {
        // A ready row without a readable job can lead nowhere, so it is removed to stop it from
        // taking a place in the window.
        tr.clear(row.key);
        continue;
      }
      if (job->status != JobStatus::Queued && job->status != JobStatus::Running) continue;
      // A running job can have a ready row when reap put it back. If its lease was extended since,
      // it still belongs to its worker and is left alone; a lease equal to at counts as run out.
      if (job->lease_until_ms > at) continue;
      job->attempts += 1;
      // The count is raised first, so with a limit of 3 the claims that bring it to 1, 2 and 3 run
      // the job, and the one that brings it to 4 marks it failed and moves on to the next row.
      if (job->attempts > kMaxAttempts) {
        job->status = JobStatus::Failed;
        job->finished_ms = at;
        job->errors.push_back(fmt::format(
            "abandoned after {} attempts — each claim ended without the worker reporting an outcome, which "
            "usually means it crashed or was killed part way through",
            kMaxAttempts));
        // The list is not cut on this path, so the abandonment message is stored even after a
        // hundred earlier entries.
        auto bytes = encode_full(*job);
        if (!bytes) co_return std::unexpected(std::move(bytes).error());
        tr.set(Keyspace::job(job->id), *bytes);
        tr.clear(row.key);
        continue;
      }
      job->status = JobStatus::Running;
      // Later claims keep the first start time, so started_ms tells when work on the job first
      // began.
      if (!job->started_ms) job->started_ms = at;
      job->lease_until_ms = at + lease_ms_;
      job->errors.push_back("claimed by " + worker);
      cut_errors(*job);
      auto bytes = encode_full(*job);
      if (!bytes) co_return std::unexpected(std::move(bytes).error());
      tr.set(Keyspace::job(job->id), *bytes);
      // Removing the ready row in the transaction that sets the lease takes the job out of the
      // queue; it returns there through reap.
      tr.clear(row.key);
      co_return std::move(job);
    }
    co_return std::optional<Job>{};
  });
}

// Stores the progress and moves the lease forward from now. False tells the worker that the job is
// missing, unreadable or no longer running, and then nothing is written.
Async<bool> JobStore::heartbeat(std::string id, Progress progress) const {
  const std::uint64_t at = now();
  const std::string key = Keyspace::job(id);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<bool> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return fail<bool>(stored.error());
    if (!*stored) co_return false;
    auto job = decode(**stored);
    if (!job || job->status != JobStatus::Running) co_return false;
    job->progress = progress;
    job->lease_until_ms = at + lease_ms_;
    auto bytes = encode_full(*job);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    tr.set(key, *bytes);
    co_return true;
  });
}

// Records the outcome, which must be a terminal status, and queues the webhook event. A job that
// is missing or unreadable counts as success, with nothing stored and no event.
Async<void> JobStore::finish(std::string id, JobStatus status, Progress progress,
                             std::optional<std::string> result_url, std::vector<std::string> errors) const {
  if (!is_terminal(status))
    co_return std::unexpected(
        AdminError::internal("finish called with non-terminal status " + std::string(to_string(status))));
  const std::uint64_t at = now();
  const std::string key = Keyspace::job(id);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return fail<void>(stored.error());
    if (!*stored) co_return std::expected<void, AdminError>{};
    auto job = decode(**stored);
    if (!job) co_return std::expected<void, AdminError>{};
    job->status = status;
    job->progress = progress;
    job->finished_ms = at;
    // Clearing the lease makes leaseExpiresAt null in the view that the event carries, so this
    // must come before job_view.
    job->lease_until_ms = 0;
    job->result_url = result_url;
    // The new errors go after the ones already stored, so when the total passes a hundred it is
    // the later ones that are cut.
    job->errors.insert(job->errors.end(), errors.begin(), errors.end());
    cut_errors(*job);
    auto bytes = encode_full(*job);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    tr.set(key, *bytes);
    if (webhooks_)
      webhooks_->enqueue_in_txn(tr, webhooks::EventKind::JobCompleted, job->subject_kind, job->subject_id, job_view(*job), at);
    co_return std::expected<void, AdminError>{};
  });
}

// Returns the number of ready rows written. The jobs themselves stay unchanged and running; the
// next claim raises the attempts and sets a new lease.
Async<std::size_t> JobStore::reap() const {
  const std::uint64_t at = now();
  const std::string begin = Keyspace::job_prefix();
  const std::string end = Keyspace::prefix_end(begin);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::size_t> {
    // Every record, not only a first reply: a running job past the end of a
    // cut-off read would never be put back.
    auto rows = co_await tr.get_range(begin, end);
    if (!rows) co_return fail<std::size_t>(rows.error());
    std::size_t put_back = 0;
    for (const auto& row : rows->rows) {
      auto job = decode(row.value);
      // Uses the same boundary as claim, so a job put back here is not turned away there for a
      // lease that ends exactly at that moment.
      if (!job || job->status != JobStatus::Running || job->lease_until_ms > at) continue;
      // The key is built from the stored creation time and id, as in store_new, so reaping a job
      // twice before it is claimed sets the same row again.
      tr.set(Keyspace::job_ready(job->created_ms, job->id), "");
      ++put_back;
    }
    co_return put_back;
  });
}

Async<std::string> JobStore::payload(std::string id) const {
  const std::string begin = Keyspace::job_payload_prefix(id);
  const std::string end = Keyspace::prefix_end(begin);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::string> {
    auto rows = co_await tr.get_range(begin, end, 0, false, true);
    if (!rows) co_return fail<std::string>(rows.error());
    std::string out;
    // Joins the chunks in the order the rows arrive, so the payload keys must sort by chunk index.
    // A job without a payload gives an empty string.
    for (const auto& row : rows->rows) out += row.value;
    co_return out;
  });
}

Async<std::vector<std::string>> JobStore::ids_in_range(std::string begin, std::string end) const {
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::vector<std::string>> {
    auto rows = co_await tr.get_range(begin, end, 0, true, true);
    if (!rows) co_return fail<std::vector<std::string>>(rows.error());
    std::vector<std::string> ids;
    for (const auto& row : rows->rows)
      if (auto id = id_of_key(row.key)) ids.push_back(std::move(*id));
    co_return ids;
  });
}

// Loads each id through get, in a transaction of its own, so a job may be gone by the time it is
// read; such ids are skipped. The limit counts jobs that pass both filters, not ids tried, and a
// limit of 0 reads nothing.
Async<std::vector<Job>> JobStore::hydrate(std::vector<std::string> ids, std::size_t limit,
                                          std::optional<JobType> type, std::optional<JobStatus> status) const {
  std::vector<Job> kept;
  for (auto& id : ids) {
    if (kept.size() >= limit) break;
    auto job = co_await get(std::move(id));
    if (!job) co_return std::unexpected(std::move(job).error());
    if (!*job) continue;
    if (type && (*job)->type != *type) continue;
    if (status && (*job)->status != *status) continue;
    kept.push_back(std::move(**job));
  }
  // Newest first; jobs created in the same millisecond keep the order in which they were loaded.
  std::stable_sort(kept.begin(), kept.end(), [](const Job& a, const Job& b) { return a.created_ms > b.created_ms; });
  co_return kept;
}

Async<std::vector<Job>> JobStore::list_all(std::size_t limit, std::optional<JobType> type,
                                           std::optional<JobStatus> status) const {
  // The length is given because the text contains 0x00 bytes, at which a plain conversion would
  // stop after jobs. The two bounds differ in their last byte, 0x00 against 0x01, and so enclose
  // the keys that begin with the first one.
  std::string begin("jobs\0s\0", 7);
  std::string end("jobs\0s\1", 7);
  auto ids = co_await ids_in_range(std::move(begin), std::move(end));
  if (!ids) co_return std::unexpected(std::move(ids).error());
  co_return co_await hydrate(std::move(*ids), limit, type, status);
}

Async<std::vector<Job>> JobStore::list_for(std::vector<Subject> subjects, std::size_t limit,
                                           std::optional<JobType> type, std::optional<JobStatus> status) const {
  std::vector<std::string> all;
  for (const auto& s : subjects) {
    const std::string prefix =
        Keyspace::job_subject_prefix(s.kind_name(), s.kind == Subject::Kind::Platform ? std::string() : s.id);
    auto ids = co_await ids_in_range(prefix, Keyspace::prefix_end(prefix));
    if (!ids) co_return std::unexpected(std::move(ids).error());
    all.insert(all.end(), std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
  }
  // The ids of all the subjects go through one call, so the limit applies to the whole answer and
  // not to each subject.
  co_return co_await hydrate(std::move(all), limit, type, status);
}

}  // namespace mirvak::admin::jobs
