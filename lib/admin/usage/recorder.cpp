// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/usage/recorder.hpp"

#include "admin/usage/usage.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace mirvak::admin::usage {

namespace meter = store::meter;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kTarget = "mirvak_admin::usage";

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The stored value at `key`, from one read transaction.
awaitable<std::expected<std::optional<std::string>, std::string>> read_value(const kv::Database& db, std::string key) {
  auto got = co_await db.run([&](kv::Transaction& tr) -> awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!got) co_return std::unexpected(got.error().message());
  co_return std::move(*got);
}

// Writes the tenant's sample of `day` unless a complete one is already
// there (another process took it meanwhile); true when written.
awaitable<std::expected<bool, std::string>> write_sample(const kv::Database& db, std::string key,
                                                         const meter::StockSample& sample) {
  const std::string value = meter::encode_stock_sample(sample);
  auto done = co_await db.run([&](kv::Transaction& tr) -> awaitable<kv::Result<bool>> {
    auto got = co_await tr.get(key);
    auto existing = MIRVAK_CO_TRY(std::move(got));
    if (existing) {
      auto stored = meter::decode_stock_sample(*existing);
      if (stored && stored->complete) co_return false;
    }
    tr.set(key, value);
    co_return true;
  });
  if (!done) co_return std::unexpected(done.error().message());
  co_return *done;
}

// Writes the frozen record of a month unless one exists; true when written.
awaitable<std::expected<bool, std::string>> write_period(const kv::Database& db, std::string key,
                                                         const meter::PeriodUsage& usage) {
  const std::string value = meter::encode_period_usage(usage);
  auto done = co_await db.run([&](kv::Transaction& tr) -> awaitable<kv::Result<bool>> {
    auto got = co_await tr.get(key);
    auto existing = MIRVAK_CO_TRY(std::move(got));
    if (existing) co_return false;
    tr.set(key, value);
    co_return true;
  });
  if (!done) co_return std::unexpected(done.error().message());
  co_return *done;
}

// The figures of a month from its counters and samples, as the report
// computes them.
awaitable<std::expected<meter::PeriodUsage, std::string>> month_figures(const store::Store& store,
                                                                        const std::string& tenant,
                                                                        const std::string& period,
                                                                        std::uint64_t from_day, std::uint64_t to_day) {
  std::array<std::int64_t, 5> sums{};
  for (std::size_t i = 0; i < meter::kCounters.size(); ++i) {
    auto days = co_await store.list_meters(tenant, meter::kCounters[i], from_day, to_day);
    if (!days) co_return std::unexpected(days.error().to_string());
    std::uint64_t sum = 0;  // wraps like the signed 64-bit sum it stands for
    for (const auto& [day, value] : *days) sum += static_cast<std::uint64_t>(value);
    sums[i] = static_cast<std::int64_t>(sum);
  }
  auto rows = co_await store.list_stock_samples(tenant, from_day, to_day);
  if (!rows) co_return std::unexpected(rows.error().to_string());
  std::vector<meter::StockSample> samples;
  samples.reserve(rows->size());
  for (auto& [day, sample] : *rows) samples.push_back(sample);
  co_return compute_figures(period, from_day, to_day, sums, samples);
}

}  // namespace

awaitable<meter::StockSample> UsageRecorder::take_sample(const std::string& tenant, std::uint64_t domains,
                                                        bool domains_complete) const {
  meter::StockSample sample;
  sample.domains = domains;
  sample.complete = domains_complete;
  std::optional<std::string> after;
  for (;;) {
    auto page = co_await registry_.list_accounts(tenant, 200, after);
    if (!page) {
      MIRVAK_WARN(kTarget, "usage sample could not list every account; the sample is incomplete",
                  {"tenant", tenant}, {"error", page.error().to_string()});
      sample.complete = false;
      break;
    }
    for (const auto& account : page->items) {
      ++sample.accounts;
      if (account.status == AccountStatus::Active) ++sample.active_accounts;
      if (account.status != AccountStatus::Deleted) ++sample.mailboxes;
      auto used = co_await store_.quota_used(tenant, account.address);
      if (!used) {
        MIRVAK_WARN(kTarget, "usage sample could not read an account's storage; the sample is incomplete",
                    {"tenant", tenant}, {"account", account.address}, {"error", used.error().to_string()});
        sample.complete = false;
        continue;
      }
      sample.storage_logical_bytes = add_saturating(sample.storage_logical_bytes, *used);
    }
    if (!page->next_cursor) break;
    after = std::move(page->next_cursor);
  }
  co_return sample;
}

