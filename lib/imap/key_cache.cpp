/*
 * Packs the sort keys and selected header lines of messages into chunks, each a list of fixed
 * entries pointing into one text arena, and keeps the chunks and a UID list per mailbox. New
 * chunks are appended to a mailbox and folded into one when they grow too many or hold too many
 * dead entries. Lookups walk the wanted UIDs and the entries of each chunk side by side, so both
 * must be in ascending UID order. Chunks are shared by pointer, so a reader keeps its own alive
 * while the cache replaces them.
 */
#include "imap/key_cache.hpp"

#include <algorithm>
#include <cstring>

#include "core/bytes.hpp"
#include "imap/summary.hpp"

namespace mirvak::imap {

namespace {

// The comparison is exact, letter case included.
bool compact_field_name(std::string_view name) {
  return std::find(kCompactFields.begin(), kCompactFields.end(), name) != kCompactFields.end();
}

// A larger size saturates at UINT32_MAX instead of wrapping to a small number.
std::uint32_t clamp32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

// Refuses a summary that lacks one of the compact fields, before anything is written, so a false
// return leaves the chunk unchanged. The text of an entry is one run in the arena: subject, from,
// to, cc, then the header lines, with the five lengths in len.
bool KeyChunk::add(std::uint64_t uid, std::uint64_t size, std::optional<std::int64_t> internal_date,
                   const MessageSummary& summary) {
  for (auto name : kCompactFields)
    if (!summary.holds_field(name)) return false;
  CachedKeys e;
  e.uid = uid;
  e.size = size;
  e.known |= CachedKeys::kTexts;
  // The known bit tells a missing value from a real zero.
  if (internal_date) {
    e.internal_date = *internal_date;
    e.known |= CachedKeys::kInternalDate;
  }
  if (summary.keys.date) {
    e.date = *summary.keys.date;
    e.known |= CachedKeys::kDate;
  }
  if (summary.sent_day) {
    e.sent_day = *summary.sent_day;
    e.known |= CachedKeys::kSentDay;
  }
  e.text = arena_.size();
  const std::string* keys[4] = {&summary.keys.subject, &summary.keys.from, &summary.keys.to, &summary.keys.cc};
  for (int i = 0; i < 4; ++i) {
    // Cut before appending, so that the bytes in the arena and the stored length agree.
    const std::string_view k = std::string_view(*keys[i]).substr(0, UINT32_MAX);
    arena_ += k;
    e.len[i] = clamp32(k.size());
  }
  // Marks where the lines start, so that len[4] covers their length prefixes too.
  const std::size_t lines_at = arena_.size();
  for (const auto& line : summary.lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || !compact_field_name(std::string_view(line).substr(0, colon))) continue;
    const std::uint32_t n = clamp32(line.size());
    // Each line follows its own 4-byte length, so an 11-byte line takes 15 bytes. The bytes are
    // copied because the arena gives no alignment.
    char len[4];
    std::memcpy(len, &n, 4);
    arena_.append(len, 4);
    arena_.append(line, 0, n);
  }
  e.len[4] = clamp32(arena_.size() - lines_at);
  entries_.push_back(e);
  return true;
}

// Builds the same entry layout from an already packed view; there is no field check here, so it
// cannot refuse.
void KeyChunk::add(std::uint64_t uid, std::uint64_t size, std::optional<std::int64_t> internal_date,
                   const CompactView& compact) {
  CachedKeys e;
  e.uid = uid;
  e.size = size;
  e.known |= CachedKeys::kTexts;
  if (internal_date) {
    e.internal_date = *internal_date;
    e.known |= CachedKeys::kInternalDate;
  }
  if (compact.date) {
    e.date = *compact.date;
    e.known |= CachedKeys::kDate;
  }
  if (compact.sent_day) {
    e.sent_day = *compact.sent_day;
    e.known |= CachedKeys::kSentDay;
  }
  e.text = arena_.size();
  const std::string_view keys[4] = {compact.subject, compact.from, compact.to, compact.cc};
  for (int i = 0; i < 4; ++i) {
    const std::string_view k = keys[i].substr(0, UINT32_MAX);
    arena_ += k;
    e.len[i] = clamp32(k.size());
  }
  const std::size_t lines_at = arena_.size();
  std::string_view in = compact.lines;
  // Ends at the stated count or when fewer than 4 bytes remain for a length, whichever comes
  // first.
  for (std::uint32_t i = 0; i < compact.count && in.size() >= 4; ++i) {
    const std::uint32_t n = core::get_le32(in.substr(0, 4)).value_or(0);
    const std::string_view line = in.substr(4, n);
    // remove_prefix past the end is undefined, hence the limit. The sum is made in size_t because
    // in 32 bits a length of UINT32_MAX plus 4 would wrap to 3.
    in.remove_prefix(std::min<std::size_t>(in.size(), 4 + static_cast<std::size_t>(n)));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !compact_field_name(line.substr(0, colon))) continue;
    char len[4];
    std::memcpy(len, &n, 4);
    arena_.append(len, 4);
    arena_ += line;
  }
  e.len[4] = clamp32(arena_.size() - lines_at);
  entries_.push_back(e);
}

