#include "queue/runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "queue/testing/queue_fixture.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"

// GCC 12 takes Asio's coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::queue {
namespace {

namespace asio = boost::asio;
using store::Keyspace;
using testing::make_entry;
using testing::ok;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Answers every entry with a fixed outcome and records what it was given.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(OutcomeKind kind, std::string diagnostic = "")
      : kind_(kind), diagnostic_(std::move(diagnostic)) {}
  asio::awaitable<DeliveryOutcome> deliver(const QueueEntry& entry) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(entry.id);
    }
    co_return DeliveryOutcome{kind_, "mx.remote.test", diagnostic_};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  OutcomeKind kind_;
  std::string diagnostic_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class Runner : public testing::QueueTest {};

TEST_F(Runner, OnePassDeliversDueEntriesInOrderAndCountsNotifications) {
  for (int i = 0; i < 20; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "e%02d", i);
    enqueue(make_entry(id), 100 + (19 - i));  // e19 is due first
  }
  put(Keyspace::dsn_due("pending"), DsnDue{make_entry("pending"), "5.0.0", "", "x"}.encode());
  auto t = std::make_shared<ScriptedTransport>(OutcomeKind::Delivered);
  core::log::Capture capture(core::log::Level::info);
  auto n = ok(run(queue_.run_once(store_, t, "w1", 200, 16)));
  EXPECT_EQ(n, 16u + 1u);
  auto seen = t->seen();
  ASSERT_EQ(seen.size(), 16u);
  EXPECT_EQ(seen.front(), "e19");
  EXPECT_EQ(seen.back(), "e04");
  auto attempts = capture.find("delivery attempt");
  ASSERT_EQ(attempts.size(), 16u);
  EXPECT_EQ(*attempts[0].field("attempt"), "Delivered");
  EXPECT_EQ(*attempts[0].field("worker"), "w1");
  EXPECT_EQ(*attempts[0].field("remote"), "mx.remote.test");
  EXPECT_EQ(audit_of("acc-e19"), 1);
  EXPECT_EQ(scheduled_keys().size(), 4u);
  // An empty queue gives 0.
  ok(run(queue_.run_once(store_, t, "w1", 200, 16)));
  EXPECT_EQ(ok(run(queue_.run_once(store_, t, "w1", 200, 16))), 0u);
}

TEST_F(Runner, APausedQueueDeliversNothingButStillReapsAndNotifies) {
  enqueue(make_entry("due"), 10);
  auto held = ok(run(queue_.claim_due("dead-runner", 10, 16)));  // lease 70
  enqueue(make_entry("due2"), 10);
  put(Keyspace::dsn_due("p"), DsnDue{make_entry("p"), "5.0.0", "", "x"}.encode());
  ok(run(queue_.set_paused(PauseState{"ops", "maintenance", 5})));
  auto t = std::make_shared<ScriptedTransport>(OutcomeKind::Delivered);
  EXPECT_EQ(ok(run(queue_.run_once(store_, t, "w1", 100, 16))), 1u);
  EXPECT_TRUE(t->seen().empty());
  EXPECT_EQ(scheduled_keys().size(), 2u);  // the dead runner's entry is back
  EXPECT_TRUE(rows(Keyspace::queue_inflight_prefix()).empty());
  ok(run(queue_.set_paused(std::nullopt)));
  EXPECT_EQ(ok(run(queue_.run_once(store_, t, "w1", 100, 16))), 2u);
  EXPECT_EQ(t->seen().size(), 2u);
}

