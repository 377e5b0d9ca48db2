/*
 * Carries settings from the database into Switches with two endless coroutines.
 * run_platform_refresh reads the platform record and applies it, then passes the map to a
 * callback. run_domain_sweep reads the whole domain index, works out a policy for the domains that
 * override one, and hands over the complete overlay in one call. The sweep gets its platform layer
 * from a callback of its own, so the two loops meet only through what the caller supplies. After a
 * failed read or sweep the old state stays and the next round tries again.
 */
#include "settings/switch_refresh.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/time.hpp"
#include "settings/refresh.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

// GCC 12 takes Asio's coroutine frames (allocated and freed by Asio's own
// operator new/delete pair) for a mismatched pair: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::settings {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

constexpr std::string_view kRefreshLog = "mirvak_settings::switches";
// Rows of the domain index read per transaction.
constexpr std::size_t kSweepBatch = 500;

// A clock before the epoch gives 0; cast directly, -1 would become the largest 64-bit number.
std::uint64_t refresh_now_ms() {
  std::int64_t t = core::now_ms();
  return t > 0 ? std::uint64_t(t) : 0;
}

// The timer lives in this coroutine's frame and so lasts as long as the wait. A cancelled wait
// throws, which also ends the loop that called this.
asio::awaitable<void> sleep_for(std::chrono::seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

SwitchRefreshConfig SwitchRefreshConfig::from_env(const core::env::Source& env) {
  core::env::Config cfg = core::env::read(env, SWITCH_REFRESH_VARS);
  // Problems with the variables are only logged: the function returns a configuration in any case
  // and has no error to hand back.
  core::env::log_issues(cfg, kRefreshLog);
  SwitchRefreshConfig out;
  out.platform_secs = cfg.u64("MIRVAK_SWITCH_REFRESH_SECS", out.platform_secs);
  out.domain_secs = cfg.u64("MIRVAK_DOMAIN_SWITCH_REFRESH_SECS", out.domain_secs);
  out.overlay_max = cfg.u64("MIRVAK_DOMAIN_OVERLAY_MAX", out.overlay_max);
  return out;
}

// Keeps two situations apart. A failed read is an error, so the caller leaves the switches alone;
// a record that is absent or does not decode is a success with an empty map, which lets the
// environment values apply.
asio::awaitable<std::expected<SettingsMap, std::string>> read_platform_settings(kv::Database db) {
  auto read = co_await db.run(
      [](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        auto v = co_await tr.get(Keyspace::platform_settings(), true);
        co_return v;
      });
  if (!read) co_return std::unexpected(read.error().message());
  if (!*read) co_return SettingsMap{};
  auto map = core::from_json<SettingsMap>(**read);
  if (!map) {
    MIRVAK_ERROR(kRefreshLog,
                 "the stored platform settings record does not decode; treating it as empty, so "
                 "every platform setting has reverted to its environment value",
                 {"error", map.error().to_string()});
    co_return SettingsMap{};
  }
  co_return std::move(*map);
}

// Applies the map only after a successful read and returns it, so that the caller can pass on the
// same layer that was put in force.
asio::awaitable<std::expected<SettingsMap, std::string>> refresh_platform_switches(
    kv::Database db, Switches switches, const PlatformDefaults& defaults) {
  auto map = co_await read_platform_settings(std::move(db));
  if (!map) co_return std::unexpected(map.error());
  refresh_platform(switches, &*map, &defaults, refresh_now_ms());
  co_return std::move(*map);
}

// An overlay that was never filled has no age. It shows as age 0 with the never-refreshed gauge at
// 1, so age 0 alone does not mean fresh. Milliseconds are cut to whole seconds: 1999 gives 1.
void publish_overlay_gauges(const Switches& switches, std::uint64_t now) {
  core::metrics::set(core::metrics::SWITCH_DOMAIN_OVERLAY, switches.domain_count());
  auto age = switches.domains_age_ms(now);
  core::metrics::set(core::metrics::SWITCH_DOMAIN_OVERLAY_AGE_SECONDS, age ? *age / 1000 : 0);
  core::metrics::set(core::metrics::SWITCH_DOMAIN_OVERLAY_NEVER_REFRESHED, age ? 0 : 1);
}

namespace {

struct IndexRow {
  std::string name;
  std::string record;
};

// Reads the domain name index in batches; more than `max` rows is a refusal.
asio::awaitable<std::expected<std::vector<IndexRow>, std::string>> read_domain_index(
    kv::Database db, std::uint64_t max) {
  const std::string prefix = Keyspace::domain_index_prefix();
  const std::string end = Keyspace::prefix_end(prefix);
  std::vector<IndexRow> rows;
  std::string begin = prefix;
  for (;;) {
    // Each batch is a transaction of its own, so the rows are not one snapshot. A domain added
    // behind the current position during the walk is found by the next sweep.
    auto batch = co_await db.run(
        [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<kv::RangeResult>> {
          auto r = co_await tr.get_range(begin, end, kSweepBatch, false, true);
          co_return r;
        });
    if (!batch) co_return std::unexpected("reading the domain index: " + batch.error().message());
    for (auto& kv : batch->rows) {
      // Tested before the row is added, so exactly max rows pass and the next one fails the read.
      // Cutting the list short instead would drop the overrides of the remaining domains
      // unnoticed.
      if (rows.size() >= max) {
        co_return std::unexpected("more hosted domains than MIRVAK_DOMAIN_OVERLAY_MAX (" +
                                  std::to_string(max) + ")");
      }
      // The value is moved but the key is only copied from, because the last row's key is still
      // needed to place the next batch.
      rows.push_back(IndexRow{kv.key.substr(prefix.size()), std::move(kv.value)});
    }
    // The test for an empty batch also protects back() below.
    if (!batch->more || batch->rows.empty()) break;
    begin = batch->rows.back().key;
    begin.push_back('\0');  // the first key after the last one read
  }
  co_return rows;
}

// The "settings" member of a stored domain record (none when it has none).
std::expected<std::optional<SettingsMap>, std::string> domain_settings(const IndexRow& row) {
  auto doc = core::JsonDocument::parse(row.record);
  if (!doc) return std::unexpected(doc.error().to_string());
  core::JsonValue root = doc->root();
  if (!root.is_object()) return std::unexpected(std::string("not a JSON object"));
  auto member = root.find("settings");
  // A null member counts the same as an absent one: no settings, and no error.
  if (!member || member->is_null()) return std::optional<SettingsMap>{};
  auto map = core::from_json_value<SettingsMap>(*member);
  if (!map) return std::unexpected("settings: " + map.error().to_string());
  return std::optional<SettingsMap>(std::move(*map));
}

}  // namespace

// All or nothing: the overlay is built in full before Switches is touched. The number returned is
// that of overriding domains, not of rows read.
asio::awaitable<std::expected<std::size_t, std::string>> sweep_domain_overlay(
    kv::Database db, Switches switches, const SettingsMap& platform,
    const PlatformDefaults& defaults, std::uint64_t overlay_max) {
  // The common exit for failures after which the old overlay stays. The gauges are published here
  // too, so the overlay's age keeps rising while sweeps fail.
  auto fail = [&](std::string why) -> std::expected<std::size_t, std::string> {
    core::metrics::SWITCH_DOMAIN_SWEEP_FAILURES.inc();
    if (why == kOverlayLengthMismatchText)
      MIRVAK_WARN(kRefreshLog, kOverlayLengthMismatchText);
    else
      MIRVAK_WARN(kRefreshLog, "the domain overlay was NOT replaced; the previous one stays in force",
                  {"error", why});
    publish_overlay_gauges(switches, refresh_now_ms());
    return std::unexpected(std::move(why));
  };
  auto rows = co_await read_domain_index(std::move(db), overlay_max);
  if (!rows) co_return fail(rows.error());
  std::vector<std::pair<std::string, DomainPolicy>> overlay;
  for (const IndexRow& row : *rows) {
    auto settings = domain_settings(row);
    // One unreadable record stops the whole sweep; skipping it would replace the overlay without
    // that domain's overrides.
    if (!settings) co_return fail("domain record " + row.name + " does not decode: " + settings.error());
    if (!*settings || !overrides_domain_policy(**settings)) continue;
    auto policy = domain_policy(**settings, &platform, &defaults);
    if (!policy) co_return fail(std::move(policy).error());
    overlay.emplace_back(row.name, *policy);
  }
  // Taken before the move, after which the vector's contents can no longer be relied on.
  std::size_t count = overlay.size();
  switches.apply_domains(std::move(overlay), refresh_now_ms());
  publish_overlay_gauges(switches, refresh_now_ms());
  co_return count;
}

// Arguments are held by value and the defaults by shared pointer, since the loop may outlive the
// scope that started it and a reference could dangle.
asio::awaitable<void> run_platform_refresh(
    kv::Database db, Switches switches, std::shared_ptr<const PlatformDefaults> defaults,
    std::chrono::seconds interval,
    std::function<void(const SettingsMap&, std::uint64_t)> on_platform) {
  // A zero interval turns the refresh off altogether, without even a first round.
  if (interval.count() == 0) co_return;
  for (;;) {
    // Taken before the read, so the callback never gets a time later than the data: a read from
    // 1000 to 1400 is reported as 1000.
    std::uint64_t at = refresh_now_ms();
    auto map = co_await refresh_platform_switches(db, switches, *defaults);
    if (!map) {
      MIRVAK_WARN(kRefreshLog, "platform switch refresh failed; the previous switches stay in force",
                  {"error", map.error()});
    } else if (on_platform) {
      on_platform(*map, at);
    }
    // The pause starts after the work, so rounds cannot overlap and the real period is the
    // interval plus the time of the round.
    co_await sleep_for(interval);
  }
}

asio::awaitable<void> run_domain_sweep(kv::Database db, Switches switches,
                                       std::shared_ptr<const PlatformDefaults> defaults,
                                       std::chrono::seconds interval, std::uint64_t overlay_max,
                                       std::function<SettingsMap()> platform) {
  if (interval.count() == 0) co_return;
  // Published before the first sweep, so the gauges have values while that sweep is still running.
  publish_overlay_gauges(switches, refresh_now_ms());
  for (;;) {
    // Fetched anew each round to pick up platform changes. The local copy has to last until the
    // sweep ends, as the sweep holds it by reference; without a callback the platform layer is
    // empty.
    SettingsMap layer = platform ? platform() : SettingsMap{};
    // The result is dropped because a failure has already been logged and counted inside.
    co_await sweep_domain_overlay(db, switches, layer, *defaults, overlay_max);
    co_await sleep_for(interval);
  }
}

}  // namespace mirvak::settings
