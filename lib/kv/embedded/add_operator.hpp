// Atomic adds as RocksDB merges.
//
// The engine writes each operand of an atomic add as a merge record instead
// of reading the key's value on the committer and writing the sum: RocksDB
// sums the operands, in order, onto the value below them when the key is
// read, flushed or compacted (little-endian addition, the result as wide as
// the operand: apply_add in write_set.hpp). Every database the engine opens
// names this operator; a database holding merge records cannot be read
// without it.
#pragma once

#include <rocksdb/merge_operator.h>

#include <memory>

namespace mirvak::kv::embedded {

class AddOperator : public rocksdb::MergeOperator {
 public:
  static const char* kClassName() { return "MirvakAddOperator"; }
  const char* Name() const override { return kClassName(); }
  bool FullMergeV2(const MergeOperationInput& in, MergeOperationOutput* out) const override;
  // Operands are not combined among themselves: an add truncates or widens
  // to its own operand's width, so only a whole chain from a known value
  // gives the sum.
  bool PartialMerge(const rocksdb::Slice&, const rocksdb::Slice&, const rocksdb::Slice&, std::string*,
                    rocksdb::Logger*) const override {
    return false;
  }
};

std::shared_ptr<rocksdb::MergeOperator> add_operator();

}  // namespace mirvak::kv::embedded
