// Full-text postings of single messages: indexing, removal and carrying them
// across a copy or move, and narrowing searches by them (store.hpp).
//
// Per message the index holds a forward entry (Keyspace::fts_forward: its
// terms in byte order joined by single 00 bytes) and its postings, in one of
// two layouts that searches both read:
//   * one empty key per term (Keyspace::fts_posting), written by fts_index
//     (and by earlier versions and the backfill), each step a transaction of
//     its own touching only this message's keys, at most kFtsChunk postings
//     each, so a failure part-way leaves fewer postings until the message is
//     indexed again;
//   * blocks of many messages' UIDs per term and mailbox
//     (Keyspace::fts_block), written by the background indexer
//     (write/fts_indexer.cpp) for messages whose own write left a pending
//     marker (Keyspace::fts_pending) instead of postings.
// The terms nearly every message holds (fts::unposted) are left out of both.
// The index only narrows searches, so a missing posting costs recall, never
// a false hit; a block may name a message removed since, which names no
// message (UIDs of a mailbox name are never reused).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "core/expected.hpp"
#include "core/unicode.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/scan.hpp"
#include "store/fts/analyse.hpp"
#include "store/fts/indexing.hpp"
#include "store/store.hpp"
#include "store/write/write_internal.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

namespace {

// A message's forward entry, read in a transaction of its own.
awaitable<std::expected<std::optional<std::string>, StoreError>> read_forward(kv::Database db,
                                                                              std::string key) {
  co_return co_await db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<std::string>, StoreError>> {
        auto got = co_await tr.get(key);
        co_return MIRVAK_CO_TRY(std::move(got));
      });
}

}  // namespace

