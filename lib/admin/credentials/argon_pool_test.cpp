#include "admin/credentials/account.hpp"
#include "admin/credentials/argon_pool.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

namespace mirvak::admin {
namespace {

// Names of this process's threads that start with "argon2-".
std::multiset<std::string> argon_thread_names() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("argon2-")) names.insert(name);
  }
  return names;
}

TEST(ArgonPool, ThreadCountFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t want;
  };
  const Case cases[] = {
      {"3", 3}, {"+3", 3}, {" 3\t", 3}, {"18", 18},
      {"0", 7}, {"", 7}, {"x", 7}, {"-2", 7}, {"3x", 7}, {"++3", 7},
      {"99999999999999999999", 7}, {std::nullopt, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(argon_pool::thread_count(c.value, 7), c.want) << (c.value ? *c.value : "<unset>");
  EXPECT_GE(argon_pool::available_parallelism(), 1u);
}

// Run in a child process, where the process-wide pool has not started yet.
[[noreturn]] void first_use_with_three_threads() {
  ::setenv("MIRVAK_ARGON2_THREADS", "3", 1);
  if (!argon_thread_names().empty()) std::_Exit(2);
  if (!account::hash_secret("correct horse")) std::_Exit(3);
  const std::multiset<std::string> want{"argon2-0", "argon2-1", "argon2-2"};
  std::_Exit(argon_thread_names() == want ? 0 : 4);
}

[[noreturn]] void first_use_with_unparsable_count() {
  ::setenv("MIRVAK_ARGON2_THREADS", "x", 1);
  (void)account::verify_secret("", "pw");
  std::_Exit(argon_thread_names().size() == argon_pool::available_parallelism() ? 0 : 5);
}

TEST(ArgonPool, ProcessPoolStartsOnFirstUseWithNamedThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_use_with_three_threads(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(first_use_with_unparsable_count(), ::testing::ExitedWithCode(0), "");
}

TEST(ArgonPool, LanesTakeTurnsAndEachKeepsItsOrder) {
  // Started queues live until the process ends, like the process's own.
  auto& q = *new argon_pool::Queue();
  ASSERT_TRUE(q.start(1));
  std::latch gate(1);
  std::latch started(1);
  std::mutex mu;
  std::vector<std::string> order;
  std::latch done(6);
  q.push([&] {
    started.count_down();
    gate.wait();
  });
  started.wait();  // the only worker is busy; the next jobs queue up
  EXPECT_EQ(q.expected_wait("b"), std::chrono::nanoseconds{0});  // no run time measured yet
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
      done.count_down();
    };
  };
  // A flood from one lane, then one job from another.
  for (int i = 0; i < 4; ++i) q.push(job("a" + std::to_string(i)), "a");
  q.push(job("b0"), "b");
  q.push(job("c0"));
  EXPECT_EQ(q.waiting(), 6u);
  gate.count_down();
  done.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "c0", "a1", "a2", "a3"}));
}

TEST(ArgonPool, ReservedJobsGoFirst) {
  auto& q = *new argon_pool::Queue();
  ASSERT_TRUE(q.start(1));
  EXPECT_EQ(q.reserve_threads(), 0u);  // too few workers to keep one back
  std::latch gate(1);
  std::latch started(1);
  q.push([&] {
    started.count_down();
    gate.wait();
  });
  started.wait();
  std::mutex mu;
  std::vector<std::string> order;
  std::latch done(4);
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      order.push_back(name);
      done.count_down();
    };
  };
  q.push(job("a0"), "a");
  q.push(job("b0"), "b");
  q.push(job("r0"), "r", true);
  q.push(job("r1"), "s", true);
  EXPECT_EQ(q.lane_jobs("r", true), 1u);
  EXPECT_EQ(q.lane_jobs("r"), 0u);
  EXPECT_EQ(q.other_lanes("a"), 3u);  // b, r and s, of both kinds
  gate.count_down();
  done.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"r0", "r1", "a0", "b0"}));
}

TEST(ArgonPool, AWorkerStaysForReservedJobsWhileOrdinaryOnesFillThePool) {
  // Four workers: ordinary jobs run on three at most.
  auto& q = *new argon_pool::Queue();
  ASSERT_TRUE(q.start(4));
  EXPECT_EQ(q.reserve_threads(), 1u);
  std::latch gate(1);
  std::latch three(3);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::latch ordinary_done(6);
  for (int i = 0; i < 6; ++i)
    q.push(
        [&] {
          const int now = ++running;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          three.count_down();
          gate.wait();
          --running;
          ordinary_done.count_down();
        },
        "guess-" + std::to_string(i));
  three.wait();
  // While three ordinary jobs hold their workers and three more wait, a
  // reserved job runs on the fourth worker.
  std::promise<void> ran;
  auto answer = ran.get_future();
  q.push([&] { ran.set_value(); }, "login", true);
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(most.load(), 3);
  gate.count_down();
  ordinary_done.wait();
  EXPECT_EQ(most.load(), 3);
}

TEST(ArgonPool, IPv4LanesGroupByTheirSlash24OnceManyWait) {
  auto& q = *new argon_pool::Queue();
  ASSERT_TRUE(q.start(1));
  std::latch gate(1);
  std::latch started(1);
  q.push([&] {
    started.count_down();
    gate.wait();
  });
  started.wait();
  EXPECT_EQ(q.lane_for("192.0.2.7"), "192.0.2.7");
  std::latch done(argon_pool::Queue::kGroupLanesAbove + 1);
  for (std::size_t i = 0; i <= argon_pool::Queue::kGroupLanesAbove; ++i)
    q.push([&] { done.count_down(); }, "198.51." + std::to_string(i) + ".1");
  EXPECT_EQ(q.lane_for("192.0.2.7"), "192.0.2.0/24");
  EXPECT_EQ(q.lane_for("2001:db8:1:2::/64"), "2001:db8:1:2::/64");  // an IPv6 lane is a /64 already
  EXPECT_EQ(q.lane_for("192.0.2.7", true), "192.0.2.7");  // the reserve's lanes are few
  gate.count_down();
  done.wait();
}

