/*
 * Encodes batch entries as a tag byte followed by length-prefixed strings. The free functions
 * append bare records to any string; BatchRecords puts them behind a header, counts them as they
 * arrive, and writes that count only when take() moves the bytes out.
 */
#include "kv/embedded/batch_records.hpp"

#include <algorithm>

namespace mirvak::kv::embedded {

namespace {

constexpr char kDeletion = 0x00;
constexpr char kValue = 0x01;
constexpr char kMerge = 0x02;
constexpr char kSingleDeletion = 0x07;
constexpr char kRangeDeletion = 0x0F;

void append_varint32(std::string& out, std::uint32_t v) {
  char buf[5];
  std::size_t n = 0;
  // Seven bits per byte, lowest first, the top bit set while more follow: 300 becomes 0xAC 0x02.
  // 32 bits fill at most five bytes, the size of buf.
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

void append_sized(std::string& out, std::string_view bytes) {
  append_varint32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

}  // namespace

void append_put_record(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(kValue);
  append_sized(out, key);
  append_sized(out, value);
}

void append_merge_record(std::string& out, std::string_view key, std::string_view operand) {
  out.push_back(kMerge);
  append_sized(out, key);
  append_sized(out, operand);
}

void append_delete_record(std::string& out, std::string_view key) {
  out.push_back(kDeletion);
  append_sized(out, key);
}

void append_single_delete_record(std::string& out, std::string_view key) {
  out.push_back(kSingleDeletion);
  append_sized(out, key);
}

void append_delete_range_record(std::string& out, std::string_view begin, std::string_view end) {
  out.push_back(kRangeDeletion);
  append_sized(out, begin);
  append_sized(out, end);
}

BatchRecords::BatchRecords(std::size_t reserve) {
  rep_.reserve(std::max(reserve, kHeaderBytes));
  // Holds the header's place so records start at byte 12.
  rep_.assign(kHeaderBytes, '\0');
}

std::string BatchRecords::take() {
  // Little-endian on any host: a count of 258 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) rep_[8 + i] = static_cast<char>((count_ >> (8 * i)) & 0xFF);
  count_ = 0;
  return std::move(rep_);
}

}  // namespace mirvak::kv::embedded
