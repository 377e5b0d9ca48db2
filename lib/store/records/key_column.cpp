// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The key column (records/key_column.hpp): its blocks' format, the writes
// made beside a message's other records, the readers and the backfill that
// gives the messages stored before the column existed their entries.

#include "store/records/key_column.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/records/message_walk.hpp"
#include "store/records/summary.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

// Keeps a small copy of each message's uid, size, arrival time and sort numbers, packed into
// blocks of neighbouring uids, so that a whole mailbox can be read in few rows. The put and remove
// functions change a block inside the caller's transaction, the Store readers decode blocks by
// range, and the backfill walks the stored messages and adds the entries that are missing. Entries
// in a block stand in strictly rising uid order: the writers keep it, their binary searches depend
// on it and the decoders check it.
constexpr std::string_view kKeysLog = "store.keys";
constexpr std::size_t kKeyReadsPerStep = 64;
// The fixed part is 26 bytes: uid at 0, size at 8, flags at 16, arrival at 17 and the length of
// the numbers at 25. The numbers follow, so an entry with 10 bytes of them takes 36. put_entry and
// both decoders must agree on these offsets.
constexpr std::size_t kEntryFixed = 8 + 8 + 1 + 8 + 1;
// Tells a known arrival time of 0 from an unknown one, which is also stored as 0.
constexpr std::uint8_t kArrivalKnown = 1;

void put_entry(std::string& out, const KeyColumnEntry& e) {
  core::put_le64(out, e.uid);
  core::put_le64(out, e.size);
  out.push_back(static_cast<char>(e.internal_date ? kArrivalKnown : 0));
  core::put_le64(out, e.internal_date.value_or(0));
  // The length has one byte, so at most 255 bytes can follow. numbers_of already gives nothing for
  // longer numbers.
  const std::size_t n = std::min<std::size_t>(e.numbers.size(), 255);
  out.push_back(static_cast<char>(n));
  out.append(e.numbers, 0, n);
}

// Uids that agree after the shift share a block, so with a shift of s one block covers 2^s
// neighbouring uids.
std::string block_key(std::string_view t, std::string_view a, std::string_view m, std::uint64_t uid) {
  return Keyspace::message_keys(t, a, m, uid >> kKeyBlockShift);
}

// The numbers of a message's summary record as stored (none without one).
std::string numbers_of(const Summarizer* summarizer, const std::string* summary) {
  if (!summarizer || !summary || summary->empty()) return {};
  std::string n = summarizer->sort_numbers(*summary);
  // Numbers too long for the length byte are dropped whole, not cut short; the message still gets
  // its entry with uid, size and arrival time.
  if (n.size() > 255) return {};
  return n;
}

}  // namespace

