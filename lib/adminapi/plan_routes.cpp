// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames
// (also where this file instantiates the framework's extractors).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adminapi/plan_routes.hpp"

#include "admin/plans/registry.hpp"
#include "adminapi/auth.hpp"
#include "adminapi/problem.hpp"
#include "core/log.hpp"
#include "http/extract.hpp"

#include <limits>
#include <map>

namespace mirvak::adminapi::plans {

namespace {

constexpr std::string_view kTarget = "mirvak_admin";
constexpr std::string_view kGone = "idempotency key was used but its plan is gone";
constexpr std::string_view kIdemKind = "plan";

http::Response missing_param() { return http::Response::text(500, "No paths parameters found for matched route"); }

http::Response no_registry() {
  return http::Response::problem(501, "no plan registry", "this node is not configured with a plan catalogue");
}

http::Response refused(const admin::plans::Refusal& r) { return http::Response::problem(r.status, r.title, r.detail); }

http::Response plan_missing(std::string_view id) { return not_found("plan", id); }

// The query string as a map; a key given twice keeps its last value.
std::map<std::string, std::string, std::less<>> query_map(const http::Request& r) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [k, v] : http::decode_form(r.query())) out[std::move(k)] = std::move(v);
  return out;
}

std::optional<std::string_view> lookup(const std::map<std::string, std::string, std::less<>>& q,
                                       std::string_view key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Digits after an optional "+"; none when empty, other characters or above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::uint64_t list_limit(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 100, kMax = 500;
  if (!text) return kDefault;
  auto v = parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max());
  if (!v) return kDefault;
  if (*v == 0) return 1;
  return *v > kMax ? kMax : *v;
}

