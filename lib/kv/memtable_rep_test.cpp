// The engine's own memtable skip list: the order of RocksDB's internal key
// comparator over bytewise user keys, iterators both ways, readers on other
// threads while the writer inserts, and a database that uses it reading
// back exactly what one with RocksDB's own memtable reads.
#include "kv/embedded/memtable_rep.hpp"

#include <gtest/gtest.h>

#include <rocksdb/comparator.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using mirvak::kv::embedded::SkipListRep;

// The rep with memory of its own instead of a memtable's allocator.
class TestRep : public SkipListRep {
 public:
  TestRep() : SkipListRep(nullptr) {}

 protected:
  char* allocate_bytes(std::size_t n) override {
    blocks_.push_back(std::make_unique<char[]>(n));
    return blocks_.back().get();
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
};

struct IKey {
  std::string user;
  std::uint64_t seq;
  int type;
  std::uint64_t trailer() const { return seq << 8 | static_cast<std::uint64_t>(type); }
  // RocksDB's internal order: user key ascending, then trailer descending.
  bool operator<(const IKey& o) const {
    if (int c = user.compare(o.user); c != 0) return c < 0;
    return trailer() > o.trailer();
  }
  bool operator==(const IKey& o) const { return user == o.user && trailer() == o.trailer(); }
  std::string internal() const {
    std::string s = user;
    const std::uint64_t t = trailer();
    s.append(reinterpret_cast<const char*>(&t), 8);
    return s;
  }
  // What the memtable writes: varint32 key length, key, varint32 value length, value.
  std::string entry() const {
    std::string s;
    auto varint = [&s](std::uint32_t v) {
      while (v >= 0x80) {
        s.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
      }
      s.push_back(static_cast<char>(v));
    };
    const std::string ik = internal();
    varint(static_cast<std::uint32_t>(ik.size()));
    s += ik;
    const std::string value = "v" + std::to_string(seq);
    varint(static_cast<std::uint32_t>(value.size()));
    s += value;
    return s;
  }
};

IKey decode(const char* entry) {
  const rocksdb::Slice ik = rocksdb::GetLengthPrefixedSlice(entry);
  std::uint64_t t;
  std::memcpy(&t, ik.data() + ik.size() - 8, 8);
  return IKey{std::string(ik.data(), ik.size() - 8), t >> 8, static_cast<int>(t & 0xff)};
}

bool insert(SkipListRep& rep, const IKey& k) {
  const std::string e = k.entry();
  char* buf = nullptr;
  auto handle = rep.Allocate(e.size(), &buf);
  std::memcpy(buf, e.data(), e.size());
  return rep.InsertKey(handle);
}

// User keys that share heads, are prefixes of each other, are empty, and
// hold bytes on both sides of 0x80 (a signed comparison would misorder them).
std::string random_user_key(std::mt19937_64& rng) {
  static const char alphabet[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xff'};
  std::string s = (rng() % 4 == 0) ? std::string() : std::string("\x15p");
  const std::size_t n = rng() % 6;
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % sizeof alphabet]);
  if (rng() % 3 == 0) s += std::string(200 + rng() % 100, 'x');  // a key length over one varint byte
  return s;
}