namespace detail {

// Appends one block's entries to `out`, so that a reader can gather many blocks in one vector. An
// empty value or another format byte gives false and leaves `out` as it was.
bool decode_key_block_into(std::string_view value, std::vector<KeyColumnEntry>& out) {
  if (value.empty() || static_cast<std::uint8_t>(value[0]) != kKeyColumnFormat) return false;
  const std::size_t start = out.size();
  std::size_t at = 1;
  std::uint64_t last = 0;
  // `at` moves from entry to entry. A block of two entries with 10 and 0 bytes of numbers is 1 +
  // 36 + 26 = 63 bytes long, and `at` goes 1, 37, 63.
  while (at < value.size()) {
    // The rest is too short for the fixed part. `at` stays before the end, so the check after the
    // loop rejects the block.
    if (value.size() - at < kEntryFixed) break;
    KeyColumnEntry e;
    e.uid = core::get_le64(value.substr(at, 8)).value_or(0);
    e.size = core::get_le64(value.substr(at + 8, 8)).value_or(0);
    const auto flags = static_cast<std::uint8_t>(value[at + 16]);
    const std::uint64_t arrival = core::get_le64(value.substr(at + 17, 8)).value_or(0);
    if (flags & kArrivalKnown) e.internal_date = arrival;
    const std::size_t n = static_cast<std::uint8_t>(value[at + 25]);
    at += kEntryFixed;
    // The order is checked only among this block's entries: `out` may already hold those of other
    // blocks, and a first uid of 0 must pass although `last` starts at 0.
    if (value.size() - at < n || (out.size() > start && e.uid <= last)) break;
    e.numbers.assign(value.substr(at, n));
    at += n;
    last = e.uid;
    out.push_back(std::move(e));
  }
  // Bytes left over mean the walk stopped early: what this call appended is taken back, and the
  // entries that were in `out` before stay.
  if (at != value.size()) {
    out.resize(start);
    return false;
  }
  return true;
}

// The same walk as decode_key_block_into, but without copying the numbers, for readers that need
// only uid, size and arrival time. A change to the entry layout must be made in both.
bool decode_key_block_keys(std::string_view value, std::vector<KeyColumnKeys>& out) {
  if (value.empty() || static_cast<std::uint8_t>(value[0]) != kKeyColumnFormat) return false;
  const std::size_t start = out.size();
  // Does no bounds check of its own: the loop must first have made sure that a whole fixed part is
  // left at `at`.
  const auto le64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 would otherwise widen
    // as a negative number and set all the bits above it.
    for (std::size_t i = 0; i < 8; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(value[at + i])) << (8 * i);
    return v;
  };
  std::size_t at = 1;
  std::uint64_t last = 0;
  while (at < value.size()) {
    if (value.size() - at < kEntryFixed) break;
    KeyColumnKeys e;
    e.uid = le64(at);
    e.size = le64(at + 8);
    const auto flags = static_cast<std::uint8_t>(value[at + 16]);
    if (flags & kArrivalKnown) e.internal_date = le64(at + 17);
    const std::size_t n = static_cast<std::uint8_t>(value[at + 25]);
    at += kEntryFixed;
    if (value.size() - at < n || (out.size() > start && e.uid <= last)) break;
    // The numbers are not kept, but their length must still be stepped over to reach the next
    // entry.
    at += n;
    last = e.uid;
    out.push_back(e);
  }
  if (at != value.size()) {
    out.resize(start);
    return false;
  }
  return true;
}

// Drops the success flag: a block that is refused comes back as an empty list.
std::vector<KeyColumnEntry> decode_key_block(std::string_view value) {
  std::vector<KeyColumnEntry> out;
  decode_key_block_into(value, out);
  return out;
}

// Writes the entries in the order given and does not sort, so the caller must pass them by rising
// uid. The 20 bytes for each entry's numbers are only a guess for the reservation, not a limit.
std::string encode_key_block(const std::vector<KeyColumnEntry>& entries) {
  std::string out;
  out.reserve(1 + entries.size() * (kEntryFixed + 20));
  out.push_back(static_cast<char>(kKeyColumnFormat));
  for (const auto& e : entries) put_entry(out, e);
  return out;
}

// Adds or replaces one message's entry in the caller's transaction, so the entry commits together
// with the message's other records or not at all. The whole block is read and written back, so
// writers of neighbouring uids meet on one key. Without a summary or a summarizer the entry has no
// numbers.
asio::awaitable<std::expected<void, StoreError>> key_column_put(
    kv::Transaction& tr, const Summarizer* summarizer, std::string_view tenant, std::string_view account,
    std::string_view mailbox, std::uint64_t uid, std::uint64_t size, std::optional<std::uint64_t> internal_date,
    const std::string* summary) {
  const std::string key = block_key(tenant, account, mailbox, uid);
  auto got = co_await tr.get(key);
  if (!got) co_return std::unexpected(StoreError(got.error()));
  std::vector<KeyColumnEntry> entries;
  if (*got) entries = decode_key_block(**got);
  KeyColumnEntry e{uid, size, internal_date, numbers_of(summarizer, summary)};
  // Finds the uid's place in the order. With entries 3, 7 and 9, uid 7 replaces the second, while
  // uid 8 goes in before 9.
  auto it = std::lower_bound(entries.begin(), entries.end(), uid,
                             [](const KeyColumnEntry& x, std::uint64_t u) { return x.uid < u; });
  if (it != entries.end() && it->uid == uid) *it = std::move(e);
  else entries.insert(it, std::move(e));
  tr.set(key, encode_key_block(entries));
  co_return std::expected<void, StoreError>{};
}

