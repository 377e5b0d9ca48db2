// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "adminapi/webhook_routes.hpp"

#include "admin/webhooks/registry.hpp"
#include "admin/webhooks/rules.hpp"
#include "adminapi/authz.hpp"
#include "adminapi/problem.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace mirvak::adminapi {

namespace webhooks_api {

// All three are required, so a body lacking one is refused by the extractor before
// create_webhook_endpoint acts on it.
void json_fields(core::JsonFields& f, CreateEndpointBody& b) {
  f.required("url", b.url);
  f.required("subject", b.subject);
  f.required("events", b.events);
}

namespace {

using admin::webhooks::Delivery;
using admin::webhooks::Endpoint;
using admin::webhooks::EventKind;

constexpr std::string_view kTarget = "mirvak_admin::webhooks";
// Shown to clients in the unknown event answer. It is plain text that nothing ties to parse_event,
// so a new event has to be added here as well.
constexpr std::string_view kEventList =
    "job.completed, account.created, account.deleted, account.status_changed, domain.created, domain.verified, "
    "domain.deleted";

http::Response webhooks_off() {
  return http::Response::problem(501, "webhooks are not enabled",
                                 "this node does not deliver webhooks (MIRVAK_WEBHOOKS is off)");
}

// The caller's grants that count for webhooks.
std::expected<admin::GrantSet, http::Response> admin_grants(const http::Request& r) {
  // Grants of other scopes are dropped here, so they can neither make an endpoint visible nor let
  // one be registered.
  auto caller = authz::CallerGrants::from_request(r);
  if (!caller) return std::unexpected(std::move(caller).error());
  return caller->grants.narrowed_to(admin::ScopeSet::of({admin::Scope::PlatformAdmin, admin::Scope::TenantAdmin, admin::Scope::DomainAdmin}));
}

// Whether the grants reach `subject`: a grant over it (or the platform), or,
// for a domain, a grant over the tenant that holds the domain now. `held`:
// the tenants of the domain ids read so far.
boost::asio::awaitable<std::expected<bool, admin::AdminError>> reaches(
    const AdminState& s, const admin::Subject& subject, const admin::GrantSet& grants,
    std::map<std::string, std::string>& held) {
  // The grants are tried first because that needs no read; the domain lookup serves only subjects
  // they don't cover directly.
  if (grants.covers_subject(subject)) co_return true;
  if (subject.kind != admin::Subject::Kind::Domain || subject.id.empty()) co_return false;
  auto known = held.find(subject.id);
  if (known == held.end()) {
    auto d = co_await s.domains.get_by_id(subject.id);
    if (!d) co_return std::unexpected(std::move(d).error());
    // A domain that isn't found is kept as an empty tenant, so later endpoints of the same domain
    // are answered from held without another read. Ten endpoints of one domain cost at most one
    // get_by_id.
    known = held.emplace(subject.id, *d ? (*d)->tenant : std::string()).first;
  }
  if (known->second.empty()) co_return false;
  auto tenant = admin::Subject::from_parts("tenant", known->second);
  co_return tenant && grants.covers_subject(*tenant);
}

// A stored subject that can't be parsed is not visible, whatever the grants.
boost::asio::awaitable<std::expected<bool, admin::AdminError>> visible(const AdminState& s, const Endpoint& e,
                                                                      const admin::GrantSet& grants,
                                                                      std::map<std::string, std::string>& held) {
  auto subject = admin::Subject::from_parts(e.subject_kind, e.subject_id);
  if (!subject) co_return false;
  co_return co_await reaches(s, *subject, grants, held);
}

std::string path_id(const http::Request& r) {
  auto v = r.param("webhook_id");
  return v ? std::string(*v) : std::string();
}

// The endpoint of the path when it exists and the caller may see it.
boost::asio::awaitable<std::expected<Endpoint, http::Response>> owned_endpoint(const AdminState& s,
                                                                              const admin::webhooks::WebhookRegistry& reg,
                                                                              const std::string& id,
                                                                              const admin::GrantSet& grants) {
  // Key segments never hold a NUL byte: such an id names nothing.
  if (id.find('\0') != std::string::npos)
    co_return std::unexpected(problem_of(admin::AdminError::invalid("webhook id holds a NUL byte")));
  auto found = co_await reg.endpoint(id);
  if (!found) co_return std::unexpected(problem_of(found.error()));
  if (!*found) co_return std::unexpected(not_found("webhook", id));
  std::map<std::string, std::string> held;
  auto seen = co_await visible(s, **found, grants, held);
  if (!seen) co_return std::unexpected(problem_of(seen.error()));
  // An endpoint outside the caller's grants gets the same 404 as one that doesn't exist, so the
  // answer doesn't reveal which ids are in use.
  if (!*seen) co_return std::unexpected(not_found("webhook", id));
  co_return std::move(**found);
}

// The values in extra have to be finished JSON, since raw writes them as they are. The map does
// the ordering: on creation notYetEmitted falls between lastError and secret. A name present in
// both is taken from the endpoint, as the assignments below run after the copy of extra.
void write_view_members(core::JsonWriter& w, const Endpoint& e, const std::map<std::string, std::string>& extra) {
  // Members in byte order of their names, the extra ones (pre-serialised)
  // merged in.
  std::map<std::string, std::string> members = extra;
  members["consecutiveFailures"] = std::to_string(e.consecutive_failures);
  // Whole seconds with the remainder dropped: 1700000000999 ms gives 1700000000.
  members["createdAt"] = std::to_string(e.created_ms / 1000);
  members["enabled"] = e.enabled ? "true" : "false";
  {
    core::JsonWriter a;
    a.begin_array();
    for (EventKind k : e.events) a.string(admin::webhooks::wire_name(k));
    a.end_array();
    members["events"] = a.take();
  }
  members["id"] = core::json_quote(e.id);
  members["lastError"] = e.last_error ? core::json_quote(*e.last_error) : "null";
  {
    core::JsonWriter s;
    s.begin_object();
    s.member("id", e.subject_id);
    s.member("kind", e.subject_kind);
    s.end_object();
    members["subject"] = s.take();
  }
  members["url"] = core::json_quote(e.url);
  for (const auto& [name, json] : members) w.key(name).raw(json);
}

std::string view_with(const Endpoint& e, const std::map<std::string, std::string>& extra) {
  core::JsonWriter w;
  w.begin_object();
  write_view_members(w, e, extra);
  w.end_object();
  return w.take();
}

}  // namespace

// Cuts at the first colon, so tenant:a:b has the id a:b. White space is trimmed only around the
// whole text, and without a colon platform is the one accepted word. What stands on both sides of
// a colon is judged by from_parts.
std::optional<admin::Subject> parse_subject(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) {
    if (t == "platform") return admin::Subject::platform();
    return std::nullopt;
  }
  return admin::Subject::from_parts(t.substr(0, colon), t.substr(colon + 1));
}

