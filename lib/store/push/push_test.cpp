#include "core/awaitable_ops.hpp"
#include "store/push/push.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/dav/dav.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/nats_server.hpp"
#include "store/testing/scratch_db.hpp"

namespace mirvak::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::metrics::PUSH_DROPS;
using core::metrics::PUSH_NOTIFIES;
using core::metrics::PUSH_WAKEUPS;
using Clock = std::chrono::steady_clock;

// ---- Subjects -------------------------------------------------------------------

TEST(NatsBusSubject, FourTokensWhateverTheIdsHold) {
  // The digest itself is checked with push_subject, which this is.
  EXPECT_EQ(NatsBus::subject("t", "a"), push_subject("t", "a"));
  std::string odd = NatsBus::subject("ten.ant*", "acc>ount .x");
  EXPECT_EQ(std::count(odd.begin(), odd.end(), '.'), 3);
  EXPECT_EQ(odd.find_first_of("*> "), std::string::npos);
  EXPECT_EQ(odd.size(), 15u + 64u);
  EXPECT_NE(NatsBus::subject("t", "a"), NatsBus::subject("a", "t"));
}

TEST(NatsClientConnect, RefusedConnectionIsAnError) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t port = 0;
  {
    testing::NatsServer server;
    port = server.port;
  }
  NatsOptions options;
  options.url = "nats://127.0.0.1:" + std::to_string(port);
  options.connect_timeout = 1000ms;
  auto c = NatsClient::connect(options);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().text.empty());
}

// ---- Fixture ----------------------------------------------------------------------

class PushFixture : public ::testing::Test {
 protected:
  PushFixture() : db_(testing::open_scratch_database(dir_)), store_(db_, nullptr) {}

  // One mail change of the account: its "Email" state counter grows by one.
  void bump(const std::string& tenant, const std::string& account) {
    auto r = rt_.block_on([](kv::Database db, std::string key) -> asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        tr.atomic_add(key, std::int64_t{1});
        co_return kv::Result<void>{};
      });
    }(db_, Keyspace::state(tenant, account, "Email")));
    ASSERT_TRUE(r) << r.error().message();
  }

  PushSub subscribe(const std::string& tenant, const std::string& account) {
    return rt_.block_on(store_.subscribe_push(tenant, account));
  }

  // Starts `changed` on the runtime; the future is ready when it returned.
  std::future<void> start_changed(PushSub& sub) {
    return asio::co_spawn(rt_.executor(), sub.changed(), asio::use_future);
  }

  static bool returns_within(std::future<void>& f, std::chrono::milliseconds d) {
    return f.wait_for(d) == std::future_status::ready;
  }

  // How callers bound a wait: `changed` raced against a timer, on a strand
  // as a connection's tasks are. True when `changed` won.
  bool changed_within(PushSub& sub, std::chrono::milliseconds d) {
    using namespace mirvak::core::awaitable_ops;
    auto race = [](PushSub& sub, std::chrono::milliseconds d) -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      auto winner = co_await (sub.changed() || timer.async_wait(asio::use_awaitable));
      co_return winner.index() == 0;
    };
    return asio::co_spawn(asio::make_strand(rt_.executor()), race(sub, d), asio::use_future).get();
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  Store store_;
  net::Runtime rt_{2};
};

// ---- Without a bus: the watch form --------------------------------------------------

TEST_F(PushFixture, WithoutBusSubscriptionsWatchTheCounter) {
  // Made while the counter is absent: waits until it is first written.
  PushSub sub = subscribe("t1", "a1");
  EXPECT_EQ(sub.form(), PushSub::Form::watch);
  EXPECT_EQ(sub.last(), "");
  const auto wakeups = PUSH_WAKEUPS.value();
  auto first = start_changed(sub);
  EXPECT_FALSE(returns_within(first, 300ms));
  bump("t1", "a2");  // another account's change does not wake it
  EXPECT_FALSE(returns_within(first, 300ms));
  bump("t1", "a1");
  ASSERT_TRUE(returns_within(first, 10s));
  EXPECT_EQ(sub.last(), core::le64(1));
  EXPECT_EQ(PUSH_WAKEUPS.value(), wakeups + 1);

  // A change made between two calls is reported by the next call at once.
  bump("t1", "a1");
  auto second = start_changed(sub);
  ASSERT_TRUE(returns_within(second, 10s));
  EXPECT_EQ(sub.last(), core::le64(2));

  // And with nothing new, the next call waits again.
  auto third = start_changed(sub);
  EXPECT_FALSE(returns_within(third, 300ms));
  bump("t1", "a1");
  ASSERT_TRUE(returns_within(third, 10s));
  EXPECT_EQ(sub.last(), core::le64(3));
  EXPECT_GE(sub.passes(), 3u);
}

