// The JMAP Mailbox methods and Email/query: each is one row of the
// dispatcher's method table (all bind the call's account).
//
//   Mailbox/get           the account's own mailboxes (the ones IMAP LIST
//                         shows), id = the full path with "/" as delimiter
//   Mailbox/set           create, rename/move, metadata, destroy
//   Mailbox/query         filter and sort of those rows, one page of ids
//   Mailbox/changes,
//   Mailbox/queryChanges  not tracked: cannotCalculateChanges
//   Email/query           filter and sort over the account's messages; the
//                         plain newest-first query of one mailbox reads only
//                         its UID list
//   Email/queryChanges    not tracked: cannotCalculateChanges
#pragma once

#include "jmap/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace mirvak::jmap {

// Creates the special-use mailboxes (Drafts, Sent, Trash, Junk, Archive)
// whose role no mailbox of the account holds, as Mailbox/get and IMAP LIST
// do; idempotent, a failure is logged and changes nothing. Email/set,
// Email/import and the session call it, so a client finds them before it
// ever lists mailboxes. (Email/query does not need them: a mailbox that is
// not there and an empty one give the same answer.)
boost::asio::awaitable<void> provision_special_use(const store::Store& store, const std::string& tenant,
                                                   const std::string& account);

boost::asio::awaitable<boost::json::value> mailbox_get(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> mailbox_set(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> mailbox_query(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> mailbox_changes(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_query(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_query_changes(const CallContext& ctx, boost::json::value arguments);

}  // namespace mirvak::jmap
