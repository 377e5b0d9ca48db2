// mirvak_bench_registry: the account registry on the embedded engine: the
// address resolution behind every login and recipient check (one key read),
// an account lookup by id (two reads), the standing of a sender's domain
// (one key read, once per domain a submission sends as), account creation
// (one transaction writing the record, its index entries and the counter),
// the same for a local part outside ASCII (which reads the tenant's
// accounts and groups for lookalikes first) and one Argon2id password hash
// on the hashing pool.
//
// Usage: mirvak_bench_registry [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/credentials/account.hpp"
#include "admin/registry/registry.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirvak;
using kv::testing::run_sync;

constexpr int kAccounts = 2000;

template <class T>
T ok(std::expected<T, admin::AdminError> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// One tenant with one domain and kAccounts accounts, two aliases each.
struct Fixture {
  kv::testing::TempDir dir;
  kv::Database db;
  std::unique_ptr<admin::ProvisionRegistry> reg;
  std::vector<std::string> ids;

  Fixture() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto opened = kv::Database::open(dir.sub("db"), options);
    if (!opened) throw std::runtime_error(opened.error().message());
    db = *opened;
    reg = std::make_unique<admin::ProvisionRegistry>(db);
    admin::TenantRecord t{"t1", "bench", admin::TenantStatus::Active, "plan", "cell", 0, ""};
    auto seeded = run_sync(db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      tr.set(store::Keyspace::prov_tenant("t1"), t.encode());
      tr.set(store::Keyspace::domain_index("bench.test"), R"({"domainId":"d","domain":"bench.test","tenant":"t1"})");
      co_return kv::Result<void>{};
    }));
    if (!seeded) throw std::runtime_error(seeded.error().message());
    for (int i = 0; i < kAccounts; ++i) {
      const std::string n = std::to_string(i);
      auto rec = ok(run_sync(reg->create_account_full("t1", "user" + n, "bench.test", "d", "User " + n,
                                                      {"alias" + n + "@bench.test", "other" + n + "@bench.test"},
                                                      1 << 30)));
      ids.push_back(rec.id);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ResolveAddress(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    auto r = ok(run_sync(f.reg->account_by_address("Alias" + std::to_string(i++ % kAccounts) + "@bench.test")));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveAddress);

void BM_AccountById(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    auto r = ok(run_sync(f.reg->account_by_id(f.ids[i++ % kAccounts])));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AccountById);

void BM_DomainStanding(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = ok(run_sync(f.reg->domain_standing("t1", "bench.test")));
    if (r != admin::DomainStanding::Held) state.SkipWithError("the domain is not held");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DomainStanding);

void BM_CreateAccountOutsideAscii(benchmark::State& state) {
  auto& f = fixture();
  static int n = 0;
  for (auto _ : state) {
    const std::string s = std::to_string(n++);
    auto r = ok(run_sync(f.reg->create_account_full("t1", "j\u00f6rg" + s, "bench.test", "d", "", {}, 0)));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CreateAccountOutsideAscii)->Unit(benchmark::kMillisecond);

void BM_CreateAccount(benchmark::State& state) {
  auto& f = fixture();
  static int n = 0;
  for (auto _ : state) {
    const std::string s = std::to_string(n++);
    auto r = ok(run_sync(f.reg->create_account_full("t1", "new" + s, "bench.test", "d", "", {"new-alias" + s + "@bench.test"}, 0)));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CreateAccount);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto h = admin::account::hash_secret("correct horse battery staple");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
