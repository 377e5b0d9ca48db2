// Mailbox names, paths, roles and metadata.
//
// Pure functions without input or output: what a mailbox path is, how it
// splits into parent, leaf and ancestors, which top-level names carry a default
// role, the special-use table (role -> default name -> RFC 6154 attribute), the
// JSON metadata value kept beside every mailbox, and the refusal type of
// mailbox operations.
//
// Paths are UTF-8 text with "/" as the hierarchy delimiter and compare byte for
// byte, except that a path whose whole text is INBOX in any ASCII letter case
// is the INBOX. The store keeps the INBOX under one spelling
// (`canonical_mailbox_path`), so "inbox" and "INBOX" name the same records.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/error.hpp"

namespace mirvak::store {

inline constexpr char kMailboxDelimiter = '/';
inline constexpr std::size_t kMaxMailboxPathBytes = 1024;
inline constexpr std::size_t kMaxMailboxNameBytes = 255;
// create_mailbox_tree refuses when the account already holds this many.
inline constexpr std::uint64_t kMaxMailboxes = 512;
// The spelling under which the INBOX's records are stored.
inline constexpr std::string_view kInbox = "INBOX";

// The validators return nothing when the text is acceptable, else one fixed
// refusal text (a static string; safe to keep). Names must be UTF-8: a name
// that is not could not be listed back from its keys.
std::expected<void, std::string_view> validate_mailbox_name(std::string_view name);
std::expected<void, std::string_view> validate_mailbox_path(std::string_view path);

// The last name of the path (a view into it); the whole path without "/".
std::string_view leaf(std::string_view path);
// The text before the last "/"; nothing for a top-level path. Not validated:
// "a/" gives "a".
std::optional<std::string_view> parent_of(std::string_view path);
// Every proper ancestor path, outermost first: "a/b/c" gives "a", "a/b".
std::vector<std::string> ancestors(std::string_view path);

// True exactly when the name is "inbox" after folding ASCII capitals.
bool is_inbox(std::string_view name);
// The spelling the store keys a mailbox under: "INBOX" for the INBOX in any
// letter case, every other path unchanged.
std::string canonical_mailbox_path(std::string_view path);

// The default role of a top-level name ("Sent" -> "sent", "SPAM" -> "junk"),
// or nothing.
std::optional<std::string_view> role_for_name(std::string_view name);

struct SpecialUse {
  std::string_view role;
  std::string_view default_name;
  std::string_view attribute;
};
// The special-use table in its fixed order. The role "inbox" has no row.
inline constexpr std::array<SpecialUse, 5> kSpecialUse{{
    {"archive", "Archive", "\\Archive"},
    {"drafts", "Drafts", "\\Drafts"},
    {"junk", "Junk", "\\Junk"},
    {"sent", "Sent", "\\Sent"},
    {"trash", "Trash", "\\Trash"},
}};
// The RFC 6154 attribute of a role (byte-exact lookup), or nothing.
std::optional<std::string_view> special_use_attribute(std::string_view role);

// A mailbox's metadata, stored as JSON beside the mailbox. Every member is
// optional and absent by default.
struct MailboxMeta {
  std::optional<std::string> role;
  std::optional<std::uint64_t> sort_order;
  std::optional<bool> is_subscribed;

  // Never fails: an absent or unreadable value gives all members absent; a
  // member of the wrong JSON type reads as absent.
  static MailboxMeta decode(std::optional<std::string_view> stored);
  // {"isSubscribed":...,"role":...,"sortOrder":...}, absent members as null.
  std::string encode() const;
  static MailboxMeta with_role(std::string_view role);
  // The stored role when there is one (even the empty text), else the default
  // role of the path's name.
  std::optional<std::string> effective_role(std::string_view path) const;

  bool operator==(const MailboxMeta&) const = default;
};

// Why a mailbox operation was refused. The display text is what protocol front
// ends put into their replies.
class MailboxOpError {
 public:
  enum class Kind {
    NotFound,          // "no such mailbox"
    AlreadyExists,     // "a mailbox with that name already exists"
    Invalid,           // one of the validators' refusal texts
    InboxProtected,    // "the INBOX cannot be renamed or deleted; ..."
    HasChildren,       // "the mailbox has child mailboxes"
    NotEmpty,          // "the mailbox is not empty"
    TooManyMessages,   // "too many messages to move or delete in one operation"
    TooManyMailboxes,  // "this account already holds the maximum number of mailboxes"
    Store,             // the text of the carried StoreError
  };

  MailboxOpError(Kind kind) : kind_(kind) {}  // NOLINT: a plain variant converts
  MailboxOpError(StoreError error) : kind_(Kind::Store), store_(std::move(error)) {}  // NOLINT
  static MailboxOpError invalid(std::string_view refusal) {
    MailboxOpError e(Kind::Invalid);
    e.refusal_ = refusal;
    return e;
  }

  Kind kind() const { return kind_; }
  // The validator's text for Invalid (empty otherwise).
  std::string_view refusal() const { return refusal_; }
  // The carried error for Store.
  const std::optional<StoreError>& store_error() const { return store_; }
  std::string to_string() const;

  friend bool operator==(const MailboxOpError&, const MailboxOpError&) = default;

 private:
  Kind kind_;
  std::string refusal_;
  std::optional<StoreError> store_;
};

}  // namespace mirvak::store
