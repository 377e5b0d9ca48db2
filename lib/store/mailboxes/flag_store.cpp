// Message flags in the store: read one message's list, replace it (with a new
// modification sequence and an "updated" change-log entry), count a flag.

#include <algorithm>
#include <functional>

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

// Reads only the flags record, so a message without flags and a message that does not exist both
// give an empty list.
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

// Overwrites the whole list without comparing it with the stored one. Returns the new modification
// sequence, or no value when the message has no record.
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
  // Built ahead of the transaction because the entry's value does not contain the sequence; only
  // its key does, and that key is built after the bump.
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
        // The account's "Email" state supplies the sequence. The same number goes into the
        // message's modseq record and the change-log key, so a reader following the log and one
        // comparing modseqs see the same order.
        auto try_58 = co_await detail::bump_state(tr, state_key);
        std::uint64_t seq = MIRVAK_CO_TRY(std::move(try_58));
        tr.set(modseq_key, core::le64(seq));
        tr.set(Keyspace::email_change(tenant, account, seq, 0), change);
        co_return std::optional<std::uint64_t>(seq);
      });
  // Sent after the transaction has succeeded, and only if something was written; a missing message
  // or an error wakes nobody.
  if (sequence && *sequence) notify_push(tenant, account);
  co_return sequence;
}

// Unlike set_flags, this computes the new list from the stored one inside the transaction that
// writes it, so the edit is based on the flags that transaction read. The result also carries the
// message's flags and modseq when nothing was written.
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
        // With no message record the default FlagUpdate is returned, and no flag, modseq or log
        // records are created for that UID.
        if (!message) co_return out;
        auto try_seq = co_await tr.get(modseq_key);
        auto seq_value = MIRVAK_CO_TRY(detail::lift(std::move(try_seq)));
        // A message without a modseq record counts as 0, which is never above an `unchanged_since`
        // bound.
        out.modseq = seq_value ? detail::le_first8(*seq_value) : 0;
        auto try_flags = co_await tr.get(flags_key);
        auto stored = MIRVAK_CO_TRY(detail::lift(std::move(try_flags)));
        out.flags = stored ? split_flags(*stored) : std::vector<std::string>{};
        // The comparison is strict: with a stored modseq of 12, a bound of 12 goes on and a bound
        // of 11 is a conflict. The current flags and modseq are already in the result, so the
        // caller can see what it lost to.
        if (unchanged_since && out.modseq > *unchanged_since) {
          out.outcome = FlagUpdate::Outcome::Conflict;
          co_return out;
        }
        // The callback runs inside the transaction body and would be called again if that body
        // were repeated, so it should depend only on the flags it is given. No value means leave
        // the message as it is, which spends no sequence.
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
        // The result now describes the state just written, sparing the caller another read.
        out.flags = std::move(*next);
        out.modseq = seq;
        co_return out;
      });
  if (result && result->outcome == FlagUpdate::Outcome::Written) notify_push(tenant, account);
  co_return result;
}

