// Admin routes of asynchronous jobs, served under "/admin/api" behind the
// bearer and authorization layers:
//
//   GET    /jobs                               the jobs of the caller's subjects
//   GET    /jobs/{job_id}                      one job's view
//   DELETE /accounts/{account_id}              queues an "account_purge" job -> 202
//   POST   /tenants/{tenant_id}/accounts/bulk  queues a "bulk_accounts" job -> 202
//   POST   /accounts/{account_id}/restores     queues a "mailbox_restore" job -> 202
//
// A node without a job store answers each of them 501 "no job store".
#pragma once

#include "admin/jobs/job.hpp"
#include "adminapi/frame.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mirvak::adminapi::jobs {

using Handler = boost::asio::awaitable<http::Response>;

Handler list_jobs(const AdminState& s, http::Request& r);
Handler get_job(const AdminState& s, http::Request& r);
Handler delete_account(const AdminState& s, http::Request& r);
Handler bulk_provision_accounts(const AdminState& s, http::Request& r);
Handler restore_mailbox(const AdminState& s, http::Request& r);

// ---- Bulk import -------------------------------------------------------------

// One account of a bulk import. Every member may be absent.
struct BulkRow {
  std::string domain_id;
  std::string local_part;
  std::string display_name;
  std::optional<std::uint64_t> quota_bytes;
  std::vector<std::string> aliases;
  std::optional<std::string> password;
  std::optional<std::string> plan_override_id;
  friend bool operator==(const BulkRow&, const BulkRow&) = default;
};
void json_fields(core::JsonFields& f, BulkRow& r);
// domainId, localPart, displayName, quotaBytes (null when absent), aliases,
// then password and planOverrideId only when present.
void write_json(core::JsonWriter& w, const BulkRow& r);
// The rows of a job's payload (a JSON array of rows).
std::expected<std::vector<BulkRow>, core::JsonError> decode_rows(std::string_view payload);

struct BulkAccountsRequest {
  std::string format;
  std::optional<std::string> source_url;
  std::optional<std::vector<BulkRow>> items;
  std::optional<std::string> on_conflict;
  std::optional<bool> dry_run;
};
void json_fields(core::JsonFields& f, BulkAccountsRequest& r);

enum class OnConflict { Skip, Error, Update };
std::string_view to_string(OnConflict c);

inline constexpr std::size_t kMaxInlineRows = 10'000;

struct BulkPlan {
  std::vector<BulkRow> rows;
  bool dry_run = false;
  OnConflict on_conflict = OnConflict::Skip;
};
struct PlanRefusal {
  std::uint16_t status = 400;
  std::string title;
  std::string detail;
  friend bool operator==(const PlanRefusal&, const PlanRefusal&) = default;
};
// The shape checks of a bulk request, in order; the first problem refuses.
std::variant<BulkPlan, PlanRefusal> plan(BulkAccountsRequest request);

// ---- Mailbox restore ---------------------------------------------------------

// The body of a restore request; every member optional.
struct RestoreRequest {
  std::string target;
  std::optional<std::string> scope;
  std::vector<std::string> folders;
  std::string point_in_time;
  std::optional<std::string> side_by_side_folder_name;
  std::optional<std::string> ticket_ref;
};
void json_fields(core::JsonFields& f, RestoreRequest& r);

// The validated request: the job's parameters.
struct RestorePlan {
  std::string address;
  std::string tenant_id;
  std::string point_in_time;
  std::vector<std::string> folders;
  std::string prefix;
  std::string ticket_ref;
  friend bool operator==(const RestorePlan&, const RestorePlan&) = default;
};

inline constexpr std::size_t kMaxRestoreFolders = 64;
inline constexpr std::size_t kMaxRestoreName = 200;
// Most live folders a restore's folder name is checked against.
inline constexpr std::size_t kMaxLiveFolders = 10'000;

// 1..200 bytes, no control character (below 0x20, 0x7F..0x9F), not "-" first.
bool safe_name(std::string_view text);
// The shape of an RFC 3339 date-time; the digits are not checked further.
bool rfc3339_shaped(std::string_view text);
// The checks of a restore request, in order; the first problem refuses.
std::variant<RestorePlan, PlanRefusal> plan(std::string address, std::string tenant_id, RestoreRequest request);

}  // namespace mirvak::adminapi::jobs
