// Private helpers shared by the single-message write path (append.cpp) and
// group-commit delivery (batch.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/database.hpp"
#include "store/blob.hpp"
#include "store/error.hpp"

namespace mirvak::store::detail {

// An idempotency marker for a write that carries no client append token:
// byte 0x01 and 32 hexadecimal digits. It lives in the append-token family
// of the account, where client tokens (0x21..0x7E only) can never name it.
std::string new_internal_marker();
// True for a marker made by new_internal_marker (a client token never is).
bool is_internal_marker(std::string_view token);

// Markers whose outcome is settled, waiting to be cleared by a later write
// transaction on the same database instead of a transaction of their own.
// A writer takes a few (take_settled_markers), clears them in its own
// transaction and, when that transaction did not commit, hands them back
// (settle_markers); it settles its own marker once its outcome is known.
std::vector<std::string> take_settled_markers(const kv::Database& db);
void settle_markers(const kv::Database& db, std::vector<std::string> keys);

// The zero-byte check of the key texts of one message write (tenant,
// account, mailbox and an optional accept id). Not callable from inside a
// coroutine body with a braced list (a compiler fault), hence a function.
std::expected<void, StoreError> check_write_texts(std::string_view tenant, std::string_view account,
                                                  std::string_view mailbox,
                                                  const std::optional<std::string>& audit_id);

// The first 8 bytes of a counter value as big-endian (UID counter) or
// little-endian (state counters). Absent gives `absent`; a value shorter
// than 8 bytes is Corruption naming `what`.
std::expected<std::uint64_t, StoreError> read_be_counter(const std::optional<std::string>& value,
                                                         std::uint64_t absent,
                                                         std::string_view what);
std::expected<std::uint64_t, StoreError> read_le_counter(const std::optional<std::string>& value,
                                                         std::uint64_t absent,
                                                         std::string_view what);

}  // namespace mirvak::store::detail
