// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The sort texts records (Summarizer::sort_texts, Keyspace::
// message_sort_texts): their reader and the backfill that gives the
// messages stored before them (or under another format) theirs. The
// backfill walks every mailbox's message records in key order
// (records/message_walk.hpp), a bounded step at a time, reads the bytes of
// the messages without a current record and writes the records with the
// step's position in one transaction, so a restart continues where the last
// committed step stopped; a new format starts it over.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/message_walk.hpp"
#include "store/records/sort_text_column.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSortTextsLog = "store.sorttexts";
// Range reads per step, however few message records they met.
constexpr std::size_t kSortTextsReads = 64;
// Message bodies read together.
constexpr std::size_t kSortTextsChunk = 64;

using Walked = detail::WalkedMessage;

}  // namespace

namespace {

constexpr std::size_t kSortTextEntryFixed = 8 + 4;

std::string block_of(std::string_view t, std::string_view a, std::string_view m, std::uint64_t uid) {
  return sort_text_block_key(t, a, m, uid >> kSortTextBlockShift);
}

std::uint64_t le_at(std::string_view v, std::size_t at, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x |= static_cast<std::uint64_t>(static_cast<unsigned char>(v[at + i])) << (8 * i);
  return x;
}

// Calls f(uid, offset, length) for each entry of a block's value; false
// (after calling f for a prefix of them) for another format or a damaged
// value.
template <typename F>
bool walk_sort_text_block(std::string_view value, F&& f) {
  if (value.empty() || static_cast<std::uint8_t>(value[0]) != kSortTextColumnFormat) return false;
  std::size_t at = 1;
  std::uint64_t last = 0;
  bool first = true;
  while (at < value.size()) {
    if (value.size() - at < kSortTextEntryFixed) return false;
    const std::uint64_t uid = le_at(value, at, 8);
    const std::uint64_t n = le_at(value, at + 8, 4);
    at += kSortTextEntryFixed;
    if (value.size() - at < n || (!first && uid <= last)) return false;
    f(uid, at, static_cast<std::size_t>(n));
    at += n;
    last = uid;
    first = false;
  }
  return true;
}

// The size of a block of these entries.
std::size_t block_bytes(const detail::SortTextEntries& entries) {
  std::size_t n = 1;
  for (const auto& [uid, record] : entries) n += kSortTextEntryFixed + record.size();
  return n;
}

// Puts an entry into a block's entries, unless that would take the block
// over the largest value the store keeps: then the message has none (a
// reader reads its record), and an earlier entry of it goes. False when the
// entries are as they were.
bool put_sort_text_entry(detail::SortTextEntries& entries, std::uint64_t uid, std::string entry) {
  auto it = std::lower_bound(entries.begin(), entries.end(), uid,
                             [](const auto& x, std::uint64_t u) { return x.first < u; });
  const bool had = it != entries.end() && it->first == uid;
  const std::size_t without = block_bytes(entries) - (had ? kSortTextEntryFixed + it->second.size() : 0);
  if (without + kSortTextEntryFixed + entry.size() > kv::kMaxValueBytes) {
    if (!had) return false;
    entries.erase(it);
    return true;
  }
  if (had) it->second = std::move(entry);
  else entries.emplace(it, uid, std::move(entry));
  return true;
}

}  // namespace

