// mirvak_bench_jobs: the bulk account import as the admin job worker runs it,
// on the embedded engine with durable commits: a job of 10,000 rows is
// queued with its payload, claimed and run by the worker's handler (a lookup
// and an account creation per row, a heartbeat every 50 rows). Prints the
// accounts created per second, and how much of the run went to password
// hashing: bulk rows carry no password (the route refuses them), so the
// import hashes nothing; for scale it also prints what one Argon2id hash
// costs here and what 10,000 of them would add.
//
// Usage: mirvak_bench_jobs [rows]
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "../app/mirvakd/jobworker.hpp"
#include "admin/credentials/account.hpp"
#include "admin/jobs/store.hpp"
#include "admin/registry/registry.hpp"
#include "adminapi/job_routes.hpp"
#include "core/json.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirvak;
using kv::testing::run_sync;
using Clock = std::chrono::steady_clock;

template <class T>
T ok(std::expected<T, admin::AdminError> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  kv::testing::TempDir dir;
  auto opened = kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{});
  if (!opened) throw std::runtime_error(opened.error().message());
  kv::Database db = *opened;
  admin::ProvisionRegistry registry(db);
  admin::TenantRecord t{"t1", "bench", admin::TenantStatus::Active, "plan", "cell", 0, ""};
  auto seeded = run_sync(db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    const std::string domain = R"({"domainId":"d1","domain":"bench.test","tenant":"t1"})";
    tr.set(store::Keyspace::prov_tenant("t1"), t.encode());
    tr.set(store::Keyspace::domain_index("bench.test"), domain);
    tr.set(store::Keyspace::domain_by_id("d1"), domain);
    co_return kv::Result<void>{};
  }));
  if (!seeded) throw std::runtime_error(seeded.error().message());

  std::vector<adminapi::jobs::BulkRow> items;
  for (std::size_t i = 0; i < rows; ++i)
    items.push_back({"d1", "user" + std::to_string(i), "User " + std::to_string(i), std::nullopt, {}, {}, {}});
  core::JsonWriter payload;
  payload.value(items);
  admin::jobs::JobStore jobs(db);
  const std::string params = R"({"dryRun":false,"onConflict":"skip","rows":)" + std::to_string(rows) +
                             R"(,"tenantId":"t1"})";
  ok(run_sync(jobs.create_with_payload(admin::jobs::JobType::BulkAccounts, admin::Subject::tenant("t1"), params,
                                       payload.take())));
  auto job = ok(run_sync(jobs.claim("bench:1")));
  if (!job) throw std::runtime_error("no job to claim");

  const auto began = Clock::now();
  const auto outcome = run_sync(daemon::jobworker::bulk_accounts(jobs, registry, *job));
  const double import_s = secs(Clock::now() - began);
  if (outcome.progress.done != rows || outcome.progress.failed != 0)
    throw std::runtime_error("import incomplete: " + (outcome.errors.empty() ? "" : outcome.errors.front()));

  // One Argon2id hash as the registry makes it (on the hashing pool).
  constexpr int kHashes = 20;
  const auto hash_began = Clock::now();
  for (int i = 0; i < kHashes; ++i) ok(run_sync(admin::account::hash_secret_async("correct horse battery staple")));
  const double per_hash = secs(Clock::now() - hash_began) / kHashes;

  std::printf("bulk import: %zu accounts in %.2f s = %.0f accounts/s\n", rows, import_s, rows / import_s);
  std::printf("password hashing in the import: 0 hashes, 0.0%% of the run (bulk rows carry no password)\n");
  std::printf("for scale: one Argon2id hash %.1f ms; %zu hashes would take %.1f s, %.1f%% of an import that made "
              "them\n",
              per_hash * 1000, rows, per_hash * rows, 100 * per_hash * rows / (per_hash * rows + import_s));
  return 0;
}