TEST_F(Runner, RetryScheduleEndsInAnExpiredBounce) {
  // The notification after the last deferral says "Action: failed" with a
  // permanent status: 5.4.7 without a code, else the deferral's code with
  // class 5.
  struct Case {
    std::string sender, diagnostic, status, flat;
  } cases[] = {
      {"alice@example.org", "connection timed out", "5.4.7", "connection timed out"},
      {"bob@example.org", "421-4.7.0 Try again later\r\n421 4.7.0 (greylisted)\r\n", "5.7.0",
       "421-4.7.0 Try again later; 421 4.7.0 (greylisted)"},
  };
  for (const auto& c : cases) {
    const std::uint64_t t0 = 1'000'000;
    const std::string id = "r-" + c.status;
    enqueue(make_entry(id, c.sender), t0);
    auto t = std::make_shared<ScriptedTransport>(OutcomeKind::Deferred, c.diagnostic);
    std::vector<std::uint64_t> tried_at;
    std::uint64_t now = t0;
    for (int guard = 0; guard < 20; ++guard) {
      // Passes one second before the due time find nothing.
      EXPECT_EQ(ok(run(queue_.run_once(store_, t, "w1", now - 1, 16))), 0u);
      const std::size_t before = t->seen().size();
      ok(run(queue_.run_once(store_, t, "w1", now, 16)));
      ASSERT_EQ(t->seen().size(), before + 1);
      tried_at.push_back(now - t0);
      auto keys = scheduled_keys();
      if (keys.empty()) break;
      now = *due_ts_of(keys[0]);
    }
    EXPECT_EQ(tried_at, (std::vector<std::uint64_t>{0, 60, 360, 1260, 4860, 15660, 37260, 58860}));
    EXPECT_EQ(tried_at.back(), max_retry_window_secs());
    EXPECT_EQ(audit_of("acc-" + id), 2);
    // The notification went to the sender's INBOX in the same pass.
    auto uids = ok(run(store_.list_uids("t1", c.sender, "INBOX")));
    ASSERT_EQ(uids.size(), 1u);
    auto msg = *ok(run(store_.fetch("t1", c.sender, "INBOX", uids[0])));
    EXPECT_NE(msg.find("Action: failed\r\nStatus: " + c.status + "\r\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Diagnostic-Code: smtp; " + c.flat + "\r\n"), std::string::npos) << msg;
  }
}

// A delivery that takes a while (steps x step_wait of real time); the test
// clock runs on meanwhile, as it would past a slow server.
class SlowTransport : public Transport {
 public:
  SlowTransport(std::shared_ptr<std::atomic<std::uint64_t>> clock, int steps, std::uint64_t step_secs,
                std::chrono::milliseconds step_wait)
      : clock_(std::move(clock)), steps_(steps), step_secs_(step_secs), step_wait_(step_wait) {}
  asio::awaitable<DeliveryOutcome> deliver(const QueueEntry& entry) override {
    {
      std::lock_guard lock(mutex_);
      ++deliveries_[entry.id];
      max_running_ = std::max(max_running_, ++running_);
      order_.push_back(entry.id);
    }
    const int steps = entry.id == "slow" ? slow_steps : steps_;
    for (int i = 0; i < steps; ++i) co_await sleep_for(step_wait_);
    {
      std::lock_guard lock(mutex_);
      --running_;
      finished_.push_back(entry.id);
    }
    co_return DeliveryOutcome{OutcomeKind::Delivered, "mx", "250 ok"};
  }
  std::map<std::string, int> deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::vector<std::string> finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  int max_running() {
    std::lock_guard lock(mutex_);
    return max_running_;
  }
  int slow_steps = 0;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> clock_;
  int steps_;
  std::uint64_t step_secs_;
  std::chrono::milliseconds step_wait_;
  std::mutex mutex_;
  std::map<std::string, int> deliveries_;
  std::vector<std::string> order_;
  std::vector<std::string> finished_;
  int running_ = 0;
  int max_running_ = 0;
};

// Runs the runners until `done` says so (or 30 s pass), then stops them.
// Meanwhile the test clock, when given, gains `tick` seconds every 10 ms.
void run_runners(std::vector<std::shared_ptr<QueueRunner>> runners, std::function<bool()> done,
                 std::shared_ptr<std::atomic<std::uint64_t>> clock = nullptr, std::uint64_t tick = 0) {
  kv::testing::run_sync([](std::vector<std::shared_ptr<QueueRunner>> rs, std::function<bool()> done,
                           std::shared_ptr<std::atomic<std::uint64_t>> clock,
                           std::uint64_t tick) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ticking = std::make_shared<std::atomic<bool>>(true);
    if (clock)
      asio::co_spawn(ex, [](std::shared_ptr<std::atomic<std::uint64_t>> c, std::uint64_t tick,
                            std::shared_ptr<std::atomic<bool>> on) -> asio::awaitable<void> {
        while (*on) {
          co_await sleep_for(std::chrono::milliseconds(10));
          *c += tick;
        }
      }(clock, tick, ticking), asio::detached);
    for (auto& r : rs) asio::co_spawn(ex, [](std::shared_ptr<QueueRunner> r) -> asio::awaitable<void> {
      co_await r->run();
    }(r), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) co_await sleep_for(std::chrono::milliseconds(10));
    for (auto& r : rs) r->stop();
    // Let running deliveries end.
    for (int i = 0; i < 500; ++i) {
      bool idle = true;
      for (auto& r : rs) idle = idle && r->active() == 0;
      if (idle) break;
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    *ticking = false;
  }(std::move(runners), std::move(done), std::move(clock), tick));
}

