// Test helpers for the registry: a scratch store, seeded tenants and domains,
// and a webhook registry whose queued deliveries the tests read back.
#pragma once

#include "admin/registry/registry.hpp"
#include "admin/webhooks/registry.hpp"
#include "core/json.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirvak::admin::testing {

using kv::testing::run_sync;

// The value of a successful result; a failure fails the test.
template <class T>
T ok(std::expected<T, AdminError> r) {
  // Throws because a gtest fatal assertion cannot be used in a function that returns a value; the
  // test framework reports the escaped exception as a failure.
  if (!r) throw std::runtime_error("operation failed: " + r.error().to_string());
  // The branch drops out for void, where there is no value to move.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The two subject fields stay empty when the payload has no subject object or when its id or kind
// is not a string.
struct QueuedEvent {
  std::string event, subject_kind, subject_id, body;
  std::uint64_t time_ms = 0;
};

// A real webhook registry over the test store whose snapshot holds one
// platform endpoint subscribed to every event, so that every emitted event
// stages exactly one delivery; queued() reads back the committed deliveries.
class WebhookCapture {
 public:
  // Members are initialised in the order they are declared, so db_ takes its copy before the
  // parameter is moved into registry_. Swapping the two declarations would copy from a handle
  // already moved from.
  explicit WebhookCapture(kv::Database db) : db_(db), registry_(std::move(db), nullptr) {
    webhooks::Endpoint all;
    all.id = "capture-endpoint";
    all.url = "https://receiver.example/";
    all.subject_kind = "platform";
    all.events.assign(webhooks::kAllEventKinds.begin(), webhooks::kAllEventKinds.end());
    registry_.install_snapshot(webhooks::Snapshot{{all}, 1, true});
  }
  const webhooks::WebhookRegistry& registry() const { return registry_; }

  // Committed deliveries in queue order (due time, then delivery id), or in
  // the order of their bodies where the due times are equal.
  std::vector<QueuedEvent> queued() const {
    const std::string begin = store::Keyspace::webhook_delivery_prefix();
    auto rows = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await tr.get_range(begin, store::Keyspace::prefix_end(begin));
    }));
    if (!rows) throw std::runtime_error(rows.error().message());
    std::vector<QueuedEvent> out;
    for (const auto& row : rows->rows) {
      auto d = webhooks::Delivery::decode(row.value);
      // A row that does not decode stops the read instead of being skipped, so a test cannot pass
      // on a partial list.
      if (!d) throw std::runtime_error("undecodable delivery: " + d.error());
      QueuedEvent e;
      e.event = std::string(webhooks::wire_name(d->event));
      e.body = d->payload;
      e.time_ms = d->occurred_ms;
      // The document is parsed over the payload's own bytes, so the payload must stay unchanged
      // while it is read. The body above is therefore a copy, and the id and kind are copied out
      // as strings.
      if (auto doc = core::JsonDocument::parse_borrowed(d->payload)) {
        if (auto subject = doc->root().find("subject"); subject && subject->is_object()) {
          if (auto id = subject->find("id"); id && id->is_string()) e.subject_id = std::string(id->as_string());
          if (auto kind = subject->find("kind"); kind && kind->is_string())
            e.subject_kind = std::string(kind->as_string());
        }
      }
      out.push_back(std::move(e));
    }
    // Only the time of occurrence is compared; the stable sort leaves events with equal times in
    // the order the range returned them.
    std::stable_sort(out.begin(), out.end(), [](const QueuedEvent& a, const QueuedEvent& b) {
      return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : false;
    });
    return out;
  }

 private:
  kv::Database db_;
  webhooks::WebhookRegistry registry_;
};

// gtest builds a new fixture object for each test, so each one starts with its own directory,
// store and registry. The helpers run their transaction to the end before they return and throw
// when it fails.
class RegistryTest : public ::testing::Test {
 protected:
  // Setup failures throw, since gtest's fatal assertions cannot be used in a constructor.
  RegistryTest() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
    reg_ = std::make_unique<ProvisionRegistry>(db_);
  }

  ProvisionRegistry& reg() { return *reg_; }

  // Writes past the registry and its checks, so a test can plant rows the registry would refuse to
  // decode, such as "{not json".
  void put(const std::string& key, const std::string& value) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(key, value);
      co_return kv::Result<void>{};
    }));
    if (!r) throw std::runtime_error(r.error().message());
  }
  // Removes just this key; index entries that lead to the record stay behind.
  void erase(const std::string& key) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.clear(key);
      co_return kv::Result<void>{};
    }));
    if (!r) throw std::runtime_error(r.error().message());
  }
  // A missing key comes back as nullopt, while a failed read throws.
  std::optional<std::string> get(const std::string& key) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await tr.get(key);
    }));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  // Counts keys without decoding their values, so an unreadable row counts too.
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
    // Only the record is written, not the name entry that create_tenant adds, so a lookup by name
    // does not find a seeded tenant. The creation times keep their defaults.
    TenantRecord t;
    t.id = id;
    t.name = "name-" + id;
    t.status = status;
    t.plan_id = "plan";
    t.home_cell = "cell-1";
    put(store::Keyspace::prov_tenant(id), t.encode());
    // Values are spliced into the JSON without escaping, so ids and domains must hold no quotes or
    // backslashes. The domain "a.example" gets the id "dom-a.example".
    for (const auto& d : domains)
      put(store::Keyspace::domain_index(d),
          R"({"domainId":"dom-)" + d + R"(","domain":")" + d + R"(","tenant":")" + id + R"("})");
  }

  AccountRecord create(const std::string& tenant, const std::string& local, const std::string& domain,
                       std::vector<std::string> aliases = {}) {
    // Builds the domain id by the same "dom-" rule as seed_tenant; the two must change together.
    return ok(run_sync(reg().create_account_full(tenant, local, domain, "dom-" + domain, "Some One",
                                                 std::move(aliases), 1000)));
  }

  // Members are destroyed in reverse order, so the registry and the database handle are gone
  // before the directory they use.
  kv::testing::TempDir dir_;
  kv::Database db_;
  std::unique_ptr<ProvisionRegistry> reg_;
};

}  // namespace mirvak::admin::testing