TEST_F(PushFixture, SubscriptionStartsFromTheCurrentCounter) {
  bump("t1", "a1");
  bump("t1", "a1");
  PushSub sub = subscribe("t1", "a1");
  EXPECT_EQ(sub.last(), core::le64(2));
  auto f = start_changed(sub);
  EXPECT_FALSE(returns_within(f, 300ms));
  bump("t1", "a1");
  ASSERT_TRUE(returns_within(f, 10s));
}

// A caller's time limit ends the wait, and the subscription still works.
TEST_F(PushFixture, WatchWaitEndsWithTheCallersTimeLimit) {
  PushSub sub = subscribe("t1", "a1");
  EXPECT_FALSE(changed_within(sub, 200ms));
  EXPECT_FALSE(changed_within(sub, 200ms));
  bump("t1", "a1");
  EXPECT_TRUE(changed_within(sub, 10s));
}

// When no watch can be had, changed polls the counter every 2 seconds instead
// of re-arming in a tight loop.
TEST_F(PushFixture, FailingWatchesPollSlowlyInsteadOfSpinning) {
  db_.set_max_watches(0);
  PushSub sub = subscribe("t1", "a1");
  ASSERT_EQ(sub.form(), PushSub::Form::watch);
  const auto start = Clock::now();
  auto f = start_changed(sub);
  EXPECT_FALSE(returns_within(f, 2500ms));
  bump("t1", "a1");
  ASSERT_TRUE(returns_within(f, 10s));
  EXPECT_GE(Clock::now() - start, 2500ms);
  // One pass at the start, one per 2 seconds after: a handful, not thousands.
  EXPECT_GE(sub.passes(), 2u);
  EXPECT_LE(sub.passes(), 10u);
  EXPECT_EQ(sub.last(), core::le64(1));
}

// Every watched record of the account changed by one commit while `changed`
// waits, on the fixture's runtime of two threads: the engine ends all the
// watches at once, from its own thread, and the first ends the wait. Many
// rounds: at least twenty (however slow the machine), then more while time
// is left.
TEST_F(PushFixture, WatchesEndedTogetherWakeOnce) {
  PushSub sub = subscribe("t1", "a1");
  ASSERT_EQ(sub.form(), PushSub::Form::watch);
  const auto until = Clock::now() + 1500ms;
  int rounds = 0;
  for (; rounds < 1000 && (rounds < 20 || Clock::now() < until); ++rounds) {
    auto f = start_changed(sub);
    std::this_thread::sleep_for(2ms);  // waiting by now, mostly
    auto r = rt_.block_on([](kv::Database db, int round) -> asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        for (std::string_view counter :
             {std::string_view("Email"), std::string_view("EmailSubmission"), dav::kDavChangedState})
          tr.atomic_add(Keyspace::state("t1", "a1", counter), std::int64_t{1});
        tr.set(Keyspace::prov_account("t1", "a1"), "round " + std::to_string(round));
        co_return kv::Result<void>{};
      });
    }(db_, rounds));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(returns_within(f, 10s)) << "round " << rounds;
    EXPECT_EQ(sub.last(), core::le64(static_cast<std::uint64_t>(rounds) + 1));
  }
  EXPECT_GE(rounds, 20);
}

// ---- With a real NATS server ----------------------------------------------------------

class NatsPushFixture : public PushFixture {
 protected:
  NatsPushFixture() {
    NatsOptions options;
    options.url = server_.url;
    auto c = NatsClient::connect(options);
    if (!c) throw std::runtime_error("connect: " + c.error().text);
    client_ = std::move(*c);
    bus_ = NatsBus::from_client(*client_, rt_.executor());
    store_.with_push_bus(bus_);
  }
  ~NatsPushFixture() override {
    store_.with_push_bus(nullptr);
    bus_.reset();
  }

