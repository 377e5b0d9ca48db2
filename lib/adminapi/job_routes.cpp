/*
 * Serves the admin endpoints that read asynchronous jobs and those that queue them: account
 * removal, bulk account import and mailbox restore. The two read handlers narrow what they show to
 * the caller's grants under the scopes of the matched route. The queuing handlers decode the
 * request, look up the account or tenant, store a job with its parameters and answer 202 with the
 * job id. Import and restore first run the body through a plan() overload that touches no store
 * and yields either a plan or a refusal with its HTTP status. Both then take an idempotency key,
 * if one was sent, as pending before the job is created, and bind it to the job id afterwards or
 * release it on failure.
 */
#include "adminapi/job_routes.hpp"

#include "admin/jobs/store.hpp"
#include "admin/registry/records.hpp"
#include "adminapi/authz.hpp"
#include "adminapi/problem.hpp"
#include "core/confusable.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>


// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi::jobs {

namespace {

// Shared by the handlers that answer 501 when s.jobs is null; the bulk import has a longer text of
// its own.
constexpr std::string_view kNoJobStore = "this node is not configured to run asynchronous jobs";

// A 500 and not a 400, because path parameters come from the matched route's pattern: a missing
// one means that the route and its handler disagree on the name, which the caller cannot cause or
// mend.
http::Response missing_param() { return http::Response::text(500, "No paths parameters found for matched route"); }

// A caller's text in double quotes, quotes, backslashes and control
// characters escaped.
std::string quote_text(std::string_view s) {
  // A JSON string literal already has the wanted escapes, so the writer is used for a lone value:
  // a"b comes back as "a\"b" with its outer quotes included. Refusal texts can then carry a
  // caller's value without a line break or quote in it being mistaken for the message's own.
  core::JsonWriter w;
  w.string(s);
  return w.take();
}

// The filters stay raw text here so that list_jobs can quote a bad type or status back in its 400,
// and so that an unreadable limit falls back to the default instead of failing the whole query.
struct JobQuery {
  std::optional<std::string> type;
  std::optional<std::string> status;
  std::optional<std::string> limit;
};
void form_fields(http::FormFields& f, JobQuery& q) {
  f.optional("type", q.type);
  f.optional("status", q.status);
  f.optional("limit", q.limit);
}

// 1..500; 0 reads as 1, larger as 500, anything unreadable as 50.
std::size_t read_limit(const std::optional<std::string>& text) {
  constexpr std::size_t kDefault = 50;
  if (!text) return kDefault;
  std::string_view t = *text;
  // One leading plus is accepted, so "+20" reads as 20. A second one is not a digit and gives the
  // default, as does a plus with nothing after it.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether v * 10 + d would pass UINT64_MAX, since unsigned arithmetic
    // would wrap silently. For 18446744073709551616 the last step has v = 1844674407370955161 and
    // d = 6, the bound is 1844674407370955160, and the result is 50; ending in 5 instead, the
    // number still fits and is capped to 500.
    if (v > (UINT64_MAX - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  if (v == 0) return 1;
  return v > 500 ? 500 : static_cast<std::size_t>(v);
}

}  // namespace

// ---- Job endpoints -----------------------------------------------------------------

namespace {
// The scopes the request's route lists.
std::vector<admin::Scope> route_scopes(const http::Request& r) {
  // A route without a rule gives an empty list. In list_jobs that leaves only PlatformAdmin
  // grants, because no other grant's scope can be found in it.
  const authz::RouteRule* rule = authz::route_for(r.method, r.matched);
  return rule ? rule->scopes.vector() : std::vector<admin::Scope>{};
}
}  // namespace

// Turns the caller's grants into either one listing over all jobs or one restricted to the
// subjects those grants name. Filters are checked before the store is asked, so a misspelt type is
// a 400 and not an empty list that looks like a true answer.
Handler list_jobs(const AdminState& s, http::Request& r) {
  auto caller = authz::CallerGrants::from_request(r);
  if (!caller) co_return std::move(caller).error();
  auto q = http::query<JobQuery>(r);
  if (!q) co_return std::move(q).error();
  if (!s.jobs) co_return http::Response::problem(501, "no job store", kNoJobStore);
  // An empty optional means no filter on that field. It must stay distinct from a value that
  // failed to parse, which is refused below; passing the failure on would widen the listing to
  // every type.
  std::optional<admin::jobs::JobType> type;
  if (q->type) {
    type = admin::jobs::parse_job_type(*q->type);
    if (!type)
      co_return http::Response::problem(400, "invalid filter",
                                        "type=" + quote_text(*q->type) + " is not a value this API defines");
  }
  std::optional<admin::jobs::JobStatus> status;
  if (q->status) {
    status = admin::jobs::parse_job_status(*q->status);
    if (!status)
      co_return http::Response::problem(400, "invalid filter",
                                        "status=" + quote_text(*q->status) + " is not a value this API defines");
  }
  const std::size_t limit = read_limit(q->limit);
  // Only the grants of a scope the route lists show jobs: a platform-wide
  // grant of another scope shows none.
  const std::vector<admin::Scope> scopes = route_scopes(r);
  admin::GrantSet listing;
  // Both the subject list and the platform test below are taken from this filtered set. Using
  // caller->grants directly would let a tenant grant of an unrelated scope add that tenant's jobs
  // to the listing.
  for (const admin::Grant& g : caller->grants.grants())
    if (g.scope == admin::Scope::PlatformAdmin || std::find(scopes.begin(), scopes.end(), g.scope) != scopes.end())
      listing.push(g);
  const std::vector<admin::Subject> subjects = listing.subjects();
  const bool platform = listing.covers_platform(scopes);
  std::expected<std::vector<admin::jobs::Job>, admin::AdminError> listed;
  // The limit and both filters go to the store in either branch, so the cap applies to jobs the
  // caller may see. Filtering by subject after a capped list_all could drop visible jobs in favour
  // of hidden ones.
  if (platform) listed = co_await s.jobs->list_all(limit, type, status);
  else listed = co_await s.jobs->list_for(subjects, limit, type, status);
  if (!listed) co_return problem_of(listed.error());
  // job_view returns finished JSON text, so the array is joined by hand; passing it through a
  // writer as a string would escape it a second time. nextCursor is the constant null: the answer
  // is a single page with no continuation.
  std::string body = "{\"items\":[";
  for (std::size_t i = 0; i < listed->size(); ++i) {
    if (i) body += ',';
    body += admin::jobs::job_view((*listed)[i]);
  }
  body += "],\"nextCursor\":null}";
  co_return http::Response::json(200, std::move(body));
}

// Loads the job first and decides visibility from the subject recorded on it, since the id in the
// path says nothing about the owner. An absent job, one whose subject cannot be read and one
// outside the caller's grants all end in the same 404, so the answer does not reveal that a hidden
// job exists.
Handler get_job(const AdminState& s, http::Request& r) {
  auto caller = authz::CallerGrants::from_request(r);
  if (!caller) co_return std::move(caller).error();
  auto id = r.param("job_id");
  if (!id) co_return missing_param();
  if (!s.jobs) co_return http::Response::problem(501, "no job store", kNoJobStore);
  auto job = co_await s.jobs->get(std::string(*id));
  if (!job) co_return problem_of(job.error());
  // Two layers are opened here: the outer result tells whether the store call worked, the inner
  // one whether a job was found. A store error must not turn into a 404, which would tell the
  // caller that the job is gone.
  if (!*job) co_return not_found("job", *id);
  auto subject = admin::Subject::from_parts((*job)->subject_kind, (*job)->subject_id);
  if (!subject) co_return not_found("job", *id);
  // Exactly one field is filled, tenant or domain, according to the subject's kind. A platform job
  // has no owner to put here, which is why it takes the covers_platform test and not covers with
  // an empty reference.
  admin::ResourceRef owner;
  if (subject->kind == admin::Subject::Kind::Tenant) owner.tenant = subject->id;
  if (subject->kind == admin::Subject::Kind::Domain) owner.domain = subject->id;
  const bool visible = subject->kind == admin::Subject::Kind::Platform ? caller->grants.covers_platform(route_scopes(r))
                                                                : caller->grants.covers(route_scopes(r), owner);
  if (!visible) co_return not_found("job", *id);
  co_return http::Response::json(200, admin::jobs::job_view(**job));
}

// ---- Account removal ---------------------------------------------------------------

Handler delete_account(const AdminState& s, http::Request& r) {
  // Queues the purge, then closes the account at once. The job is created first on purpose: if
  // that fails, the handler returns with the account's status and tokens untouched, whereas the
  // opposite order could leave an account marked deleted with no job to remove its data.
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  const std::string account_id(*id);
  if (!s.jobs) co_return http::Response::problem(501, "no job store", kNoJobStore);
  auto account = co_await s.registry.account_by_id(account_id);
  if (!account) co_return problem_of(account.error());
  if (!*account) co_return not_found("account", account_id);
  core::JsonWriter params;
  // The address is stored beside the id, so the job's parameters carry both as they were when the
  // removal was asked for.
  params.begin_object().member("accountId", (*account)->id).member("address", (*account)->address).end_object();
  auto job = co_await s.jobs->create(admin::jobs::JobType::AccountPurge, admin::Subject::tenant((*account)->tenant_id), params.take());
  if (!job) co_return problem_of(job.error());
  // The account signs in no more from now, not from when the purge gets to
  // it: its status is the purge's own first step (a fence every front end
  // and every open session honours), taken here. Should that write fail,
  // the queued purge still takes it first.
  if (auto fenced = co_await s.registry.set_account_status((*account)->id, admin::AccountStatus::Deleted); !fenced)
    MIRVAK_WARN("mirvak_admin::accounts", "the account's status could not be set to deleted; its purge will set it",
                {"account", (*account)->address}, {"error", fenced.error().to_string()});
  // The account's admin tokens end now, not when the purge gets to it.
  if (s.auth) (void)co_await s.auth->revoke_account_tokens((*account)->address);
  core::JsonWriter w;
  w.begin_object().member("jobId", job->id).member("status", "queued").end_object();
  co_return http::Response::json(202, w.take());
}

// ---- Bulk import -------------------------------------------------------------------

void json_fields(core::JsonFields& f, BulkRow& r) {
  // Only format-independent decoding happens here. password and planOverrideId are read although
  // plan() refuses both, because a refusal that names the row and the field needs to see that they
  // were given.
  f.optional("domainId", r.domain_id);
  f.optional("localPart", r.local_part);
  f.optional("displayName", r.display_name);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("aliases", r.aliases);
  f.optional("password", r.password);
  f.optional("planOverrideId", r.plan_override_id);
}

// Sets the stored form of a row, which has to keep the member names json_fields reads, or
// decode_rows could not restore what was written. The last two members appear only when set; rows
// that passed plan() have neither, so the payload of an import holds no password.
void write_json(core::JsonWriter& w, const BulkRow& r) {
  w.begin_object();
  w.member("domainId", r.domain_id);
  w.member("localPart", r.local_part);
  w.member("displayName", r.display_name);
  w.member("quotaBytes", r.quota_bytes);
  w.member("aliases", r.aliases);
  if (r.password) w.member("password", *r.password);
  if (r.plan_override_id) w.member("planOverrideId", *r.plan_override_id);
  w.end_object();
}

// The reverse of writing a vector of rows with write_json: a JSON array in, rows in the same order
// out. Text that does not decode comes back as a JsonError and not as a shortened list.
std::expected<std::vector<BulkRow>, core::JsonError> decode_rows(std::string_view payload) {
  return core::from_json<std::vector<BulkRow>>(payload);
}

void json_fields(core::JsonFields& f, BulkAccountsRequest& r) {
  // format is the one member the decoder insists on. The others may be absent, and plan() gives an
  // absent one its default or its own refusal.
  f.required("format", r.format);
  f.optional("sourceUrl", r.source_url);
  f.optional("items", r.items);
  f.optional("onConflict", r.on_conflict);
  f.optional("dryRun", r.dry_run);
}

// The words are the ones plan() accepts for onConflict, and they are written into the job's
// parameters, so a new mode needs adding in both places. The return after the switch covers a
// value outside the enumerators, which C++ allows an enum to hold.
std::string_view to_string(OnConflict c) {
  switch (c) {
    case OnConflict::Skip: return "skip";
    case OnConflict::Error: return "error";
    case OnConflict::Update: return "update";
  }
  return "skip";
}

// Checks the request as a whole before any single row, and stops at the first refusal, so the
// caller learns of one problem at a time. The request is taken by value because its rows are moved
// into the plan instead of copied.
std::variant<BulkPlan, PlanRefusal> plan(BulkAccountsRequest request) {
  const std::string& format = request.format;
  if (format != "inline" && format != "jsonl" && format != "csv")
    return PlanRefusal{400, "invalid format",
                       quote_text(format) + " is not a format this API defines (inline, jsonl, csv)"};
  // Known but unserved formats get 501, unlike the 400 for unknown ones above. From here on the
  // format is "inline", which the sourceUrl and items checks below rely on.
  if (format != "inline")
    return PlanRefusal{
        501, "format not implemented",
        fmt::format("format {} reads rows from a caller-supplied sourceUrl, and this server does not fetch "
                    "caller-supplied URLs: doing so safely needs the address guard mailcheck already implements "
                    "(public addresses only, refused before connecting, bounded size and time), and a fetcher "
                    "shipped without it is a server-side request forgery primitive. Use format \"inline\" with at "
                    "most {} rows.",
                    quote_text(format), kMaxInlineRows)};
  if (request.source_url)
    return PlanRefusal{400, "invalid request",
                       "sourceUrl has no meaning with format \"inline\"; refused rather than ignored, because a "
                       "caller who supplied one expects it to be read"};
  // Skip is what an absent onConflict means; an unknown word is refused and does not fall back to
  // it.
  OnConflict mode = OnConflict::Skip;
  if (request.on_conflict) {
    const std::string& c = *request.on_conflict;
    if (c == "skip") mode = OnConflict::Skip;
    else if (c == "error") mode = OnConflict::Error;
    else if (c == "update") mode = OnConflict::Update;
    else
      return PlanRefusal{400, "invalid onConflict",
                         quote_text(c) + " is not a value this API defines (skip, error, update)"};
  }
  // An absent items and an empty array become the same empty vector, so one test refuses both.
  // Exactly kMaxInlineRows rows are still accepted.
  std::vector<BulkRow> rows = request.items ? std::move(*request.items) : std::vector<BulkRow>{};
  if (rows.empty()) return PlanRefusal{400, "empty request", "no rows: format \"inline\" carries them in `items`"};
  if (rows.size() > kMaxInlineRows)
    return PlanRefusal{400, "too many rows",
                       fmt::format("{} rows, over the {} the API allows inline", rows.size(), kMaxInlineRows)};
  // One bad row refuses the entire request, so no job is ever queued for part of it. Row numbers
  // in the messages count from 0: a fault in the first item is reported as row 0.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BulkRow& row = rows[i];
    if (row.password)
      return PlanRefusal{
          // The text goes through fmt, so literal braces are doubled: {{accountId}} prints as
          // {accountId}, while the single {} takes the row number.
          400, "unsupported field",
          fmt::format("row {}: password is refused in bulk. The rows are stored in the job record until the job "
                      "finishes, so accepting them would put every imported password in the keyspace in the "
                      "clear. Omit it — the API's own description says an omitted password triggers the "
                      "invite/reset flow — and set passwords through PUT /accounts/{{accountId}}/password or let "
                      "each user set their own.",
                      i)};
    if (row.plan_override_id)
      return PlanRefusal{400, "unsupported field",
                         fmt::format("row {}: planOverrideId is declared by the API and an account record here has "
                                     "no plan field, so it would be stored nowhere. Refused rather than accepted "
                                     "and ignored.",
                                     i)};
    // Trimming serves only this test, so a value of blanks counts as missing. The row itself keeps
    // the text as sent, and code that builds an address from it has to trim again, as
    // bulk_provision_accounts does.
    if (core::trim_white_space(row.local_part).empty())
      return PlanRefusal{400, "invalid row", fmt::format("row {}: localPart is required", i)};
    if (core::trim_white_space(row.domain_id).empty())
      return PlanRefusal{
          400, "invalid row",
          fmt::format("row {}: domainId is required. Unlike POST /tenants/{{id}}/accounts this endpoint does not "
                      "accept a bare domain name, because resolving by name skips the check that the domain "
                      "belongs to this tenant.",
                      i)};
  }
  // A missing dryRun means false, that is, a real import.
  return BulkPlan{std::move(rows), request.dry_run.value_or(false), mode};
}

// Plans the rows, tests each one against the caller's own rights, takes the idempotency key and
// only then creates the job. The rights checks come before the key so that a refused import leaves
// no pending entry behind to stand in the way of a corrected retry.
Handler bulk_provision_accounts(const AdminState& s, http::Request& r) {
  auto tenant_param = r.param("tenant_id");
  if (!tenant_param) co_return missing_param();
  const std::string tenant_id(*tenant_param);
  auto body = co_await http::json<BulkAccountsRequest>(r);
  if (!body) co_return std::move(body).error();
  if (!s.jobs)
    co_return http::Response::problem(
        501, "no job store", "this node is not configured to run asynchronous jobs, so it cannot accept a bulk import");
  auto tenant = co_await s.registry.get_tenant(tenant_id);
  if (!tenant) co_return problem_of(tenant.error());
  if (!*tenant) co_return http::Response::problem(404, "not found", "tenant " + tenant_id + " does not exist");
  auto planned = plan(std::move(*body));
  if (auto* refusal = std::get_if<PlanRefusal>(&planned))
    co_return http::Response::problem(refusal->status, refusal->title, refusal->detail);
  // A reference into planned, not a copy; planned lives in the coroutine frame and so outlasts the
  // awaits below. The refusal case has returned already, so std::get cannot throw.
  BulkPlan& p = std::get<BulkPlan>(planned);
  // The worker runs without the caller: every row is held to what the
  // caller may do itself (the domains it reaches, no account wider than it).
  {
    // Remembers each domain id's name so that a thousand rows in one domain cost one lookup. The
    // value is empty when the id names no domain or one of another tenant; that outcome is
    // remembered too.
    std::map<std::string, std::optional<std::string>, std::less<>> domain_names;
    for (const BulkRow& row : p.rows) {
      auto known = domain_names.find(row.domain_id);
      if (known == domain_names.end()) {
        auto d = co_await s.domains.get_by_id(row.domain_id);
        if (!d) co_return problem_of(d.error());
        known = domain_names
                    .emplace(row.domain_id, *d && (*d)->tenant == tenant_id ? std::optional((*d)->domain) : std::nullopt)
                    .first;
      }
      // A copy, because the addresses are moved into the check below while p.rows must still hold
      // its aliases when the payload is written.
      std::vector<std::string> addresses = row.aliases;
      if (known->second) {
        const std::string primary =
            core::to_lower_full(core::trim_white_space(row.local_part)) + "@" + core::to_lower_full(*known->second);
        if (auto refused = co_await authz::refuse_wider_holder(s, r, primary, tenant_id)) co_return std::move(*refused);
        addresses.push_back(primary);
      }
      if (auto refused = co_await authz::refuse_unreached_addresses(s, r, std::move(addresses)))
        co_return std::move(*refused);
    }
  }

  std::string digest;
  const auto key = idem_key(r);
  if (key) {
    // Scoped by the tenant, as every idempotency key of the admin API.
    digest = co_await idem_body_digest(r);
    // Stores a pending entry if the key is new and otherwise hands back the earlier one. Tenant,
    // key and the word "bulk" together pick the entry, so the release and bind calls below must
    // pass the same three.
    auto held = co_await s.registry.idem_check_or_store(tenant_id, *key, "bulk", std::string(admin::kIdemPending), digest);
    if (!held) co_return problem_of(held.error());
    if (*held)
      if (auto refused = idem_refusal(**held, digest)) co_return std::move(*refused);
    // The earlier request already has its job, so its id is returned and no second import is
    // queued. The pending marker is excluded because it is not a job id and must not reach the
    // caller as one.
    if (*held && (*held)->resource_id != admin::kIdemPending) {
      core::JsonWriter w;
      w.begin_object().member("jobId", (*held)->resource_id).member("replayed", true).member("status", "queued");
      w.end_object();
      co_return http::Response::json(202, w.take());
    }
  }
  // The rows go into the job's payload and not into its parameters, which carry just their number.
  // Parameters therefore stay small however large the import is.
  core::JsonWriter rows;
  rows.value(p.rows);
  core::JsonWriter params;
  params.begin_object()
      .member("dryRun", p.dry_run)
      .member("onConflict", to_string(p.on_conflict))
      .member("rows", static_cast<std::uint64_t>(p.rows.size()))
      .member("tenantId", tenant_id)
      .end_object();
  auto job = co_await s.jobs->create_with_payload(admin::jobs::JobType::BulkAccounts, admin::Subject::tenant(tenant_id), params.take(),
                                                  rows.take());
  if (!job) {
    // Without the release, the key would stay pending with no job behind it, and a retry with the
    // same key would meet that entry.
    if (key) (void)co_await s.registry.idem_release(tenant_id, *key, "bulk");
    co_return problem_of(job.error());
  }
  if (key) (void)co_await s.registry.idem_bind(tenant_id, *key, "bulk", job->id, digest);
  core::JsonWriter w;
  w.begin_object()
      .member("dryRun", p.dry_run)
      .member("jobId", job->id)
      .member("rows", static_cast<std::uint64_t>(p.rows.size()))
      .member("status", "queued")
      .end_object();
  co_return http::Response::json(202, w.take());
}

// ---- Mailbox restore ---------------------------------------------------------------

void json_fields(core::JsonFields& f, RestoreRequest& r) {
  // The array form holds the values in this order.
  f.allow_positional();
  // The order of these calls is part of the request format, since a positional array is read by
  // it. A new field belongs at the end; one put in the middle would shift the meaning of the
  // values after it.
  f.optional("pointInTime", r.point_in_time);
  f.optional("scope", r.scope);
  f.optional("folders", r.folders);
  f.optional("target", r.target);
  f.optional("sideBySideFolderName", r.side_by_side_folder_name);
  f.optional("ticketRef", r.ticket_ref);
}

namespace {

// No code point below 0x20 nor from 0x7F to 0x9F (C1 controls are the
// two-byte UTF-8 sequences C2 80..C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The byte after C2 decides, and the index test keeps a trailing C2 from reading past the end.
    // Bytes 80..9F after another lead byte are ordinary letters: C3 80 is À and passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// Shared by folder names and the side-by-side prefix. The length is counted in bytes, so a
// non-ASCII name reaches the limit with fewer letters. A leading '-' is refused because command
// line programs commonly read such an argument as an option.
bool safe_name(std::string_view text) {
  return !text.empty() && text.size() <= kMaxRestoreName && text.front() != '-' && !has_control(text);
}

// A folder name the restore program could take for another account's, or
// for a path outside the account: one in the shared namespace ("Other
// Users/..." in any letter case), or with an empty, "." or ".." level.
bool names_outside_account_as_written(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  // The slash in the second test keeps the match to whole levels: "Other Users/bob" is caught,
  // while "Other Users2" is an ordinary folder.
  if (lower == "other users" || lower.starts_with("other users/")) return true;
  std::size_t from = 0;
  // Walks the levels between slashes, the last one included. "Archive/2024" yields two plain
  // levels and returns false; "a//b", "/a" and "a/" each yield an empty level and return true, as
  // does an empty name. After a trailing slash from equals the size, which substr permits.
  for (;;) {
    const std::size_t slash = text.find('/', from);
    const std::string_view level = text.substr(from, slash == std::string_view::npos ? text.npos : slash - from);
    if (level.empty() || level == "." || level == "..") return true;
    if (slash == std::string_view::npos) return false;
    from = slash + 1;
  }
}

// The same of the name as written and of its NFKC case fold: a name in
// compatibility forms ("Other\u00a0Users/...", a full-width letter or
// solidus) that a program normalizing it would read as a shared or parent
// path is refused as that path is.
bool names_outside_account(std::string_view text) {
  if (names_outside_account_as_written(text)) return true;
  // A name that cannot be folded counts as outside, since its normalized reading is unknown. An
  // example the first test misses is a level made of U+2025, a single character that folds to
  // "..".
  auto folded = core::nfkc_casefold(text);
  return !folded || names_outside_account_as_written(*folded);
}

// Tests layout only: digits and separators at fixed places through the seconds, then at least one
// more character, within 40 ASCII characters. The length test must come first, because the lambda
// and the comparisons index up to position 18 unchecked. Number ranges and the text after the
// seconds are not examined.
bool rfc3339_shaped(std::string_view t) {
  if (t.size() < 20 || t.size() > 40) return false;
  for (char c : t)
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  return digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) && (t[10] == 'T' || t[10] == 't') &&
         digits(11, 2) && t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2);
}