awaitable<std::expected<RecorderPass, std::string>> UsageRecorder::run_once(std::uint64_t now) const {
  RecorderPass pass;
  const std::uint64_t today = now / 86400;
  const kv::Database& db = store_.db();

  // The month before the current one, once it has been over for the grace.
  const auto this_month = meter::month_range(meter::month_of(today));
  std::optional<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> closed;
  if (this_month && this_month->first > 0 && now >= this_month->first * 86400 + kFreezeGraceSecs) {
    const std::string period = meter::month_of(this_month->first - 1);
    if (auto range = meter::month_range(period)) closed.emplace(period, *range);
  }

  // Hosted domains by tenant, from one scan.
  std::map<std::string, std::uint64_t> domains;
  bool domains_complete = false;
  auto scan = co_await domains_.scan(kRecorderDomainScanLimit);
  if (scan) {
    for (const auto& d : scan->domains) ++domains[d.tenant];
    domains_complete = !scan->truncated && scan->undecodable == 0;
  } else {
    MIRVAK_WARN(kTarget, "usage samples could not count hosted domains; the samples are incomplete",
                {"error", scan.error().to_string()});
  }

  std::optional<std::string> after;
  for (;;) {
    auto page = co_await registry_.list_tenants(200, after);
    if (!page) co_return std::unexpected(page.error().to_string());
    for (const auto& tenant : page->items) {
      ++pass.tenants;
      // A tenant whose writes are paused (it is moving) is left to a pass
      // after the pause.
      if (!store_.fence_check(tenant.id)) {
        ++pass.paused;
        continue;
      }
      bool failed = false;

      // Today's stock sample, unless a complete one is there.
      const std::string sample_key = store::Keyspace::meter_stock(tenant.id, today);
      auto existing = co_await read_value(db, sample_key);
      if (!existing) {
        MIRVAK_WARN(kTarget, "usage sample failed", {"tenant", tenant.id}, {"error", existing.error()});
        failed = true;
      } else {
        std::optional<meter::StockSample> stored;
        if (*existing) stored = meter::decode_stock_sample(**existing);
        if (!stored || !stored->complete) {
          const auto it = domains.find(tenant.id);
          const meter::StockSample sample =
              co_await take_sample(tenant.id, it == domains.end() ? 0 : it->second, domains_complete);
          auto written = co_await write_sample(db, sample_key, sample);
          if (!written) {
            MIRVAK_WARN(kTarget, "usage sample failed", {"tenant", tenant.id}, {"error", written.error()});
            failed = true;
          } else if (*written) {
            ++pass.sampled;
          }
        }
      }

      // The month just ended.
      if (closed) {
        const std::string period_key = store::Keyspace::usage_period(tenant.id, closed->first);
        auto frozen = co_await read_value(db, period_key);
        std::optional<std::string> error;
        if (!frozen) {
          error = frozen.error();
        } else if (!*frozen) {
          auto usage = co_await month_figures(store_, tenant.id, closed->first, closed->second.first,
                                              closed->second.second);
          if (!usage) {
            error = usage.error();
          } else {
            usage->frozen_ms = now > std::numeric_limits<std::uint64_t>::max() / 1000
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now * 1000;
            auto written = co_await write_period(db, period_key, *usage);
            if (!written)
              error = written.error();
            else if (*written)
              ++pass.frozen;
          }
        }
        if (error) {
          MIRVAK_WARN(kTarget, "usage month could not be frozen", {"tenant", tenant.id}, {"period", closed->first},
                      {"error", *error});
          failed = true;
        }
      }
      if (failed) ++pass.failures;
    }
    if (!page->next_cursor) break;
    after = std::move(page->next_cursor);
  }
  co_return pass;
}

awaitable<void> run_usage_recorder(std::shared_ptr<const UsageRecorder> recorder, std::chrono::seconds interval) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  for (;;) {
    const std::int64_t clock = core::now_secs();
    auto pass = co_await recorder->run_once(clock < 0 ? 0 : static_cast<std::uint64_t>(clock));
    if (!pass) {
      MIRVAK_WARN(kTarget, "usage recorder pass failed; retrying next interval", {"error", pass.error()});
    } else if (pass->sampled != 0 || pass->frozen != 0 || pass->failures != 0 || pass->paused != 0) {
      MIRVAK_INFO(kTarget, "usage recorder pass", {"tenants", pass->tenants}, {"sampled", pass->sampled},
                  {"frozen", pass->frozen}, {"paused", pass->paused}, {"failures", pass->failures});
    }
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace mirvak::admin::usage