struct TwoRunnerResult {
  std::map<std::string, int> deliveries;
};

class TwoRunners : public testing::QueueTest {
 protected:
  // Two runners on one store; the clock gains 2 s every 10 ms, so a 60 s
  // lease lasts 300 ms, and each delivery takes 600 ms (120 s): twice the
  // lease.
  std::map<std::string, int> deliver_all(std::chrono::milliseconds renew_every, bool until_repeat = false) {
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(1000);
    auto transport = std::make_shared<SlowTransport>(clock, 20, 0, std::chrono::milliseconds(30));
    for (int i = 0; i < 6; ++i) enqueue(make_entry("m" + std::to_string(i)), 1000);
    std::vector<std::shared_ptr<QueueRunner>> runners;
    for (const char* name : {"runner-a", "runner-b"}) {
      RunnerOptions o;
      o.worker = name;
      o.concurrency = 3;
      o.idle = std::chrono::milliseconds(5);
      o.pass.clock = [clock] { return clock->load(); };
      o.pass.renew_every = renew_every;
      runners.push_back(std::make_shared<QueueRunner>(queue_, store_, transport, o));
    }
    run_runners(
        runners,
        [&] {
          if (until_repeat)
            for (auto& [id, n] : transport->deliveries())
              if (n > 1) return true;
          int delivered = 0;
          for (int i = 0; i < 6; ++i) delivered += audit_of("acc-m" + std::to_string(i)) == 1;
          return delivered == 6;
        },
        clock, 2);
    return transport->deliveries();
  }
};

TEST_F(TwoRunners, NeverDeliverOneEntryTwiceWhenDeliveriesOutlastTheLease) {
  auto deliveries = deliver_all(std::chrono::milliseconds(5));
  ASSERT_EQ(deliveries.size(), 6u);
  for (auto& [id, n] : deliveries) EXPECT_EQ(n, 1) << id;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(audit_of("acc-m" + std::to_string(i)), 1);
}

TEST_F(TwoRunners, WithoutRenewalTheSameScheduleDeliversTwice) {
  // The check above is sharp: with leases left to run out, the other runner
  // reaps and delivers the same entries again.
  auto deliveries = deliver_all(std::chrono::hours(1), true);
  int repeated = 0;
  for (auto& [id, n] : deliveries) repeated += n > 1;
  EXPECT_GT(repeated, 0);
}

TEST_F(Runner, ASlowServerHoldsOneSlotOnly) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(1000);
  auto transport = std::make_shared<SlowTransport>(clock, 1, 0, std::chrono::milliseconds(5));
  transport->slow_steps = 100;  // 100 x 5 ms
  enqueue(make_entry("slow"), 900);  // due first
  for (int i = 0; i < 12; ++i) enqueue(make_entry("fast" + std::to_string(i)), 1000);
  RunnerOptions o;
  o.worker = "w";
  o.concurrency = 3;
  o.batch = 16;
  o.idle = std::chrono::milliseconds(20);
  o.pass.clock = [clock] { return clock->load(); };
  auto runner = std::make_shared<QueueRunner>(queue_, store_, transport, o);
  run_runners({runner}, [&] { return transport->finished().size() == 13; });
  auto finished = transport->finished();
  ASSERT_EQ(finished.size(), 13u);
  EXPECT_EQ(finished.back(), "slow");  // every other entry went past it
  EXPECT_EQ(transport->max_running(), 3);  // never more than the bound
}

}  // namespace
}  // namespace mirvak::queue