// Decides the target first, then scope and folders, then the instant, the prefix and the ticket,
// returning at the first refusal. Address and tenant come from the account record and not from the
// body, so a request cannot point the restore at another account.
std::variant<RestorePlan, PlanRefusal> plan(std::string address, std::string tenant_id, RestoreRequest request) {
  const std::string& target = request.target;
  if (target.empty()) return PlanRefusal{400, "invalid request", "target is required (\"side_by_side\")"};
  if (target == "in_place")
    return PlanRefusal{
        400, "unsupported target",
        "target \"in_place\" OVERWRITES live mail, which is the one operation here that can destroy a message this "
        "server already accepted, and it is not something one HTTP request should be able to do. Use "
        "\"side_by_side\": the restored tree is presented alongside the live one and nothing existing is touched, so "
        "a user can compare and copy back."};
  if (target != "side_by_side")
    return PlanRefusal{400, "invalid target",
                       quote_text(target) + " is not a target this API defines (in_place, side_by_side)"};
  const std::string scope = request.scope.value_or("mailbox");
  // Stays empty for scope "mailbox". Since scope "folders" with no names is refused, an empty list
  // in the plan can only mean the whole tree, and the scope itself need not be stored.
  std::vector<std::string> folders;
  if (scope == "mailbox") {
    if (!request.folders.empty())
      return PlanRefusal{
          400, "invalid request",
          "folders were given with scope \"mailbox\", which restores the whole tree. Refused rather than ignored: a "
          "caller who listed folders meant to restore those and would otherwise get everything."};
  } else if (scope == "folders") {
    if (request.folders.empty())
      return PlanRefusal{400, "invalid request", "scope \"folders\" with no folders would restore nothing"};
    if (request.folders.size() > kMaxRestoreFolders)
      return PlanRefusal{400, "too many folders",
                         fmt::format("{} folders, over the {} this API accepts; restore the whole mailbox instead",
                                     request.folders.size(), kMaxRestoreFolders)};
    for (std::size_t i = 0; i < request.folders.size(); ++i) {
      if (!safe_name(request.folders[i]))
        return PlanRefusal{400, "invalid folder",
                           fmt::format("folders[{}]: a mailbox name must be non-empty, at most {} characters, must "
                                       "not begin with '-', and must carry no control characters",
                                       i, kMaxRestoreName)};
      // What shows as nothing (or as a blank) would make one name read as
      // another, "Other Users/..." among them; addresses refuse it too.
      if (auto c = admin::invisible_character(request.folders[i]))
        return PlanRefusal{400, "invalid folder",
                           fmt::format("folders[{}]: a folder name holds an invisible character (U+{:04X})", i,
                                       static_cast<std::uint32_t>(*c))};
      if (names_outside_account(request.folders[i]))
        return PlanRefusal{400, "invalid folder",
                           fmt::format("folders[{}]: a folder name is one of the account's own: not in \"Other "
                                       "Users/\", and with no empty, \".\" or \"..\" level",
                                       i)};
      // The restore command receives the list joined with commas.
      if (request.folders[i].find(',') != std::string::npos)
        return PlanRefusal{400, "invalid folder",
                           fmt::format("folders[{}]: a folder name with ',' cannot be restored by name (the restore "
                                       "command receives the folder list separated by commas); restore the whole "
                                       "mailbox instead",
                                       i)};
    }
    folders = std::move(request.folders);
  } else {
    return PlanRefusal{400, "invalid scope", quote_text(scope) + " is not a scope this API defines (mailbox, folders)"};
  }
  if (!rfc3339_shaped(request.point_in_time))
    return PlanRefusal{400, "invalid pointInTime",
                       quote_text(request.point_in_time) + " is not an RFC 3339 instant (e.g. 2026-08-01T09:30:00Z)"};
  // The default takes the same checks as a given name, so the plan's prefix has passed them in
  // either case.
  std::string prefix = request.side_by_side_folder_name.value_or("RESTORED");
  if (!safe_name(prefix))
    return PlanRefusal{400, "invalid sideBySideFolderName",
                       fmt::format("a prefix must be non-empty, at most {} characters, must not begin with '-', and "
                                   "must carry no control characters",
                                   kMaxRestoreName)};
  if (auto c = admin::invisible_character(prefix))
    return PlanRefusal{400, "invalid sideBySideFolderName",
                       fmt::format("a prefix holds an invisible character (U+{:04X})", static_cast<std::uint32_t>(*c))};
  if (names_outside_account(prefix))
    return PlanRefusal{400, "invalid sideBySideFolderName",
                       "a prefix is a folder name of the account's own: not in \"Other Users/\", and with no empty, "
                       "\".\" or \"..\" level"};
  // An absent ticket and an empty one are the same here. Emptiness is allowed, so safe_name cannot
  // be used, and the length and control character tests are made directly.
  std::string ticket = request.ticket_ref.value_or("");
  if (ticket.size() > kMaxRestoreName || has_control(ticket))
    return PlanRefusal{400, "invalid ticketRef",
                       fmt::format("a ticket reference must be at most {} characters with no control characters",
                                   kMaxRestoreName)};
  // The values are passed by position and several are strings, so two swapped ones would still
  // compile; keep to the order of RestorePlan's fields.
  return RestorePlan{std::move(address), std::move(tenant_id), std::move(request.point_in_time), std::move(folders),
                     std::move(prefix), std::move(ticket)};
}