// Takes one message's entry out in the caller's transaction. A missing block or uid is no error,
// so removing twice does no harm.
asio::awaitable<std::expected<void, StoreError>> key_column_remove(kv::Transaction& tr, std::string_view tenant,
                                                                   std::string_view account,
                                                                   std::string_view mailbox, std::uint64_t uid) {
  const std::string key = block_key(tenant, account, mailbox, uid);
  auto got = co_await tr.get(key);
  if (!got) co_return std::unexpected(StoreError(got.error()));
  if (!*got) co_return std::expected<void, StoreError>{};
  auto entries = decode_key_block(**got);
  auto it = std::lower_bound(entries.begin(), entries.end(), uid,
                             [](const KeyColumnEntry& x, std::uint64_t u) { return x.uid < u; });
  if (it != entries.end() && it->uid == uid) entries.erase(it);
  // The last entry takes the key with it, so no block of just a format byte stays behind.
  if (entries.empty()) tr.clear(key);
  else tr.set(key, encode_key_block(entries));
  co_return std::expected<void, StoreError>{};
}

}  // namespace detail

// Returns the entries with uids from `lo` to `hi`, both included, by rising uid. An empty interval
// gives an empty list without a read.
asio::awaitable<std::expected<std::vector<KeyColumnEntry>, StoreError>> Store::message_key_column(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t lo, std::uint64_t hi) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  std::vector<KeyColumnEntry> out;
  if (lo > hi) co_return out;
  std::string begin = Keyspace::message_keys(tenant, account, mailbox, lo >> kKeyBlockShift);
  std::string end = Keyspace::message_keys(tenant, account, mailbox, hi >> kKeyBlockShift);
  // The end of a range is exclusive. The added zero byte gives the smallest key after that of hi's
  // block, so that block is still read.
  end.push_back('\x00');
  auto rows = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        auto got = co_await tr.get_range(begin, end, 0, false, /*snapshot=*/true);
        if (!got) co_return std::unexpected(StoreError(got.error()));
        co_return std::move(*got);
      });
  auto got = MIRVAK_CO_TRY(std::move(rows));
  out.reserve(got.rows.size() << kKeyBlockShift);
  for (const auto& row : got.rows) detail::decode_key_block_into(row.value, out);
  // Whole blocks were read, so the first and last may reach past the bounds. Were the shift 4, lo
  // 20 and hi 35 would read blocks 1 and 2, uids 16 to 47, and 16 to 19 and 36 to 47 would be
  // dropped here.
  out.erase(std::remove_if(out.begin(), out.end(), [&](const KeyColumnEntry& e) { return e.uid < lo || e.uid > hi; }),
            out.end());
  co_return out;
}

// Reads a mailbox's whole column and its message counter in one transaction, so that the two can
// be compared. The count stays unset when counters are not trusted, or when the counter is
// missing, short or negative.
asio::awaitable<std::expected<Store::CountedKeyColumn, StoreError>> Store::message_key_column_counted(
    std::string tenant, std::string account, std::string mailbox) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  const std::string begin = Keyspace::message_keys_prefix(tenant, account, mailbox);
  const std::string end = detail::bump_last(begin);
  const std::string count_key = Keyspace::message_count(tenant, account, mailbox);
  const bool counted = trust_counts();
  struct Read {
    kv::RangeResult rows;
    std::optional<std::string> count;
  };
  auto read = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<Read, StoreError>> {
    Read r;
    auto got = co_await tr.get_range(begin, end, 0, false, /*snapshot=*/true);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    r.rows = std::move(*got);
    if (counted) {
      auto c = co_await tr.get(count_key, /*snapshot=*/true);
      if (!c) co_return std::unexpected(StoreError(c.error()));
      r.count = std::move(*c);
    }
    co_return r;
  });
  auto got = MIRVAK_CO_TRY(std::move(read));
  CountedKeyColumn out;
  out.entries.reserve(got.rows.rows.size() << kKeyBlockShift);
  for (const auto& row : got.rows.rows) detail::decode_key_block_keys(row.value, out.entries);
  if (got.count) {
    // A counter below zero has drifted: no count.
    const auto n = static_cast<std::int64_t>(core::get_le64(*got.count).value_or(0));
    // Without the size check, a value too short to decode would become 0 through value_or and pass
    // for an empty mailbox.
    if (got.count->size() >= 8 && n >= 0) out.count = static_cast<std::uint64_t>(n);
  }
  co_return out;
}

