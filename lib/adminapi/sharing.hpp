// Handlers of the mailbox sharing admin routes: the ACL rows of an account's
// mailboxes and its sharing index, the very records the IMAP ACL commands,
// MYRIGHTS and LIST read and write (through the store's ACL operations).
//
//   GET    /accounts/{account_id}/acl   grants made by the account and the
//                                       mailboxes shared with it
//   PUT    /accounts/{account_id}/acl   AclSetBody -> the grantee's new rights
//                                       on one mailbox ({"removed":true} when none are left)
//   DELETE /accounts/{account_id}/acl?mailbox=..&identifier=..
//                                       revokes the grantee's row
//
// The grantee is an active, locked or maintenance account of the owner's
// own tenant, named by any address it answers to. A node without a message
// store answers 501. Failures are problem documents.
#pragma once

#include "adminapi/frame.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::adminapi {

// The PUT body; a member left out is empty.
struct AclSetBody {
  std::string mailbox;
  std::string identifier;
  std::string rights;
};
void json_fields(core::JsonFields& f, AclSetBody& r);

namespace sharing_api {

// The longest mailbox name or identifier the routes take, in UTF-8 bytes.
inline constexpr std::size_t kMaxTextBytes = 320;
// The most mailboxes of one account whose grants the read shows.
inline constexpr std::size_t kMaxMailboxes = 512;

// A trimmed text the routes take: 1 to kMaxTextBytes bytes of UTF-8 without
// control characters (U+0000..U+001F, U+007F..U+009F).
bool usable_text(std::string_view trimmed);
// The caller as audit fields name it: "client:" + the authenticated caller,
// "unauthenticated" when authentication is off, "unattributed" (logged as an
// error) when the request passed no bearer layer.
std::string caller_actor(const http::Request& r);
// A grant time as "YYYY-MM-DDTHH:MM:SSZ" in UTC; negative times read as 0.
std::string granted_at_text(std::int64_t secs);

using Handler = boost::asio::awaitable<http::Response>;

Handler get_account_acl(const AdminState& s, http::Request& r);
Handler set_account_acl(const AdminState& s, http::Request& r);
Handler delete_account_acl(const AdminState& s, http::Request& r);

}  // namespace sharing_api

}  // namespace mirvak::adminapi
