#include "seed.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "admin/domains/record.hpp"
#include "admin/registry/records.hpp"
#include "body.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "jmap/query/sort_texts.hpp"
#include "kv/error.hpp"
#include "net/channel.hpp"
#include "store/write/batch.hpp"
#include "store/keys/keyspace.hpp"
#include "store/modes.hpp"

namespace mirvak::seed {

namespace asio = boost::asio;
using asio::awaitable;
using store::Keyspace;
using Clock = std::chrono::steady_clock;

namespace {

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The progress reporter: every ten seconds, the totals and the messages
// delivered in the last ten seconds per second. Runs until the runtime
// that carries it is dropped.
awaitable<void> progress_loop(Clock::time_point start, std::shared_ptr<Totals> totals) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t previous = 0;
  for (;;) {
    timer.expires_after(std::chrono::seconds(10));
    co_await timer.async_wait(asio::use_awaitable);
    const std::uint64_t d = totals->delivered.load();
    const std::uint64_t rate = (d - previous) / 10;
    previous = d;
    print(progress_line(totals->accounts.load(), d, totals->errors.load(), rate,
                        seconds_since(start)));
  }
}

// Clears delivery markers whose outcome is settled; a failure leaves them
// to no one's harm (they are small and name only this account).
awaitable<void> clear_markers(const store::Store& st, const std::vector<std::string>& keys) {
  if (keys.empty()) co_return;
  (void)co_await st.db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<void, store::StoreError>> {
        for (const std::string& key : keys) tr.clear(key);
        co_return std::expected<void, store::StoreError>{};
      });
}

// One prepared message of the account, with its number.
struct Pending {
  std::uint64_t j = 0;
  store::batch::PlanItem item;
};

class AccountTask {
 public:
  AccountTask(const RunInput& in, Totals& totals, std::uint64_t i) : in_(in), totals_(totals), i_(i) {}

  awaitable<void> operator()() {
    const std::string local = "user" + std::to_string(i_);
    account_ = local + "@" + in_.domain;
    auto created = co_await in_.registry.create_account_full(in_.tenant_id, local, in_.domain, "",
                                                             "", {}, 0);
    if (created) {
      totals_.accounts.fetch_add(1);
      account_ = created->address;
      // A refused password leaves the account without one (nobody can log
      // in to it): counted, and the run fails at its end; the messages go
      // in all the same.
      auto pw = co_await in_.registry.set_password(created->id, in_.password);
      if (!pw || !*pw) {
        totals_.errors.fetch_add(1);
        totals_.password_refused(pw ? std::string("the new account was not found") : pw.error().to_string());
      }
    }
    if (!in_.sieve_script.empty()) {
      const std::string name(kSeedScriptName);
      auto put = co_await in_.registry.sieve_put_script(account_, name, in_.sieve_script);
      auto active = put ? co_await in_.registry.sieve_set_active(account_, name)
                        : std::expected<bool, admin::AdminError>(std::unexpected(put.error()));
      if (!active || !*active) totals_.errors.fetch_add(1);
    }
    co_await deliver_all();
  }

 private:
  awaitable<void> deliver_all() {
    std::vector<Pending> window;
    std::uint64_t window_bytes = 0;
    for (std::uint64_t j = 0; j < in_.msgs_per_mailbox; ++j) {
      std::string body = make_body(i_, j, in_.message_size);
      auto prepared = co_await in_.store.prepare_stored(in_.tenant_id, account_, body);
      if (!prepared) {
        totals_.errors.fetch_add(1);
        continue;
      }
      window_bytes += prepared->size;
      store::batch::PlanItem item;
      item.tenant = in_.tenant_id;
      item.account = account_;
      item.mailbox = "INBOX";
      item.ids = std::move(prepared->ids);
      item.inline_body = std::move(prepared->inline_body);
      item.blob = prepared->blob;
      item.size = prepared->size;
      item.claim = std::move(prepared->claim);
      item.object_body = std::move(prepared->object_body);
      item.summary = std::move(prepared->summary);
      item.sort_texts = std::move(prepared->sort_texts);
      window.push_back(Pending{j, std::move(item)});
      if (window.size() >= kMessagesPerCommit || window_bytes >= kWindowBytes) {
        co_await commit(window);
        window.clear();
        window_bytes = 0;
      }
    }
    if (!window.empty()) co_await commit(window);
    co_await clear_markers(in_.store, settled_);
  }

