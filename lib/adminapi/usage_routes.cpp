/*
 * Answers one tenant's usage for one calendar month as a JSON report. get_tenant_usage checks
 * store, tenant and period in that order, then takes the figures from the frozen record or, if
 * there is none, builds them from daily counters and stock samples. Where the figures came from is
 * carried in source, and only a frozen source makes the report final. plan_entitlement then
 * supplies the plan's terms as ready JSON text, and a failed plan lookup doesn't fail the report.
 */
#include "adminapi/usage_routes.hpp"

#include "admin/plans/registry.hpp"
#include "adminapi/problem.hpp"
#include "core/log.hpp"
#include "http/extract.hpp"
#include "store/store.hpp"

#include <array>
#include <limits>
#include <vector>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi::usage {

namespace meter = store::meter;

namespace {

constexpr std::string_view kTarget = "mirvak_admin::usage";

http::Response unavailable(std::string_view detail) {
  return http::Response::problem(500, "usage unavailable", detail);
}

}  // namespace

// The lookup goes from the subscription in force at instant to the exact plan version it names.
// Each step tells a failed read, which is logged, from an empty result, which isn't; both give
// null.
boost::asio::awaitable<std::string> plan_entitlement(const AdminState& s, std::string tenant_id,
                                                     std::uint64_t instant, meter::PeriodUsage usage, bool final) {
  if (!s.plans) co_return "null";
  auto warn = [&](const admin::AdminError& e) {
    MIRVAK_WARN(kTarget, "plan lookup failed for usage", {"tenant", tenant_id}, {"error", e.to_string()});
  };
  auto sub = co_await s.plans->subscription_at(tenant_id, instant);
  if (!sub) {
    warn(sub.error());
    co_return "null";
  }
  if (!*sub) co_return "null";
  auto spec = co_await s.plans->spec_at((*sub)->plan_id, (*sub)->version);
  if (!spec) {
    warn(spec.error());
    co_return "null";
  }
  if (!*spec) co_return "null";
  co_return admin::usage::entitlement_json(**sub, **spec, usage, final);
}

boost::asio::awaitable<http::Response> get_tenant_usage(const AdminState& s, http::Request& r) {
  auto id = r.param("tenant_id");
  // Reached only if the matched route has no tenant_id segment, which is a server error and not a
  // bad request.
  if (!id) co_return http::Response::text(500, "No paths parameters found for matched route");
  const std::string tenant(*id);
  std::optional<std::string> requested;
  // The last period in the query wins, and an empty one still counts as given.
  for (auto& [k, v] : http::decode_form(r.query()))
    if (k == "period") requested = std::move(v);

  // 1. A node without the mail store reports nothing, for every tenant alike.
  if (!s.store)
    co_return http::Response::problem(501, "no usage store", "this node is not configured to report usage");
  // 2. The tenant.
  auto t = co_await s.registry.get_tenant(tenant);
  if (!t) co_return problem_of(t.error());
  if (!*t) co_return not_found("tenant", tenant);
  // 3-4. The period.
  const std::uint64_t today = meter::today();
  const std::string period = requested ? *requested : meter::month_of(today);
  const auto range = meter::month_range(period);
  if (!range)
    co_return http::Response::problem(400, "invalid period",
                                      admin::plans::quoted(period) + " is not an ISO month (YYYY-MM)");
  const auto [from_day, to_day] = *range;

  // 5. A frozen record of the month.
  meter::PeriodUsage usage;
  std::string_view source;
  auto frozen = co_await s.store->get_period(tenant, period);
  if (!frozen) {
    MIRVAK_ERROR(kTarget, "usage read failed", {"tenant", tenant}, {"error", frozen.error().to_string()});
    co_return unavailable("the usage figures could not be read");
  }
  if (*frozen) {
    usage = std::move(**frozen);
    source = admin::usage::kFrozen;
  } else {
    // 6. Computed from the daily counters and stock samples.
    std::array<std::int64_t, 5> sums{};
    // Counter i goes to sums[i], so kCounters must not grow past the five places of sums.
    for (std::size_t i = 0; i < meter::kCounters.size(); ++i) {
      auto days = co_await s.store->list_meters(tenant, meter::kCounters[i], from_day, to_day);
      if (!days) {
        MIRVAK_ERROR(kTarget, "usage computation failed", {"tenant", tenant}, {"error", days.error().to_string()});
        co_return unavailable("the usage figures could not be computed");
      }
      std::uint64_t sum = 0;  // wraps like the signed 64-bit sum it stands for
      // Signed overflow would be undefined behaviour, while unsigned addition wraps; the cast back
      // restores negative sums, so 5 and -7 give -2.
      for (const auto& [day, value] : *days) sum += static_cast<std::uint64_t>(value);
      sums[i] = static_cast<std::int64_t>(sum);
    }
    auto rows = co_await s.store->list_stock_samples(tenant, from_day, to_day);
    if (!rows) {
      MIRVAK_ERROR(kTarget, "usage computation failed", {"tenant", tenant}, {"error", rows.error().to_string()});
      co_return unavailable("the usage figures could not be computed");
    }
    std::vector<meter::StockSample> samples;
    samples.reserve(rows->size());
    for (auto& [day, sample] : *rows) samples.push_back(sample);
    usage = admin::usage::compute_figures(period, from_day, to_day, sums, samples);
    // A month whose last day has passed without a record is not frozen; one that ends today or
    // later is open, so a future month counts as open too.
    source = to_day < today ? admin::usage::kNotFrozen : admin::usage::kOpen;
  }
  const bool final = source == admin::usage::kFrozen;

  // 8. The entitlement at the last second of the requested period.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The last second of a day lies 86399 after its start: day 1 gives 86400 + 86399 = 172799. The
  // comparison keeps the product from wrapping by going to the largest value instead.
  const std::uint64_t instant = to_day > (kMax - 86399) / 86400 ? kMax : to_day * 86400 + 86399;
  const std::string entitlement = co_await plan_entitlement(s, tenant, instant, usage, final);
  co_return http::Response::json(200, admin::usage::report_json(tenant, usage, source, entitlement));
}

}  // namespace mirvak::adminapi::usage