// Returns the compact records of the uids from `lo` to `hi`, both included. Each uid has a key of
// its own here, so unlike the block reader it has nothing to trim.
asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, std::string>>, StoreError>>
Store::message_compact_range(std::string tenant, std::string account, std::string mailbox, std::uint64_t lo,
                             std::uint64_t hi) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  std::vector<std::pair<std::uint64_t, std::string>> out;
  if (lo > hi) co_return out;
  std::string begin = Keyspace::message_compact(tenant, account, mailbox, lo);
  std::string end = Keyspace::message_compact(tenant, account, mailbox, hi);
  end.push_back('\x00');
  auto rows = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        auto got = co_await tr.get_range(begin, end, 0, false, /*snapshot=*/true);
        if (!got) co_return std::unexpected(StoreError(got.error()));
        co_return std::move(*got);
      });
  auto got = MIRVAK_CO_TRY(std::move(rows));
  out.reserve(got.rows.size());
  for (auto& row : got.rows) {
    // The uid is the key's last eight bytes; on a shorter key the subtraction below would wrap
    // around.
    if (row.key.size() < 8) continue;
    auto uid = core::get_be64(std::string_view(row.key).substr(row.key.size() - 8));
    if (uid) out.emplace_back(*uid, std::move(row.value));
  }
  co_return out;
}