// Stores an entry without texts: kTexts stays clear, which makes lookups that need texts pass it
// over and lets merge prefer a fuller entry.
void KeyChunk::add_numbers(std::uint64_t uid, std::uint64_t size, std::optional<std::int64_t> internal_date,
                           std::optional<std::int64_t> date, std::optional<std::int64_t> sent_day) {
  CachedKeys e;
  e.uid = uid;
  e.size = size;
  if (internal_date) {
    e.internal_date = *internal_date;
    e.known |= CachedKeys::kInternalDate;
  }
  if (date) {
    e.date = *date;
    e.known |= CachedKeys::kDate;
  }
  if (sent_day) {
    e.sent_day = *sent_day;
    e.known |= CachedKeys::kSentDay;
  }
  // The end of the arena is still a valid position for substr and append, so the entry can be
  // handled like the others.
  e.text = arena_.size();
  entries_.push_back(e);
}

// Returns one chunk with one entry per live UID, in ascending order. live must be sorted, as it is
// searched by bisection.
KeyChunk KeyChunk::merge(const std::vector<const KeyChunk*>& chunks, const std::vector<std::uint64_t>& live) {
  struct From {
    std::uint64_t uid;
    const KeyChunk* chunk;
    const CachedKeys* e;
  };
  // These point into the source chunks, which must stay alive and unchanged until the copy below
  // is done.
  std::vector<From> all;
  std::size_t text = 0;
  for (const auto* c : chunks)
    for (const auto& e : c->entries_) {
      if (!std::binary_search(live.begin(), live.end(), e.uid)) continue;
      all.push_back({e.uid, c, &e});
    }
  // Of one UID, the entry with texts first.
  std::stable_sort(all.begin(), all.end(), [](const From& a, const From& b) {
    if (a.uid != b.uid) return a.uid < b.uid;
    // The masked bit compares as a number, so entries with texts sort ahead; unique then keeps the
    // first of each UID.
    return (a.e->known & CachedKeys::kTexts) > (b.e->known & CachedKeys::kTexts);
  });
  // One entry per UID: the same message gives the same entry in every chunk
  // (or one without its texts).
  all.erase(std::unique(all.begin(), all.end(), [](const From& a, const From& b) { return a.uid == b.uid; }),
            all.end());
  for (const auto& f : all) text += f.e->len[0] + f.e->len[1] + f.e->len[2] + f.e->len[3] + f.e->len[4];
  KeyChunk out;
  out.entries_.reserve(all.size());
  out.arena_.reserve(text);
  for (const auto& f : all) {
    CachedKeys e = *f.e;
    const std::size_t n = e.len[0] + e.len[1] + e.len[2] + e.len[3] + e.len[4];
    // The offset is relative to an arena and must be rebased, while the lengths carry over. As the
    // five pieces are adjacent, lengths 5, 3, 0, 0 and 20 move as one run of 28 bytes.
    e.text = out.arena_.size();
    out.arena_.append(f.chunk->arena_, f.e->text, n);
    out.entries_.push_back(e);
  }
  return out;
}

// Skips the lengths of the earlier keys: with lengths 5 and 3 for subject and from, To starts 8
// bytes into the entry's text. The view points into the arena and lasts only until the chunk
// changes or goes.
std::string_view KeyChunk::key_text(const CachedKeys& e, SortKey key) const {
  std::size_t at = e.text;
  int i = 0;
  switch (key) {
    case SortKey::Subject: i = 0; break;
    case SortKey::From: i = 1; break;
    case SortKey::To: i = 2; break;
    case SortKey::Cc: i = 3; break;
    default: return {};
  }
  for (int k = 0; k < i; ++k) at += e.len[k];
  return std::string_view(arena_).substr(at, e.len[i]);
}

// Gives each entry, by its index, the rank of its text, so sorting can compare integers. Equal
// texts share a rank: b, a, b gives 1, 0, 1. The ranks are made once per key, also under
// concurrent calls, so no entry may be added after the first call.
const std::vector<std::uint32_t>& KeyChunk::text_ranks(SortKey key) const {
  int i = 0;
  switch (key) {
    case SortKey::Subject: i = 0; break;
    case SortKey::From: i = 1; break;
    case SortKey::To: i = 2; break;
    default: i = 3; break;
  }
  std::call_once(ranks_->made[i], [&] {
    const std::size_t n = entries_.size();
    std::vector<std::string_view> text(n);
    for (std::size_t k = 0; k < n; ++k) text[k] = key_text(entries_[k], key);
    std::vector<std::uint32_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>(k);
    // Sorts indexes and leaves the entries in UID order, which lookups depend on. The order among
    // equal texts is irrelevant, as they get the same rank.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return text[a] < text[b]; });
    auto& rank = ranks_->rank[i];
    rank.assign(n, 0);
    std::uint32_t r = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0 && text[order[k]] != text[order[k - 1]]) ++r;
      rank[order[k]] = r;
    }
  });
  return ranks_->rank[i];
}

