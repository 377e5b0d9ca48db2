/*
 * Turns job records into stored JSON and back, and builds the separate JSON view shown to clients.
 * Both encoders go through write_record and differ just in how many errors they write, while
 * decode rebuilds a job member by member and gives none for a record it cannot read. The type and
 * status names are shared by writing and parsing, so a stored record and its decoding depend on
 * the same two tables. The functions keep no state between calls.
 */
#include "admin/jobs/job.hpp"

#include "admin/registry/records.hpp"
#include "core/json.hpp"

#include <limits>

namespace mirvak::admin::jobs {

namespace {

// The position is the enum value: to_string indexes this table unchecked and parse_job_type casts
// the index back, so DkimRotate, value 4, is dkim_rotate. A new JobType needs its name at the same
// position. Stored records hold these names, so renaming one makes older records undecodable.
constexpr std::array<std::string_view, 8> kTypeNames{"bulk_accounts", "tenant_deprovision", "domain_remove",
                                                     "domain_verify", "dkim_rotate", "mailbox_restore",
                                                     "account_purge", "tenant_migration"};
// Follows the order of JobStatus under the same rule as the type names.
constexpr std::array<std::string_view, 6> kStatusNames{"queued", "running", "succeeded",
                                                       "failed", "partial", "canceled"};

// An absent time is written as null instead of being skipped, which keeps the member in the
// record.
void write_opt(core::JsonWriter& w, std::string_view name, const std::optional<std::uint64_t>& v) {
  w.key(name);
  if (v) w.uint64(*v);
  else w.null();
}

std::expected<std::string, AdminError> write_record(const Job& job, std::size_t max_errors) {
  // The parameters are checked to be one JSON value before they are copied in.
  auto params = core::JsonDocument::parse_borrowed(job.params);
  if (!params) return std::unexpected(AdminError::internal("job encode: " + params.error().to_string()));
  core::JsonWriter w;
  w.begin_object();
  w.member("id", job.id);
  w.member("type", to_string(job.type));
  w.member("status", to_string(job.status));
  w.member("subject_kind", job.subject_kind);
  w.member("subject_id", job.subject_id);
  // Writing the parsed value, not the raw text, drops extra spacing: [1, 2] is stored as [1,2].
  // The parsed document borrows job.params, which must stay unchanged until this is done.
  w.key("params").dom(params->root().dom());
  w.member("created_ms", job.created_ms);
  write_opt(w, "started_ms", job.started_ms);
  write_opt(w, "finished_ms", job.finished_ms);
  w.key("progress").begin_object();
  w.member("total", job.progress.total).member("done", job.progress.done).member("failed", job.progress.failed);
  w.end_object();
  w.key("errors").begin_array();
  for (std::size_t i = 0; i < job.errors.size() && i < max_errors; ++i) w.string(job.errors[i]);
  w.end_array();
  w.key("result_url");
  if (job.result_url) w.string(*job.result_url);
  else w.null();
  w.member("lease_until_ms", job.lease_until_ms);
  w.member("attempts", job.attempts);
  w.end_object();
  return w.take();
}

// Accepts whole numbers from 0 to max and gives none for the rest; 1.5 is neither integer kind and
// falls through to the end.
std::optional<std::uint64_t> read_u64(core::JsonValue v, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  if (v.kind() == core::JsonKind::Uint64) {
    const auto u = v.as_uint64();
    if (u > max) return std::nullopt;
    return u;
  }
  if (v.kind() == core::JsonKind::Int64) {
    const auto i = v.as_int64();
    // The sign is tested before the cast, since -1 cast to 64 unsigned bits would become
    // 18446744073709551615 and pass the default max.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(JobType t) { return kTypeNames[static_cast<std::size_t>(t)]; }
std::string_view to_string(JobStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }

// Compares exactly, without trimming or folding case, so Bulk_accounts is not found.
std::optional<JobType> parse_job_type(std::string_view text) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == text) return static_cast<JobType>(i);
  return std::nullopt;
}

std::optional<JobStatus> parse_job_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == text) return static_cast<JobStatus>(i);
  return std::nullopt;
}

// Builds the job in memory without storing or checking it; params that are not JSON come to light
// in encode. Progress, lease, attempts and the optional times keep their defaults.
Job Job::make(JobType type, const Subject& subject, std::string params_json, std::uint64_t created_ms) {
  Job j;
  j.id = new_uuid();
  j.type = type;
  j.status = JobStatus::Queued;
  j.subject_kind = std::string(subject.kind_name());
  // Platform jobs get an empty id whatever the subject holds. JobStore::list_for builds its prefix
  // by the same rule, so the two must change together.
  j.subject_id = subject.kind == Subject::Kind::Platform ? std::string() : subject.id;
  j.params = std::move(params_json);
  j.created_ms = created_ms;
  return j;
}

std::expected<std::string, AdminError> encode(const Job& job) { return write_record(job, kMaxJobErrors); }

// JobStore rewrites existing records through this one and cuts the errors itself where it wants
// to, so a heartbeat does not shorten the list.
std::expected<std::string, AdminError> encode_full(const Job& job) {
  return write_record(job, std::numeric_limits<std::size_t>::max());
}