// Works in two transactions: the first reads the saved position and walks up to `max_messages`
// messages from it, the second adds their missing entries and saves the new position. If the
// second fails, the position has not moved, so the next step meets the same messages again.
asio::awaitable<std::expected<KeyColumnBackfillStep, StoreError>> Store::key_column_backfill_step(
    std::size_t max_messages) const {
  KeyColumnBackfillStep step;
  const Summarizer* summarizer = this->summarizer();
  // Without a summarizer there are no numbers to store. The step reports done but leaves the
  // position alone, so a later run with one starts where the walk stood.
  if (summarizer == nullptr) {
    step.done = true;
    co_return step;
  }
  const std::string position_key = Keyspace::key_column_backfill();
  max_messages = std::max<std::size_t>(max_messages, 1);

  std::string from = detail::message_walk_begin();
  std::vector<detail::WalkedMessage> found;
  bool exhausted = false;
  auto walked = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    // The body may run more than once, so it must not start from the `from` an earlier attempt
    // left behind.
    from = detail::message_walk_begin();
    auto kept = co_await tr.get(position_key, /*snapshot=*/true);
    auto kept_value = MIRVAK_CO_TRY(std::move(kept));
    // The position counts only if it was saved under the current block format. After a format
    // change the walk starts from the beginning, so that all blocks are built anew.
    if (kept_value && !kept_value->empty() && static_cast<std::uint8_t>((*kept_value)[0]) == kKeyColumnFormat)
      from = std::max(detail::message_walk_begin(), kept_value->substr(1));
    auto piece = co_await detail::walk_messages(tr, from, max_messages, kKeyReadsPerStep);
    auto got = MIRVAK_CO_TRY(std::move(piece));
    found = std::move(got.found);
    from = std::move(got.next);
    exhausted = got.exhausted;
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(walked));
  step.messages = found.size();

  std::string position;
  position.push_back(static_cast<char>(kKeyColumnFormat));
  position += from;
  std::uint64_t written = 0;
  // In one transaction: the blocks of the messages met, their records for
  // the entries missing, the blocks written back and the new position. A
  // message removed or written meanwhile makes it conflict and run again.
  auto wrote = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    // A rerun after a conflict starts over; without the reset its entries would be counted twice.
    written = 0;
    // The blocks met, by key, with their entries.
    std::map<std::string, std::vector<KeyColumnEntry>> blocks;
    std::vector<std::string> block_keys;
    for (const auto& s : found) {
      std::string k = block_key(s.tenant, s.account, s.mailbox, s.uid);
      // emplace succeeds only for the first message of a block, so each block is fetched once
      // however many of its messages were met.
      if (blocks.emplace(k, std::vector<KeyColumnEntry>{}).second) block_keys.push_back(std::move(k));
    }
    if (!block_keys.empty()) {
      // Not a snapshot read, unlike those of the compact records and summaries below: a put or
      // remove in the same block must conflict, or writing the block back would undo it.
      auto got = co_await tr.get_many(block_keys);
      auto values = MIRVAK_CO_TRY(std::move(got));
      for (std::size_t i = 0; i < block_keys.size(); ++i)
        if (values[i]) blocks[block_keys[i]] = detail::decode_key_block(*values[i]);
    }
    std::vector<std::size_t> lacking;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& s = found[i];
      const auto& es = blocks[block_key(s.tenant, s.account, s.mailbox, s.uid)];
      auto it = std::lower_bound(es.begin(), es.end(), s.uid,
                                 [](const KeyColumnEntry& x, std::uint64_t u) { return x.uid < u; });
      // An entry that is already there is left as it is; only missing ones are built.
      if (it == es.end() || it->uid != s.uid) lacking.push_back(i);
    }
    if (!lacking.empty()) {
      std::vector<std::string> meta_keys, compact_keys;
      for (auto i : lacking) {
        const auto& s = found[i];
        meta_keys.push_back(Keyspace::message(s.tenant, s.account, s.mailbox, s.uid));
        compact_keys.push_back(Keyspace::message_compact(s.tenant, s.account, s.mailbox, s.uid));
      }
      auto got_meta = co_await tr.get_many(std::move(meta_keys));
      auto metas = MIRVAK_CO_TRY(std::move(got_meta));
      auto got_compact = co_await tr.get_many(std::move(compact_keys), /*snapshot=*/true);
      auto compacts = MIRVAK_CO_TRY(std::move(got_compact));
      // Without a compact record, the whole summary gives the numbers.
      std::vector<std::size_t> whole;
      std::vector<std::string> summary_keys;
      for (std::size_t k = 0; k < lacking.size(); ++k)
        if (metas[k] && !compacts[k]) {
          const auto& s = found[lacking[k]];
          // Remembers the place in `lacking`, so the summary can be put back beside its message:
          // if only place 2 has no compact record, summaries[0] goes to compacts[2].
          whole.push_back(k);
          summary_keys.push_back(Keyspace::message_summary(s.tenant, s.account, s.mailbox, s.uid));
        }
      if (!summary_keys.empty()) {
        auto got_summary = co_await tr.get_many(std::move(summary_keys), /*snapshot=*/true);
        auto summaries = MIRVAK_CO_TRY(std::move(got_summary));
        for (std::size_t w = 0; w < whole.size(); ++w) compacts[whole[w]] = std::move(summaries[w]);
      }
      for (std::size_t k = 0; k < lacking.size(); ++k) {
        if (!metas[k]) continue;  // removed meanwhile
        const auto meta = decode_message_meta(*metas[k]);
        if (!meta) continue;
        const auto& s = found[lacking[k]];
        auto& es = blocks[block_key(s.tenant, s.account, s.mailbox, s.uid)];
        // If neither a compact record nor a summary was found, the entry is still written, with no
        // numbers.
        KeyColumnEntry e{s.uid, meta->size, meta->internal_date, numbers_of(summarizer, compacts[k] ? &*compacts[k] : nullptr)};
        auto it = std::lower_bound(es.begin(), es.end(), s.uid,
                                   [](const KeyColumnEntry& x, std::uint64_t u) { return x.uid < u; });
        es.insert(it, std::move(e));
        ++written;
      }
      for (const auto& [k, es] : blocks)
        if (!es.empty()) tr.set(k, detail::encode_key_block(es));
    }
    // Saved even when no entry was missing, so that the walk gets past stretches that are already
    // filled.
    tr.set(position_key, position);
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(wrote));
  step.written = written;
  // Set only after the second transaction has gone through, so the caller does not stop before the
  // last entries are in.
  step.done = exhausted;
  co_return step;
}

// Runs steps until one reports done. A failed step is tried again after 30 seconds, without a
// limit on attempts; after a good one the loop waits for `pause` before the next.
asio::awaitable<void> run_key_column_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause) {
  if (st.summarizer() == nullptr) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t messages = 0, written = 0;
  for (;;) {
    auto step = co_await st.key_column_backfill_step(batch);
    if (!step) {
      MIRVAK_WARN(kKeysLog, "key column backfill step failed; trying again", {"error", step.error().to_string()});
      timer.expires_after(std::chrono::seconds(30));
      // as_tuple hands a timer error back as a value, which is ignored here, instead of throwing
      // it out of the loop.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    messages += step->messages;
    written += step->written;
    if (step->done) break;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A run that found nothing to add ends without a log line.
  if (written != 0)
    MIRVAK_INFO(kKeysLog, "key column backfill done", {"messages", std::to_string(messages)},
                {"written", std::to_string(written)});
}

}  // namespace mirvak::store