namespace detail {

// Bytes of most terms (a stemmed word of at most 40 bytes, or a CJK pair).
constexpr std::size_t kMaxTermBytes = 48;

// The valid terms of a forward value, in entry order.
std::vector<std::string> fts_split_forward(std::string_view value) {
  std::vector<std::string> terms;
  fts_each_forward_term(value, [&](std::string_view term) { terms.emplace_back(term); });
  return terms;
}

std::vector<std::string> fts_entry_terms(std::set<std::string> analysed, std::size_t names) {
  std::vector<std::string> list;
  list.reserve(analysed.size());
  while (!analysed.empty()) list.push_back(std::move(analysed.extract(analysed.begin()).value()));
  return fts_entry_terms(std::move(list), names);
}

namespace {

// A term an entry may hold: UTF-8 without a 00 byte (the entry's separator),
// told in one look at each byte when it is ASCII, as nearly every term is.
bool usable_term(std::string_view term) {
  for (const char c : term) {
    if (c == '\0') return false;
    if (static_cast<unsigned char>(c) >= 0x80)
      return term.find('\0') == std::string_view::npos && core::is_valid_utf8(term);
  }
  return !term.empty();
}

}  // namespace

std::vector<std::string> fts_entry_terms(std::vector<std::string> analysed, std::size_t names) {
  // Strictly ascending (sorted and distinct) in one pass over the list,
  // most pairs told apart by their first eight bytes.
  const auto not_before = [](const std::string& a, const std::string& b) {
    const std::uint64_t ha = fts::sort_head(a), hb = fts::sort_head(b);
    return ha != hb ? ha > hb : !(a < b);
  };
  if (std::adjacent_find(analysed.begin(), analysed.end(), not_before) != analysed.end()) {
    std::sort(analysed.begin(), analysed.end());
    analysed.erase(std::unique(analysed.begin(), analysed.end()), analysed.end());
  }
  // A posting key: the account's prefix and "fti", the term, the mailbox
  // and the UID, with their separators (generously).
  const std::size_t per_posting = names + 48;
  bool partial = false;
  // The terms kept move to the front of the list itself (no second list).
  std::size_t kept = 0;
  // Room for the mark of a partial entry, should it be needed.
  std::size_t forward = fts::kPartialTerm.size() + 1, postings = per_posting + fts::kPartialTerm.size();
  for (std::string& term : analysed) {
    if (term == fts::kPartialTerm) {
      partial = true;
      continue;
    }
    if (!usable_term(term)) continue;
    if (fts::unposted(term)) continue;
    forward += term.size() + 1;
    postings += per_posting + term.size();
    if (forward > fts::kMaxForwardBytes || postings > fts::kMaxPostingBytes) {
      partial = true;
      break;
    }
    if (&analysed[kept] != &term) analysed[kept] = std::move(term);
    ++kept;
  }
  analysed.resize(kept);
  // The mark sorts before every term (a term never starts with a 00 byte).
  if (partial) analysed.insert(analysed.begin(), std::string(fts::kPartialTerm));
  return analysed;
}

std::shared_ptr<const std::vector<std::string>> fts_terms_of(const Store& store, std::string_view raw,
                                                             std::size_t names) {
  if (store.fts() == FtsMode::Off) return nullptr;
  const fts::Analyser* analyse = store.fts_analyser();
  if (analyse == nullptr || !*analyse) return nullptr;
  std::vector<std::string> terms = fts_entry_terms((*analyse)(raw), names);
  if (terms.empty()) return nullptr;
  return std::make_shared<const std::vector<std::string>>(std::move(terms));
}

std::shared_ptr<const std::vector<std::string>> fts_owed_of(const Store& store) {
  if (store.fts() == FtsMode::Off) return nullptr;
  const fts::Analyser* analyse = store.fts_analyser();
  if (analyse == nullptr || !*analyse) return nullptr;
  static const auto none = std::make_shared<const std::vector<std::string>>();
  return none;
}

std::string fts_forward_value(const std::vector<std::string>& terms) {
  std::size_t bytes = 0;
  for (const std::string& t : terms) bytes += t.size() + 1;
  std::string forward;
  forward.reserve(bytes);
  for (const std::string& t : terms) {
    if (!forward.empty()) forward.push_back('\0');
    forward += t;
  }
  return forward;
}

std::string fts_entry_value(const fts::Analyser& analyse, std::string_view raw, std::size_t names) {
  return fts_forward_value(fts_entry_terms(analyse(raw), names));
}

void fts_write_in_txn(kv::Transaction& tr, std::string_view tenant, std::string_view account,
                      std::string_view mailbox, std::uint64_t uid, const std::vector<std::string>& terms) {
  // Without terms the indexer analyses the stored bytes and writes the
  // entry with the postings.
  if (!terms.empty()) tr.set(Keyspace::fts_forward(tenant, account, mailbox, uid), fts_forward_value(terms));
  // The marker keeps its write conflict range: the indexer's batch reads
  // the markers it clears, and a purge or a second indexer then conflicts.
  tr.set(Keyspace::fts_pending(tenant, account, mailbox, uid), "");
  // The account's mark is the same empty value from every write: no
  // conflict range (nothing reads it with one but the indexer's settle,
  // which reads the markers themselves).
  tr.set_next_write_no_write_conflict_range();
  tr.set(Keyspace::fts_pending_account(tenant, account), "");
}

void fts_write_postings_in_txn(kv::Transaction& tr, std::string_view tenant, std::string_view account,
                               std::string_view mailbox, std::uint64_t uid, const std::vector<std::string>& terms) {
  tr.set(Keyspace::fts_forward(tenant, account, mailbox, uid), fts_forward_value(terms));
  // A posting is never read with a conflict (narrowing reads snapshots), and
  // only this message's writes touch its postings: no write conflict range,
  // which spares the commit one range per term, and nothing in this
  // transaction reads them back (a blind set: the embedded engine keeps the
  // hundreds of them as encoded records, not in its index of the writes).
  const auto [head, tail] = Keyspace::fts_posting_parts(tenant, account, mailbox, uid);
  std::string key;
  key.reserve(head.size() + kMaxTermBytes + tail.size());
  for (const std::string& t : terms) {
    key.assign(head);
    key.append(t);
    key.append(tail);
    tr.set_blind(key, "");
  }
}

awaitable<std::expected<bool, StoreError>> fts_carry_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                            std::string_view account, std::string_view from,
                                                            std::uint64_t from_uid, std::string_view to,
                                                            std::uint64_t to_uid, bool move) {
  const std::string forward_key = Keyspace::fts_forward(tenant, account, from, from_uid);
  auto got = co_await tr.get(forward_key);
  auto forward = MIRVAK_CO_TRY(std::move(got));
  if (!forward) {
    // Stored but not analysed yet: the copy is owed its analysis too (the
    // indexer reads its bytes, the source's).
    const std::string pending_key = Keyspace::fts_pending(tenant, account, from, from_uid);
    auto owed_got = co_await tr.get(pending_key);
    if (!MIRVAK_CO_TRY(std::move(owed_got))) co_return false;
    fts_write_in_txn(tr, tenant, account, to, to_uid, {});
    if (move) tr.clear(pending_key);
    co_return true;
  }
  // An entry without terms is the indexer's mark of a message it analysed
  // (its terms only in the postings): the copy is owed its analysis.
  const std::vector<std::string> terms = detail::fts_split_forward(*forward);
  fts_write_in_txn(tr, tenant, account, to, to_uid, terms);
  if (move) {
    // Postings of the old layout go with the source; blocks that name it
    // name a message no more.
    for (const std::string& t : terms) tr.clear(Keyspace::fts_posting(tenant, account, t, from, from_uid));
    tr.clear(Keyspace::fts_pending(tenant, account, from, from_uid));
    tr.clear(forward_key);
  }
  co_return true;
}

