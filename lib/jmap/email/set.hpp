// The pieces of Email/set and Email/import: one creation, one update, the
// patch normalisation, one import.
#pragma once

#include "jmap/dispatch.hpp"
#include "jmap/email/build.hpp"
#include "jmap/email/ids.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::jmap {

struct ResolvedAttachments {
  std::vector<build::Attachment> attachments;
  std::vector<std::string> upload_ids;
};

// Fetches the attachments a creation object names (uploads or stored
// messages), or the SetError.
boost::asio::awaitable<std::expected<ResolvedAttachments, boost::json::value>> resolve_attachments(
    const store::Store& store, const std::string& tenant, const std::string& account,
    const boost::json::value& object);

// One Email/set creation: the created object {id, blobId, threadId, size}
// or a SetError. Nothing is stored unless the whole creation succeeds.
boost::asio::awaitable<std::expected<boost::json::value, boost::json::value>> create_email(
    const store::Store& store, const std::string& tenant, const std::string& account,
    const MailboxIds& mailboxes, const boost::json::value& object);

// Appends a new Email's octets to `mailbox` with its keywords' flags and its
// receivedAt (seconds; none before 1970), then marks the uploads it was made
// from as referenced at `referenced_ms`: the created object {id, blobId,
// threadId, size} or the SetError: "invalidProperties" on keywords the store
// refuses, "serverFail" (logged with the text `failure`) for anything else.
boost::asio::awaitable<std::expected<boost::json::value, boost::json::value>> store_new_email(
    const store::Store& store, const std::string& tenant, const std::string& account, const std::string& mailbox,
    std::string_view octets, std::int64_t received, const std::vector<std::string>& flags,
    const std::vector<std::string>& upload_ids, std::int64_t referenced_ms, std::string_view failure);

// fold_patch_pointers on the stored flags of mailbox:uid, or the SetError.
boost::asio::awaitable<std::expected<boost::json::object, boost::json::value>> normalize_patch(
    const boost::json::object& patch, const store::Store& store, const std::string& tenant,
    const std::string& account, const std::string& mailbox, std::uint64_t uid);

// One Email/set update: null (a move keeps the Email's id, blob id and
// thread), or the SetError (a move without the account's mailboxes: the
// store's failure that kept them).
boost::asio::awaitable<std::expected<boost::json::value, boost::json::value>> update_email(
    const store::Store& store, const std::string& tenant, const std::string& account,
    const std::expected<MailboxIds, store::StoreError>& mailboxes, const std::string& id,
    const boost::json::value& patch);

// The creation references of an Email creation or patch resolved in place:
// "#k" keys of "mailboxIds" and "mailboxIds/#k" patch pointers become the
// id of the Mailbox created as k in the Request; the "invalidProperties"
// SetError when one names no creation.
std::optional<boost::json::value> resolve_mailbox_refs(const CallContext& ctx, boost::json::value& object);

// The thread id of a stored message with Email id `id`: that of its stored
// thread, else "T" + its Email id.
boost::asio::awaitable<std::string> thread_or_own(const store::Store& store, const std::string& tenant,
                                                  const std::string& account, const std::string& mailbox,
                                                  std::uint64_t uid, const std::string& id);

// The Email id of the message just stored at mailbox:uid, or the serverFail
// SetError (logged).
boost::asio::awaitable<std::expected<std::string, boost::json::value>> stored_email_id(
    const store::Store& store, const std::string& tenant, const std::string& account, const std::string& mailbox,
    std::uint64_t uid);

// The keywords of a flag list checked before they are stored: RFC 8621
// keyword characters (the backslash of IMAP system flags allowed) and the
// store's limits; the refusal's text.
std::expected<void, std::string> check_keywords(const std::vector<std::string>& flags);

// The account's mailboxes under their ids, the INBOX always among them, or
// the store's failure: they cannot be read, or the ids of those not seen
// before cannot be stored (a store that takes no writes for now).
boost::asio::awaitable<std::expected<MailboxIds, store::StoreError>> account_mailboxes(
    const store::Store& store, const std::string& tenant, const std::string& account);

// Now in whole seconds since 1970 (0 before).
std::int64_t now_seconds();

}  // namespace mirvak::jmap
