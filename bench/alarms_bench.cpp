// mirvak_bench_alarms: the calendar alarm pass (the daemon's
// AlarmScheduler::tick) over an alarm index of 100,000 entries on the
// embedded store, with 0, 100 and 10,000 of them due.
//
// 10,000 calendar objects (in 100 accounts, every fifth a weekly series)
// are written through the alarm-aware calendar write (alarms::put_object),
// each with an EMAIL alarm due one second after the one before; 90,000 more
// entries, due a month later, through the index writer
// (Store::alarm_schedule). A pass at a chosen time then finds 0, 100 or
// 10,000 due: each due alarm's object is read, its reminder worked out,
// claimed (re-armed a week later for a series) and handed to the mail
// sender (a RecoveryMailer in front of a submission sink that only counts).
// Before each pass the claimed entries are put back as they were, outside
// the timing; the three passes alternate, several times over.
//
// The store runs under a counting layer, so each pass also shows how many
// keys it read (point reads and range rows). Beside them, in the same run:
// one read of the whole due index, what a pass would cost if it went
// through every entry.
//
// Usage: mirvak_bench_alarms [runs]   (default 7)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../app/mirvakd/dav_scheduling.hpp"
#include "core/wait_all.hpp"
#include "davd/alarms.hpp"
#include "ical/time.hpp"
#include "kv/backend.hpp"
#include "timing.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

namespace {

using mirvak::bench::ms;
using mirvak::bench::spread;
using mirvak::bench::Spread;

namespace asio = boost::asio;
using namespace mirvak;
using Clock = std::chrono::steady_clock;
using store::dav::DavKind;

constexpr std::size_t kObjects = 10'000;  // written as calendar objects, the most a pass finds due
constexpr std::size_t kLater = 90'000;    // index entries due a month later
constexpr std::size_t kAccounts = 100;
constexpr const char* kTenant = "t";

// ---- Keys read, counted under the store --------------------------------------

std::atomic<std::uint64_t> g_keys_read{0};

class CountingTransaction final : public kv::TransactionBackend {
 public:
  explicit CountingTransaction(const kv::Database& db) : tr_(db.create_transaction()) {}

  asio::awaitable<kv::Result<std::optional<std::string>>> get(std::string key, bool snapshot) override {
    g_keys_read.fetch_add(1, std::memory_order_relaxed);
    co_return co_await tr_.get(std::move(key), snapshot);
  }
  asio::awaitable<kv::Result<std::vector<std::optional<std::string>>>> get_many(std::vector<std::string> keys,
                                                                                bool snapshot) override {
    g_keys_read.fetch_add(keys.size(), std::memory_order_relaxed);
    co_return co_await tr_.get_many(std::move(keys), snapshot);
  }
  asio::awaitable<kv::Result<kv::RangeResult>> get_range(std::string begin, std::string end, std::size_t limit,
                                                         bool reverse, bool snapshot) override {
    auto r = co_await tr_.get_range(std::move(begin), std::move(end), limit, reverse, snapshot);
    if (r) g_keys_read.fetch_add(r->rows.size(), std::memory_order_relaxed);
    co_return r;
  }
  void set(std::string_view k, std::string_view v) override { tr_.set(k, v); }
  void set_blind(std::string_view k, std::string_view v) override { tr_.set_blind(k, v); }
  void clear(std::string_view k) override { tr_.clear(k); }
  void clear_range(std::string_view b, std::string_view e) override { tr_.clear_range(b, e); }
  void atomic_add(std::string_view k, std::string_view o) override { tr_.atomic_add(k, o); }
  void add_read_conflict_range(std::string_view b, std::string_view e) override { tr_.add_read_conflict_range(b, e); }
  void add_write_conflict_range(std::string_view b, std::string_view e) override { tr_.add_write_conflict_range(b, e); }
  void set_next_write_no_write_conflict_range() override { tr_.set_next_write_no_write_conflict_range(); }
  void set_read_version(std::int64_t v) override { tr_.set_read_version(v); }
  std::int64_t pinned_read_version() const override { return tr_.pinned_read_version(); }
  kv::Watch watch(std::string_view k) override { return tr_.watch(k); }
  asio::awaitable<kv::Result<void>> commit() override { co_return co_await tr_.commit(); }
  std::int64_t committed_version() const override { return tr_.committed_version(); }
  std::string committed_stamp() const override { return tr_.committed_stamp(); }
  void set_deadline(std::chrono::steady_clock::time_point d) override { tr_.set_deadline(d); }
  std::size_t approximate_size() const override { return tr_.approximate_size(); }
  std::optional<kv::Error> last_error() const override { return tr_.last_error(); }
  void reset() override { tr_.reset(); }
  void cancel() override { tr_.cancel(); }
  asio::awaitable<kv::Result<void>> on_error(kv::Error error, int attempt,
                                             std::chrono::steady_clock::time_point deadline) override {
    co_return co_await tr_.on_error(std::move(error), attempt, deadline);
  }

