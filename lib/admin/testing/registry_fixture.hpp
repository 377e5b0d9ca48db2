// Test helpers for the registry: a scratch store, seeded tenants and domains,
// and a webhook sink that records what was queued.
#pragma once

#include "admin/registry/registry.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirvak::admin::testing {

using kv::testing::run_sync;

// The value of a successful result; a failure fails the test.
template <class T>
T ok(std::expected<T, AdminError> r) {
  if (!r) throw std::runtime_error("operation failed: " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct QueuedEvent {
  std::string event, subject_kind, subject_id, body;
  std::uint64_t time_ms = 0;
};

class RecordingWebhooks : public WebhookSink {
 public:
  std::size_t enqueue_in_txn(kv::Transaction& tr, std::string_view event, std::string_view subject_kind,
                             std::string_view subject_id, std::string_view body,
                             std::uint64_t time_ms) override {
    // Writes a row as a real registry would, so that a rolled-back
    // transaction leaves no delivery behind.
    tr.set("test-webhook/" + std::string(event) + "/" + std::string(body), "");
    std::lock_guard lock(mu_);
    queued_.push_back({std::string(event), std::string(subject_kind), std::string(subject_id),
                       std::string(body), time_ms});
    return 1;
  }
  std::vector<QueuedEvent> queued() const {
    std::lock_guard lock(mu_);
    return queued_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<QueuedEvent> queued_;
};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
    reg_ = std::make_unique<ProvisionRegistry>(db_);
  }

  ProvisionRegistry& reg() { return *reg_; }

  void put(const std::string& key, const std::string& value) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(key, value);
      co_return kv::Result<void>{};
    }));
    if (!r) throw std::runtime_error(r.error().message());
  }
  void erase(const std::string& key) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.clear(key);
      co_return kv::Result<void>{};
    }));
    if (!r) throw std::runtime_error(r.error().message());
  }
  std::optional<std::string> get(const std::string& key) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await tr.get(key);
    }));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  std::size_t count_range(const std::string& prefix) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::size_t>> {
      auto rows = co_await tr.get_range(prefix, store::Keyspace::prefix_end(prefix));
      if (!rows) co_return std::unexpected(rows.error());
      co_return rows->rows.size();
    }));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  // A tenant record and its hosted domains.
  void seed_tenant(const std::string& id, TenantStatus status = TenantStatus::Active,
                   std::vector<std::string> domains = {}) {
    TenantRecord t;
    t.id = id;
    t.name = "name-" + id;
    t.status = status;
    t.plan_id = "plan";
    t.home_cell = "cell-1";
    put(store::Keyspace::prov_tenant(id), t.encode());
    for (const auto& d : domains)
      put(store::Keyspace::domain_index(d),
          R"({"domainId":"dom-)" + d + R"(","domain":")" + d + R"(","tenant":")" + id + R"("})");
  }

  AccountRecord create(const std::string& tenant, const std::string& local, const std::string& domain,
                       std::vector<std::string> aliases = {}) {
    return ok(run_sync(reg().create_account_full(tenant, local, domain, "dom-" + domain, "Some One",
                                                 std::move(aliases), 1000)));
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  std::unique_ptr<ProvisionRegistry> reg_;
};

}  // namespace mirvak::admin::testing
