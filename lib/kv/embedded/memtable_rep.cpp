#include "kv/embedded/memtable_rep.hpp"

#include <rocksdb/slice.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

// The arena RocksDB asks a memtable iterator to be placed in (the one of a
// database iterator, which ends the memtable iterator by calling its
// destructor in place, never `delete`, and frees the arena as a whole).
// Its header is not installed: only its allocation function is declared
// here and called, a non-virtual call of the symbol librocksdb exports,
// which hands out memory aligned to alignof(std::max_align_t).
namespace rocksdb {
class Arena {
 public:
  char* AllocateAligned(size_t bytes, size_t huge_page_size, Logger* logger);
};
}  // namespace rocksdb

namespace mirvak::kv::embedded {

// A node: its entry (varint32 length, internal key, value, as the memtable
// wrote it into the bytes after the links) and `height` links, level 0 first.
struct SkipListRep::Node {
  const char* entry;
  std::uint32_t height;
  std::uint32_t pad;

  std::atomic<Node*>* links() { return reinterpret_cast<std::atomic<Node*>*>(this + 1); }
  const std::atomic<Node*>* links() const { return reinterpret_cast<const std::atomic<Node*>*>(this + 1); }
  Node* next(int level) const { return links()[level].load(std::memory_order_acquire); }
  Node* next_relaxed(int level) const { return links()[level].load(std::memory_order_relaxed); }
};
static_assert(sizeof(SkipListRep::Node) == 16);

namespace {

using Key = SkipListRep::Key;
using Node = SkipListRep::Node;

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian, as RocksDB encodes its fixed64
  return v;
}

inline Key decode_internal(const char* p, std::size_t n) { return Key{p, n - 8, load64(p + n - 8)}; }

inline Key decode_entry(const char* e) {
  std::uint32_t n = static_cast<unsigned char>(e[0]);
  const char* p = e + 1;
  if (n & 0x80) {
    n &= 0x7f;
    for (int shift = 7; shift <= 28; shift += 7) {
      const std::uint32_t b = static_cast<unsigned char>(*p++);
      n |= (b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
  }
  return decode_internal(p, n);
}

// The internal key comparator's order over a bytewise user comparator.
inline int compare(const Key& a, const Key& b) {
  const int r = std::memcmp(a.user, b.user, std::min(a.user_len, b.user_len));
  if (r != 0) return r;
  if (a.user_len != b.user_len) return a.user_len < b.user_len ? -1 : 1;
  if (a.trailer != b.trailer) return a.trailer > b.trailer ? -1 : 1;
  return 0;
}

inline int compare(const Node* n, const Key& k) { return compare(decode_entry(n->entry), k); }

}  // namespace

SkipListRep::SkipListRep(rocksdb::Allocator* allocator) : rocksdb::MemTableRep(allocator) {
  std::memset(head_space_, 0, sizeof head_space_);
  head_ = new (head_space_) Node{nullptr, kMaxHeight, 0};
  for (int i = 0; i < kMaxHeight; ++i) {
    new (&head_->links()[i]) std::atomic<Node*>(nullptr);
    prev_[i] = head_;
  }
  rnd_ = reinterpret_cast<std::uintptr_t>(this) * 0x9E3779B97F4A7C15ull | 1;
}

char* SkipListRep::allocate_bytes(std::size_t n) {
  char* buf = nullptr;
  rocksdb::MemTableRep::Allocate(n, &buf);
  return buf;
}

int SkipListRep::random_height() {
  // xorshift64; a quarter of the nodes of a level are on the next one.
  rnd_ ^= rnd_ << 13;
  rnd_ ^= rnd_ >> 7;
  rnd_ ^= rnd_ << 17;
  std::uint64_t r = rnd_;
  int h = 1;
  while (h < kMaxHeight && (r & 3) == 0) {
    ++h;
    r >>= 2;
  }
  return h;
}

rocksdb::KeyHandle SkipListRep::Allocate(std::size_t len, char** buf) {
  const int h = random_height();
  const std::size_t links = sizeof(std::atomic<Node*>) * static_cast<std::size_t>(h);
  char* raw = allocate_bytes(sizeof(Node) + links + len + 7);
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + 7) & ~std::uintptr_t{7});
  char* key = aligned + sizeof(Node) + links;
  Node* n = new (aligned) Node{key, static_cast<std::uint32_t>(h), 0};
  for (int i = 0; i < h; ++i) new (&n->links()[i]) std::atomic<Node*>(nullptr);
  *buf = key;
  return n;
}

