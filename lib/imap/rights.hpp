// Where a mailbox named by a client lives and what the logged-in user may do
// there. Every command that names a mailbox, or works on the selected one,
// asks these checks first: they turn a client name into the owning account
// and the stored path (another account's mailboxes are reached through the
// shared namespace "Other Users/<owner>/<path>"), give the user's rights on
// it (all of them on their own mailboxes, else their ACL row on the owner's
// mailbox), and build the refusals the commands send. Nothing here writes
// to the store.
//
// Callers: mailbox_access for a command naming one mailbox; selected_access
// for a command on the selected mailbox (read afresh at every command, so an
// ACL change takes effect at once); locate where only the location matters
// (DELETE, RENAME); parent_gate before creating below another mailbox.
// Every store call a command makes then uses the `tenant`, `owner` and
// `path` of the Access or Location it got, so a command on a shared mailbox
// reads and writes the owner's records.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/mailboxes/acl.hpp"

namespace mirvak::imap {

struct Session;

// The shared namespace: "Other Users/<owner address>[/<path>]".
inline constexpr std::string_view kSharedPrefix = "Other Users";

// An account as the rights checks see it.
struct Principal {
  std::string tenant;
  std::string user;     // the account part of its store keys, and the grantee of ACL rows
  std::string account;  // the account id, recorded as an ACL row's principal
  std::string address;  // the mail address shown to clients and recorded as grantor
  bool operator==(const Principal&) const = default;
};

// What a (normalized) client mailbox name names.
struct MailboxTarget {
  enum class Kind { Own, Shared, NotAMailbox };
  Kind kind = Kind::NotAMailbox;
  std::string user;  // Shared: the owner's address as written
  std::string path;  // Own: the whole name; Shared: the owner's path
  bool operator==(const MailboxTarget&) const = default;
};

// Where a mailbox lives, without rights.
struct Location {
  std::string tenant;
  std::string owner;  // the owner's user name
  std::string path;
  bool own = false;
};

// The outcome of a rights lookup.
struct Access {
  std::string tenant;
  std::string owner;
  std::string owner_address;
  std::string path;
  store::Rights rights;
  bool own = false;

  bool has(store::Rights::Bit b) const { return rights.has(b); }
  // The refusal (tagless reply) for a missing right; `needed` words it as
  // the callers do: "the \"r\" right", "one of the \"lrikxa\" rights". A user
  // without "l" is told the mailbox does not exist.
  std::string deny(std::string_view needed) const;
};

struct AccessError {
  enum class Kind { NotLoggedIn, NoSuchMailbox, Storage };
  Kind kind = Kind::NoSuchMailbox;
  // The refusal (tagless reply): "NO login first", "NO [NONEXISTENT] no
  // such mailbox" or "NO storage error".
  std::string_view body() const;
  bool operator==(const AccessError&) const = default;
};

// The cleaned path of a client mailbox name: trimmed, outer double quotes
// removed, checked as a store path, "inbox" in any case as "INBOX"; none
// when it is no valid mailbox path.
std::optional<std::string> normalize_mailbox(std::string_view text);
// What a normalized name names; the prefix is case-sensitive and must be
// followed by "/" to count.
MailboxTarget resolve_target(std::string_view name);
// The shared name of a mailbox of `owner`: the owner's INBOX is
// "Other Users/<owner>", any other path "Other Users/<owner>/<path>".
std::string shared_path(std::string_view owner, std::string_view path);

// The logged-in user's principal; none before login.
std::optional<Principal> own_principal(const Session& ss);
// The account of `tenant` that `name` (an address) names: not suspended or
// deleted, and of that tenant. Registry failures read as no account.
boost::asio::awaitable<std::optional<Principal>> resolve_principal(const Session& ss, std::string tenant,
                                                                  std::string name);
// Where the named mailbox lives; consults no ACL row.
boost::asio::awaitable<std::expected<Location, AccessError>> locate(const Session& ss, std::string name);
// The user's rights on the named mailbox. Does not check that it exists: an
// own name that names nothing still gives every right.
boost::asio::awaitable<std::expected<Access, AccessError>> mailbox_access(const Session& ss, std::string name);
// The user's rights on the selected mailbox, read again.
boost::asio::awaitable<std::expected<Access, AccessError>> selected_access(const Session& ss);

// The user's rights on the nearest existing ancestor of a location's path,
// and that ancestor; empty rights and no parent for a top-level path in
// another account's namespace.
struct ParentGate {
  store::Rights rights;
  std::optional<std::string> parent;
};
boost::asio::awaitable<ParentGate> parent_gate(const Session& ss, Location location);

}  // namespace mirvak::imap