// Applies one edit to many messages in a single transaction, with results in the order of `uids`.
// Work is split into a read, a pass that decides every outcome, and a pass that writes. Conflicts,
// kept messages and missing ones affect only their own position, while an error fails the whole
// batch.
asio::awaitable<std::expected<std::vector<Store::FlagUpdate>, StoreError>> Store::update_flags_many(
    std::string tenant, std::string account, std::string mailbox, std::vector<std::uint64_t> uids,
    FlagEdit edit, std::optional<std::uint64_t> unchanged_since) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  if (uids.size() > kMaxFlagBatch)
    co_return std::unexpected(StoreError::invalid("too many messages in one flag update: " +
                                                  std::to_string(uids.size()) + " (max " +
                                                  std::to_string(kMaxFlagBatch) + ")"));
  std::vector<FlagUpdate> none;
  // Has to come before front() and back() below, which are undefined on an empty vector.
  if (uids.empty()) co_return none;
  const std::size_t n = uids.size();
  // Ascending UIDs lying close together (a client's range) are read as three
  // plain range reads (records, modseqs, flags) rather than 3n point reads:
  // the read conflicts are then three ranges, and the writes below take one
  // write conflict range per run of neighbours written rather than one per
  // key. Other sets are read key by key.
  const bool ascending = std::adjacent_find(uids.begin(), uids.end(), std::greater_equal<>()) == uids.end();
  const std::uint64_t lo = uids.front(), hi = uids.back();
  // `ascending` means strictly ascending, so a repeated UID selects the key-by-key path. It is
  // tested first because hi - lo could wrap otherwise. Ten UIDs allow a span below 2 * 10 + 16 =
  // 36: 100 to 135 is read as ranges, 100 to 136 is not.
  const bool ranges = ascending && hi - lo < 2 * n + 16;
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  auto flags_key = [&](std::uint64_t uid) { return Keyspace::message_flags(tenant, account, mailbox, uid); };
  auto modseq_key = [&](std::uint64_t uid) { return Keyspace::message_modseq(tenant, account, mailbox, uid); };
  // Range ends are exclusive; appending a zero byte gives the next possible key, which makes the
  // range include `key` itself.
  auto after = [](std::string key) {
    key += '\x00';
    return key;
  };
  auto result = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::vector<FlagUpdate>, StoreError>> {
        // Per position: whether the record exists, the stored modseq and
        // flags. Plain reads, so a concurrent expunge or flag change of any
        // of the messages conflicts with this write.
        std::vector<char> exists(n, 0);
        std::vector<std::optional<std::string>> seqs(n), stored(n);
        // With ranges: the UIDs of every record in [lo, hi], asked for or not.
        std::vector<std::uint64_t> present;
        if (ranges) {
          // Reads one key range and hands each row's UID, taken from the last 8 octets of the key,
          // to `take` with the value. Rows whose key is too short are passed over.
          auto read = [&](std::string begin, std::string end, auto&& take)
              -> asio::awaitable<std::expected<void, StoreError>> {
            auto got = co_await tr.get_range(std::move(begin), std::move(end));
            if (!got) co_return std::unexpected(StoreError(got.error()));
            for (auto& row : got->rows) {
              if (row.key.size() < 8) continue;
              auto uid = core::get_be64(std::string_view(row.key).substr(row.key.size() - 8));
              if (uid) take(*uid, row.value);
            }
            co_return std::expected<void, StoreError>{};
          };
          // Position of a UID of the set (kNone when not asked for).
          constexpr std::size_t kNone = SIZE_MAX;
          // The binary search depends on `uids` being ascending, which holds whenever ranges are
          // used. With {3, 5, 9}, UID 5 gives position 1, while UID 4 lands on 5, does not match
          // and gives kNone.
          auto position = [&](std::uint64_t uid) {
            auto it = std::lower_bound(uids.begin(), uids.end(), uid);
            return it != uids.end() && *it == uid ? static_cast<std::size_t>(it - uids.begin()) : kNone;
          };
          auto try_meta = co_await read(Keyspace::message(tenant, account, mailbox, lo),
                                        after(Keyspace::message(tenant, account, mailbox, hi)),
                                        [&](std::uint64_t uid, std::string&) {
                                          // Records that were not asked for are kept too, since
                                          // they decide where a run of written messages must be
                                          // broken below. Key order is UID order here, so the list
                                          // is ascending.
                                          present.push_back(uid);
                                          if (auto i = position(uid); i != kNone) exists[i] = 1;
                                        });
          MIRVAK_CO_TRY(std::move(try_meta));
          auto try_seq = co_await read(modseq_key(lo), after(modseq_key(hi)), [&](std::uint64_t uid, std::string& v) {
            if (auto i = position(uid); i != kNone) seqs[i] = std::move(v);
          });
          MIRVAK_CO_TRY(std::move(try_seq));
          auto try_flags = co_await read(flags_key(lo), after(flags_key(hi)), [&](std::uint64_t uid, std::string& v) {
            if (auto i = position(uid); i != kNone) stored[i] = std::move(v);
          });
          MIRVAK_CO_TRY(std::move(try_flags));
        } else {
          // The keys form three blocks of n: message records, modseqs, flags. The values are
          // picked apart by the same offsets, so with n = 3 position 1 uses values 1, 4 and 7.
          std::vector<std::string> keys;
          keys.reserve(3 * n);
          for (auto uid : uids) keys.push_back(Keyspace::message(tenant, account, mailbox, uid));
          for (auto uid : uids) keys.push_back(modseq_key(uid));
          for (auto uid : uids) keys.push_back(flags_key(uid));
          auto read = co_await tr.get_many(std::move(keys));
          if (!read) co_return std::unexpected(StoreError(read.error()));
          auto& values = *read;
          for (std::size_t i = 0; i < n; ++i) {
            exists[i] = values[i].has_value();
            seqs[i] = std::move(values[n + i]);
            stored[i] = std::move(values[2 * n + i]);
          }
        }
        std::vector<FlagUpdate> out(n);
        std::vector<std::string> joined(n);
        std::size_t written = 0;
        // This pass only decides and fills `out` and `joined`. Because no write has been issued
        // yet, a flag list that is too long can refuse the whole batch without leaving a part of
        // it behind.
        for (std::size_t i = 0; i < n; ++i) {
          FlagUpdate& u = out[i];
          // The entry keeps its default outcome, which tells the caller that the message has no
          // record.
          if (!exists[i]) continue;
          u.modseq = seqs[i] ? detail::le_first8(*seqs[i]) : 0;
          u.flags = stored[i] ? split_flags(*stored[i]) : std::vector<std::string>{};
          if (unchanged_since && u.modseq > *unchanged_since) {
            u.outcome = FlagUpdate::Outcome::Conflict;
            continue;
          }
          auto next = edit(u.flags);
          if (!next) {
            u.outcome = FlagUpdate::Outcome::Kept;
            continue;
          }
          joined[i] = join_flags(*next);
          if (joined[i].size() > kv::kMaxValueBytes)
            co_return std::unexpected(StoreError::invalid(
                "flag list too long: " + std::to_string(joined[i].size()) + " bytes (max " +
                std::to_string(kv::kMaxValueBytes) + ")"));
          u.outcome = FlagUpdate::Outcome::Written;
          u.flags = std::move(*next);
          ++written;
        }
        // Leaves before the state is raised, so a batch that changes nothing does not move the
        // account's state.
        if (written == 0) co_return out;
        // One raise of the account's state by the number written hands out
        // the same sequences as one raise per message would: the last is the
        // state read back, the first `written - 1` below it.
        tr.atomic_add(state_key, static_cast<std::int64_t>(written));
        auto try_state = co_await tr.get(state_key);
        auto state = MIRVAK_CO_TRY(detail::lift(std::move(try_state)));
        std::uint64_t top = state ? detail::le_first8(*state) : written;
        // `seq` starts at the state before the raise. With an old state of 40 and three messages
        // written, `top` is 43, `seq` starts at 40 and the messages get 41, 42 and 43.
        std::uint64_t seq = top - written;
        for (std::size_t i = 0; i < n; ++i) {
          FlagUpdate& u = out[i];
          if (u.outcome != FlagUpdate::Outcome::Written) continue;
          // Advances only for written messages, so the sequences have no gaps and follow the order
          // of `uids`.
          ++seq;
          // The option covers just the next write, so it is repeated before each of the three
          // sets. The ranges added after the loop must cover every key written this way, or a
          // concurrent reader of one would miss the conflict.
          if (ranges) tr.set_next_write_no_write_conflict_range();
          tr.set(flags_key(uids[i]), joined[i]);
          if (ranges) tr.set_next_write_no_write_conflict_range();
          tr.set(modseq_key(uids[i]), core::le64(seq));
          if (ranges) tr.set_next_write_no_write_conflict_range();
          tr.set(Keyspace::email_change(tenant, account, seq, 0),
                 encode_email_change(kChangeUpdated, mailbox, uids[i]));
          u.modseq = seq;
        }
        if (ranges) {
          // The write conflicts left out above: the changes hold consecutive
          // sequences, and each run of messages written with no other record
          // between them is one range of flags and one of modseqs.
          tr.add_write_conflict_range(Keyspace::email_change(tenant, account, top - written + 1, 0),
                                      after(Keyspace::email_change(tenant, account, top, 0)));
          auto close_run = [&](std::uint64_t first, std::uint64_t last) {
            tr.add_write_conflict_range(flags_key(first), after(flags_key(last)));
            tr.add_write_conflict_range(modseq_key(first), after(modseq_key(last)));
          };
          // Walks the existing records and joins neighbours that were written. If 1, 2, 3 and 5
          // exist and only 2 was kept, the runs are 1 to 1 and 3 to 5; the unused UID 4 does not
          // split a run because it has no record.
          std::optional<std::uint64_t> run_first;
          std::uint64_t run_last = 0;
          std::size_t i = 0;  // walks the set alongside `present`
          for (auto uid : present) {
            while (i < n && uids[i] < uid) ++i;
            const bool wrote = i < n && uids[i] == uid && out[i].outcome == FlagUpdate::Outcome::Written;
            if (wrote) {
              if (!run_first) run_first = uid;
              run_last = uid;
            } else if (run_first) {
              // An existing message that was not written ends the run, which keeps its flags and
              // modseq keys out of the conflict ranges.
              close_run(*run_first, run_last);
              run_first.reset();
            }
          }
          // A run that reaches the last record is still open when the loop ends.
          if (run_first) close_run(*run_first, run_last);
        }
        co_return out;
      });
  if (!result) co_return result;
  for (const auto& u : *result)
    if (u.outcome == FlagUpdate::Outcome::Written) {
      notify_push(tenant, account);
      // One notification covers the batch, however many messages were written.
      break;
    }
  co_return result;
}

// Scans the mailbox's flag records in batches and counts those holding `flag` as an exact word.
// The cap bounds the work, not the result.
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
                // A message counts once even if its stored list repeats the flag.
                break;
              }
          }
          // Checked after a whole batch, so more rows than the cap can be read: a cap of 5000 may
          // stop at 8192. Matches in that last batch still count, and even a cap of 0 reads one
          // batch. Reaching the cap on the final row also counts as capped.
          if (c.read >= cap) {
            c.capped = true;
            break;
          }
          if (batch.rows.empty() || !batch.more) break;
          // Resumes just after the last row read: its key plus a zero byte is the next possible
          // key.
          begin = batch.rows.back().key;
          begin += '\x00';
        }
        co_return c;
      });
  auto count = MIRVAK_CO_TRY(std::move(try_59));
  // A capped scan still returns the matches found so far, as a lower bound, and this warning is
  // what marks it as partial.
  if (count.capped)
    MIRVAK_WARN("mirvak_store", "flag scan hit its cap; unread will be over-reported",
                {"mailbox", mailbox}, {"read", count.read});
  co_return count.matched;
}

}  // namespace mirvak::store
