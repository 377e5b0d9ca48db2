// RocksDB write-batch contents built as plain bytes.
//
// A rocksdb::WriteBatch is a byte string: a 12-byte header (the sequence
// number, fixed64, which the write fills in, and the entry count, fixed32)
// followed by one record per entry; for the default column family a put is
// 0x01, varint32 key length, key, varint32 value length, value; a delete is
// 0x00, varint32 key length, key (a single delete the same with 0x07); a
// merge (an atomic add's operand) is 0x02, then key and operand as the
// put's; a range delete is 0x0F, then begin and end as the put's key and
// value. That is also the write-ahead log's format, so it does not change
// between RocksDB versions (the unit test compares these bytes with
// WriteBatch's own).
//
// Commits encode the records of their own writes on their own threads
// (CommitRequest::encode); the committer then appends each commit's records
// to its group's batch in one copy instead of one WriteBatch call per key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::kv::embedded {

// Records without a header.
void append_put_record(std::string& out, std::string_view key, std::string_view value);
void append_merge_record(std::string& out, std::string_view key, std::string_view operand);
void append_delete_record(std::string& out, std::string_view key);
// A single delete (0x07, then the key as the put's): for a key written by
// one put since its last removal, whose put it cancels where the two meet
// in a flush or merge, leaving neither behind.
void append_single_delete_record(std::string& out, std::string_view key);
void append_delete_range_record(std::string& out, std::string_view begin, std::string_view end);

// A batch's contents under construction: header, then records.
class BatchRecords {
 public:
  static constexpr std::size_t kHeaderBytes = 12;

  explicit BatchRecords(std::size_t reserve = 0);
  void put(std::string_view key, std::string_view value) {
    append_put_record(rep_, key, value);
    ++count_;
  }
  void erase(std::string_view key) {
    append_delete_record(rep_, key);
    ++count_;
  }
  void erase_range(std::string_view begin, std::string_view end) {
    append_delete_range_record(rep_, begin, end);
    ++count_;
  }
  // Records encoded by the append_*_record functions, `count` of them.
  void append(std::string_view records, std::uint32_t count) {
    rep_.append(records);
    count_ += count;
  }
  std::uint32_t count() const { return count_; }
  // Bytes so far, header included (what WriteBatch::GetDataSize says).
  std::size_t size() const { return rep_.size(); }
  // The contents, count filled in, for rocksdb::WriteBatch(std::string&&).
  // Leaves this empty (no header): use once.
  std::string take();

 private:
  std::string rep_;
  std::uint32_t count_ = 0;
};

}  // namespace mirvak::kv::embedded