 private:
  kv::Transaction tr_;
};

class CountingDatabase final : public kv::DatabaseBackend {
 public:
  explicit CountingDatabase(kv::Database db) : db_(std::move(db)) {}
  std::shared_ptr<kv::TransactionBackend> create_transaction() override {
    return std::make_shared<CountingTransaction>(db_);
  }
  void set_max_watches(std::size_t limit) override { db_.set_max_watches(limit); }
  void inject_commit_fault(kv::CommitFault f) override { db_.inject_commit_fault(f); }
  void close() override { db_.close(); }

 private:
  kv::Database db_;
};

// ---- The mail sink: accepts and counts -----------------------------------------

class CountingSink final : public smtp::SubmitSink {
 public:
  std::atomic<std::uint64_t> messages{0};
  asio::awaitable<std::expected<std::string, std::string>> submit(std::string_view, std::string_view,
                                                                  const std::vector<std::string>&,
                                                                  std::string_view message) override {
    if (message.empty()) co_return std::unexpected(std::string("empty message"));
    co_return std::to_string(++messages);
  }
  asio::awaitable<std::expected<std::string, std::string>> submit_via(std::string_view, std::string_view account,
                                                                      std::string_view sender,
                                                                      const std::vector<std::string>& rcpts,
                                                                      std::string_view message) override {
    co_return co_await submit(account, sender, rcpts, message);
  }
};

// ---- The calendar --------------------------------------------------------------

std::string account_of(std::size_t k) { return "owner" + std::to_string(k % kAccounts) + "@bench.example"; }
std::string object_of(std::size_t k) { return "event-" + std::to_string(k) + ".ics"; }

std::string event_text(std::size_t k, std::int64_t starts) {
  std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//alarms//EN\r\nBEGIN:VEVENT\r\nUID:alarm-" +
                  std::to_string(k) + "@bench\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" +
                  ical::time::format_utc(starts) + "\r\nDURATION:PT30M\r\nSUMMARY:Meeting " + std::to_string(k) +
                  "\r\nLOCATION:Room " + std::to_string(k % 40) + "\r\n";
  if (k % 5 == 0) t += "RRULE:FREQ=WEEKLY;COUNT=10\r\n";
  t += "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-PT15M\r\nSUMMARY:Soon\r\nDESCRIPTION:Bring the notes\r\n"
       "ATTENDEE:mailto:" +
       account_of(k) + "\r\nEND:VALARM\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nDESCRIPTION:x\r\n"
                       "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return t;
}

template <class T>
T ok(std::expected<T, store::StoreError> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs make(i) for every i below n, `width` at a time.
template <class Make>
asio::awaitable<void> in_parallel(std::size_t n, std::size_t width, Make make) {
  for (std::size_t from = 0; from < n; from += width) {
    std::vector<asio::awaitable<void>> tasks;
    for (std::size_t i = from; i < std::min(n, from + width); ++i) tasks.push_back(make(i));
    co_await core::wait_all(std::move(tasks));
  }
}

// Puts the first n slots back as the calendar write left them.
asio::awaitable<void> rearm(const store::Store& st, std::size_t n, std::int64_t first_due) {
  co_await in_parallel(n, 64, [&](std::size_t k) -> asio::awaitable<void> {
    ok(co_await st.alarm_schedule(kTenant, account_of(k), "personal", object_of(k),
                                  first_due + static_cast<std::int64_t>(k)),
       "rearm");
  });
}

asio::awaitable<std::size_t> read_whole_index(const kv::Database& db) {
  const std::string begin = store::Keyspace::alarm_due_prefix();
  const std::string end = store::Keyspace::prefix_end(begin);
  auto rows = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::size_t>> {
    auto got = co_await tr.get_range(begin, end, 0, false, true);
    if (!got) co_return std::unexpected(got.error());
    co_return got->rows.size();
  });
  if (!rows) throw std::runtime_error(rows.error().message());
  co_return *rows;
}

}  // namespace

