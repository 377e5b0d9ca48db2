// The write-batch bytes the engine builds itself must be exactly what
// rocksdb::WriteBatch builds for the same writes (the committer hands them
// to RocksDB as a batch's contents), and RocksDB must read them back as
// those writes.
#include "kv/embedded/batch_records.hpp"

#include <gtest/gtest.h>

#include <rocksdb/write_batch.h>

#include <string>
#include <vector>

namespace {

using mirvak::kv::embedded::append_delete_range_record;
using mirvak::kv::embedded::append_delete_record;
using mirvak::kv::embedded::append_merge_record;
using mirvak::kv::embedded::append_put_record;
using mirvak::kv::embedded::append_single_delete_record;
using mirvak::kv::embedded::BatchRecords;

// One batch operation as plain data, so that the list a case starts from and the list Reader
// collects can be compared directly.
struct Write {
  enum Kind { put, erase, erase_range, merge, erase_once } kind;
  std::string a, b;  // key and value (a merge: its operand), or begin and end
  // Compares the kind and both strings, so an erase or erase_once must leave `b` empty: Reader
  // records "" there, and any other value would fail the round trip.
  bool operator==(const Write&) const = default;
};

// What RocksDB reads out of a batch.
struct Reader : rocksdb::WriteBatch::Handler {
  // In the order Iterate visits the records, which the final comparison relies on.
  std::vector<Write> seen;
  rocksdb::Status PutCF(std::uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
    // Column family 0 is RocksDB's default one. EXPECT and not ASSERT, since a fatal assertion
    // returns without a value and this method has to return a Status.
    EXPECT_EQ(cf, 0u);
    seen.push_back({Write::put, key.ToString(), value.ToString()});
    return rocksdb::Status::OK();
  }
  rocksdb::Status DeleteCF(std::uint32_t cf, const rocksdb::Slice& key) override {
    EXPECT_EQ(cf, 0u);
    seen.push_back({Write::erase, key.ToString(), ""});
    return rocksdb::Status::OK();
  }
  rocksdb::Status SingleDeleteCF(std::uint32_t cf, const rocksdb::Slice& key) override {
    EXPECT_EQ(cf, 0u);
    seen.push_back({Write::erase_once, key.ToString(), ""});
    return rocksdb::Status::OK();
  }
  rocksdb::Status MergeCF(std::uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
    EXPECT_EQ(cf, 0u);
    seen.push_back({Write::merge, key.ToString(), value.ToString()});
    return rocksdb::Status::OK();
  }
  rocksdb::Status DeleteRangeCF(std::uint32_t cf, const rocksdb::Slice& begin, const rocksdb::Slice& end) override {
    EXPECT_EQ(cf, 0u);
    seen.push_back({Write::erase_range, begin.ToString(), end.ToString()});
    return rocksdb::Status::OK();
  }
};

// Drives the builder one write at a time, through its own method where this test has one to call,
// otherwise by encoding the record first and appending it.
void feed(BatchRecords& out, const Write& w) {
  switch (w.kind) {
    case Write::put: out.put(w.a, w.b); break;
    case Write::erase: out.erase(w.a); break;
    case Write::erase_range: out.erase_range(w.a, w.b); break;
    case Write::erase_once: {
      std::string record;
      append_single_delete_record(record, w.a);
      // The 1 is the number of records in the string; it has to agree with the bytes, because the
      // test checks the builder's total count.
      out.append(record, 1);
      break;
    }
    case Write::merge: {
      // Merges only ever come encoded by their commit.
      std::string record;
      append_merge_record(record, w.a, w.b);
      out.append(record, 1);
      break;
    }
  }
}

// The counterpart of `feed` for a bare string: it adds the record's bytes and keeps no count, so
// the caller must pass the count on to `append`.
void encode(std::string& out, const Write& w) {
  switch (w.kind) {
    case Write::put: append_put_record(out, w.a, w.b); break;
    case Write::erase: append_delete_record(out, w.a); break;
    case Write::erase_range: append_delete_range_record(out, w.a, w.b); break;
    case Write::merge: append_merge_record(out, w.a, w.b); break;
    case Write::erase_once: append_single_delete_record(out, w.a); break;
  }
}

TEST(KvBatchRecords, SameBytesAsWriteBatchAndReadBackAsWritten) {
  // Lengths on both sides of every varint32 width (1, 2 and 3 bytes), empty
  // keys and values, and key bytes 00 and FF.
  const std::string k127(127, 'k'), k128(128, 'k'), v16383(16383, 'v'), v16384(16384, 'v');
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "a".
  const std::string binary("a\0b\xff\x00z", 6);
  const std::vector<std::vector<Write>> cases = {
      {},
      {{Write::put, "key", "value"}},
      {{Write::put, "", ""}, {Write::erase, "", ""}},
      {{Write::put, k127, v16383}, {Write::put, k128, v16384}, {Write::erase, k128, ""}},
      {{Write::erase_range, "a", "b"}, {Write::put, "a/1", ""}, {Write::erase, binary, ""}},
      {{Write::put, binary, binary}, {Write::erase_range, binary, k128}, {Write::erase_range, "", "\xff"}},
      {{Write::put, std::string(70000, 'x'), std::string(100000, 'y')}},
      {{Write::merge, "n", std::string("\x01\0\0\0\0\0\0\0", 8)}, {Write::erase, "n", ""},
       {Write::merge, binary, ""}, {Write::merge, k128, v16384}},
      {{Write::put, "m", ""}, {Write::erase_once, "m", ""}, {Write::erase_once, k128, ""},
       {Write::erase_once, binary, ""}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const std::vector<Write>& writes = cases[c];
    rocksdb::WriteBatch expected;
    for (const Write& w : writes) {
      // Merge is the fallback, so a kind added to Write needs a branch of its own here.
      rocksdb::Status s = w.kind == Write::put           ? expected.Put(w.a, w.b)
                          : w.kind == Write::erase       ? expected.Delete(w.a)
                          : w.kind == Write::erase_range ? expected.DeleteRange(w.a, w.b)
                          : w.kind == Write::erase_once  ? expected.SingleDelete(w.a)
                                                         : expected.Merge(w.a, w.b);
      ASSERT_TRUE(s.ok());
    }
    // Record by record, and with the first half encoded apart and appended
    // in one piece, as a commit's records are.
    BatchRecords direct, spliced;
    for (const Write& w : writes) feed(direct, w);
    // Rounds down: four writes split into two and two, while a single write gives 0, so `spliced`
    // then also covers appending an empty string with a count of 0.
    const std::size_t half = writes.size() / 2;
    std::string apart;
    for (std::size_t i = 0; i < half; ++i) encode(apart, writes[i]);
    spliced.append(apart, static_cast<std::uint32_t>(half));
    // Continues at `half`, so both builders receive the same writes in the same order.
    for (std::size_t i = half; i < writes.size(); ++i) feed(spliced, writes[i]);

    for (BatchRecords* built : {&direct, &spliced}) {
      // Count and size are checked before `take()`, so neither depends on what the builder holds
      // afterwards.
      EXPECT_EQ(built->count(), writes.size());
      EXPECT_EQ(built->size(), expected.GetDataSize());
      const std::string bytes = built->take();
      // The whole representation is compared, including the header with its sequence number and
      // record count.
      EXPECT_EQ(bytes, expected.Data());
      // Braces, because with parentheses this line would declare a function.
      rocksdb::WriteBatch batch{std::string(bytes)};
      // This count comes from the header inside the bytes, not from the builder.
      EXPECT_EQ(batch.Count(), writes.size());
      // A fresh Reader for each builder, so `seen` starts empty.
      Reader reader;
      ASSERT_TRUE(batch.Iterate(&reader).ok());
      EXPECT_EQ(reader.seen, writes);
    }
  }
}

}  // namespace