// Sets prev_[0 .. top-1] to the last nodes before `k` on each level,
// searching only below the lowest level whose remembered neighbours still
// hold `k` between them.
void SkipListRep::find_splice(const Key& k, int top) {
  int level = 0;
  if (prev_[0] == head_ || compare(prev_[0], k) < 0) {
    // Every remembered node is before k: climb while the next one is too.
    while (level < top) {
      const Node* nx = prev_[level]->next_relaxed(level);
      if (nx == nullptr || compare(nx, k) >= 0) break;
      ++level;
    }
  } else {
    // k is before the last insert: climb until the remembered node is before it.
    while (level < top && prev_[level] != head_ && compare(prev_[level], k) >= 0) ++level;
  }
  Node* x = level == top ? head_ : prev_[level];
  for (int i = std::min(level, top) - 1; i >= 0; --i) {
    for (;;) {
      Node* nx = x->next_relaxed(i);
      if (nx == nullptr || compare(nx, k) >= 0) break;
      x = nx;
    }
    prev_[i] = x;
  }
}

bool SkipListRep::InsertKey(rocksdb::KeyHandle handle) {
  Node* n = static_cast<Node*>(handle);
  const Key k = decode_entry(n->entry);
  const int h = static_cast<int>(n->height);
  int top = max_height_.load(std::memory_order_relaxed);
  if (h > top) {
    for (int i = top; i < h; ++i) prev_[i] = head_;
    // A reader that sees the new height before the new links finds nullptr
    // from the head there and goes down a level.
    max_height_.store(h, std::memory_order_relaxed);
    top = h;
  }
  find_splice(k, top);
  const Node* after = prev_[0]->next_relaxed(0);
  if (after != nullptr && compare(after, k) == 0) return false;
  for (int i = 0; i < h; ++i) {
    n->links()[i].store(prev_[i]->next_relaxed(i), std::memory_order_relaxed);
    // Publishes the node with its entry and its lower links.
    prev_[i]->links()[i].store(n, std::memory_order_release);
  }
  for (int i = 0; i < h; ++i) prev_[i] = n;
  count_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void SkipListRep::Insert(rocksdb::KeyHandle handle) { InsertKey(handle); }

namespace {

// Walks down from `head` (`top` levels) to the last node `before` accepts,
// `head` for none, and gives it with the node after it on the lowest level
// as read on the way (a node inserted behind it since may not qualify).
template <class Before>
std::pair<const Node*, const Node*> descend(const Node* head, int top, Before before) {
  const Node* x = head;
  int level = top - 1;
  for (;;) {
    const Node* nx = x->next(level);
    if (nx != nullptr && before(nx)) {
      x = nx;
    } else if (level == 0) {
      return {x, nx};
    } else {
      --level;
    }
  }
}

}  // namespace

const SkipListRep::Node* SkipListRep::find_ge(const Key& k) const {
  return descend(head_, max_height_.load(std::memory_order_relaxed), [&](const Node* n) {
           return compare(n, k) < 0;
         }).second;
}

const SkipListRep::Node* SkipListRep::find_lt(const Key& k) const {
  const Node* x =
      descend(head_, max_height_.load(std::memory_order_relaxed), [&](const Node* n) { return compare(n, k) < 0; })
          .first;
  return x == head_ ? nullptr : x;
}

const SkipListRep::Node* SkipListRep::find_le(const Key& k) const {
  const Node* x =
      descend(head_, max_height_.load(std::memory_order_relaxed), [&](const Node* n) { return compare(n, k) <= 0; })
          .first;
  return x == head_ ? nullptr : x;
}

const SkipListRep::Node* SkipListRep::find_last() const {
  const Node* x = descend(head_, max_height_.load(std::memory_order_relaxed), [](const Node*) { return true; }).first;
  return x == head_ ? nullptr : x;
}

const SkipListRep::Node* SkipListRep::first() const { return head_->next(0); }
const SkipListRep::Node* SkipListRep::next(const Node* n) { return n->next(0); }
const char* SkipListRep::entry(const Node* n) { return n->entry; }

bool SkipListRep::Contains(const char* key) const {
  const Key k = decode_entry(key);
  const Node* n = find_ge(k);
  return n != nullptr && compare(n, k) == 0;
}

// A LookupKey (the key of a point read; its header is not installed) starts
// with the address of its memtable key (what memtable_key() returns: the
// varint32 length and the internal key), then those of the internal key and
// of its end. The callback is called with each entry from the first at or
// after that key, and returns false to stop (RocksDB's MemTable::Get stops
// at the first entry of another user key, or once it has its answer).
// Every point read of the kv suites goes through here.
void SkipListRep::Get(const rocksdb::LookupKey& k, void* callback_args, bool (*callback_func)(void*, const char*)) {
  const char* memtable_key = *reinterpret_cast<const char* const*>(&k);
  for (const Node* n = find_ge(decode_entry(memtable_key)); n != nullptr && callback_func(callback_args, n->entry);
       n = n->next(0)) {
  }
}

class SkipListRep::Iter final : public rocksdb::MemTableRep::Iterator {
 public:
  explicit Iter(const SkipListRep* rep) : rep_(rep) { rep_->live_iterators_.fetch_add(1, std::memory_order_relaxed); }
  ~Iter() override { rep_->live_iterators_.fetch_sub(1, std::memory_order_relaxed); }
  bool Valid() const override { return node_ != nullptr; }
  const char* key() const override { return node_->entry; }
  void Next() override { node_ = node_->next(0); }
  void Prev() override { node_ = rep_->find_lt(decode_entry(node_->entry)); }
  void Seek(const rocksdb::Slice& internal_key, const char* memtable_key) override {
    node_ = rep_->find_ge(target(internal_key, memtable_key));
  }
  void SeekForPrev(const rocksdb::Slice& internal_key, const char* memtable_key) override {
    node_ = rep_->find_le(target(internal_key, memtable_key));
  }
  void SeekToFirst() override { node_ = rep_->first(); }
  void SeekToLast() override { node_ = rep_->find_last(); }

 private:
  static Key target(const rocksdb::Slice& internal_key, const char* memtable_key) {
    if (memtable_key != nullptr) return decode_entry(memtable_key);
    return decode_internal(internal_key.data(), internal_key.size());
  }

  const SkipListRep* rep_;
  const Node* node_ = nullptr;
};

rocksdb::MemTableRep::Iterator* SkipListRep::GetIterator(rocksdb::Arena* arena) {
  static_assert(alignof(Iter) <= alignof(std::max_align_t), "the arena aligns to max_align_t");
  if (arena == nullptr) return new Iter(this);
  void* mem = arena->AllocateAligned(sizeof(Iter), 0, nullptr);
  return new (mem) Iter(this);
}

std::shared_ptr<rocksdb::MemTableRepFactory> skip_list_rep_factory(const rocksdb::Comparator* comparator) {
  if (comparator != rocksdb::BytewiseComparator()) return nullptr;
  return std::make_shared<SkipListRepFactory>();
}

}  // namespace mirvak::kv::embedded