  testing::NatsServer server_;
  std::optional<NatsClient> client_;
  std::shared_ptr<NatsBus> bus_;
};

TEST_F(NatsPushFixture, NotifyPublishesAnEmptyNoticeThatAnyClientSees) {
  const std::string subject = NatsBus::subject("t1", "a1");
  testing::RawNatsClient raw(server_.port);
  raw.subscribe(subject, "7");
  PushSub sub = subscribe("t1", "a1");
  ASSERT_EQ(sub.form(), PushSub::Form::nats);

  const auto notifies = PUSH_NOTIFIES.value();
  const auto drops = PUSH_DROPS.value();
  const auto wakeups = PUSH_WAKEUPS.value();
  store_.notify_push("t1", "a1");
  EXPECT_EQ(PUSH_NOTIFIES.value(), notifies + 1);
  EXPECT_EQ(PUSH_DROPS.value(), drops);

  auto msg = raw.next(10s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->subject, subject);
  EXPECT_EQ(msg->sid, "7");
  EXPECT_EQ(msg->payload, "");
  EXPECT_FALSE(msg->had_headers);

  auto f = start_changed(sub);
  ASSERT_TRUE(returns_within(f, 10s));
  EXPECT_EQ(PUSH_WAKEUPS.value(), wakeups + 1);

  // Another account's notice reaches neither subscriber.
  store_.notify_push("t1", "a2");
  store_.notify_push("t2", "a1");
  EXPECT_FALSE(raw.next(300ms));
  auto g = start_changed(sub);
  EXPECT_FALSE(returns_within(g, 300ms));
  store_.notify_push("t1", "a1");
  ASSERT_TRUE(returns_within(g, 10s));
}

TEST_F(NatsPushFixture, BurstOfNoticesWakesOnce) {
  const std::string subject = NatsBus::subject("t1", "a1");
  PushSub sub = subscribe("t1", "a1");
  ASSERT_EQ(sub.form(), PushSub::Form::nats);
  testing::RawNatsClient publisher(server_.port);  // not our code
  for (int i = 0; i < 3; ++i) publisher.publish_empty(subject);
  const auto deadline = Clock::now() + 10s;
  while (sub.notices() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sub.notices(), 3u);

  auto once = start_changed(sub);
  ASSERT_TRUE(returns_within(once, 10s));
  auto next = start_changed(sub);
  EXPECT_FALSE(returns_within(next, 300ms));
  publisher.publish_empty(subject);
  ASSERT_TRUE(returns_within(next, 10s));
}

TEST_F(NatsPushFixture, NatsWaitEndsWithTheCallersTimeLimit) {
  PushSub sub = subscribe("t1", "a1");
  ASSERT_EQ(sub.form(), PushSub::Form::nats);
  EXPECT_FALSE(changed_within(sub, 200ms));
  EXPECT_FALSE(changed_within(sub, 200ms));
  store_.notify_push("t1", "a1");
  EXPECT_TRUE(changed_within(sub, 10s));
}

// The connection ends: publishing drops with a debug line, a live
// subscription falls to a 5-second poll, and new subscriptions watch the
// counter.
TEST_F(NatsPushFixture, ASubscriptionEndingAfterItsRuntimeTouchesNothingOfIt) {
  {
    net::Runtime other(1);
    auto made = other.block_on(bus_->subscribe("t9", "a9"));
    ASSERT_TRUE(made) << made.error().text;
    PushSub sub = std::move(*made);
    EXPECT_EQ(sub.form(), PushSub::Form::nats);
  }  // the subscription is dropped, then its runtime: the client library
     // completes the unsubscription on its own thread afterwards
  store_.notify_push("t9", "a9");
  std::this_thread::sleep_for(200ms);
  PushSub later = subscribe("t9", "a9");
  EXPECT_EQ(later.form(), PushSub::Form::nats);
}

