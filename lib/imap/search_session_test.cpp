// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// SEARCH, SORT, THREAD and the ACL commands over real sessions: the server
// on loopback over a scratch store with registry accounts, driven by
// python3's imaplib and raw sockets (testing/search_client.py).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "admin/testing/registry_fixture.hpp"
#include "auth/verify.hpp"
#include "imap/server.hpp"
#include "imap/testing/session_fixture.hpp"
#include "imap/summary.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/store.hpp"

namespace mirvak::imap {
namespace {

std::pair<int, std::string> run_case(const std::string& name, std::uint16_t port) {
  auto script = std::filesystem::path(MIRVAK_IMAP_CLIENT_SCRIPT).parent_path() / "search_client.py";
  return testing::run_python(script.string(), name + " " + std::to_string(port));
}

class SearchSessionTest : public admin::testing::RegistryTest {
 protected:
  SearchSessionTest() : runtime_(2), store_(db_, nullptr) {
    // As the daemon runs: messages get summary records when written.
    store_.with_inline_max(90000).with_summarizer(std::make_shared<ImapSummarizer>());
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    seed_tenant("t2", admin::TenantStatus::Active, {"example.net"});
    for (auto [tenant, local, domain] : {std::tuple{"t1", "alice", "example.org"}, {"t1", "bob", "example.org"},
                                         {"t1", "carol", "example.org"}, {"t2", "olga", "example.net"}}) {
      auto a = create(tenant, local, domain);
      auto set = admin::testing::run_sync(reg().set_password(a.id, "correct horse"));
      if (!set || !*set) throw std::runtime_error("set_password failed");
    }
  }
  ~SearchSessionTest() override { runtime_.stop(); }

  std::uint16_t start() {
    server_.emplace(store_);
    server_->with_credentials(auth::Credentials(reg())).with_utf8_accept(false);
    auto port = server_->listen(runtime_.executor(), "127.0.0.1:0", false);
    if (!port) throw std::runtime_error(port.error());
    return *port;
  }

  // Message records written straight into the store (no bodies): enough
  // for the limits, which are judged before any body is read. With
  // `summaries`, each has the summary record of "Subject: m<UID mod 3>" and
  // a Date that rises with the UID.
  void fill(const std::string& mailbox, std::uint64_t count, bool summaries = false) {
    const auto blob = store::BlobId::for_bytes("body");
    for (std::uint64_t first = 1; first <= count; first += 1000) {
      auto done = admin::testing::run_sync(
          [](kv::Database db, std::string mailbox, std::uint64_t first, std::uint64_t count,
             store::BlobId blob, bool summaries) -> boost::asio::awaitable<kv::Result<void>> {
            co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
              for (std::uint64_t uid = first; uid < first + 1000 && uid <= count; ++uid) {
                tr.set(store::Keyspace::message("t1", "alice@example.org", mailbox, uid),
                       store::encode_message_meta(blob, 2000 + uid % 7, 1700000000 - uid));
                if (!summaries) continue;
                char date[64];
                std::snprintf(date, sizeof date, "%u Jan 2024 %02u:%02u:00 +0000",
                              static_cast<unsigned>(1 + uid / 1440), static_cast<unsigned>(uid % 1440 / 60),
                              static_cast<unsigned>(uid % 60));
                const std::string raw = "Subject: m" + std::to_string(uid % 3) + "\r\nDate: " + date + "\r\n\r\nx\r\n";
                tr.set(store::Keyspace::message_summary("t1", "alice@example.org", mailbox, uid),
                       MessageSummary::of(raw).encode());
              }
              co_return kv::Result<void>{};
            });
          }(db_, mailbox, first, count, blob, summaries));
      if (!done) throw std::runtime_error("fill failed");
    }
  }

  net::Runtime runtime_;
  store::Store store_;
  std::optional<ImapServer> server_;
};

