/*
 * Checks and takes apart mailbox paths, derives default roles from names, and converts metadata to
 * and from its JSON text. The path helpers work on the bytes as given and return views into the
 * caller's text or copies of parts of it; they do not validate, so callers that need a well-formed
 * path run the validator first. Metadata decoding tolerates bad input, while encoding always
 * writes the same three members in the same order, and the two round-trip absent members through
 * null.
 */
#include "store/mailboxes/mailbox.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::store {

namespace {

constexpr std::string_view kNameLength = "a mailbox name must be 1..=255 bytes";
constexpr std::string_view kNameDelimiter = "a mailbox name may not contain the hierarchy delimiter";
constexpr std::string_view kNameControl = "a mailbox name may not contain control characters";
constexpr std::string_view kNameUtf8 = "a mailbox name must be valid UTF-8";
constexpr std::string_view kPathLength = "a mailbox path must be 1..=1024 bytes";
constexpr std::string_view kPathEmptySegment = "a mailbox path may not contain an empty segment";

// The loop variable is unsigned because a signed char would make bytes from 0x80 up negative, and
// every non-ASCII name would then count as having a control byte.
bool has_control_byte(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

std::expected<void, std::string_view> validate_mailbox_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxMailboxNameBytes) return std::unexpected(kNameLength);
  if (name.find(kMailboxDelimiter) != std::string_view::npos)
    return std::unexpected(kNameDelimiter);
  if (has_control_byte(name)) return std::unexpected(kNameControl);
  if (!core::is_valid_utf8(name)) return std::unexpected(kNameUtf8);
  return {};
}

// Walks the path segment by segment and reports the first fault found. For "a//b" the second
// segment starts and ends at index 2, so it is empty and refused; a leading or trailing "/" fails
// the same way. Splitting before the UTF-8 check is sound because the byte of "/" never occurs
// inside a multi-byte sequence.
std::expected<void, std::string_view> validate_mailbox_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxMailboxPathBytes) return std::unexpected(kPathLength);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find(kMailboxDelimiter, start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty()) return std::unexpected(kPathEmptySegment);
    if (piece.size() > kMaxMailboxNameBytes) return std::unexpected(kNameLength);
    if (has_control_byte(piece)) return std::unexpected(kNameControl);
    if (!core::is_valid_utf8(piece)) return std::unexpected(kNameUtf8);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string_view leaf(std::string_view path) {
  std::size_t slash = path.rfind(kMailboxDelimiter);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> parent_of(std::string_view path) {
  std::size_t slash = path.rfind(kMailboxDelimiter);
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash);
}

// Cuts at each delimiter from left to right, which puts parents before their children; tree
// creation relies on that order.
std::vector<std::string> ancestors(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == kMailboxDelimiter) out.emplace_back(path.substr(0, i));
  return out;
}

bool is_inbox(std::string_view name) { return core::iequals(name, "inbox"); }

std::string canonical_mailbox_path(std::string_view path) {
  return is_inbox(path) ? std::string(kInbox) : std::string(path);
}

// Compares the whole name without regard to ASCII case, so "Spam" gives "junk" but "Work/Sent"
// gives nothing.
std::optional<std::string_view> role_for_name(std::string_view name) {
  if (name.empty() || name.find(kMailboxDelimiter) != std::string_view::npos) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"inbox", "inbox"}, {"sent", "sent"},     {"junk", "junk"},       {"spam", "junk"},
      {"trash", "trash"}, {"drafts", "drafts"}, {"archive", "archive"},
  };
  for (const auto& [word, role] : kWords)
    if (core::iequals(name, word)) return role;
  return std::nullopt;
}

std::optional<std::string_view> special_use_attribute(std::string_view role) {
  for (const auto& row : kSpecialUse)
    if (row.role == role) return row.attribute;
  return std::nullopt;
}

// Text that does not parse, or whose root is not an object, yields the same empty result as no
// value at all.
MailboxMeta MailboxMeta::decode(std::optional<std::string_view> stored) {
  MailboxMeta meta;
  if (!stored) return meta;
  auto doc = core::JsonDocument::parse_borrowed(*stored);
  if (!doc || !doc->root().is_object()) return meta;
  core::JsonValue obj = doc->root();
  if (auto role = obj.find("role"); role && role->is_string()) meta.role = std::string(role->as_string());
  // The two integer kinds are read separately so that the full unsigned range survives; a negative
  // number such as -1 leaves the order absent.
  if (auto order = obj.find("sortOrder"); order && order->is_integer()) {
    if (order->kind() == core::JsonKind::Uint64) meta.sort_order = order->as_uint64();
    else if (order->as_int64() >= 0) meta.sort_order = static_cast<std::uint64_t>(order->as_int64());
  }
  if (auto sub = obj.find("isSubscribed"); sub && sub->is_bool()) meta.is_subscribed = sub->as_bool();
  return meta;
}

std::string MailboxMeta::encode() const {
  std::string out = "{\"isSubscribed\":";
  out += is_subscribed ? (*is_subscribed ? "true" : "false") : "null";
  out += ",\"role\":";
  if (role) core::append_json_string(out, *role);
  else out += "null";
  out += ",\"sortOrder\":";
  out += sort_order ? std::to_string(*sort_order) : "null";
  out += '}';
  return out;
}

MailboxMeta MailboxMeta::with_role(std::string_view role) {
  MailboxMeta meta;
  meta.role = std::string(role);
  return meta;
}

// Without a stored role, "Trash" gives "trash". The whole path is looked up, not its leaf, so
// nested mailboxes get no default.
std::optional<std::string> MailboxMeta::effective_role(std::string_view path) const {
  if (role) return *role;
  if (auto r = role_for_name(path)) return std::string(*r);
  return std::nullopt;
}

std::string MailboxOpError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "no such mailbox";
    case Kind::AlreadyExists: return "a mailbox with that name already exists";
    case Kind::Invalid: return refusal_;
    case Kind::InboxProtected: return "the INBOX cannot be renamed or deleted; it is where delivery goes";
    case Kind::HasChildren: return "the mailbox has child mailboxes";
    case Kind::NotEmpty: return "the mailbox is not empty";
    case Kind::TooManyMessages: return "too many messages to move or delete in one operation";
    case Kind::TooManyMailboxes: return "this account already holds the maximum number of mailboxes";
    // An error built from the bare Store kind carries no StoreError, hence the empty text.
    case Kind::Store: return store_ ? store_->to_string() : std::string();
  }
  return {};
}

}  // namespace mirvak::store
