// Shared pieces of the Store's mailbox, ACL, flag and message operations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/bytes.hpp"
#include "kv/transaction.hpp"
#include "store/blobs/blob.hpp"
#include "store/error.hpp"

namespace mirvak::store::detail {

// A kv or store result as a store result (kv errors become Fdb). Coroutine
// bodies use it as `co_return lift(co_await ...)`: GCC 12 cannot compile
// co_await inside MIRVAK_CO_TRY's statement expression.
template <class T, class E>
std::expected<T, StoreError> lift(std::expected<T, E> r) {
  if (!r) return std::unexpected(StoreError(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The raw bytes of a blob id as a key segment.
inline std::span<const std::uint8_t, 32> raw32(const BlobId& id) {
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(id.raw().data()),
                                           32);
}

// The first 8 bytes of a counter value, little-endian (shorter values are
// zero-extended).
inline std::uint64_t le_first8(std::string_view v) { return core::le_counter(v.substr(0, 8)); }

// Adds 1 to a state counter and reads it back with a plain read: the value
// seen is this change's sequence (1 when the key reads absent). The read puts
// the counter into the read conflict set, so two overlapping changes of one
// account conflict and one reruns: every committed change gets its own value.
inline boost::asio::awaitable<kv::Result<std::uint64_t>> bump_state(kv::Transaction& tr,
                                                                    const std::string& key) {
  tr.atomic_add(key, std::int64_t{1});
  auto v = co_await tr.get(key);
  if (!v) co_return std::unexpected(std::move(v).error());
  co_return *v ? le_first8(**v) : std::uint64_t{1};
}

// Adds 1 to a state counter without reading it, the counter still named as
// read. Every writer of an account's state either reads it or names it so:
// then a commit that changed the state is the only one at its version to
// have done so (FoundationDB fails the later of two such commits in one
// batch), which the single-message append relies on when it takes the state
// its predecessor in turn committed instead of reading it (append.cpp).
inline void raise_state(kv::Transaction& tr, const std::string& key) {
  tr.add_read_conflict_key(key);
  tr.atomic_add(key, std::int64_t{1});
}

// The exclusive end of a prefix that ends in 0x00: the same bytes with the
// last one raised to 0x01.
inline std::string bump_last(std::string prefix) {
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

}  // namespace mirvak::store::detail
