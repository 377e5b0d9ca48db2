/*
 * Folds a key's operands, in list order, onto its existing value through apply_add, and hands out
 * one operator instance shared by all callers.
 */
#include "kv/embedded/add_operator.hpp"

#include "kv/embedded/write_set.hpp"

#include <optional>
#include <string_view>

namespace mirvak::kv::embedded {

bool AddOperator::FullMergeV2(const MergeOperationInput& in, MergeOperationOutput* out) const {
  // Left empty when the key has no value, which keeps that case distinct from a stored empty
  // string.
  std::optional<std::string> value;
  if (in.existing_value != nullptr) value.emplace(in.existing_value->data(), in.existing_value->size());
  for (const rocksdb::Slice& operand : in.operand_list)
    value = apply_add(value, std::string_view(operand.data(), operand.size()));
  out->new_value = std::move(value).value_or(std::string());
  return true;
}

std::shared_ptr<rocksdb::MergeOperator> add_operator() {
  static const auto shared = std::make_shared<AddOperator>();
  return shared;
}

}  // namespace mirvak::kv::embedded