TEST(ArgonPool, JobThatThrowsReportsVanishedAndTheWorkerGoesOn) {
  // Started queues live until the process ends, like the process's own.
  auto& q = *new argon_pool::Queue();
  ASSERT_TRUE(q.start(1));
  const int got = argon_pool::run_on<int>(q, []() -> int { throw std::runtime_error("boom"); }, -1);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(argon_pool::run_on<int>(q, [] { return 5; }, -1), 5);
}

TEST(ArgonPool, RawJobThatThrowsLeavesTheWorkerAlive) {
  auto& q = *new argon_pool::Queue();
  ASSERT_TRUE(q.start(1));
  q.push([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(argon_pool::run_on<int>(q, [] { return 7; }, -1), 7);
  // The awaitable form resumes its caller even when the job itself throws.
  boost::asio::io_context ioc;
  bool resumed = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        co_await argon_pool::detail::suspend_until_run(q, [] { throw std::runtime_error("boom"); });
        resumed = true;
      },
      boost::asio::detached);
  ioc.run();
  EXPECT_TRUE(resumed);
}

TEST(ArgonPool, ACallersContextThatGoesFirstIsNotResumedByTheWorker) {
  auto& q = *new argon_pool::Queue();
  ASSERT_TRUE(q.start(1));
  std::promise<void> began;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool resumed = false;
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          // A named job: GCC 12 destroys a temporary inside a co_await
          // expression twice.
          std::function<void()> job = [&, released] {
            began.set_value();
            released.wait();
          };
          co_await argon_pool::detail::suspend_until_run(q, std::move(job));
          resumed = true;
        },
        boost::asio::detached);
    // Runs the caller up to its wait, while the worker holds the job.
    std::thread runner([&] { ioc.run(); });
    const bool started = began.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ioc.stop();
    runner.join();
    if (!started) release.set_value();
    ASSERT_TRUE(started);
  }  // the context goes, with its waiting caller
  release.set_value();
  // One worker: this job runs once the first one is wholly done, its answer
  // handed to nobody (a sanitized build reports a touch of the gone context).
  EXPECT_EQ(argon_pool::run_on<int>(q, [] { return 3; }, -1), 3);
  EXPECT_FALSE(resumed);
}

TEST(PasswordHash, PhcStringsVerify) {
  auto a = account::hash_secret("correct horse battery");
  auto b = account::hash_secret("correct horse battery");
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 97u);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
  EXPECT_NE(*a, *b);  // fresh salt each time
  EXPECT_TRUE(account::verify_secret(*a, "correct horse battery"));
  EXPECT_TRUE(account::verify_secret(*b, "correct horse battery"));
  EXPECT_FALSE(account::verify_secret(*a, "correct horse batterY"));
  EXPECT_FALSE(account::verify_secret(*a, ""));

  // Stored texts that are not PHC strings verify as false, without error.
  const std::string_view junks[] = {"", "plain", "$argon2id$", "$argon2id$v=19$m=19456,t=2,p=1$AAAA$BBBB",
                                "$2b$12$abcdefghijklmnopqrstuv", std::string_view("$argon2id\0$", 11)};
  for (std::string_view junk : junks)
    EXPECT_FALSE(account::verify_secret(junk, "correct horse battery")) << junk;

  // Hashes made with other parameters verify by the parameters they carry.
  const std::string salt = "0123456789abcdef";
  const std::string pw = "another secret";
  char encoded[256];
  ASSERT_EQ(argon2id_hash_encoded(3, 65536, 4, pw.data(), pw.size(), salt.data(), salt.size(), 32, encoded,
                                  sizeof encoded),
            ARGON2_OK);
  EXPECT_TRUE(std::string_view(encoded).starts_with("$argon2id$v=19$m=65536,t=3,p=4$"));
  EXPECT_TRUE(account::verify_secret(encoded, pw));
  EXPECT_FALSE(account::verify_secret(encoded, "another Secret"));
}

TEST(PasswordHash, AwaitableFormsLeaveTheRuntimeThreadFree) {
  boost::asio::io_context io;
  std::thread::id runtime_thread;
  std::thread::id resumed_on;
  int ticks = 0;
  int ticks_when_hashed = -1;
  std::optional<std::expected<std::string, AdminError>> hashed;
  std::optional<bool> verified;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        hashed = co_await account::hash_secret_async("s3cret-password");
        resumed_on = std::this_thread::get_id();
        ticks_when_hashed = ticks;
        if (*hashed) verified = co_await account::verify_secret_async(**hashed, "s3cret-password");
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
          ++ticks;
          co_await boost::asio::post(io, boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  runtime_thread = std::this_thread::get_id();
  io.run();  // returns only once both coroutines are done
  ASSERT_TRUE(hashed && *hashed);
  EXPECT_EQ(resumed_on, runtime_thread);
  EXPECT_EQ(ticks_when_hashed, 10);  // the other task ran while the hash was computed
  EXPECT_EQ(verified, true);
}

}  // namespace
}  // namespace mirvak::admin
