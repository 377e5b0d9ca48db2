// Invitations to self-service sign-up.
//
// An invitation admits a bounded number of sign-ups into one tenant's mail
// domain, optionally until an expiry time, and carries the quota of each
// account made with it. The server never stores a code: the record lives
// under the SHA-256 digest (domain-separated) of the code's normalised form,
// its ASCII letters (lower-cased) and digits, so "AB12-CD34" and " ab12 cd34 "
// are the same code. Records are made by a separate tool; the server only
// takes a use (`consume_invite`) and gives one back (`refund_invite`).
//
// Record (compact JSON, members in this order):
//   {"id":..,"tenant_id":..,"domain":..,"quota_bytes":<u64>,"expires_at":<secs>|null,
//    "max_uses":<u32>,"used":<u32>,"note":..,"created_at":<secs>}
// "id" may be missing (empty), "expires_at" missing or null (never expires);
// every other member is required; unknown members are ignored and dropped
// when the record is written back.
#pragma once

#include "admin/registry/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::admin::account {

struct InviteRecord {
  std::string id;
  std::string tenant_id;
  std::string domain;
  std::uint64_t quota_bytes = 0;
  std::optional<std::int64_t> expires_at;  // Unix seconds from which it admits nobody
  std::uint32_t max_uses = 0;
  std::uint32_t used = 0;
  std::string note;
  std::int64_t created_at = 0;

  std::string to_json() const;
  static std::optional<InviteRecord> from_json(std::string_view json);
  friend bool operator==(const InviteRecord&, const InviteRecord&) = default;
};

// Why a use was refused; `invite_error_name` gives the word that is logged.
enum class InviteError { Unknown, Expired, Exhausted };
std::string_view invite_error_name(InviteError e);

// The 32-byte digest under which the invitation of `code` is stored.
std::string code_hash(std::string_view code);
// The store key of the invitation of `code`.
std::string invite_key(std::string_view code);

// Exhausted first (used not below max_uses), then expired (now not below
// expires_at), else usable.
std::expected<void, InviteError> invite_usable(const InviteRecord& record, std::int64_t now);

// Local parts sign-up never hands out (postmaster, abuse, noreply, ...):
// trimmed, ASCII lower-cased, compared exactly.
bool is_reserved(std::string_view local_part);

// Takes one use and gives the record as written (its `used` counts this
// use). A missing or undecodable record, and a store failure (logged), give
// Unknown.
boost::asio::awaitable<std::expected<InviteRecord, InviteError>> consume_invite(const ProvisionRegistry& registry,
                                                                              std::string code);
// Gives back one use (never below 0). Missing or undecodable records stay
// untouched; a store failure is dropped.
boost::asio::awaitable<void> refund_invite(const ProvisionRegistry& registry, std::string code);

// Reads the record without writing anything: nothing when it is missing,
// undecodable or the store fails.
boost::asio::awaitable<std::optional<InviteRecord>> peek_invite(const ProvisionRegistry& registry,
                                                                std::string code);

}  // namespace mirvak::admin::account
