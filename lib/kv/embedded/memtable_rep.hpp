// The memtable of the embedded engine: a skip list with one writer (the
// applier) and any number of lock-free readers, that orders RocksDB's
// internal keys itself (user key bytes, then the sequence/type trailer
// descending) instead of through the comparator's virtual calls.
//
// It is only right for a column family whose comparator is RocksDB's
// bytewise one: the factory is given the comparator and refuses others.
#pragma once

#include <rocksdb/comparator.h>
#include <rocksdb/memtablerep.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mirvak::kv::embedded {

class SkipListRep : public rocksdb::MemTableRep {
 public:
  static constexpr int kMaxHeight = 12;

  // `allocator` gives the nodes' memory (through MemTableRep::Allocate);
  // a subclass may give it instead by overriding allocate_bytes.
  explicit SkipListRep(rocksdb::Allocator* allocator);

  rocksdb::KeyHandle Allocate(std::size_t len, char** buf) override;
  void Insert(rocksdb::KeyHandle handle) override;
  // False, and nothing inserted, when an entry of the same internal key is
  // there already.
  bool InsertKey(rocksdb::KeyHandle handle) override;
  bool Contains(const char* key) const override;
  // Calls `callback` with the entries from the first at or after the key
  // until it returns false (RocksDB's default makes an iterator each time,
  // and never frees it).
  void Get(const rocksdb::LookupKey& k, void* callback_args, bool (*callback_func)(void*, const char*)) override;
  std::size_t ApproximateMemoryUsage() override { return 0; }
  Iterator* GetIterator(rocksdb::Arena* arena = nullptr) override;

  // Entries in the list, and iterators not yet destroyed (for tests).
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }
  int live_iterators() const { return live_iterators_.load(std::memory_order_relaxed); }

  struct Node;
  // An internal key taken apart: the user key and the trailer.
  struct Key {
    const char* user;
    std::size_t user_len;
    std::uint64_t trailer;
  };

  // The first node at or after `k`, the last before it, the last at or
  // before it, the last of all (nullptr for none). Safe on any thread.
  const Node* find_ge(const Key& k) const;
  const Node* find_lt(const Key& k) const;
  const Node* find_le(const Key& k) const;
  const Node* find_last() const;
  const Node* first() const;
  static const Node* next(const Node* n);
  static const char* entry(const Node* n);

 protected:
  virtual char* allocate_bytes(std::size_t n);

 private:
  class Iter;
  int random_height();
  void find_splice(const Key& k, int top);

  Node* head_;
  std::atomic<int> max_height_{1};
  std::atomic<std::size_t> count_{0};
  mutable std::atomic<int> live_iterators_{0};
  // Writer only: the last insert's predecessors at every level, so that an
  // insert next to the one before searches only the levels it must.
  Node* prev_[kMaxHeight];
  std::uint64_t rnd_;
  alignas(8) char head_space_[16 + 8 * kMaxHeight];
};

class SkipListRepFactory : public rocksdb::MemTableRepFactory {
 public:
  static const char* kClassName() { return "MirvakSkipListRepFactory"; }
  const char* Name() const override { return kClassName(); }
  using MemTableRepFactory::CreateMemTableRep;
  rocksdb::MemTableRep* CreateMemTableRep(const rocksdb::MemTableRep::KeyComparator&, rocksdb::Allocator* allocator,
                                          const rocksdb::SliceTransform*, rocksdb::Logger*) override {
    return new SkipListRep(allocator);
  }
  bool IsInsertConcurrentlySupported() const override { return false; }
  bool CanHandleDuplicatedKey() const override { return true; }
};

// The factory for a column family ordered by `comparator`; nullptr when
// that is not the bytewise comparator (the rep's order would be wrong).
std::shared_ptr<rocksdb::MemTableRepFactory> skip_list_rep_factory(const rocksdb::Comparator* comparator);

}  // namespace mirvak::kv::embedded
