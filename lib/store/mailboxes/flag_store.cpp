// Message flags in the store: read one message's list, replace it (with a new
// modification sequence and an "updated" change-log entry), count a flag.

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "kv/transaction.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

// Rows per range request of the flag count; the cap is checked between them.
constexpr std::size_t kFlagScanBatch = 4096;

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, StoreError>> Store::get_flags(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  const std::string key = Keyspace::message_flags(tenant, account, mailbox, uid);
  auto try_55 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto value = MIRVAK_CO_TRY(std::move(try_55));
  co_return value ? split_flags(*value) : std::vector<std::string>{};
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> Store::set_flags(
    std::string tenant, std::string account, std::string mailbox, std::vector<std::string> flags,
    std::uint64_t uid) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  const std::string message_key = Keyspace::message(tenant, account, mailbox, uid);
  const std::string flags_key = Keyspace::message_flags(tenant, account, mailbox, uid);
  const std::string modseq_key = Keyspace::message_modseq(tenant, account, mailbox, uid);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  const std::string joined = join_flags(flags);
  // The stored list is one value: refuse what the engine would refuse at
  // commit, before anything is written.
  if (joined.size() > kv::kMaxValueBytes)
    co_return std::unexpected(StoreError::invalid(
        "flag list too long: " + std::to_string(joined.size()) + " bytes (max " +
        std::to_string(kv::kMaxValueBytes) + ")"));
  const std::string change = encode_email_change(kChangeUpdated, mailbox, uid);
  auto sequence = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> {
        // A message that is gone (or never was) gets no records: the read
        // also makes a concurrent expunge and this write conflict.
        auto try_57 = co_await tr.get(message_key);
        auto message = MIRVAK_CO_TRY(std::move(try_57));
        if (!message) co_return std::nullopt;
        tr.set(flags_key, joined);
        auto try_58 = co_await detail::bump_state(tr, state_key);
        std::uint64_t seq = MIRVAK_CO_TRY(std::move(try_58));
        tr.set(modseq_key, core::le64(seq));
        tr.set(Keyspace::email_change(tenant, account, seq, 0), change);
        co_return std::optional<std::uint64_t>(seq);
      });
  if (sequence && *sequence) notify_push(tenant, account);
  co_return sequence;
}

asio::awaitable<std::expected<Store::FlagUpdate, StoreError>> Store::update_flags(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid, FlagEdit edit,
    std::optional<std::uint64_t> unchanged_since) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  const std::string message_key = Keyspace::message(tenant, account, mailbox, uid);
  const std::string flags_key = Keyspace::message_flags(tenant, account, mailbox, uid);
  const std::string modseq_key = Keyspace::message_modseq(tenant, account, mailbox, uid);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  const std::string change_mailbox = mailbox;
  auto result = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<FlagUpdate, StoreError>> {
        FlagUpdate out;
        auto try_msg = co_await tr.get(message_key);
        auto message = MIRVAK_CO_TRY(detail::lift(std::move(try_msg)));
        if (!message) co_return out;
        auto try_seq = co_await tr.get(modseq_key);
        auto seq_value = MIRVAK_CO_TRY(detail::lift(std::move(try_seq)));
        out.modseq = seq_value ? detail::le_first8(*seq_value) : 0;
        auto try_flags = co_await tr.get(flags_key);
        auto stored = MIRVAK_CO_TRY(detail::lift(std::move(try_flags)));
        out.flags = stored ? split_flags(*stored) : std::vector<std::string>{};
        if (unchanged_since && out.modseq > *unchanged_since) {
          out.outcome = FlagUpdate::Outcome::Conflict;
          co_return out;
        }
        auto next = edit(out.flags);
        if (!next) {
          out.outcome = FlagUpdate::Outcome::Kept;
          co_return out;
        }
        const std::string joined = join_flags(*next);
        if (joined.size() > kv::kMaxValueBytes)
          co_return std::unexpected(StoreError::invalid(
              "flag list too long: " + std::to_string(joined.size()) + " bytes (max " +
              std::to_string(kv::kMaxValueBytes) + ")"));
        tr.set(flags_key, joined);
        auto try_state = co_await detail::bump_state(tr, state_key);
        std::uint64_t seq = MIRVAK_CO_TRY(std::move(try_state));
        tr.set(modseq_key, core::le64(seq));
        tr.set(Keyspace::email_change(tenant, account, seq, 0),
               encode_email_change(kChangeUpdated, change_mailbox, uid));
        out.outcome = FlagUpdate::Outcome::Written;
        out.flags = std::move(*next);
        out.modseq = seq;
        co_return out;
      });
  if (result && result->outcome == FlagUpdate::Outcome::Written) notify_push(tenant, account);
  co_return result;
}

asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::count_flagged(
    std::string tenant, std::string account, std::string mailbox, std::string flag,
    std::uint64_t cap) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  const std::string prefix = Keyspace::message_flags_prefix(tenant, account, mailbox);
  const std::string end = detail::bump_last(prefix);
  struct Count {
    std::uint64_t matched = 0;
    std::uint64_t read = 0;
    bool capped = false;
  };
  auto try_59 = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<Count, StoreError>> {
        Count c;
        std::string begin = prefix;
        while (true) {
          auto try_103 = co_await tr.get_range(begin, end, kFlagScanBatch, false, /*snapshot=*/true);
          auto batch = MIRVAK_CO_TRY(std::move(try_103));
          for (const auto& row : batch.rows) {
            ++c.read;
            for (const auto& name : split_flags(row.value))
              if (name == flag) {
                ++c.matched;
                break;
              }
          }
          if (c.read >= cap) {
            c.capped = true;
            break;
          }
          if (batch.rows.empty() || !batch.more) break;
          begin = batch.rows.back().key;
          begin += '\x00';
        }
        co_return c;
      });
  auto count = MIRVAK_CO_TRY(std::move(try_59));
  if (count.capped)
    MIRVAK_WARN("mirvak_store", "flag scan hit its cap; unread will be over-reported",
                {"mailbox", mailbox}, {"read", count.read});
  co_return count.matched;
}

}  // namespace mirvak::store