TEST_F(NatsPushFixture, ClosedConnection) {
  core::log::Capture capture(core::log::Level::debug);
  PushSub sub = subscribe("t1", "a1");
  ASSERT_EQ(sub.form(), PushSub::Form::nats);
  client_->close();
  EXPECT_TRUE(client_->closed());

  const auto notifies = PUSH_NOTIFIES.value();
  store_.notify_push("t1", "a1");  // the queue still takes it
  EXPECT_EQ(PUSH_NOTIFIES.value(), notifies + 1);
  const auto deadline = Clock::now() + 10s;
  while (capture.find("push publish failed (advisory; dropped)").empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(capture.find("push publish failed (advisory; dropped)").empty());

  for (int call = 0; call < 2; ++call) {
    const auto start = Clock::now();
    auto f = start_changed(sub);
    ASSERT_TRUE(returns_within(f, 15s));
    EXPECT_GE(Clock::now() - start, kPushEndedPoll) << "call " << call;
  }
  EXPECT_EQ(sub.form(), PushSub::Form::nats);

  PushSub fallback = subscribe("t1", "a1");
  EXPECT_EQ(fallback.form(), PushSub::Form::watch);
  auto warned = capture.find("NATS subscribe failed; FDB-watch fallback");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::warn);
  auto f = start_changed(fallback);
  bump("t1", "a1");
  ASSERT_TRUE(returns_within(f, 10s));
}

// A server that takes the subscription but never confirms it: after 5
// seconds the subscription watches the counter instead.
TEST_F(NatsPushFixture, UnansweredSubscribeTimesOutToTheWatch) {
  core::log::Capture capture(core::log::Level::warn);
  server_.freeze();
  const auto start = Clock::now();
  PushSub sub = subscribe("t1", "a1");
  const auto took = Clock::now() - start;
  server_.thaw();
  EXPECT_EQ(sub.form(), PushSub::Form::watch);
  // The client's own round-trip limit may end it a hair before the timer.
  EXPECT_GE(took, kPushSubscribeLimit - 100ms);
  EXPECT_LT(took, kPushSubscribeLimit + 5s);
  EXPECT_EQ(capture.find("NATS subscribe timed out; FDB-watch fallback").size(), 1u);

  // Publishing meanwhile never waited on the frozen server.
  server_.freeze();
  const auto before = Clock::now();
  for (int i = 0; i < 1000; ++i) store_.notify_push("t1", "a1");
  EXPECT_LT(Clock::now() - before, 2s);
  server_.thaw();
}

// A full queue drops and counts; the publisher publishes in queue order, and
// once the bus is dropped it drains the queue and ends.
TEST_F(NatsPushFixture, FullQueueDropsAndCountsThenDrainsInOrder) {
  testing::RawNatsClient raw(server_.port);
  raw.subscribe("mirvak.mbox.v1.*", "1");
  asio::io_context idle;  // not running yet: nothing leaves the queue
  Store store(db_, nullptr);
  store.with_push_bus(NatsBus::from_client(*client_, idle.get_executor()));

  const auto notifies = PUSH_NOTIFIES.value();
  const auto drops = PUSH_DROPS.value();
  for (std::size_t i = 0; i < NatsBus::kQueueCapacity; ++i)
    store.notify_push("t1", "a" + std::to_string(i));
  EXPECT_EQ(PUSH_NOTIFIES.value(), notifies + NatsBus::kQueueCapacity);
  EXPECT_EQ(PUSH_DROPS.value(), drops);
  const auto before = Clock::now();
  store.notify_push("t1", "overflow");
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(PUSH_NOTIFIES.value(), notifies + NatsBus::kQueueCapacity);
  EXPECT_EQ(PUSH_DROPS.value(), drops + 1);

  store.with_push_bus(nullptr);  // the last sending side goes
  std::thread runner([&] { idle.run(); });  // returns once the publisher ended
  for (std::size_t i = 0; i < NatsBus::kQueueCapacity; ++i) {
    auto msg = raw.next(10s);
    ASSERT_TRUE(msg) << "notice " << i;
    ASSERT_EQ(msg->subject, NatsBus::subject("t1", "a" + std::to_string(i)));
    ASSERT_EQ(msg->payload, "");
  }
  runner.join();
  EXPECT_FALSE(raw.next(300ms));  // the dropped one never went out
}

}  // namespace
}  // namespace mirvak::store