TEST_F(SearchSessionTest, SearchKeysAndEsearch) {
  auto [rc, out] = run_case("search", start());
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(SearchSessionTest, SortAndThreadOnAFixedCorpus) {
  auto [rc, out] = run_case("sort_thread", start());
  EXPECT_EQ(rc, 0) << out;
}

// SORT and THREAD refuse a command that would open more than 2,000 bodies,
// however large the mailbox; ARRIVAL needs none.
TEST_F(SearchSessionTest, SortLimits) {
  fill("Big", 2001);
  fill("Huge", 20001);
  auto [rc, out] = run_case("limits", start());
  EXPECT_EQ(rc, 0) << out;
}

// Large mailboxes sort and search from the summary records without reading
// a message.
TEST_F(SearchSessionTest, SortFromSummariesWithoutAnyBody) {
  fill("Summed", 20001, true);
  auto [rc, out] = run_case("summary_sort", start());
  EXPECT_EQ(rc, 0) << out;
}

// The same messages with and without summary records, and with the whole
// summaries of an earlier version only (and neither with key column
// entries: a store of before the column), answer FETCH, SEARCH, SORT and
// THREAD byte for byte alike; the backfills then give the mailboxes without
// them the very records delivery wrote, and bring the earlier ones forward
// with the records they lacked; a server started afresh (an empty key
// cache, filled from the column) answers alike again.
TEST_F(SearchSessionTest, SummaryRecordsAnswerAsTheMessagesDo) {
  const auto port = start();
  {
    auto [rc, out] = run_case("parity_load", port);
    ASSERT_EQ(rc, 0) << out;
  }
  const std::string account = "alice@example.org";
  using Prefix = std::string (*)(std::string_view, std::string_view, std::string_view);
  const Prefix kinds[] = {&store::Keyspace::message_summary_prefix, &store::Keyspace::message_compact_prefix,
                          &store::Keyspace::message_texts_prefix};
  auto rows = [&](const std::string& prefix) {
    auto r = admin::testing::run_sync(
        [](kv::Database db, std::string prefix) -> boost::asio::awaitable<kv::Result<std::vector<std::string>>> {
          co_return co_await db.run(
              [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::vector<std::string>>> {
                auto got = co_await tr.get_range(prefix, store::Keyspace::prefix_end(prefix));
                if (!got) co_return std::unexpected(got.error());
                std::vector<std::string> values;
                for (auto& row : got->rows) values.push_back(std::move(row.value));
                co_return values;
              });
        }(db_, prefix));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  };
  // Rewrites every record under the prefix: a new first byte, or none (cleared).
  auto rewrite = [&](const std::string& prefix, std::optional<char> version) {
    auto r = admin::testing::run_sync(
        [](kv::Database db, std::string prefix, std::optional<char> version) -> boost::asio::awaitable<kv::Result<void>> {
          co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
            const std::string end = store::Keyspace::prefix_end(prefix);
            if (!version) {
              tr.clear_range(prefix, end);
              co_return kv::Result<void>{};
            }
            auto got = co_await tr.get_range(prefix, end);
            if (!got) co_return std::unexpected(got.error());
            for (auto& row : got->rows) {
              row.value[0] = *version;
              tr.set(row.key, row.value);
            }
            co_return kv::Result<void>{};
          });
        }(db_, prefix, version));
    if (!r) throw std::runtime_error(r.error().message());
  };
  std::vector<std::vector<std::string>> written;
  for (auto kind : kinds) {
    written.push_back(rows(kind("t1", account, "Sum")));
    ASSERT_EQ(written.back().size(), 13u);
    rewrite(kind("t1", account, "Raw"), std::nullopt);
    ASSERT_TRUE(rows(kind("t1", account, "Raw")).empty());
  }
  // Written with the messages: one block of entries.
  const auto column = rows(store::Keyspace::message_keys_prefix("t1", account, "Sum"));
  ASSERT_EQ(column.size(), 1u);
  ASSERT_EQ(store::detail::decode_key_block(column[0]).size(), 13u);
  for (const char* box : {"Raw", "Old"}) {
    ASSERT_EQ(rows(store::Keyspace::message_keys_prefix("t1", account, box)), column) << box;
    rewrite(store::Keyspace::message_keys_prefix("t1", account, box), std::nullopt);
  }
  // As a store of the version before texts records left them.
  rewrite(store::Keyspace::message_summary_prefix("t1", account, "Old"), '\x02');
  rewrite(store::Keyspace::message_compact_prefix("t1", account, "Old"), '\x02');
  rewrite(store::Keyspace::message_texts_prefix("t1", account, "Old"), std::nullopt);
  {
    auto [rc, out] = run_case("parity_compare", port);
    EXPECT_EQ(rc, 0) << out;
  }
  std::uint64_t upgraded = 0;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 100);
    auto step = admin::testing::run_sync(store_.summary_backfill_step(4));
    ASSERT_TRUE(step) << step.error().to_string();
    upgraded += step->upgraded;
    if (step->done) break;
  }
  // The earlier records were brought forward without reading the messages.
  EXPECT_EQ(upgraded, 13u);
  for (std::size_t k = 0; k < std::size(kinds); ++k)
    for (const char* box : {"Raw", "Old"}) EXPECT_EQ(rows(kinds[k]("t1", account, box)), written[k]) << k << box;
  // The summary backfill wrote the entries of the messages it summarized
  // or brought forward; the key column backfill gives those of messages
  // whose summaries were current already (made as "Old" again).
  for (const char* box : {"Raw", "Old"})
    EXPECT_EQ(rows(store::Keyspace::message_keys_prefix("t1", account, box)), column) << box;
  rewrite(store::Keyspace::message_keys_prefix("t1", account, "Old"), std::nullopt);
  {
    auto [rc, out] = run_case("parity_compare", start());
    EXPECT_EQ(rc, 0) << out;
  }
  std::uint64_t keyed = 0;
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 100);
    auto step = admin::testing::run_sync(store_.key_column_backfill_step(4));
    ASSERT_TRUE(step) << step.error().to_string();
    keyed += step->written;
    if (step->done) break;
  }
  EXPECT_EQ(keyed, 13u);
  for (const char* box : {"Raw", "Old"})
    EXPECT_EQ(rows(store::Keyspace::message_keys_prefix("t1", account, box)), column) << box;
  {
    auto [rc, out] = run_case("parity_compare", port);
    EXPECT_EQ(rc, 0) << out;
  }
  {
    auto [rc, out] = run_case("parity_compare", start());
    EXPECT_EQ(rc, 0) << out;
  }
}

// THREAD=REFERENCES groups by the conversation the store records when
// threading is on.
TEST_F(SearchSessionTest, ReferencesFollowStoredThreads) {
  store_.set_threads(store::ThreadMode::On);
  auto [rc, out] = run_case("references", start());
  EXPECT_EQ(rc, 0) << out;
}

// Two accounts over two sessions: grant, use, widen, revoke.
TEST_F(SearchSessionTest, AclBetweenTwoAccounts) {
  auto [rc, out] = run_case("acl", start());
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace mirvak::imap