// The view for listings. It carries no secret, which isn't among the endpoint members written and
// could come in only through extra.
std::string redacted(const Endpoint& e) { return view_with(e, {}); }

// One element of the deliveries list. The members are written by hand in byte order of their
// names, so a new one goes in its sorted place. Times are whole seconds.
std::string delivery_view(const Delivery& d) {
  core::JsonWriter w;
  w.begin_object();
  w.member("attempts", d.attempts);
  w.member("dueAt", d.due_ms / 1000);
  w.member("event", admin::webhooks::wire_name(d.event));
  w.member("id", d.id);
  w.member("leased", d.lease_until_ms != 0);
  w.member("maxAttempts", admin::webhooks::kMaxAttempts);
  w.member("occurredAt", d.occurred_ms / 1000);
  w.end_object();
  return w.take();
}

// Never refuses a query: a missing, empty or unreadable limit gives 50, and a readable one is held
// within 1 to 200. So 0 gives 1 and 999 gives 200, while -5, 12x and a number too large for 64
// bits give 50. The last limit in the query wins.
std::uint64_t history_limit(std::string_view query) {
  std::optional<std::string> given;
  for (auto& [name, value] : http::decode_form(query))
    if (name == "limit") given = value;
  if (!given || given->empty()) return 50;
  std::string_view digits = *given;
  // from_chars takes no plus sign, so one is removed first: +25 reads as 25.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops quietly at the first character it can't use, so 12x would read as 12 without
  // the check of end.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return 50;
  return std::clamp<std::uint64_t>(n, 1, 200);
}

