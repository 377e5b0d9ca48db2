// The record of one asynchronous administrative job (bulk import, account
// purge, mailbox restore, ...): its fields, its stored JSON text and the view
// the job endpoints answer and the "job.completed" event carries.
//
// The stored text is compact JSON with every member present, in this order:
// id, type, status, subject_kind, subject_id, params, created_ms, started_ms,
// finished_ms, progress, errors, result_url, lease_until_ms, attempts.
#pragma once

#include "admin/grants/grants.hpp"
#include "admin/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::admin::jobs {

enum class JobType {
  BulkAccounts,
  TenantDeprovision,
  DomainRemove,
  DomainVerify,
  DkimRotate,
  MailboxRestore,
  AccountPurge,
  TenantMigration,
};
// The wire name ("bulk_accounts", ...).
std::string_view to_string(JobType t);
// The type whose wire name is exactly `text`; none otherwise.
std::optional<JobType> parse_job_type(std::string_view text);

enum class JobStatus { Queued, Running, Succeeded, Failed, Partial, Canceled };
std::string_view to_string(JobStatus s);
std::optional<JobStatus> parse_job_status(std::string_view text);
constexpr bool is_terminal(JobStatus s) { return s != JobStatus::Queued && s != JobStatus::Running; }

struct Progress {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};

// Entries of `errors` kept after a claim or a finish.
inline constexpr std::size_t kMaxJobErrors = 100;
// Runs a job may have; a further claim abandons it.
inline constexpr std::uint32_t kMaxAttempts = 3;

struct Job {
  std::string id;
  JobType type = JobType::BulkAccounts;
  JobStatus status = JobStatus::Queued;
  std::string subject_kind;
  std::string subject_id;
  // The parameters as compact JSON text ("null" when there are none).
  std::string params = "null";
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> started_ms;
  std::optional<std::uint64_t> finished_ms;
  Progress progress;
  std::vector<std::string> errors;
  std::optional<std::string> result_url;
  std::uint64_t lease_until_ms = 0;
  std::uint32_t attempts = 0;

  // A queued job with a fresh random id; `params_json` is a JSON text.
  static Job make(JobType type, const Subject& subject, std::string params_json, std::uint64_t created_ms);

  friend bool operator==(const Job&, const Job&) = default;
};

// The stored bytes, `errors` cut to their first 100 entries (the job itself
// is unchanged). Internal "job encode: ..." when `params` is not JSON.
std::expected<std::string, AdminError> encode(const Job& job);
// The stored bytes of the job as it is, `errors` uncut.
std::expected<std::string, AdminError> encode_full(const Job& job);
// The job, or none when the bytes are not a readable record.
std::optional<Job> decode(std::string_view bytes);

// The JSON view of the job endpoints and of "job.completed".
std::string job_view(const Job& job);
// "2023-11-14T22:13:20Z" for 1700000000999.
std::string utc_text(std::uint64_t ms);

}  // namespace mirvak::admin::jobs