std::optional<Job> decode(std::string_view bytes) {
  // The strict parser refuses a member given twice at any depth.
  auto doc = core::JsonDocument::parse_borrowed(bytes);
  if (!doc) return std::nullopt;
  const core::JsonValue root = doc->root();
  if (!root.is_object()) return std::nullopt;
  Job j;
  // One flag for each required member, as a default in j could not be told from a value that was
  // read. The other members may be missing and keep their defaults.
  bool id = false, type = false, status = false, kind = false, subject = false, created = false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const std::string_view name = root.key_at(i);
    const core::JsonValue v = root.value_at(i);
    if (name == "id") {
      if (!v.is_string()) return std::nullopt;
      j.id = std::string(v.as_string());
      id = true;
    } else if (name == "type") {
      if (!v.is_string()) return std::nullopt;
      auto t = parse_job_type(v.as_string());
      if (!t) return std::nullopt;
      j.type = *t;
      type = true;
    } else if (name == "status") {
      if (!v.is_string()) return std::nullopt;
      auto s = parse_job_status(v.as_string());
      if (!s) return std::nullopt;
      j.status = *s;
      status = true;
    } else if (name == "subject_kind") {
      if (!v.is_string()) return std::nullopt;
      j.subject_kind = std::string(v.as_string());
      kind = true;
    } else if (name == "subject_id") {
      if (!v.is_string()) return std::nullopt;
      j.subject_id = std::string(v.as_string());
      subject = true;
    } else if (name == "params") {
      // Writes the parsed value out again, so params end up as compact text that no longer borrows
      // from bytes.
      core::JsonWriter w;
      w.dom(v.dom());
      j.params = w.take();
    } else if (name == "created_ms") {
      auto n = read_u64(v);
      if (!n) return std::nullopt;
      j.created_ms = *n;
      created = true;
    } else if (name == "started_ms" || name == "finished_ms") {
      std::optional<std::uint64_t> n;
      if (!v.is_null()) {
        n = read_u64(v);
        if (!n) return std::nullopt;
      }
      (name == "started_ms" ? j.started_ms : j.finished_ms) = n;
    } else if (name == "progress") {
      if (!v.is_object()) return std::nullopt;
      // Progress needs its three counts together; one missing refuses the whole record rather than
      // reading as zero.
      auto t = v.find("total"), d = v.find("done"), f = v.find("failed");
      if (!t || !d || !f) return std::nullopt;
      auto tn = read_u64(*t), dn = read_u64(*d), fn = read_u64(*f);
      if (!tn || !dn || !fn) return std::nullopt;
      // The braces fill the fields by position, so this order must follow the declaration of
      // Progress.
      j.progress = {*tn, *dn, *fn};
    } else if (name == "errors") {
      if (!v.is_array()) return std::nullopt;
      for (std::size_t k = 0; k < v.size(); ++k) {
        if (!v[k].is_string()) return std::nullopt;
        j.errors.emplace_back(v[k].as_string());
      }
    } else if (name == "result_url") {
      if (v.is_null()) j.result_url.reset();
      else if (v.is_string()) j.result_url = std::string(v.as_string());
      else return std::nullopt;
    } else if (name == "lease_until_ms") {
      auto n = read_u64(v);
      if (!n) return std::nullopt;
      j.lease_until_ms = *n;
    } else if (name == "attempts") {
      // The limit is checked before narrowing to 32 bits: 4294967296 would otherwise turn into 0
      // and give the job fresh attempts.
      auto n = read_u64(v, std::numeric_limits<std::uint32_t>::max());
      if (!n) return std::nullopt;
      j.attempts = static_cast<std::uint32_t>(*n);
    }
  }
  // Members with unknown names were passed over in the loop, so they do not fail the record, but
  // they are not kept for a later encode either.
  if (!id || !type || !status || !kind || !subject || !created) return std::nullopt;
  return j;
}

// Integer division drops the milliseconds instead of rounding: 1700000000999 becomes 1700000000
// seconds.
std::string utc_text(std::uint64_t ms) { return rfc3339(ms / 1000); }

// Leaves out the subject, the params and the start time. Members are written in alphabetical order
// by hand, and the test compares the exact text, so a new one belongs in its sorted place.
std::string job_view(const Job& job) {
  core::JsonWriter w;
  w.begin_object();
  w.member("attempts", job.attempts);
  w.member("createdAt", utc_text(job.created_ms));
  w.member("errors", job.errors);
  w.key("finishedAt");
  if (job.finished_ms) w.string(utc_text(*job.finished_ms));
  else w.null();
  w.member("id", job.id);
  w.key("leaseExpiresAt");
  // A lease of 0 means no lease, which would otherwise show as a moment in 1970.
  if (job.lease_until_ms != 0) w.string(utc_text(job.lease_until_ms));
  else w.null();
  w.member("maxAttempts", kMaxAttempts);
  w.key("progress").begin_object();
  w.member("done", job.progress.done).member("failed", job.progress.failed).member("total", job.progress.total);
  w.end_object();
  w.member("resultUrl", job.result_url);
  w.member("status", to_string(job.status));
  w.member("type", to_string(job.type));
  w.end_object();
  return w.take();
}

}  // namespace mirvak::admin::jobs