namespace {

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool get_varint(std::string_view value, std::size_t& i, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift <= 63; shift += 7) {
    if (i >= value.size()) return false;
    const auto byte = static_cast<unsigned char>(value[i++]);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

void fts_block_encode(const std::vector<std::uint64_t>& uids, std::string& out) {
  out.clear();
  std::uint64_t last = 0;
  for (std::uint64_t uid : uids) {
    put_varint(out, uid - last);
    last = uid;
  }
}

bool fts_block_decode(std::string_view value, const std::function<void(std::uint64_t)>& take) {
  std::uint64_t last = 0;
  std::size_t i = 0;
  while (i < value.size()) {
    std::uint64_t d = 0;
    if (!get_varint(value, i, d)) return false;
    last += d;
    take(last);
  }
  return true;
}

bool fts_segment_next(std::string_view value, std::size_t& i, std::string_view& term, std::string_view& uids) {
  std::uint64_t n = 0;
  if (!get_varint(value, i, n) || n > value.size() - i) return false;
  term = value.substr(i, n);
  i += n;
  if (!get_varint(value, i, n) || n > value.size() - i) return false;
  uids = value.substr(i, n);
  i += n;
  return true;
}

void fts_segment_append(std::string& out, std::string_view term, std::string_view uids) {
  put_varint(out, term.size());
  out.append(term);
  put_varint(out, uids.size());
  out.append(uids);
}

std::optional<std::string_view> fts_segment_find(std::string_view value, std::string_view term) {
  std::size_t i = 0;
  std::string_view at, uids;
  while (i < value.size() && fts_segment_next(value, i, at, uids)) {
    const int order = at.compare(term);
    if (order == 0) return uids;
    if (order > 0) break;  // ascending: it is not there
  }
  return std::nullopt;
}

std::uint64_t fts_record_bytes(const std::vector<std::string>& terms, std::uint64_t names) {
  // The forward entry, the marker and the account's mark.
  std::uint64_t bytes = 3 * (64 + names);
  for (const std::string& t : terms) bytes += t.size() + 1;
  return bytes;
}

}  // namespace detail

awaitable<std::expected<std::vector<std::string>, StoreError>> Store::fts_forward_terms(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  const std::string key = Keyspace::fts_forward(tenant, account, mailbox, uid);
  auto value = co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<std::string>, StoreError>> {
        auto got = co_await tr.get(key);
        co_return MIRVAK_CO_TRY(std::move(got));
      });
  auto found = MIRVAK_CO_TRY(std::move(value));
  if (!found) co_return std::vector<std::string>();
  co_return detail::fts_split_forward(*found);
}

awaitable<std::expected<void, StoreError>> Store::fts_clear_stale(std::string tenant,
                                                                  std::string account,
                                                                  std::string mailbox,
                                                                  std::uint64_t uid,
                                                                  std::vector<std::string> stale) const {
  for (std::size_t start = 0; start < stale.size(); start += kFtsChunk) {
    const std::size_t stop = std::min(stale.size(), start + kFtsChunk);
    auto done = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      for (std::size_t i = start; i < stop; ++i)
        tr.clear(Keyspace::fts_posting(tenant, account, stale[i], mailbox, uid));
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(done));
  }
  co_return std::expected<void, StoreError>{};
}