std::vector<IKey> distinct_keys(std::size_t n, std::mt19937_64& rng) {
  std::set<IKey> seen;
  std::vector<IKey> keys;
  while (keys.size() < n) {
    IKey k{random_user_key(rng), rng() % 50, static_cast<int>(rng() % 2)};
    if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

enum class Order { random, ascending, descending, sorted_runs };

TEST(MemtableRep, HoldsTheInternalKeyOrderWhateverTheInsertOrder) {
  for (Order order : {Order::random, Order::ascending, Order::descending, Order::sorted_runs}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::mt19937_64 rng(1234 + static_cast<int>(order));
    auto keys = distinct_keys(3000, rng);
    switch (order) {
      case Order::random: break;
      case Order::ascending: std::sort(keys.begin(), keys.end()); break;
      case Order::descending: std::sort(keys.rbegin(), keys.rend()); break;
      case Order::sorted_runs:  // deliveries: runs of keys in order, the runs in no order
        for (std::size_t i = 0; i < keys.size(); i += 40)
          std::sort(keys.begin() + i, keys.begin() + std::min(i + 40, keys.size()));
        break;
    }
    TestRep rep;
    std::set<IKey> oracle;
    for (const auto& k : keys) {
      ASSERT_TRUE(insert(rep, k));
      oracle.insert(k);
    }
    // The same internal key again (another value) is refused.
    for (std::size_t i = 0; i < keys.size(); i += 97) EXPECT_FALSE(insert(rep, keys[i]));
    EXPECT_EQ(rep.size(), oracle.size());

    std::unique_ptr<rocksdb::MemTableRep::Iterator> it(rep.GetIterator());
    std::vector<IKey> forward, backward;
    for (it->SeekToFirst(); it->Valid(); it->Next()) forward.push_back(decode(it->key()));
    for (it->SeekToLast(); it->Valid(); it->Prev()) backward.push_back(decode(it->key()));
    const std::vector<IKey> expected(oracle.begin(), oracle.end());
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, std::vector<IKey>(expected.rbegin(), expected.rend()));

    // Seek and SeekForPrev on keys that are there and keys that are not.
    for (int probe = 0; probe < 2000; ++probe) {
      const IKey target = (probe % 2 == 0) ? keys[rng() % keys.size()]
                                           : IKey{random_user_key(rng), rng() % 50, static_cast<int>(rng() % 2)};
      const std::string ik = target.internal();
      const bool present = oracle.count(target) > 0;
      const std::string entry = target.entry();
      EXPECT_EQ(rep.Contains(entry.data()), present);
      auto ge = oracle.lower_bound(target);
      it->Seek(rocksdb::Slice(ik), probe % 3 == 0 ? entry.data() : nullptr);
      ASSERT_EQ(it->Valid(), ge != oracle.end());
      if (it->Valid()) {
        EXPECT_EQ(decode(it->key()), *ge);
      }
      auto gt = oracle.upper_bound(target);
      it->SeekForPrev(rocksdb::Slice(ik), nullptr);
      ASSERT_EQ(it->Valid(), gt != oracle.begin());
      if (it->Valid()) {
        EXPECT_EQ(decode(it->key()), *std::prev(gt));
        it->Prev();  // a Prev from a sought position
        ASSERT_EQ(it->Valid(), std::prev(gt) != oracle.begin());
        if (it->Valid()) {
          EXPECT_EQ(decode(it->key()), *std::prev(gt, 2));
        }
      }
    }
  }
}

TEST(MemtableRep, EmptyHasNothingToIterate) {
  TestRep rep;
  std::unique_ptr<rocksdb::MemTableRep::Iterator> it(rep.GetIterator());
  const std::string ik = IKey{"a", 1, 1}.internal();
  it->SeekToFirst();
  EXPECT_FALSE(it->Valid());
  it->SeekToLast();
  EXPECT_FALSE(it->Valid());
  it->Seek(ik, nullptr);
  EXPECT_FALSE(it->Valid());
  it->SeekForPrev(ik, nullptr);
  EXPECT_FALSE(it->Valid());
  EXPECT_FALSE(rep.Contains(IKey{"a", 1, 1}.entry().data()));
}

// Readers walk and search the list while the one writer inserts: every
// entry a reader reaches is whole, the walk is in order, and every entry
// inserted before the reader looked is found.
TEST(MemtableRep, ReadersOnOtherThreadsSeeAConsistentList) {
  std::mt19937_64 rng(99);
  const auto keys = distinct_keys(20000, rng);
  TestRep rep;
  std::atomic<std::size_t> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 local(r);
      std::unique_ptr<rocksdb::MemTableRep::Iterator> it(rep.GetIterator());
      while (!done.load()) {
        const std::size_t n = published.load(std::memory_order_acquire);
        std::size_t seen = 0;
        IKey last;
        bool first = true;
        for (it->SeekToFirst(); it->Valid(); it->Next(), ++seen) {
          IKey k = decode(it->key());
          const rocksdb::Slice ik = rocksdb::GetLengthPrefixedSlice(it->key());
          const rocksdb::Slice value = rocksdb::GetLengthPrefixedSlice(ik.data() + ik.size());
          if (value.ToString() != "v" + std::to_string(k.seq)) ++failures;
          if (!first && !(last < k)) ++failures;
          last = std::move(k);
          first = false;
        }
        if (seen < n) ++failures;
        for (int i = 0; n > 0 && i < 50; ++i) {
          const IKey& k = keys[local() % n];
          if (!rep.Contains(k.entry().data())) ++failures;
          it->Seek(k.internal(), nullptr);
          if (!it->Valid() || !(decode(it->key()) == k)) ++failures;
          it->Prev();  // whatever is before it, it is before it
          if (it->Valid() && !(decode(it->key()) < k)) ++failures;
        }
      }
    });
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    insert(rep, keys[i]);
    published.store(i + 1, std::memory_order_release);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rep.size(), keys.size());
}

TEST(MemtableRep, OnlyForTheBytewiseComparator) {
  EXPECT_NE(mirvak::kv::embedded::skip_list_rep_factory(rocksdb::BytewiseComparator()), nullptr);
  EXPECT_EQ(mirvak::kv::embedded::skip_list_rep_factory(rocksdb::ReverseBytewiseComparator()), nullptr);
}

