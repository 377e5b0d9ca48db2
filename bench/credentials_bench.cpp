// Credential checks: verify_credential per second with the verified-credential
// cache off (every check runs Argon2id) and warm (every check is a cache hit),
// the password-hashing pool's throughput at 1, 2, 4 and 8 threads, and the
// re-check of an open session's sign-in (SessionStanding::check_now, what a
// submission session asks at every MAIL, DATA and message) while nothing in
// the registry changed and after each change.
//
//   build/bench/mirvak_bench_credentials --benchmark_min_time=2
//
// Figures depend on the machine's free cores: run it on a quiet machine.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <latch>

#include "admin/credentials/account.hpp"
#include "admin/credentials/argon_pool.hpp"
#include "auth/standing.hpp"
#include "auth/verify.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

using namespace mirvak;
using namespace mirvak::admin;
using namespace mirvak::auth;

namespace {

constexpr int kParallel = 8;

struct Setup {
  kv::testing::TempDir dir;
  kv::Database db;
  std::optional<ProvisionRegistry> registry;
  Setup() {
    kv::EmbeddedOptions options;
    options.sync = false;
    db = *kv::Database::open(dir.sub("db"), options);
    registry.emplace(db);
    TenantRecord t;
    t.id = "t1";
    t.name = "bench";
    t.plan_id = "p";
    t.home_cell = "c";
    (void)kv::testing::run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(store::Keyspace::prov_tenant("t1"), t.encode());
      tr.set(store::Keyspace::domain_index("example.org"), R"({"domainId":"d1","tenant":"t1"})");
      co_return kv::Result<void>{};
    }));
    for (int i = 0; i < kParallel; ++i) {
      auto a = kv::testing::run_sync(
          registry->create_account_full("t1", "user" + std::to_string(i), "example.org", "d1", "", {}, 0));
      if (!a) throw std::runtime_error(a.error().to_string());
      (void)kv::testing::run_sync(registry->set_password(a->id, "bench password"));
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_VerifyCredential(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  Credentials creds(*setup().registry);
  if (warm) creds = creds.with_cache(std::make_shared<CredCache>(std::chrono::seconds(3600), 1 << 16));
  boost::asio::thread_pool runtime(4);
  auto round = [&] {
    std::vector<std::future<std::expected<AuthOutcome, AdminError>>> done;
    for (int i = 0; i < kParallel; ++i)
      done.push_back(boost::asio::co_spawn(
          runtime,
          creds.verify_credential("user" + std::to_string(i) + "@example.org", "bench password", AuthSurface::Imap),
          boost::asio::use_future));
    for (auto& f : done)
      if (auto r = f.get(); !r || r->kind != AuthOutcome::Kind::Ok) state.SkipWithError("verification failed");
  };
  if (warm) round();  // fill the cache
  for (auto _ : state) round();
  state.SetItemsProcessed(state.iterations() * kParallel);
  runtime.join();
}
BENCHMARK(BM_VerifyCredential)->ArgName("warm")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HashingPool(benchmark::State& state) {
  static const std::string phc = *account::hash_now("bench password");
  const auto threads = static_cast<std::size_t>(state.range(0));
  // Started queues live until the process ends, like the process's own.
  auto& q = *new argon_pool::Queue();
  (void)q.start(threads);
  constexpr int kJobs = 16;
  for (auto _ : state) {
    std::latch done(kJobs);
    for (int i = 0; i < kJobs; ++i)
      q.push([&] {
        benchmark::DoNotOptimize(account::verify_now(phc, "bench password"));
        done.count_down();
      });
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_HashingPool)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StandingCheck(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  Credentials creds(*setup().registry);
  auto standing = kv::testing::run_sync(SessionStanding::open(creds, "user0@example.org", "bench password", false));
  const auto& db = setup().db;
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (changed) {
      // Some other write under the registry's keys: the next check reads.
      state.PauseTiming();
      (void)kv::testing::run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        tr.set(store::Keyspace::prov_tenant("bench-other"), std::to_string(++n));
        co_return kv::Result<void>{};
      }));
      state.ResumeTiming();
    }
    if (kv::testing::run_sync(standing.check_now()) != SessionStanding::Verdict::Good)
      state.SkipWithError("the standing did not hold");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StandingCheck)->ArgName("changed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
