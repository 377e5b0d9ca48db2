// A set of short distinct strings (terms, words) for the analysers that run
// on every delivered message: the strings sit end to end in one buffer and
// an open-addressing table indexes them, so adding one costs a hash and, when
// it is new, one copy, where a std::set<std::string> takes a node, a string
// and a walk of comparisons.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::store::fts {

// The pieces of short_hash, for callers that hash bytes as they make them
// (store/fts/analyse.cpp): the start for a string of `n` bytes, the mixing
// of each piece of eight bytes (the last one shorter), the end.
inline std::uint64_t short_hash_start(std::size_t n) { return 0x9E3779B97F4A7C15ull ^ (n * 0xBF58476D1CE4E5B9ull); }
inline std::uint64_t short_hash_mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}
inline std::uint64_t short_hash_end(std::uint64_t h) {
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}

// The last 1-7 bytes of a string at `b` as a number (on a little-endian
// machine the one they make copied into a zeroed word), put together in a
// register from at most two loads: copied byte by byte into a word in memory
// and read back whole, they would stall the read until the bytes' writes land.
inline std::uint64_t short_tail(const unsigned char* b, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, b, 4);
    std::memcpy(&hi, b + n - 4, 4);
    return lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
  }
  return b[0] | (static_cast<std::uint64_t>(b[n / 2]) << (8 * (n / 2))) |
         (static_cast<std::uint64_t>(b[n - 1]) << (8 * (n - 1)));
}

// A fast hash of a short string (eight bytes at a time).
inline std::uint64_t short_hash(std::string_view s) {
  std::uint64_t h = short_hash_start(s.size());
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = short_hash_mix(h, w);
  }
  if (n > 0) h = short_hash_mix(h, short_tail(reinterpret_cast<const unsigned char*>(p), n));
  return short_hash_end(h);
}

// The first eight bytes of `s` (zero padded) as the number whose order is
// theirs: sorting by it, then by the whole strings, is the byte order, with
// most comparisons settled without a call to memcmp.
inline std::uint64_t sort_head(std::string_view s) {
  // Loads, not a copy of a varying length (a call to memcpy).
  std::uint64_t head = 0;
  if (s.size() >= 8) std::memcpy(&head, s.data(), 8);
  else if (!s.empty()) head = short_tail(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(head);
  return head;
}

namespace detail {

// Whether the n bytes (at least sizeof(W), at most twice that) at a and b
// are the same: their first and last sizeof(W) bytes compared.
template <class W>
bool same_ends(const char* a, const char* b, std::size_t n) {
  W x, y, u, v;
  std::memcpy(&x, a, sizeof(W));
  std::memcpy(&y, b, sizeof(W));
  std::memcpy(&u, a + n - sizeof(W), sizeof(W));
  std::memcpy(&v, b + n - sizeof(W), sizeof(W));
  return ((x ^ y) | (u ^ v)) == 0;
}

}  // namespace detail

// Whether the n bytes at a and b are the same: for the short strings of a
// term set, a few loads in place of a call to memcmp.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return detail::same_ends<std::uint64_t>(a, b, n);
  if (n >= 4) return detail::same_ends<std::uint32_t>(a, b, n);
  // Bytes 0, n/2 and n-1 are every byte of a string of one to three.
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Whether two short strings are the same (same_bytes when their sizes are).
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

class TermSet {
 public:
  // A set takes the buffers a set of this thread left behind, if any, and
  // leaves its own behind: the analysers make a few sets per delivered
  // message, and their buffers are large enough that allocating them each
  // time costs the allocator a sweep of its free lists.
  TermSet() {
    auto& spare = stash();
    if (!spare.empty()) {
      Buffers b = std::move(spare.back());
      spare.pop_back();
      bytes_ = std::move(b.bytes);
      entries_ = std::move(b.entries);
      slots_ = std::move(b.slots);
      bytes_.clear();
      entries_.clear();
    }
    slots_.assign(kFirstSlots, 0);
  }
  ~TermSet() {
    auto& spare = stash();
    if (spare.size() < kStashed && slots_.capacity() != 0 && bytes_.capacity() <= kStashedBytes &&
        slots_.capacity() <= kStashedSlots)
      spare.push_back({std::move(bytes_), std::move(entries_), std::move(slots_)});
  }
  TermSet(const TermSet&) = default;
  TermSet& operator=(const TermSet&) = default;
  TermSet(TermSet&&) = default;
  TermSet& operator=(TermSet&&) = default;

  // Adds `s` (whose short_hash is `h`); whether it was not held yet.
  bool insert(std::string_view s, std::uint64_t h) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t at = slots_[i];
      if (at == 0) {
        entries_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(s.size()), h});
        bytes_.append(s);
        slots_[i] = static_cast<std::uint32_t>(entries_.size());
        if (entries_.size() * 2 > slots_.size()) grow();
        return true;
      }
      const Entry& e = entries_[at - 1];
      if (e.hash == h && same_text(view(e), s)) return false;
    }
  }
  bool insert(std::string_view s) { return insert(s, short_hash(s)); }

  std::size_t size() const { return entries_.size(); }

  // The strings in byte order.
  std::vector<std::string_view> sorted() const {
    return sorted_if([](std::string_view, std::uint64_t) { return true; });
  }

  // The strings `keep(s, short_hash(s))` accepts, in byte order: those
  // left out are not sorted at all.
  template <class Keep>
  std::vector<std::string_view> sorted_if(const Keep& keep) const {
    // By sort_head, then by all their bytes: the byte order.
    struct Key {
      std::uint64_t head;
      std::string_view text;
    };
    std::vector<Key> keys;
    keys.reserve(entries_.size());
    for (const Entry& e : entries_) {
      const std::string_view v = view(e);
      if (!keep(v, e.hash)) continue;
      keys.push_back({sort_head(v), v});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.head != b.head) return a.head < b.head;
      return a.text < b.text;
    });
    std::vector<std::string_view> out;
    out.reserve(keys.size());
    for (const Key& k : keys) out.push_back(k.text);
    return out;
  }

  std::set<std::string> to_set() const {
    std::set<std::string> out;
    for (std::string_view s : sorted()) out.emplace_hint(out.end(), s);
    return out;
  }

 private:
  static constexpr std::size_t kFirstSlots = 512;

  struct Entry {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint64_t hash;
  };

  std::string_view view(const Entry& e) const { return std::string_view(bytes_).substr(e.offset, e.size); }

  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      std::size_t i = entries_[k].hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(k + 1);
    }
  }

  // Buffers kept for the next set of the thread: a few, none grown large.
  static constexpr std::size_t kStashed = 4;
  static constexpr std::size_t kStashedBytes = 64u << 10;
  static constexpr std::size_t kStashedSlots = 16u << 10;
  struct Buffers {
    std::string bytes;
    std::vector<Entry> entries;
    std::vector<std::uint32_t> slots;
  };
  static std::vector<Buffers>& stash() {
    thread_local std::vector<Buffers> spare;
    return spare;
  }

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // an entry's index + 1; 0 is free
};

}  // namespace mirvak::store::fts