  // Stores the window in one transaction; when that fails, message by
  // message, so that only the messages the store refuses count as errors.
  awaitable<void> commit(std::vector<Pending>& window) {
    std::vector<store::batch::PlanItem> plan;
    plan.reserve(window.size());
    for (Pending& p : window) plan.push_back(p.item);
    const std::string marker = store::batch::new_group_marker();
    auto r = co_await store::batch::commit_plan(in_.store, plan, marker, settled_);
    if (r) {
      settled_.assign(1, store::batch::group_marker_key(plan, marker));
      for (std::size_t k = 0; k < window.size(); ++k) totals_.delivered.fetch_add(1);
      co_return;
    }
    std::vector<store::BlobId> objects;
    for (Pending& p : window) {
      if (!p.item.inline_body) objects.push_back(p.item.blob);
      const std::string body = make_body(i_, p.j, in_.message_size);
      auto one = co_await in_.store.deliver_accounted(in_.tenant_id, account_, "INBOX", body,
                                                      std::nullopt);
      if (one) totals_.delivered.fetch_add(1);
      else totals_.errors.fetch_add(1);
    }
    // Objects stored for messages that then went nowhere.
    if (!objects.empty()) co_await in_.store.queue_unreferenced(std::move(objects));
  }

  static constexpr std::uint64_t kWindowBytes = 1u << 20;

  const RunInput& in_;
  Totals& totals_;
  std::uint64_t i_;
  std::string account_;
  std::vector<std::string> settled_;  // markers of committed groups
};

// One of the run's workers: takes the next account number until none is
// left. Never fails.
struct Workers {
  Workers(const asio::any_io_executor& ex, std::size_t n) : done(ex, n) {}
  std::atomic<std::uint64_t> next{0};  // the next account offset to start
  net::Channel<int> done;              // one message per worker that ended
};

awaitable<void> worker(const RunInput& in, Totals& totals, std::shared_ptr<Workers> shared) {
  for (;;) {
    const std::uint64_t k = shared->next.fetch_add(1);
    if (k >= in.mailboxes) break;
    try {
      co_await AccountTask(in, totals, in.start_index + k)();
    } catch (const std::exception&) {
      // An account that ended abnormally keeps what it counted.
    }
  }
  shared->done.try_send(boost::system::error_code{}, 0);
}

}  // namespace

void Totals::password_refused(std::string why) {
  passwords_refused.fetch_add(1);
  std::lock_guard lock(mu_);
  if (first_refusal_.empty()) first_refusal_ = std::move(why);
}

std::string Totals::password_refusal() const {
  std::lock_guard lock(mu_);
  return first_refusal_;
}

std::string normalised_domain(std::string_view domain) {
  return core::to_lower_full(core::trim_white_space(domain));
}

awaitable<std::expected<void, std::string>> claim_domain(kv::Database db, std::string tenant_id,
                                                         std::string domain) {
  if (domain.empty() || domain.find('\0') != std::string::npos)
    co_return std::unexpected("bad domain: \"" + domain + "\"");
  const std::string id = admin::new_uuid();
  admin::DomainRecord rec;
  rec.domain_id = id;
  rec.domain = domain;
  rec.tenant = tenant_id;
  rec.created_at = admin::now_secs();
  const std::string record = rec.encode();
  const std::string index_key = Keyspace::domain_index(domain);
  auto r = co_await db.run([&](kv::Transaction& tr) -> awaitable<kv::Result<std::optional<std::string>>> {
    auto got = co_await tr.get(index_key);
    if (!got) co_return std::unexpected(got.error());
    if (*got) co_return std::move(*got);
    tr.set(Keyspace::domain(tenant_id, domain), record);
    tr.set(index_key, record);
    tr.set(Keyspace::domain_by_id(id), record);
    co_return std::optional<std::string>{};
  });
  if (!r) co_return std::unexpected(kv::to_string(r.error()));
  if (!*r) co_return std::expected<void, std::string>{};
  // Held already: fine when by this tenant.
  if (auto held = admin::DomainRecord::decode(**r); held && held->tenant == tenant_id)
    co_return std::expected<void, std::string>{};
  co_return std::unexpected("domain " + domain + " is hosted by another tenant");
}

awaitable<void> run(RunInput in, std::shared_ptr<Totals> totals) {
  const auto executor = co_await asio::this_coro::executor;
  const Clock::time_point start = Clock::now();
  asio::co_spawn(executor, progress_loop(start, totals), asio::detached);

  const std::uint64_t conc = in.concurrency == 0 ? 1 : in.concurrency;
  const std::size_t workers = static_cast<std::size_t>(std::min(conc, in.mailboxes));
  if (workers > 0) {
    auto shared = std::make_shared<Workers>(executor, workers);
    for (std::size_t w = 0; w < workers; ++w)
      asio::co_spawn(executor, worker(in, *totals, shared), asio::detached);
    for (std::size_t w = 0; w < workers; ++w)
      (void)co_await shared->done.async_receive(asio::use_awaitable);
  }
  print(closing_line(totals->accounts.load(), totals->delivered.load(), totals->errors.load(),
                     seconds_since(start)));
}