std::optional<std::uint32_t> parse_version(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string caller_actor(const http::Request& r) {
  const auto* who = r.get<Authority>();
  if (!who) {
    MIRVAK_ERROR(kTarget, "a zone change reached a handler with no authenticated caller", {"path", r.path()});
    return "unattributed";
  }
  if (who->principal.empty()) return "unauthenticated";
  return "client:" + who->principal;
}

boost::asio::awaitable<std::optional<std::uint64_t>> plan_quota_default(const AdminState& s, std::string tenant_id) {
  if (!s.plans) co_return std::nullopt;
  auto warn = [&](const admin::AdminError& e) {
    MIRVAK_WARN(kTarget, "could not resolve the tenant's plan quota; creating with no quota", {"tenant", tenant_id},
                {"error", e.to_string()});
  };
  auto sub = co_await s.plans->subscription_at(tenant_id, std::nullopt);
  if (!sub) {
    warn(sub.error());
    co_return std::nullopt;
  }
  if (!*sub) co_return std::nullopt;
  auto spec = co_await s.plans->spec_at((*sub)->plan_id, (*sub)->version);
  if (!spec) {
    warn(spec.error());
    co_return std::nullopt;
  }
  if (!*spec) co_return std::nullopt;
  co_return (*spec)->quota_bytes;
}

// ---- Reads -------------------------------------------------------------------------

Handler list_plans(const AdminState& s, http::Request& r) {
  const auto q = query_map(r);
  if (!s.plans) co_return no_registry();
  bool include_retired = false;
  if (auto v = lookup(q, "includeRetired")) {
    if (*v == "true") include_retired = true;
    else if (*v != "false")
      co_return http::Response::problem(400, "invalid filter",
                                        "includeRetired=" + admin::plans::quoted(*v) + " is not a boolean (true, false)");
  }
  const std::uint64_t limit = list_limit(lookup(q, "limit"));
  auto page = co_await s.plans->list(limit);
  if (!page) co_return problem_of(page.error());
  core::JsonWriter w;
  w.begin_object().key("items").begin_array();
  for (const admin::plans::Plan& plan : page->plans) {
    if (plan.status == admin::plans::PlanStatus::Retired && !include_retired) continue;
    auto v = co_await s.plans->version(plan.id, plan.current_version);
    if (!v) co_return problem_of(v.error());
    if (!*v) {
      MIRVAK_ERROR(kTarget, "a plan's current version is missing; it is omitted from the listing", {"plan", plan.id},
                   {"version", plan.current_version});
      continue;
    }
    w.raw(admin::plans::plan_view(plan, **v));
  }
  w.end_array();
  w.member("nextCursor", nullptr).member("truncated", page->truncated).end_object();
  co_return http::Response::json(200, w.take());
}

Handler get_plan(const AdminState& s, http::Request& r) {
  auto id = r.param("plan_id");
  if (!id) co_return missing_param();
  const std::string plan_id(*id);
  const auto q = query_map(r);
  if (!s.plans) co_return no_registry();
  auto plan = co_await s.plans->get(plan_id);
  if (!plan) co_return problem_of(plan.error());
  if (!*plan) co_return plan_missing(plan_id);
  std::uint32_t number = (*plan)->current_version;
  if (auto text = lookup(q, "version")) {
    auto n = parse_version(*text);
    if (!n) co_return http::Response::problem(400, "invalid version", admin::plans::quoted(*text) + " is not a version number");
    number = *n;
  }
  auto v = co_await s.plans->version(plan_id, number);
  if (!v) co_return problem_of(v.error());
  if (!*v) co_return not_found("plan version", plan_id + "@" + std::to_string(number));
  co_return http::Response::json(200, admin::plans::plan_view(**plan, **v));
}

// ---- Creation ----------------------------------------------------------------------

Handler create_plan(const AdminState& s, http::Request& r) {
  auto body = co_await http::json<admin::plans::PlanCreateBody>(r);
  if (!body) co_return std::move(body).error();
  if (!s.plans) co_return no_registry();
  if (auto ok = admin::plans::check_name("name", body->name); !ok) co_return refused(ok.error());
  admin::plans::HygieneProfile hygiene = admin::plans::HygieneProfile::Standard;
  if (body->hygiene_profile) {
    auto p = admin::plans::parse_hygiene_profile(*body->hygiene_profile);
    if (!p)
      co_return http::Response::problem(
          400, "invalid hygieneProfile",
          admin::plans::quoted(*body->hygiene_profile) + " is not a profile this API defines (strict, standard, relaxed)");
    hygiene = *p;
  }
  admin::plans::PlanSpec spec;
  spec.quota_bytes = body->quota_bytes;
  spec.features = std::move(body->features);
  spec.rate_limits = body->rate_limits;
  spec.retention_days = body->retention_days;
  spec.cold_tier_after_days = body->cold_tier_after_days;
  spec.hygiene_profile = hygiene;
  spec.included = body->included;
  spec.overage = std::move(body->overage);
  if (auto ok = admin::plans::check_spec(spec); !ok) co_return refused(ok.error());

  std::string digest;
  const auto key = idem_key(r);
  if (key) {
    digest = co_await idem_body_digest(r);
    auto held = co_await s.registry.idem_check_or_store("", *key, std::string(kIdemKind), std::string(admin::kIdemPending), digest);
    if (!held) co_return problem_of(held.error());
    if (*held)
      if (auto refused = idem_refusal(**held, digest)) co_return std::move(*refused);
    if (*held && (*held)->resource_id != admin::kIdemPending) {
      // Replay: the plan the key was bound to, as it is now.
      const std::string bound = (*held)->resource_id;
      auto plan = co_await s.plans->get(bound);
      if (!plan || !*plan) co_return http::Response::problem(409, "conflict", kGone);
      auto v = co_await s.plans->version(bound, (*plan)->current_version);
      if (!v || !*v) co_return http::Response::problem(409, "conflict", kGone);
      co_return http::Response::json(200, admin::plans::plan_view(**plan, **v));
    }
  }
  auto created = co_await s.plans->create(body->name, std::move(spec));
  if (!created) {
    if (key) (void)co_await s.registry.idem_release("", *key, std::string(kIdemKind));
    co_return problem_of(created.error());
  }
  if (key) (void)co_await s.registry.idem_bind("", *key, std::string(kIdemKind), created->id, digest);
  auto v = co_await s.plans->version(created->id, 1);
  if (!v || !*v)
    co_return http::Response::problem(500, "internal error", "the plan was created and could not be read back");
  co_return http::Response::json(201, admin::plans::plan_view(*created, **v));
}

// ---- Revision ----------------------------------------------------------------------

Handler update_plan(const AdminState& s, http::Request& r) {
  auto id = r.param("plan_id");
  if (!id) co_return missing_param();
  const std::string plan_id(*id);
  const std::string actor = caller_actor(r);
  auto body = co_await http::json<admin::plans::PlanPatchBody>(r);
  if (!body) co_return std::move(body).error();
  if (!s.plans) co_return no_registry();

  std::optional<admin::plans::PlanStatus> status;
  if (body->status) {
    if (*body->status == "active") status = admin::plans::PlanStatus::Active;
    else if (*body->status == "retired") status = admin::plans::PlanStatus::Retired;
    else
      co_return http::Response::problem(
          400, "invalid status", admin::plans::quoted(*body->status) + " is not a plan status this API defines (active, retired)");
  }
  const bool terms = body->quota_bytes || body->features || body->retention_days;
  if (!body->name && !status && !terms)
    co_return http::Response::problem(
        400, "empty patch",
        "nothing to change. A patch publishes a NEW version of the plan, so an empty one would publish a duplicate "
        "of the current version and move every future subscription onto it for no reason.");
  if (body->name)
    if (auto ok = admin::plans::check_name("name", *body->name); !ok) co_return refused(ok.error());

  auto plan = co_await s.plans->get(plan_id);
  if (!plan) co_return problem_of(plan.error());
  if (!*plan) co_return plan_missing(plan_id);

  // A status given with new terms is set together with the new version.
  admin::plans::PlanPatch patch{body->name, body->quota_bytes, body->features, body->retention_days, status};
  // The candidate: the current version with the patch applied.
  auto current = co_await s.plans->version(plan_id, (*plan)->current_version);
  if (current && *current) {
    admin::plans::PlanSpec candidate = (*current)->spec;
    patch.apply(candidate);
    if (auto ok = admin::plans::check_spec(candidate); !ok) co_return refused(ok.error());
  }

  const std::uint64_t now = admin::plans::wall_ms();
  if (status && !terms) {
    auto changed = co_await s.plans->set_status(plan_id, *status, body->name, now);
    if (!changed) co_return problem_of(changed.error());
    if (!*changed) co_return plan_missing(plan_id);
    auto v = co_await s.plans->version(plan_id, (*changed)->current_version);
    if (!v) co_return problem_of(v.error());
    if (!*v) co_return plan_missing(plan_id);
    MIRVAK_WARN(kTarget, "a plan's catalogue status was changed through the admin api", {"actor", actor},
                {"plan", plan_id}, {"status", to_string((*changed)->status)});
    co_return http::Response::json(200, admin::plans::plan_view(**changed, **v));
  }

  auto published = co_await s.plans->publish(plan_id, now, std::move(patch));
  if (!published) co_return problem_of(published.error());
  if (!*published) co_return plan_missing(plan_id);
  MIRVAK_WARN(kTarget, "a new plan version was published through the admin api", {"actor", actor},
              {"plan", plan_id}, {"version", (*published)->second.version});
  co_return http::Response::json(200, admin::plans::plan_view((*published)->first, (*published)->second));
}

// ---- Deletion ----------------------------------------------------------------------

Handler delete_plan(const AdminState& s, http::Request& r) {
  auto id = r.param("plan_id");
  if (!id) co_return missing_param();
  const std::string plan_id(*id);
  const std::string actor = caller_actor(r);
  if (!s.plans) co_return no_registry();
  auto outcome = co_await s.plans->remove(plan_id);
  if (!outcome) co_return problem_of(outcome.error());
  switch (*outcome) {
    case admin::plans::DeleteOutcome::Deleted:
      MIRVAK_WARN(kTarget, "a plan was deleted through the admin api", {"actor", actor}, {"plan", plan_id});
      co_return http::Response::empty(204);
    case admin::plans::DeleteOutcome::NotFound: co_return plan_missing(plan_id);
    case admin::plans::DeleteOutcome::InUse: break;
  }
  co_return http::Response::problem(
      409, "plan in use",
      "this plan has subscribers and cannot be deleted: a period already closed was scored against it, and a bill "
      "nobody can explain is worse than a catalogue entry nobody uses. Move the tenants off it and retire it instead "
      "(PATCH /plans/{planId} with status \"retired\").");
}

}  // namespace mirvak::adminapi::plans