// The checks run in a fixed order: body, webhooks switched on, key, subject, grants, events, URL.
// create_endpoint is called only when all have passed, so a refusal by them leaves no endpoint
// behind. The body comes first, so a malformed one is refused even where webhooks are off.
Handler create_webhook_endpoint(const AdminState& s, http::Request& r) {
  auto body = co_await http::json<CreateEndpointBody>(r);
  if (!body) co_return std::move(body).error();
  if (!s.webhooks) co_return webhooks_off();
  const admin::webhooks::WebhookRegistry& reg = *s.webhooks;
  if (!reg.has_key())
    co_return http::Response::problem(
        501, "no webhook key",
        "this node holds no webhook master key, so it cannot store an endpoint secret; set "
        "MIRVAK_WEBHOOK_KEY_FILE. The secret cannot be hashed like other credentials because signing needs it "
        "back, so storing one in the clear is not an option");
  auto subject = parse_subject(body->subject);
  if (!subject)
    co_return http::Response::problem(400, "invalid subject",
                                      "subject must be \"platform\", \"tenant:<id>\" or \"domain:<id>\"");
  auto grants = admin_grants(r);
  if (!grants) co_return std::move(grants).error();
  std::map<std::string, std::string> held;
  // Comes before the URL check, so that awaited work is not done for a caller without reach. The
  // refusal is an open 403 and not a 404, as the subject was named by the caller.
  auto reached = co_await reaches(s, *subject, *grants, held);
  if (!reached) co_return problem_of(reached.error());
  if (!*reached)
    co_return http::Response::problem(403, "subject not yours",
                                      "you may only register an endpoint for a subject you administer");
  std::vector<EventKind> events;
  for (const auto& name : body->events) {
    auto k = admin::webhooks::parse_event(name);
    if (!k)
      co_return http::Response::problem(
          400, "unknown event",
          fmt::format("{} is not an event this API defines; the set is: {}", core::json_quote(name), kEventList));
    events.push_back(*k);
  }
  auto vetted = co_await admin::webhooks::check_url(body->url, reg.address_policy());
  if (!vetted) co_return http::Response::problem(400, "invalid webhook url", vetted.error().message());
  // events is moved from here, so the code below reads the list in created->endpoint.
  auto created = co_await reg.create_endpoint(body->url, std::move(events), *subject);
  if (!created) co_return problem_of(created.error());
  const Endpoint& e = created->endpoint;
  MIRVAK_INFO(kTarget, "a webhook endpoint was registered", {"endpoint", e.id}, {"subject", subject->to_string()},
              {"events", static_cast<std::uint64_t>(e.events.size())});
  // Of the handlers here only this one puts the secret in its answer. The texts are quoted now
  // because the view writes them raw.
  std::map<std::string, std::string> extra{
      {"secret", core::json_quote(created->secret)},
      {"secretNote",
       core::json_quote("store this now \u2014 it is not recoverable, and rotating means registering a new endpoint")}};
  // Added only when the subscription includes domain.verified. The first value is already a JSON
  // array and so isn't quoted.
  if (std::find(e.events.begin(), e.events.end(), EventKind::DomainVerified) != e.events.end()) {
    extra["notYetEmitted"] = R"(["domain.verified"])";
    extra["notYetEmittedNote"] = core::json_quote(
        "this build never fires these, so a receiver waiting on them will wait for ever. The subscription is stored "
        "and will start working when they are emitted; do not treat their absence as a delivery failure.");
  }
  co_return http::Response::json(201, view_with(e, extra));
}

// Scans all endpoints and drops those the caller may not see, hence the null cursor. One failed
// domain lookup fails the whole list instead of leaving an endpoint out unnoticed.
Handler list_webhook_endpoints(const AdminState& s, http::Request& r) {
  if (!s.webhooks) co_return webhooks_off();
  auto grants = admin_grants(r);
  if (!grants) co_return std::move(grants).error();
  auto all = co_await s.webhooks->scan_endpoints();
  if (!all) co_return problem_of(all.error());
  core::JsonWriter w;
  w.begin_object();
  w.key("items").begin_array();
  std::map<std::string, std::string> held;
  for (const auto& e : *all) {
    auto seen = co_await visible(s, e, *grants, held);
    if (!seen) co_return problem_of(seen.error());
    if (*seen) w.raw(redacted(e));
  }
  w.end_array();
  w.key("nextCursor").null();
  w.end_object();
  co_return http::Response::json(200, w.take());
}

// The visibility check has to come before remove, which is given only the id and no grants. The
// snapshot refresh comes last and its result is ignored: the endpoint is already removed, so the
// answer stays 204.
Handler delete_webhook_endpoint(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r);
  if (!s.webhooks) co_return webhooks_off();
  auto grants = admin_grants(r);
  if (!grants) co_return std::move(grants).error();
  auto owned = co_await owned_endpoint(s, *s.webhooks, id, *grants);
  if (!owned) co_return std::move(owned).error();
  auto removed = co_await s.webhooks->remove(id);
  if (!removed) co_return problem_of(removed.error());
  // False when the endpoint vanished between the check and the removal, for instance through a
  // second delete at the same time.
  if (!*removed) co_return not_found("webhook", id);
  (void)co_await s.webhooks->refresh_snapshot();
  co_return http::Response::empty(204);
}

// deliveries_for takes no grants, so owned_endpoint has to pass first. A malformed limit is no
// error, as history_limit falls back to its default.
Handler list_webhook_deliveries(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r);
  const std::uint64_t limit = history_limit(r.query());
  if (!s.webhooks) co_return webhooks_off();
  auto grants = admin_grants(r);
  if (!grants) co_return std::move(grants).error();
  auto owned = co_await owned_endpoint(s, *s.webhooks, id, *grants);
  if (!owned) co_return std::move(owned).error();
  auto page = co_await s.webhooks->deliveries_for(id, limit);
  if (!page) co_return problem_of(page.error());
  core::JsonWriter w;
  w.begin_object();
  w.key("items").begin_array();
  for (const auto& d : page->items) w.raw(delivery_view(d));
  w.end_array();
  w.key("nextCursor").null();
  w.member("truncated", page->truncated);
  w.end_object();
  co_return http::Response::json(200, w.take());
}

}  // namespace webhooks_api
}  // namespace mirvak::adminapi
