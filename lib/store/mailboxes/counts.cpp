// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Store: quota usage and the counts the JMAP views read (store.hpp).
#include "core/expected.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/text_internal.hpp"

#include <algorithm>

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

// Upper bound on the rows asked for in one range request of flagged_uids.
constexpr std::size_t kFlagBatch = 4096;

// The UID a per-message key ends with (8 octets, big-endian).
std::optional<std::uint64_t> trailing_uid(std::string_view key) {
  if (key.size() < 8) return std::nullopt;
  std::uint64_t uid = 0;
  // Each octet is shifted in from the most significant end, so a key ending in 00 00 00 00 00 00
  // 01 04 gives 1 * 256 + 4 = 260. The cast keeps octets above 0x7F from being sign-extended.
  for (std::size_t i = key.size() - 8; i < key.size(); ++i) uid = (uid << 8) | static_cast<unsigned char>(key[i]);
  return uid;
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::quota_used(std::string tenant,
                                                                            std::string account) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::quota(tenant, account);
  auto got = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto value = MIRVAK_CO_TRY(std::move(got));
  // An absent counter means nothing has been counted and reads as 0, but a record that is present
  // and too short is an error, so the two cases stay distinct.
  if (!value) co_return std::uint64_t{0};
  if (value->size() < 8) co_return std::unexpected(StoreError::corruption("quota usage record is shorter than 8 bytes"));
  co_return detail::le_first8(*value);
}

// Lists the mailbox names first and then fetches their counters together. The listing is a
// separate step from the counter read, so the sum is a hint, not an exact figure for one moment.
asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> Store::account_message_count_hint(
    std::string tenant, std::string account) const {
  if (!trust_counts()) co_return std::optional<std::uint64_t>();
  auto listed = co_await mailbox_names(tenant, account, kMaxMailboxes);
  auto names = MIRVAK_CO_TRY(std::move(listed));
  std::vector<std::string> keys;
  keys.reserve(names.size());
  // Counters are looked up under the canonical path, so the listed name has to be converted before
  // the key is built.
  for (const auto& n : names) keys.push_back(Keyspace::message_count(tenant, account, canonical_mailbox_path(n)));
  auto got = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
        co_return detail::lift(co_await tr.get_many(keys));
      });
  auto values = MIRVAK_CO_TRY(std::move(got));
  std::uint64_t total = 0;
  for (const auto& v : values) {
    // Missing or short counters are left out of the sum rather than failing the call, unlike in
    // quota_used.
    if (!v || v->size() < 8) continue;
    // The stored value is signed. Read as unsigned, a counter of -2 would add almost 2^64; here 5
    // and -2 sum to 5, because values that are not positive are ignored.
    const auto count = static_cast<std::int64_t>(detail::le_first8(*v));
    if (count > 0) total += static_cast<std::uint64_t>(count);
  }
  co_return std::optional<std::uint64_t>(total);
}

asio::awaitable<std::expected<std::optional<ThreadPointers>, StoreError>> Store::mailbox_thread_pointers(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t limit) const {
  if (threads() != ThreadMode::On) co_return std::optional<ThreadPointers>();
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  limit = std::max<std::uint64_t>(limit, 1);
  const std::string prefix = Keyspace::message_thread_prefix(tenant, account, mailbox);
  const std::string end = detail::bump_last(prefix);
  auto read = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        // One row beyond the limit is requested to tell "exactly full" from "too many". With a
        // limit of 2, a mailbox of three messages returns three rows and the check below answers
        // none instead of a truncated list.
        co_return detail::lift(co_await tr.get_range(prefix, end, static_cast<std::size_t>(limit + 1), false, true));
      });
  auto range = MIRVAK_CO_TRY(std::move(read));
  if (range.rows.size() > limit) co_return std::optional<ThreadPointers>();
  ThreadPointers out;
  out.reserve(range.rows.size());
  for (const auto& row : range.rows)
    if (auto uid = trailing_uid(row.key)) out.emplace_back(*uid, detail::utf8_lossy(row.value));
  co_return std::optional<ThreadPointers>(std::move(out));
}

// Scans flag records in key order and keeps the UIDs whose word list holds the flag. The limit
// bounds the records examined, not the matches, so a limit of 0 reads nothing and gives an empty
// list.
asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> Store::flagged_uids(
    std::string tenant, std::string account, std::string mailbox, std::string flag, std::uint64_t limit) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  const std::string prefix = Keyspace::message_flags_prefix(tenant, account, mailbox);
  const std::string end = detail::bump_last(prefix);
  co_return co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> {
        // These live inside the transaction body, so a repeated run of it would start from empty
        // rather than append to earlier results.
        std::vector<std::uint64_t> uids;
        std::uint64_t seen = 0;
        std::string begin = prefix;
        while (seen < limit) {
          // The last request shrinks to what is left: a limit of 5000 asks for 4096 rows and then
          // 904.
          const auto batch_size = static_cast<std::size_t>(std::min<std::uint64_t>(kFlagBatch, limit - seen));
          auto got = co_await tr.get_range(begin, end, batch_size, false, /*snapshot=*/true);
          auto batch = MIRVAK_CO_TRY(std::move(got));
          for (const auto& row : batch.rows) {
            // Counted before the key is checked, so rows without a readable UID also use up the
            // limit.
            ++seen;
            const auto uid = trailing_uid(row.key);
            if (!uid) continue;
            const auto words = split_flags(row.value);
            if (std::find(words.begin(), words.end(), flag) != words.end()) uids.push_back(*uid);
          }
          if (batch.rows.empty() || !batch.more) break;
          // The last key plus a zero byte is the smallest key after it, so the next request
          // neither repeats nor skips a row.
          begin = batch.rows.back().key;
          begin += '\x00';
        }
        co_return uids;
      });
}

}  // namespace mirvak::store