awaitable<std::expected<void, StoreError>> Store::fts_index(std::string tenant, std::string account,
                                                            std::string mailbox, std::uint64_t uid,
                                                            std::set<std::string> terms) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  for (const std::string& term : terms) MIRVAK_CO_TRY(check_key_text("term", term));
  if (terms.empty()) co_return co_await fts_unindex(tenant, account, mailbox, uid);
  {
    // What the entry can hold (the partial mark first when terms are left out).
    std::vector<std::string> kept =
        detail::fts_entry_terms(std::move(terms), tenant.size() + account.size() + mailbox.size());
    terms = std::set<std::string>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  if (terms.empty()) co_return co_await fts_unindex(tenant, account, mailbox, uid);

  auto old_got = co_await fts_forward_terms(tenant, account, mailbox, uid);
  auto old_terms = MIRVAK_CO_TRY(std::move(old_got));
  std::vector<std::string> stale;
  for (std::string& t : old_terms)
    if (!terms.contains(t)) stale.push_back(std::move(t));
  if (!stale.empty()) {
    auto cleared = co_await fts_clear_stale(tenant, account, mailbox, uid, std::move(stale));
    MIRVAK_CO_TRY(std::move(cleared));
  }

  std::string forward;
  for (const std::string& t : terms) {
    if (!forward.empty()) forward.push_back('\0');
    forward += t;
  }
  const std::string forward_key = Keyspace::fts_forward(tenant, account, mailbox, uid);
  const std::vector<std::string> ordered(terms.begin(), terms.end());
  for (std::size_t start = 0; start < ordered.size(); start += kFtsChunk) {
    const std::size_t stop = std::min(ordered.size(), start + kFtsChunk);
    auto done = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      if (start == 0) tr.set(forward_key, forward);
      for (std::size_t i = start; i < stop; ++i)
        tr.set(Keyspace::fts_posting(tenant, account, ordered[i], mailbox, uid), "");
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(done));
  }
  co_return std::expected<void, StoreError>{};
}

awaitable<std::expected<void, StoreError>> Store::fts_unindex(std::string tenant,
                                                              std::string account,
                                                              std::string mailbox,
                                                              std::uint64_t uid) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}}));
  const std::string forward_key = Keyspace::fts_forward(tenant, account, mailbox, uid);
  auto value = co_await read_forward(db(), forward_key);
  auto found = MIRVAK_CO_TRY(std::move(value));
  if (!found) {
    // Not analysed yet (or never indexed): what the indexer owes it goes.
    const std::string pending_key = Keyspace::fts_pending(tenant, account, mailbox, uid);
    co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      auto owed = co_await tr.get(pending_key);
      if (MIRVAK_CO_TRY(std::move(owed))) tr.clear(pending_key);
      co_return std::expected<void, StoreError>{};
    });
  }
  const std::vector<std::string> terms = detail::fts_split_forward(*found);
  std::size_t start = 0;
  do {
    const std::size_t stop = std::min(terms.size(), start + kFtsChunk);
    auto done = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      for (std::size_t i = start; i < stop; ++i)
        tr.clear(Keyspace::fts_posting(tenant, account, terms[i], mailbox, uid));
      // The entry (and the marker of postings still owed) goes with the
      // last postings: an interrupted removal leaves it listing what is
      // left, for the next removal to find.
      if (stop == terms.size()) {
        tr.clear(forward_key);
        tr.clear(Keyspace::fts_pending(tenant, account, mailbox, uid));
      }
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(done));
    start = stop;
  } while (start < terms.size());
  co_return std::expected<void, StoreError>{};
}

awaitable<std::expected<void, StoreError>> Store::fts_relink(std::string tenant, std::string account,
                                                             std::string from, std::uint64_t from_uid,
                                                             std::string to, std::uint64_t to_uid,
                                                             bool move) const {
  const std::string forward_key = Keyspace::fts_forward(tenant, account, from, from_uid);
  auto value = co_await read_forward(db(), forward_key);
  auto found = MIRVAK_CO_TRY(std::move(value));
  if (!found) co_return std::expected<void, StoreError>{};
  std::vector<std::string> list = detail::fts_split_forward(*found);
  std::set<std::string> terms(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  auto indexed = co_await fts_index(tenant, account, to, to_uid, std::move(terms));
  MIRVAK_CO_TRY(std::move(indexed));
  if (move) {
    auto unindexed = co_await fts_unindex(tenant, account, from, from_uid);
    MIRVAK_CO_TRY(std::move(unindexed));
  }
  co_return std::expected<void, StoreError>{};
}

}  // namespace mirvak::store

namespace mirvak::store {

namespace {

// A mailbox's segment of postings, read once for every term of a search.
struct Segment {
  std::string mailbox;
  std::string value;
};

// The account's segments (a snapshot read).
awaitable<std::expected<std::vector<Segment>, StoreError>> read_segments(kv::Transaction& tr,
                                                                         const std::string& tenant,
                                                                         const std::string& account) {
  const std::string prefix = Keyspace::fts_segment_prefix(tenant, account);
  auto got = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix), 0, false, /*snapshot=*/true);
  std::vector<Segment> out;
  for (kv::KeyValue& row : MIRVAK_CO_TRY(std::move(got)).rows)
    if (auto at = Keyspace::parse_fts_segment(row.key, prefix.size()))
      out.push_back(Segment{std::move(at->first), std::move(row.value)});
  co_return out;
}