// Answers the cheap questions first: whether this node can run jobs and restores at all, then
// whether the account exists and the request makes a plan, and only then whether the target folder
// is free. The key is taken after all of these, so none of their refusals leaves a pending entry.
Handler restore_mailbox(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  const std::string account_id(*id);
  auto body = co_await http::json<RestoreRequest>(r);
  if (!body) co_return std::move(body).error();
  if (!s.jobs) co_return http::Response::problem(501, "no job store", kNoJobStore);
  if (!s.restore_configured)
    co_return http::Response::problem(
        501, "no restore procedure",
        "this node has no restore procedure configured (MIRVAK_RESTORE_COMMAND). A restore is an fdbrestore into an "
        "isolated scratch cluster followed by a read-across, which needs a backup container and a scratch cluster "
        "this node can reach — deployment facts, not request parameters. Refused here rather than queued, so "
        "nobody waits on a handle for work that cannot start.");
  auto account = co_await s.registry.account_by_id(account_id);
  if (!account) co_return problem_of(account.error());
  if (!*account)
    co_return http::Response::problem(404, "not found", "account " + account_id + " does not exist");
  // Refers into account, which must stay alive and unchanged to the end of the handler, as the
  // tenant and address are read from it after several awaits.
  const admin::AccountRecord& rec = **account;
  auto planned = plan(rec.address, rec.tenant_id, std::move(*body));
  if (auto* refusal = std::get_if<PlanRefusal>(&planned))
    co_return http::Response::problem(refusal->status, refusal->title, refusal->detail);
  RestorePlan& p = std::get<RestorePlan>(planned);
  // Side by side means beside the live tree: the folder the restore fills
  // is neither a live folder nor above one.
  {
    // The comparison uses the canonical path, so a different spelling of the same folder is
    // recognised. The plan keeps p.prefix as the caller wrote it, and that form goes into the job
    // and the answer.
    const std::string prefix = store::canonical_mailbox_path(p.prefix);
    // INBOX is refused without asking the store, so this holds even when s.store is null. In that
    // case it is the only name checked.
    bool live = prefix == "INBOX";
    if (!live && s.store) {
      // One more than the limit is asked for, so that a full answer can be told from a cut one.
      // With more folders than the limit, the name sought might be among those not returned, and
      // the request is refused instead of guessed at.
      auto names = co_await s.store->mailbox_names(rec.tenant_id, rec.address, kMaxLiveFolders + 1);
      if (!names) co_return problem_of(admin::AdminError::internal(names.error().to_string()));
      if (names->size() > kMaxLiveFolders)
        co_return http::Response::problem(409, "too many folders",
                                          "the account has too many folders to check the restore's folder name "
                                          "against");
      // With prefix "RESTORED", live folders "RESTORED" and "RESTORED/2024" conflict, while
      // "RESTORED2" does not, because the character after the prefix must be a slash. The size
      // test keeps that index in range. A live folder above the prefix, such as "Old" for "Old/R",
      // is no conflict.
      for (const auto& name : *names)
        if (name == prefix || (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '/'))
          live = true;
    }
    if (live)
      co_return http::Response::problem(409, "folder exists",
                                        "sideBySideFolderName names a live folder of this account (" +
                                            quote_text(p.prefix) +
                                            "); a side-by-side restore goes into a folder of its own: choose a "
                                            "name that is not in use");
  }

  std::string digest;
  const auto key = idem_key(r);
  if (key) {
    digest = co_await idem_body_digest(r);
    // The same steps as for the import, under the word "restore", so one key used for both
    // operations by a tenant names two entries. The tenant is the account's own, taken from its
    // record.
    auto held = co_await s.registry.idem_check_or_store(rec.tenant_id, *key, "restore", std::string(admin::kIdemPending), digest);
    if (!held) co_return problem_of(held.error());
    if (*held)
      if (auto refused = idem_refusal(**held, digest)) co_return std::move(*refused);
    if (*held && (*held)->resource_id != admin::kIdemPending) {
      core::JsonWriter w;
      w.begin_object().member("jobId", (*held)->resource_id).member("replayed", true).member("status", "queued");
      w.end_object();
      co_return http::Response::json(202, w.take());
    }
  }
  core::JsonWriter params;
  params.begin_object()
      .member("address", p.address)
      .member("folders", p.folders)
      .member("pointInTime", p.point_in_time)
      .member("prefix", p.prefix)
      .member("tenantId", p.tenant_id)
      .member("ticketRef", p.ticket_ref)
      .end_object();
  auto job = co_await s.jobs->create(admin::jobs::JobType::MailboxRestore, admin::Subject::tenant(rec.tenant_id), params.take());
  if (!job) {
    if (key) (void)co_await s.registry.idem_release(rec.tenant_id, *key, "restore");
    co_return problem_of(job.error());
  }
  if (key) (void)co_await s.registry.idem_bind(rec.tenant_id, *key, "restore", job->id, digest);
  // Written once the job exists, so the entry can name it; a replayed request has returned earlier
  // and logs nothing here. Folders are logged as a number, and 0 stands for the whole mailbox.
  MIRVAK_WARN("mirvak_admin::restore", "a point-in-time mailbox restore was requested through the admin api",
              {"actor", caller_actor(r)}, {"job", job->id}, {"account", p.address},
              {"point_in_time", p.point_in_time}, {"folders", static_cast<std::uint64_t>(p.folders.size())},
              {"prefix", p.prefix}, {"ticket", p.ticket_ref});
  // The prefix is returned because the caller may have left it out and needs to know where the
  // restored mail will appear. The target can be a constant, as plan() accepts no other.
  core::JsonWriter w;
  w.begin_object()
      .member("jobId", job->id)
      .member("prefix", p.prefix)
      .member("status", "queued")
      .member("target", "side_by_side")
      .end_object();
  co_return http::Response::json(202, w.take());
}

}  // namespace mirvak::adminapi::jobs