namespace detail {

bool decode_sort_text_block_into(std::string value, SortTextColumn& column) {
  const std::size_t start = column.entries.size();
  const auto block = static_cast<std::uint32_t>(column.blocks.size());
  const bool whole = walk_sort_text_block(value, [&](std::uint64_t uid, std::size_t at, std::size_t n) {
    column.entries.push_back({uid, block, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(n)});
  });
  if (!whole) {
    column.entries.resize(start);
    return false;
  }
  column.blocks.push_back(std::move(value));
  return true;
}

SortTextEntries decode_sort_text_block(std::string_view value) {
  SortTextEntries out;
  const bool whole = walk_sort_text_block(value, [&](std::uint64_t uid, std::size_t at, std::size_t n) {
    out.emplace_back(uid, std::string(value.substr(at, n)));
  });
  if (!whole) out.clear();
  return out;
}

std::string encode_sort_text_block(const SortTextEntries& entries) {
  std::size_t size = 1;
  for (const auto& [uid, record] : entries) size += kSortTextEntryFixed + record.size();
  std::string out;
  out.reserve(size);
  out.push_back(static_cast<char>(kSortTextColumnFormat));
  for (const auto& [uid, record] : entries) {
    core::put_le64(out, uid);
    const auto n = static_cast<std::uint32_t>(record.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out += record;
  }
  return out;
}

std::optional<std::string> sort_text_entry_of(const Summarizer* summarizer, std::string_view record) {
  const std::uint8_t format = summarizer ? summarizer->sort_texts_format() : 0;
  if (format == 0) return std::nullopt;
  if (record.empty()) return std::string(1, static_cast<char>(format));
  return std::string(record);
}

asio::awaitable<std::expected<void, StoreError>> sort_text_column_put(kv::Transaction& tr, std::string_view tenant,
                                                                      std::string_view account,
                                                                      std::string_view mailbox, std::uint64_t uid,
                                                                      std::string entry) {
  const std::string key = block_of(tenant, account, mailbox, uid);
  auto got = co_await tr.get(key);
  if (!got) co_return std::unexpected(StoreError(got.error()));
  SortTextEntries entries;
  if (*got) entries = decode_sort_text_block(**got);
  if (put_sort_text_entry(entries, uid, std::move(entry))) {
    if (entries.empty()) tr.clear(key);
    else tr.set(key, encode_sort_text_block(entries));
  }
  co_return std::expected<void, StoreError>{};
}

asio::awaitable<std::expected<std::optional<std::string>, StoreError>> sort_text_column_get(
    kv::Transaction& tr, std::string_view tenant, std::string_view account, std::string_view mailbox,
    std::uint64_t uid) {
  auto got = co_await tr.get(block_of(tenant, account, mailbox, uid));
  if (!got) co_return std::unexpected(StoreError(got.error()));
  std::optional<std::string> out;
  if (!*got) co_return out;
  walk_sort_text_block(**got, [&](std::uint64_t u, std::size_t at, std::size_t n) {
    if (u == uid) out = (**got).substr(at, n);
  });
  co_return out;
}

asio::awaitable<std::expected<void, StoreError>> sort_text_column_remove(kv::Transaction& tr,
                                                                         std::string_view tenant,
                                                                         std::string_view account,
                                                                         std::string_view mailbox,
                                                                         std::uint64_t uid) {
  const std::string key = block_of(tenant, account, mailbox, uid);
  auto got = co_await tr.get(key);
  if (!got) co_return std::unexpected(StoreError(got.error()));
  if (!*got) co_return std::expected<void, StoreError>{};
  auto entries = decode_sort_text_block(**got);
  auto it = std::lower_bound(entries.begin(), entries.end(), uid,
                             [](const auto& x, std::uint64_t u) { return x.first < u; });
  if (it != entries.end() && it->first == uid) entries.erase(it);
  if (entries.empty()) tr.clear(key);
  else tr.set(key, encode_sort_text_block(entries));
  co_return std::expected<void, StoreError>{};
}

}  // namespace detail

asio::awaitable<std::expected<SortTextColumn, StoreError>> read_sort_text_column(const Store& store,
                                                                                std::string tenant,
                                                                                std::string account,
                                                                                std::string mailbox, std::uint64_t lo,
                                                                                std::uint64_t hi) {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  SortTextColumn out;
  if (lo > hi) co_return out;
  const std::string begin = sort_text_block_key(tenant, account, mailbox, lo >> kSortTextBlockShift);
  std::string end = sort_text_block_key(tenant, account, mailbox, hi >> kSortTextBlockShift);
  end.push_back('\x00');
  auto rows = co_await store.db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        // Read whole, once per sorted query (which keeps its result): the
        // blocks do not take the block cache from the records.
        tr.set_reads_uncached();
        auto got = co_await tr.get_range(begin, end, 0, false, /*snapshot=*/true);
        if (!got) co_return std::unexpected(StoreError(got.error()));
        co_return std::move(*got);
      });
  auto got = MIRVAK_CO_TRY(std::move(rows));
  out.blocks.reserve(got.rows.size());
  out.entries.reserve(got.rows.size() << kSortTextBlockShift);
  for (auto& row : got.rows) detail::decode_sort_text_block_into(std::move(row.value), out);
  // The blocks at the ends may hold entries outside lo..hi.
  std::erase_if(out.entries, [&](const SortTextColumn::Entry& e) { return e.uid < lo || e.uid > hi; });
  co_return out;
}

asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, std::string>>, StoreError>>
Store::message_sort_texts_range(std::string tenant, std::string account, std::string mailbox, std::uint64_t lo,
                                std::uint64_t hi) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  std::vector<std::pair<std::uint64_t, std::string>> out;
  if (lo > hi) co_return out;
  const std::string begin = Keyspace::message_sort_texts(tenant, account, mailbox, lo);
  std::string end = Keyspace::message_sort_texts(tenant, account, mailbox, hi);
  end.push_back('\x00');
  auto rows =
      co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        auto got = co_await tr.get_range(begin, end, 0, false, /*snapshot=*/true);
        if (!got) co_return std::unexpected(StoreError(got.error()));
        co_return std::move(*got);
      });
  auto got = MIRVAK_CO_TRY(std::move(rows));
  out.reserve(got.rows.size());
  for (auto& row : got.rows) {
    if (row.key.size() < 8) continue;
    auto uid = core::get_be64(std::string_view(row.key).substr(row.key.size() - 8));
    if (uid) out.emplace_back(*uid, std::move(row.value));
  }
  co_return out;
}

asio::awaitable<std::expected<SortTextsBackfillStep, StoreError>> Store::sort_texts_backfill_step(
    std::size_t max_messages) const {
  SortTextsBackfillStep step;
  const Summarizer* summarizer = this->summarizer();
  const std::uint8_t format = summarizer ? summarizer->sort_texts_format() : 0;
  if (format == 0) {
    step.done = true;
    co_return step;
  }
  const std::string position_key = sort_text_column_backfill_key();
  max_messages = std::max<std::size_t>(max_messages, 1);
  const auto current = [&](const std::optional<std::string>& v) {
    return v && !v->empty() && static_cast<std::uint8_t>((*v)[0]) == format;
  };

  // The walk: message records from the kept position on, read with
  // snapshot reads (the write below checks each message again).
  std::string from = detail::message_walk_begin();
  std::vector<Walked> found;
  bool exhausted = false;
  auto walked = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    from = detail::message_walk_begin();
    auto kept = co_await tr.get(position_key, /*snapshot=*/true);
    auto kept_value = MIRVAK_CO_TRY(std::move(kept));
    if (kept_value && !kept_value->empty() && static_cast<std::uint8_t>((*kept_value)[0]) == format)
      from = std::max(detail::message_walk_begin(), kept_value->substr(1));
    auto piece = co_await detail::walk_messages(tr, from, max_messages, kSortTextsReads);
    auto got = MIRVAK_CO_TRY(std::move(piece));
    found = std::move(got.found);
    from = std::move(got.next);
    exhausted = got.exhausted;
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(walked));
  step.messages = found.size();

  // Each one's record and column entry: one whose entry is current needs
  // nothing; one whose record is current gets its entry from the record;
  // the others are read.
  struct Made {
    std::size_t at;
    std::optional<std::string> record;  // a record to write (none: it has a current one)
    std::string entry;
  };
  std::vector<Made> made;
  std::vector<std::size_t> missing;
  if (!found.empty()) {
    std::vector<std::string> keys;
    keys.reserve(found.size() * 2);
    for (const auto& s : found) keys.push_back(Keyspace::message_sort_texts(s.tenant, s.account, s.mailbox, s.uid));
    std::vector<std::string> block_keys;
    for (const auto& s : found) {
      std::string k = block_of(s.tenant, s.account, s.mailbox, s.uid);
      if (block_keys.empty() || block_keys.back() != k) block_keys.push_back(std::move(k));
    }
    keys.insert(keys.end(), block_keys.begin(), block_keys.end());
    auto present =
        co_await db().run([&](kv::Transaction& tr)
                              -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
          auto got = co_await tr.get_many(keys, /*snapshot=*/true);
          if (!got) co_return std::unexpected(StoreError(got.error()));
          co_return std::move(*got);
        });
    auto values = MIRVAK_CO_TRY(std::move(present));
    std::size_t b = found.size();
    detail::SortTextEntries entries;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto& s = found[i];
      if (i == 0 || (s.uid >> kSortTextBlockShift) != (found[i - 1].uid >> kSortTextBlockShift) ||
          s.tenant != found[i - 1].tenant || s.account != found[i - 1].account || s.mailbox != found[i - 1].mailbox) {
        const std::string k =
            block_of(s.tenant, s.account, s.mailbox, s.uid);
        while (b + 1 < values.size() && keys[b] != k) ++b;
        entries = values[b] ? detail::decode_sort_text_block(*values[b]) : detail::SortTextEntries{};
      }
      auto it = std::lower_bound(entries.begin(), entries.end(), s.uid,
                                 [](const auto& x, std::uint64_t u) { return x.first < u; });
      std::optional<std::string> entry;
      if (it != entries.end() && it->first == s.uid) entry = it->second;
      if (current(entry)) continue;
      if (current(values[i])) made.push_back({i, std::nullopt, *values[i]});
      else missing.push_back(i);
    }
  }

  // The bytes of the others, a chunk of one mailbox at a time, and their
  // records (with the message record they were made from, checked when
  // written).
  for (std::size_t at = 0; at < missing.size();) {
    const Walked& first = found[missing[at]];
    std::size_t end = at;
    std::vector<std::uint64_t> uids;
    while (end < missing.size() && uids.size() < kSortTextsChunk) {
      const Walked& s = found[missing[end]];
      if (s.tenant != first.tenant || s.account != first.account || s.mailbox != first.mailbox) break;
      uids.push_back(s.uid);
      ++end;
    }
    auto bodies = co_await fetch_many(first.tenant, first.account, first.mailbox, uids);
    auto got = MIRVAK_CO_TRY(std::move(bodies));
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (!got[k]) {
        // One unreadable message does not stop the others; it stays without
        // a record or an entry and is opened by the sort.
        MIRVAK_WARN(kSortTextsLog, "sort texts backfill could not read a message",
                    {"error", got[k].error().to_string()}, {"uid", std::to_string(uids[k])});
        continue;
      }
      if (!*got[k]) continue;  // removed meanwhile
      std::string record = summarizer->sort_texts(**got[k]);
      auto entry = detail::sort_text_entry_of(summarizer, record);
      if (!entry) continue;
      made.push_back({missing[at + k], record.empty() ? std::nullopt : std::optional<std::string>(record),
                      std::move(*entry)});
    }
    at = end;
  }
  std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return a.at < b.at; });

  // The records and entries of the messages still there, and the new
  // position. The blocks are read in this transaction: a message written
  // into one meanwhile makes it conflict and run again.
  std::string position;
  position.push_back(static_cast<char>(format));
  position += from;
  std::uint64_t written = 0;
  auto wrote = co_await db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
    written = 0;
    if (!made.empty()) {
      std::vector<std::string> message_keys;
      message_keys.reserve(made.size());
      for (const auto& m : made)
        message_keys.push_back(
            Keyspace::message(found[m.at].tenant, found[m.at].account, found[m.at].mailbox, found[m.at].uid));
      auto got = co_await tr.get_many(std::move(message_keys));
      auto present = MIRVAK_CO_TRY(std::move(got));
      std::vector<std::string> block_keys;
      for (const auto& m : made) {
        const Walked& s = found[m.at];
        std::string k = block_of(s.tenant, s.account, s.mailbox, s.uid);
        if (block_keys.empty() || block_keys.back() != k) block_keys.push_back(std::move(k));
      }
      auto got_blocks = co_await tr.get_many(block_keys);
      auto block_values = MIRVAK_CO_TRY(std::move(got_blocks));
      std::vector<detail::SortTextEntries> blocks(block_keys.size());
      std::vector<bool> changed(block_keys.size(), false);
      for (std::size_t i = 0; i < block_keys.size(); ++i)
        if (block_values[i]) blocks[i] = detail::decode_sort_text_block(*block_values[i]);
      std::size_t b = 0;
      for (std::size_t k = 0; k < made.size(); ++k) {
        const Walked& s = found[made[k].at];
        const std::string key =
            block_of(s.tenant, s.account, s.mailbox, s.uid);
        while (b + 1 < block_keys.size() && block_keys[b] != key) ++b;
        if (!present[k]) continue;
        if (made[k].record) {
          tr.set(Keyspace::message_sort_texts(s.tenant, s.account, s.mailbox, s.uid), *made[k].record);
          ++written;
        }
        if (put_sort_text_entry(blocks[b], s.uid, made[k].entry)) changed[b] = true;
      }
      for (std::size_t i = 0; i < block_keys.size(); ++i) {
        if (!changed[i]) continue;
        if (blocks[i].empty()) tr.clear(block_keys[i]);
        else tr.set(block_keys[i], detail::encode_sort_text_block(blocks[i]));
      }
    }
    tr.set(position_key, position);
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(wrote));
  step.written = written;
  step.done = exhausted;
  co_return step;
}

asio::awaitable<void> run_sort_texts_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause) {
  if (st.summarizer() == nullptr || st.summarizer()->sort_texts_format() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t messages = 0, written = 0;
  for (;;) {
    auto step = co_await st.sort_texts_backfill_step(batch);
    if (!step) {
      MIRVAK_WARN(kSortTextsLog, "sort texts backfill step failed; trying again", {"error", step.error().to_string()});
      timer.expires_after(std::chrono::seconds(30));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    messages += step->messages;
    written += step->written;
    if (step->done) break;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // After a walk that met messages (the records may all have been there:
  // the column's entries were written from them).
  if (messages != 0)
    MIRVAK_INFO(kSortTextsLog, "sort texts backfill done", {"messages", std::to_string(messages)},
                {"written", std::to_string(written)});
}

}  // namespace mirvak::store