// Remembers the reps it makes (alive while their database runs without flushes).
struct CountingFactory : mirvak::kv::embedded::SkipListRepFactory {
  std::vector<SkipListRep*> made;
  using SkipListRepFactory::CreateMemTableRep;
  rocksdb::MemTableRep* CreateMemTableRep(const rocksdb::MemTableRep::KeyComparator& cmp, rocksdb::Allocator* a,
                                          const rocksdb::SliceTransform* t, rocksdb::Logger* l) override {
    auto* rep = static_cast<SkipListRep*>(SkipListRepFactory::CreateMemTableRep(cmp, a, t, l));
    made.push_back(rep);
    return rep;
  }
};

// The same writes (puts, deletes, range deletions, under snapshots) into a
// database with RocksDB's memtable and one with ours, memtables only or
// flushed now and then: reads at every snapshot, both directions, agree.
TEST(MemtableRep, ADatabaseReadsAsWithRocksdbsOwnMemtable) {
  for (bool flushes : {false, true}) {
    SCOPED_TRACE(flushes);
    const auto base = std::filesystem::temp_directory_path() / ("mirvak-memrep-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    rocksdb::DB* dbs[2] = {nullptr, nullptr};
    auto factory = std::make_shared<CountingFactory>();
    for (int i = 0; i < 2; ++i) {
      rocksdb::Options o;
      o.create_if_missing = true;
      o.memtable_whole_key_filtering = true;
      o.memtable_prefix_bloom_size_ratio = 0.02;
      o.allow_concurrent_memtable_write = false;
      o.write_buffer_size = flushes ? 256u << 10 : 64u << 20;
      if (i == 1) o.memtable_factory = factory;
      const auto s = rocksdb::DB::Open(o, (base / std::to_string(i)).string(), &dbs[i]);
      ASSERT_TRUE(s.ok()) << s.ToString();
    }
    std::mt19937_64 rng(flushes ? 5 : 6);
    std::vector<std::string> users;
    for (int i = 0; i < 250; ++i) users.push_back(random_user_key(rng) + std::to_string(i % 37));
    std::vector<const rocksdb::Snapshot*> snaps[2];
    for (int round = 0; round < 60; ++round) {
      rocksdb::WriteBatch batch;
      for (int w = 0; w < 200; ++w) {
        const std::string& k = users[rng() % users.size()];
        const auto dice = rng() % 100;
        if (dice < 10) {
          batch.Delete(k);
        } else if (w == 0 && round % 3 == 0) {
          batch.DeleteRange(std::min(k, users[w]), std::max(k, users[w]));
        } else {
          batch.Put(k, "r" + std::to_string(round) + "w" + std::to_string(w));
        }
      }
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(dbs[i]->Write(rocksdb::WriteOptions(), &batch).ok());
        if (round % 10 == 0) snaps[i].push_back(dbs[i]->GetSnapshot());
      }
    }
    auto read_all = [&](rocksdb::DB* db, const rocksdb::Snapshot* snap) {
      rocksdb::ReadOptions ro;
      ro.snapshot = snap;
      std::vector<std::string> out;
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro));
      for (it->SeekToFirst(); it->Valid(); it->Next()) out.push_back(it->key().ToString() + "=" + it->value().ToString());
      out.push_back("|");
      for (it->SeekToLast(); it->Valid(); it->Prev()) out.push_back(it->key().ToString());
      for (const auto& u : users) {
        std::string v;
        out.push_back(db->Get(ro, u, &v).ok() ? v : "-");
        it->Seek(u);
        out.push_back(it->Valid() ? it->key().ToString() : "end");
        it->SeekForPrev(u);
        out.push_back(it->Valid() ? it->key().ToString() : "begin");
      }
      return out;
    };
    EXPECT_EQ(read_all(dbs[0], nullptr), read_all(dbs[1], nullptr));
    for (std::size_t s = 0; s < snaps[0].size(); ++s)
      EXPECT_EQ(read_all(dbs[0], snaps[0][s]), read_all(dbs[1], snaps[1][s])) << "snapshot " << s;
    // Point reads and iterators leave no iterator of the rep behind.
    if (!flushes) {
      ASSERT_FALSE(factory->made.empty());
      for (const auto* rep : factory->made) EXPECT_EQ(rep->live_iterators(), 0);
    }
    for (int i = 0; i < 2; ++i) {
      for (auto* s : snaps[i]) dbs[i]->ReleaseSnapshot(s);
      delete dbs[i];
    }
    std::filesystem::remove_all(base);
  }
}

}  // namespace