std::size_t KeyCache::HeldSize::operator()(const std::string&, const Held& h) const {
  std::size_t b = h.uids ? h.uids->size() * sizeof(std::uint64_t) : 0;
  for (const auto& c : h.chunks) b += c->bytes();
  return b;
}

// Hands out a copy of the pointer list, so the caller's chunks outlive a later merge. An unknown
// mailbox gives an empty list.
KeyCache::Chunks KeyCache::get(const std::string& mailbox) {
  return held_.find(mailbox, [](const Held& h) { return std::optional<Chunks>(h.chunks); }).value_or(Chunks{});
}

void KeyCache::add(const std::string& mailbox, std::shared_ptr<const KeyChunk> chunk,
                   const std::vector<std::uint64_t>& live) {
  // A limit of zero turns caching off, and a chunk larger than the whole limit is not stored.
  if (max_bytes() == 0 || chunk->bytes() > max_bytes()) return;
  Chunks merge_from;
  held_.update(mailbox, [&](Held& h) {
    h.chunks.push_back(chunk);
    std::size_t entries = 0;
    for (const auto& c : h.chunks) entries += c->entries().size();
    // Several chunks make every lookup walk them all, and entries of gone
    // UIDs only take room: past a few of either, the chunks become one.
    if (h.chunks.size() > 4 || entries > live.size() + live.size() / 8 + 64) merge_from = h.chunks;
  });
  if (merge_from.empty()) return;
  std::vector<const KeyChunk*> parts;
  for (const auto& c : merge_from) parts.push_back(c.get());
  // The merge runs between the two held_ calls, on shared pointers copied out by the first, so the
  // mailbox's list may have changed by the time the result is put in.
  auto merged = std::make_shared<const KeyChunk>(KeyChunk::merge(parts, live));
  held_.modify(mailbox, [&](Held& h) {
    // Replaced only when nothing else changed the mailbox's chunks meanwhile
    // but for chunks added after the merged ones.
    if (h.chunks.size() < merge_from.size() || !std::equal(merge_from.begin(), merge_from.end(), h.chunks.begin()))
      return;
    Chunks next{merged};
    next.insert(next.end(), h.chunks.begin() + static_cast<std::ptrdiff_t>(merge_from.size()), h.chunks.end());
    h.chunks = std::move(next);
  });
}

// A list is returned only for exactly the state it was stored with; otherwise the result is null.
std::shared_ptr<const std::vector<std::uint64_t>> KeyCache::uid_list(const std::string& mailbox,
                                                                     std::uint64_t state) {
  return held_.find(mailbox, [state](const Held& h) -> std::shared_ptr<const std::vector<std::uint64_t>> {
    if (!h.uids || h.state != state) return nullptr;
    return h.uids;
  });
}

// A mailbox holds one list, so a new one replaces the old together with its state and leaves the
// chunks alone.
void KeyCache::keep_uid_list(const std::string& mailbox, std::uint64_t state,
                             std::shared_ptr<const std::vector<std::uint64_t>> uids) {
  const std::size_t size = uids->size() * sizeof(std::uint64_t);
  if (max_bytes() == 0 || size > max_bytes()) return;
  held_.update(mailbox, [&](Held& h) {
    h.uids = std::move(uids);
    h.state = state;
  });
}

std::size_t KeyCache::bytes() const { return held_.bytes(); }

std::size_t KeyCache::mailboxes() const { return held_.entries(); }

// The result runs parallel to uids, and a UID not found keeps an empty slot. The pointers lead
// into the chunks, so the caller must hold on to them.
std::vector<KeyLookup> lookup_keys(const KeyCache::Chunks& chunks, const std::vector<std::uint64_t>& uids,
                                   bool texts) {
  std::vector<KeyLookup> out(uids.size());
  for (const auto& c : chunks) {
    const auto& es = c->entries();
    std::size_t j = 0;
    for (std::size_t i = 0; i < uids.size() && j < es.size(); ++i) {
      // The first chunk with a usable entry wins.
      if (out[i].keys) continue;
      // Jumps ahead by bisection and never back. For UIDs 3 and 9 against entries 1, 3, 8, 10, j
      // moves to 1 for a match, then to 3, where 10 is no match.
      if (es[j].uid < uids[i])
        j = static_cast<std::size_t>(
            std::lower_bound(es.begin() + static_cast<std::ptrdiff_t>(j), es.end(), uids[i],
                             [](const CachedKeys& e, std::uint64_t u) { return e.uid < u; }) -
            es.begin());
      // When texts are wanted, an entry without them leaves the slot open for a later chunk.
      if (j < es.size() && es[j].uid == uids[i] && (!texts || (es[j].known & CachedKeys::kTexts)))
        out[i] = {c.get(), &es[j]};
    }
  }
  return out;
}

}  // namespace mirvak::imap