namespace {

// The ids of the tenant, its domain and the run's accounts, as one JSON object.
awaitable<std::expected<void, std::string>> write_ids(kv::Database db, const admin::ProvisionRegistry& registry,
                                                      std::string tenant_id, std::string domain,
                                                      std::uint64_t start, std::uint64_t count, std::string path) {
  const std::string key = Keyspace::domain_index(domain);
  auto stored = co_await db.run([&](kv::Transaction& tr) -> awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!stored) co_return std::unexpected(kv::to_string(stored.error()));
  std::string domain_id;
  if (*stored)
    if (auto rec = admin::DomainRecord::decode(**stored)) domain_id = rec->domain_id;
  core::JsonWriter w;
  w.begin_object().member("tenantId", tenant_id).member("domainId", domain_id).key("accounts").begin_object();
  for (std::uint64_t i = start; i < start + count; ++i) {
    const std::string address = "user" + std::to_string(i) + "@" + domain;
    auto account = co_await registry.account_by_address(address);
    if (!account) co_return std::unexpected(account.error().to_string());
    if (*account) w.member(address, (*account)->id);
  }
  w.end_object().end_object();
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) co_return std::unexpected("cannot write " + path);
  const std::string text = w.take() + "\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) co_return std::unexpected("cannot write " + path);
  co_return std::expected<void, std::string>{};
}

}  // namespace

awaitable<std::expected<void, std::string>> setup_and_run(Settings settings,
                                                          std::filesystem::path data_dir,
                                                          const core::env::Source& env,
                                                          net::BlockingPool& pool) {
  // Object store (or the files backend) and its bucket.
  std::shared_ptr<store::BlobStore> blobs = store::BlobStore::from_env(data_dir, pool);
  auto bucket = co_await blobs->ensure_bucket();
  if (!bucket) co_return std::unexpected(bucket.error().to_string());
  const std::uint64_t inline_max = inline_threshold(core::env::get(env, "MIRVAK_BLOB_INLINE_MAX"));

  // The database the server uses: the FoundationDB cluster named by
  // MIRVAK_FDB_CLUSTER_FILE, else the embedded store in the same place the
  // server keeps it ("kv" under the data directory, beside the "blobs" of
  // the file object store), owned by this process alone.
  kv::Result<kv::Database> db;
  if (auto cluster = core::env::get(env, "MIRVAK_FDB_CLUSTER_FILE"); cluster && !cluster->empty()) {
    kv::FdbOptions fdb;
    fdb.cluster_file = *cluster;
    fdb.library = core::env::get(env, "MIRVAK_FDB_LIBRARY").value_or("");
    db = kv::Database::open_fdb(fdb);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    db = kv::Database::open((data_dir / "kv").string());
  }
  if (!db) co_return std::unexpected(kv::to_string(db.error()));

  store::Store st(*db, blobs);
  st.with_inline_max(inline_max);
  // Summary and sort texts records as the server writes them at delivery,
  // so that a seeded mailbox answers FETCH, SEARCH and sorts from them
  // without the backfills.
  if (settings.summaries) st.with_summarizer(std::make_shared<jmap::query::MailSummarizer>());
  // Thread links as the server keeps them, so that its thread reads see
  // the generated messages.
  st.set_threads(store::thread_mode_from_env(env));
  admin::ProvisionRegistry registry(*db);

  // The tenant: found by its exact name, else created.
  auto found = co_await registry.tenant_id_by_name(settings.tenant);
  if (!found) co_return std::unexpected(found.error().to_string());
  std::string tenant_id;
  if (*found) {
    tenant_id = **found;
  } else {
    auto created = co_await registry.create_tenant(settings.tenant, "default");
    if (!created) co_return std::unexpected(created.error().to_string());
    tenant_id = created->id;
  }

  // The tenant's accounts must lie in one of its own domains.
  const std::string domain = normalised_domain(settings.domain);
  auto claimed = co_await claim_domain(*db, tenant_id, domain);
  if (!claimed) co_return std::unexpected(std::move(claimed).error());


  RunInput in{.store = st,
              .registry = registry,
              .tenant_id = tenant_id,
              .domain = domain,
              .password = std::move(settings.password),
              .start_index = settings.start_index,
              .mailboxes = settings.mailboxes,
              .msgs_per_mailbox = settings.msgs_per_mailbox,
              .message_size = settings.message_size(),
              .concurrency = settings.concurrency,
              .sieve_script = std::move(settings.sieve_script)};
  auto totals = std::make_shared<Totals>();
  co_await run(std::move(in), totals);
  if (!settings.ids_file.empty()) {
    auto written = co_await write_ids(*db, registry, tenant_id, domain, settings.start_index, settings.mailboxes,
                                      settings.ids_file);
    if (!written) co_return std::unexpected(std::move(written).error());
  }
  if (const std::uint64_t n = totals->passwords_refused.load(); n > 0)
    co_return std::unexpected(std::to_string(n) + (n == 1 ? " new account has" : " new accounts have") +
                              " no password, nobody can log in to " + (n == 1 ? "it" : "them") +
                              " (the password was refused: " + totals->password_refusal() + ")");
  co_return std::expected<void, std::string>{};
}

}  // namespace mirvak::seed
