// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Thread reads: the thread of one message, the members of one thread, and the
// identifier a retired thread was merged into. Reads only.

#include <algorithm>
#include <exception>

#include <boost/asio/use_awaitable.hpp>

#include "core/expected.hpp"
#include "core/wait_all.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

// Both member reads clamp their limit into 1 to this value, so a limit of 0 still reads one row
// and 50000 reads 10000.
constexpr std::uint64_t kMaxThreadMembers = 10000;

}  // namespace

// An empty result has two meanings: threading is not On, in which case the database is not
// touched, or the message has no link stored. Index mode gives the empty result too, even for a
// message whose link exists.
asio::awaitable<std::expected<std::optional<std::string>, StoreError>> Store::thread_of(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  if (threads() != ThreadMode::On) co_return std::nullopt;
  // The path is made canonical before the check and the key, so the text that is checked is the
  // text that goes into the key.
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  const std::string key = Keyspace::message_thread(tenant, account, mailbox, uid);
  // The body captures the key by reference; this coroutine's frame holds it and stays suspended
  // until the run has finished.
  auto try_60 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto value = MIRVAK_CO_TRY(std::move(try_60));
  if (!value) co_return std::nullopt;
  co_return detail::utf8_lossy(*value);
}

// The limit counts rows read, not members returned. A full result therefore does not prove that
// the thread has ended, and no sign of a cut is given.
asio::awaitable<std::expected<std::vector<ThreadMember>, StoreError>> Store::thread_members(
    std::string tenant, std::string account, std::string thread, std::uint64_t limit) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"thread", thread}}));
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxThreadMembers);
  const std::string prefix = Keyspace::thread_member_prefix(tenant, account, thread);
  const std::string end = detail::bump_last(prefix);
  auto try_62 = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        co_return detail::lift(co_await tr.get_range(prefix, end, limit));
      });
  auto rows = MIRVAK_CO_TRY(std::move(try_62));
  std::vector<ThreadMember> members;
  members.reserve(rows.rows.size());
  // A key that does not parse is skipped without an error: 100 rows with 3 such keys give 97
  // members. The prefix length tells the parser where the member's own part of the key begins.
  for (const auto& row : rows.rows)
    if (auto m = Keyspace::parse_thread_member(row.key, prefix.size()))
      members.push_back(ThreadMember{std::move(m->mailbox), m->uid});
  co_return members;
}

// Reads all the threads in one transaction body. Slot i of the result belongs to threads[i], so a
// repeated identifier gets its own slot and a thread without rows an empty one. The limit applies
// to each thread separately, not to the total.
asio::awaitable<std::expected<std::vector<std::vector<ThreadMember>>, StoreError>> Store::thread_members_many(
    std::string tenant, std::string account, std::vector<std::string> threads, std::uint64_t limit) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  // Every identifier is checked before any key is built, so one bad identifier fails the whole
  // call.
  for (const auto& t : threads) MIRVAK_CO_TRY(check_key_texts({{"thread", t}}));
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxThreadMembers);
  std::vector<std::string> prefixes;
  prefixes.reserve(threads.size());
  for (const auto& t : threads) prefixes.push_back(Keyspace::thread_member_prefix(tenant, account, t));
  std::vector<std::vector<ThreadMember>> out(threads.size());
  // No identifiers means an empty result without a transaction.
  if (threads.empty()) co_return out;
  auto read = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    std::vector<asio::awaitable<kv::Result<kv::RangeResult>>> reads;
    reads.reserve(prefixes.size());
    for (const auto& prefix : prefixes)
      reads.push_back(tr.get_range(prefix, detail::bump_last(prefix), static_cast<std::size_t>(limit), false, true));
    auto results = co_await core::wait_all(std::move(reads));
    // The results come in the order the reads were started.
    for (std::size_t i = 0; i < results.size(); ++i) {
      // One failed read ends the body with its error. Slots filled before it are never returned,
      // because the caller's result is handed over only after the run has succeeded.
      auto rows = MIRVAK_CO_TRY(detail::lift(std::move(results[i])));
      // The slots live outside the body, so clearing them keeps a repeated run from appending the
      // same members twice.
      out[i].clear();
      out[i].reserve(rows.rows.size());
      for (const auto& row : rows.rows)
        if (auto m = Keyspace::parse_thread_member(row.key, prefixes[i].size()))
          out[i].push_back(ThreadMember{std::move(m->mailbox), m->uid});
    }
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(read));
  co_return out;
}

// Unlike thread_of, this does not look at the threading mode. It makes a single lookup and follows
// no chain: if A is recorded as B and B as C, asking for A gives B.
asio::awaitable<std::expected<std::optional<std::string>, StoreError>> Store::thread_alias(
    std::string tenant, std::string account, std::string thread) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"thread", thread}}));
  const std::string key = Keyspace::thread_alias(tenant, account, thread);
  auto try_64 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto value = MIRVAK_CO_TRY(std::move(try_64));
  if (!value) co_return std::nullopt;
  co_return detail::utf8_lossy(*value);
}

}  // namespace mirvak::store