int main(int argc, char** argv) {
  // As mirvakd sets it.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  kv::testing::TempDir dir;
  kv::EmbeddedOptions options;
  options.sync = false;
  auto opened = kv::Database::open(dir.sub("db"), options);
  if (!opened) throw std::runtime_error(opened.error().message());
  const kv::Database counted(std::make_shared<CountingDatabase>(*opened));
  store::Store st(counted, nullptr);
  st.set_alarms(true);
  net::Runtime rt(4);

  // The first alarm is due two days from now, at a whole minute.
  const std::int64_t first_due = (davd::alarms::now_secs() / 60 + 2 * 1440) * 60;
  const auto fill_began = Clock::now();
  rt.block_on([&]() -> asio::awaitable<void> {
    for (std::size_t a = 0; a < kAccounts; ++a)
      ok(co_await st.dav_create_collection(kTenant, account_of(a), DavKind::Calendar, "personal", "Personal"),
         "collection");
    co_await in_parallel(kObjects, 64, [&](std::size_t k) -> asio::awaitable<void> {
      auto put = co_await davd::alarms::put_object(
          st, kTenant, account_of(k), DavKind::Calendar, "personal", object_of(k),
          event_text(k, first_due + static_cast<std::int64_t>(k) + 900), store::dav::WriteCondition::none());
      ok(std::move(put), "put");
    });
    const std::int64_t later = first_due + 30 * 86400;
    co_await in_parallel(kLater, 64, [&](std::size_t j) -> asio::awaitable<void> {
      ok(co_await st.alarm_schedule(kTenant, "later" + std::to_string(j % 1000) + "@bench.example", "personal",
                                    "later-" + std::to_string(j) + ".ics", later + static_cast<std::int64_t>(j)),
         "schedule");
    });
  }());
  const std::size_t indexed = rt.block_on(read_whole_index(counted));
  if (indexed != kObjects + kLater) throw std::runtime_error("the index holds " + std::to_string(indexed));
  std::printf("indexed %zu alarms (%zu through the calendar write, %zu through the index writer) in %.1f s\n",
              indexed, kObjects, kLater, ms(Clock::now() - fill_began) / 1000);

  auto sink = std::make_shared<CountingSink>();
  const daemon::AlarmScheduler scheduler(st, std::make_shared<msa::RecoveryMailer>("reminders@bench.example", sink),
                                         86400, kObjects, 30);
  const std::vector<std::size_t> dues{0, 100, kObjects};
  std::vector<std::vector<double>> times(dues.size());
  std::vector<std::uint64_t> keys(dues.size());
  std::vector<double> whole;
  std::uint64_t whole_keys = 0;
  std::size_t claimed = 0;  // slots the last pass moved on
  for (int run = 0; run < runs; ++run) {
    for (std::size_t d = 0; d < dues.size(); ++d) {
      const std::size_t due = dues[d];
      rt.block_on(rearm(st, claimed, first_due));
      claimed = due;
      const std::uint64_t mails_before = sink->messages.load();
      g_keys_read = 0;
      const auto began = Clock::now();
      const daemon::TickStats stats = rt.block_on(scheduler.tick(first_due - 1 + static_cast<std::int64_t>(due)));
      times[d].push_back(ms(Clock::now() - began));
      keys[d] = g_keys_read.load();
      const std::uint64_t mails = sink->messages.load() - mails_before;
      if (stats.sent != due || mails != due || stats.errors || stats.stale || stats.not_claimed)
        throw std::runtime_error("a pass with " + std::to_string(due) + " due sent " + std::to_string(stats.sent) +
                                 " (" + std::to_string(mails) + " mails)");
    }
    g_keys_read = 0;
    const auto began = Clock::now();
    (void)rt.block_on(read_whole_index(counted));
    whole.push_back(ms(Clock::now() - began));
    whole_keys = g_keys_read.load();
  }
  std::printf("alarm pass over %zu indexed alarms, %d runs each, alternating (median, range):\n", indexed, runs);
  for (std::size_t d = 0; d < dues.size(); ++d) {
    const Spread s = spread(times[d]);
    std::printf("  %6zu due: %8.2f ms (%.2f to %.2f), %7llu keys read", dues[d], s.median, s.low, s.high,
                static_cast<unsigned long long>(keys[d]));
    if (dues[d]) std::printf(", %.1f us and %.1f keys a due alarm", 1000 * s.median / dues[d],
                             static_cast<double>(keys[d]) / dues[d]);
    std::printf("\n");
  }
  // For scale: the two scans of an object's text a due alarm costs, alone.
  const auto scans_began = Clock::now();
  std::size_t reminders = 0;
  for (std::size_t k = 0; k < kObjects; ++k) {
    const std::int64_t due = first_due + static_cast<std::int64_t>(k);
    const std::string text = event_text(k, due + 900);
    reminders += davd::alarms::firings_at(text, due).size();
    if (!davd::alarms::next_firing(text, due)) ++reminders;
  }
  const double scans_us = 1000 * ms(Clock::now() - scans_began) / kObjects;
  if (reminders == 0) throw std::runtime_error("no reminders");
  std::printf("  of a due alarm, the two scans of its text alone: %.1f us (%zu reminders and ends)\n", scans_us,
              reminders);
  const Spread w = spread(whole);
  std::printf("  beside it, one read of the whole due index: %.2f ms (%.2f to %.2f), %llu keys\n", w.median, w.low,
              w.high, static_cast<unsigned long long>(whole_keys));
  return 0;
}