// The (mailbox, uid) pairs holding a posting of `term`, in every layout
// (snapshot reads; the segments read before).
awaitable<std::expected<std::set<std::pair<std::string, std::uint64_t>>, StoreError>> term_hits(
    kv::Transaction& tr, const std::string& tenant, const std::string& account, std::string_view term,
    const std::vector<Segment>& segments) {
  const std::string prefix = Keyspace::fts_term_prefix(tenant, account, term);
  // Single postings lie below prefix FF, blocks from it on (FF FF ends them:
  // no mailbox name starts with FF).
  auto got = co_await tr.get_range(prefix, prefix + "\xFF\xFF", 0, false, /*snapshot=*/true);
  auto rows = MIRVAK_CO_TRY(std::move(got));
  std::set<std::pair<std::string, std::uint64_t>> hits;
  for (const kv::KeyValue& row : rows.rows) {
    if (row.key.size() <= prefix.size()) continue;
    const std::string_view suffix = std::string_view(row.key).substr(prefix.size());
    if (suffix[0] != '\xFF') {
      if (auto hit = Keyspace::parse_fts_posting_suffix(suffix)) hits.insert(std::move(*hit));
      continue;
    }
    auto block = Keyspace::parse_fts_block_suffix(suffix);
    if (!block) continue;
    const std::string& mailbox = block->first;
    auto at = hits.end();
    // Ascending UIDs of one mailbox: each goes in behind the one before.
    detail::fts_block_decode(row.value,
                             [&](std::uint64_t uid) { at = std::next(hits.emplace_hint(at, mailbox, uid)); });
  }
  for (const Segment& segment : segments) {
    const auto uids = detail::fts_segment_find(segment.value, term);
    if (!uids) continue;
    detail::fts_block_decode(*uids, [&](std::uint64_t uid) { hits.emplace(segment.mailbox, uid); });
  }
  co_return hits;
}

}  // namespace

awaitable<std::expected<Store::FtsNarrowed, StoreError>> Store::fts_narrow(std::string tenant,
                                                                           std::string account,
                                                                           std::vector<std::string> terms) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  for (const std::string& term : terms) MIRVAK_CO_TRY(check_key_text("term", term));
  co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<FtsNarrowed, StoreError>> {
    FtsNarrowed out;
    bool started = false;
    std::vector<Segment> segments;
    for (const std::string& term : terms) {
      if (out.counts.contains(term) || fts::unposted(term)) continue;
      if (!started) {
        auto read = co_await read_segments(tr, tenant, account);
        segments = MIRVAK_CO_TRY(std::move(read));
      }
      auto got = co_await term_hits(tr, tenant, account, term, segments);
      auto hits = MIRVAK_CO_TRY(std::move(got));
      out.counts.emplace(term, hits.size());
      if (!started) {
        out.hits = std::move(hits);
        started = true;
      } else if (!out.hits.empty()) {
        std::set<std::pair<std::string, std::uint64_t>> both;
        std::set_intersection(out.hits.begin(), out.hits.end(), hits.begin(), hits.end(),
                              std::inserter(both, both.end()));
        out.hits = std::move(both);
      }
    }
    if (started) {
      // Messages whose entry does not hold all their terms are hits whatever
      // the terms: only reading them tells.
      auto got = co_await term_hits(tr, tenant, account, fts::kPartialTerm, segments);
      auto partial = MIRVAK_CO_TRY(std::move(got));
      out.hits.merge(partial);
      // So are the messages whose postings the indexer still owes: they are
      // searchable from the commit that stored them.
      const std::string prefix = Keyspace::fts_pending_prefix(tenant, account);
      auto owed = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix), 0, false, /*snapshot=*/true);
      for (const kv::KeyValue& row : MIRVAK_CO_TRY(std::move(owed)).rows)
        if (auto hit = Keyspace::parse_fts_pending(row.key, prefix.size())) out.hits.insert(std::move(*hit));
    }
    co_return out;
  });
}

awaitable<std::expected<std::unordered_set<std::uint64_t>, StoreError>> Store::fts_search(
    std::string tenant, std::string account, std::string mailbox, std::vector<std::string> terms) const {
  auto narrowed = co_await fts_narrow(std::move(tenant), std::move(account), std::move(terms));
  std::unordered_set<std::uint64_t> uids;
  for (const auto& [box, uid] : MIRVAK_CO_TRY(std::move(narrowed)).hits)
    if (box == mailbox) uids.insert(uid);
  co_return uids;
}

}  // namespace mirvak::store
