// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "imap/rights.hpp"
#include "imap/parse.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "imap/mailbox_name.hpp"
#include "imap/session_internal.hpp"
#include "store/mailboxes/mailbox.hpp"

namespace mirvak::imap {

namespace {

constexpr std::string_view kAclLog = "mirvak_imap::acl";


bool is_inbox_word(std::string_view s) { return iequals(s, "inbox"); }

}  // namespace

// Without the lookup right the reply equals the one for a missing mailbox, so it does not reveal
// that the mailbox exists.
std::string Access::deny(std::string_view needed) const {
  if (rights.has(store::Rights::kLookup))
    return "NO [NOPERM] insufficient rights: " + std::string(needed) + " required";
  return "NO [NONEXISTENT] no such mailbox";
}

std::string_view AccessError::body() const {
  switch (kind) {
    case Kind::NotLoggedIn: return "NO login first";
    case Kind::NoSuchMailbox: return "NO [NONEXISTENT] no such mailbox";
    case Kind::Storage: return "NO storage error";
  }
  // Reached only by a value outside the enumerators, which then reads as a storage error.
  return "NO storage error";
}

// Strips every double quote at either end, not just one pair, before the path is checked. Only a
// name that is INBOX as a whole is respelled; other names keep their case. Encoded characters are
// still encoded here.
std::optional<std::string> normalize_mailbox(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (!store::validate_mailbox_path(t)) return std::nullopt;
  if (is_inbox_word(t)) return std::string("INBOX");
  return std::string(t);
}

// Splits a name by the shared prefix, which has to be 11 octets long for the comparison to match.
// After prefix and slash, "alice/Work/2026" gives user alice and path Work/2026, and "alice" alone
// gives her INBOX. "alice/" has an empty path and is no mailbox. A name that merely begins with
// the prefix, without a slash next, is the user's own.
MailboxTarget resolve_target(std::string_view name) {
  using K = MailboxTarget::Kind;
  if (name.size() > 10 && name.substr(0, 11) == kSharedPrefix) {
    // The bare prefix has to leave here, because name[11] and substr(12) need at least 12 octets.
    if (name.size() == 11) return {K::NotAMailbox, {}, {}};
    if (name[11] == '/') {
      std::string_view rest = name.substr(12);
      auto slash = rest.find('/');
      std::string_view user = rest.substr(0, slash);
      std::string_view path = slash == std::string_view::npos ? std::string_view("INBOX") : rest.substr(slash + 1);
      if (user.empty() || path.empty()) return {K::NotAMailbox, {}, {}};
      std::string p = is_inbox_word(path) ? std::string("INBOX") : std::string(path);
      return {K::Shared, std::string(user), std::move(p)};
    }
  }
  return {K::Own, {}, std::string(name)};
}

// The reverse of resolve_target: INBOX is left out, since a shared name that ends at the owner
// resolves to INBOX.
std::string shared_path(std::string_view owner, std::string_view path) {
  std::string out = std::string(kSharedPrefix) + "/" + std::string(owner);
  if (!is_inbox_word(path)) out += "/" + std::string(path);
  return out;
}

// Gives none until tenant, account and account id are all set, which the callers treat as not
// logged in. The address falls back to account@tenant.
std::optional<Principal> own_principal(const Session& ss) {
  if (!ss.tenant || !ss.account || !ss.account_id) return std::nullopt;
  Principal p{*ss.tenant, *ss.account, *ss.account_id, {}};
  p.address = ss.address ? *ss.address : *ss.account + "@" + *ss.tenant;
  return p;
}

// The strings are taken by value so that they live in the coroutine frame across the lookup; the
// session is a reference and must outlive the call.
boost::asio::awaitable<std::optional<Principal>> resolve_principal(const Session& ss, std::string tenant,
                                                                  std::string name) {
  std::string trimmed(core::trim_white_space(name));
  if (trimmed.empty()) co_return std::nullopt;
  if (ss.s->credentials) {
    auto found = co_await ss.s->credentials->registry().account_by_name(trimmed);
    // A failed lookup and an unknown account both end as none, and so do the tenant and status
    // checks below, so callers cannot tell these cases apart.
    if (!found || !*found) co_return std::nullopt;
    const auto& a = **found;
    if (a.tenant_id != tenant) co_return std::nullopt;
    if (a.status == admin::AccountStatus::Suspended || a.status == admin::AccountStatus::Deleted)
      co_return std::nullopt;
    co_return Principal{a.tenant_id, a.address, a.id, a.address};
  }
  // Without an account registry a name is local part @ tenant domain.
  auto at = trimmed.rfind('@');
  // The last "@" divides the name, so "a@b@corp" has the local part "a@b" and matches only tenant
  // "corp", in any case of letters. An empty local part is refused.
  if (at == std::string::npos || at == 0) co_return std::nullopt;
  if (!iequals(std::string_view(trimmed).substr(at + 1), tenant)) co_return std::nullopt;
  std::string local = trimmed.substr(0, at);
  co_return Principal{tenant, local, "dev:" + local, local + "@" + tenant};
}

namespace {

// A normalized client name in the stored form: decoded from the session's
// wire form (modified UTF-7 unless UTF8=ACCEPT is on) and checked again.
std::optional<std::string> stored_name(const Session& ss, std::optional<std::string> normalized) {
  if (!normalized) return std::nullopt;
  auto decoded = mailbox_name_in(*normalized, ss.utf8);
  // Decoding can produce characters the first check saw only in encoded form, so the path rules
  // and the INBOX spelling are applied to the result too.
  if (!decoded || !store::validate_mailbox_path(*decoded)) return std::nullopt;
  if (is_inbox_word(*decoded)) return std::string("INBOX");
  return std::move(*decoded);
}

}  // namespace

// Finds where a name points without asking for rights or whether the mailbox exists. Login is
// checked before the name.
boost::asio::awaitable<std::expected<Location, AccessError>> locate(const Session& ss, std::string name) {
  using E = AccessError::Kind;
  auto me = own_principal(ss);
  if (!me) co_return std::unexpected(AccessError{E::NotLoggedIn});
  auto path = stored_name(ss, normalize_mailbox(name));
  if (!path) co_return std::unexpected(AccessError{E::NoSuchMailbox});
  auto target = resolve_target(*path);
  if (target.kind == MailboxTarget::Kind::NotAMailbox) co_return std::unexpected(AccessError{E::NoSuchMailbox});
  if (target.kind == MailboxTarget::Kind::Own) co_return Location{me->tenant, me->user, target.path, true};
  auto owner = co_await resolve_principal(ss, me->tenant, target.user);
  if (!owner) co_return std::unexpected(AccessError{E::NoSuchMailbox});
  // A user who names their own account through the shared prefix still counts as owner.
  bool own = owner->user == me->user;
  co_return Location{me->tenant, owner->user, target.path, own};
}

// Resolves a name as locate does and adds the rights. The name is checked before the login, so a
// bad name gives NoSuchMailbox even without one. The user's own mailboxes get full rights with no
// store lookup, so success there does not mean that the mailbox exists.
boost::asio::awaitable<std::expected<Access, AccessError>> mailbox_access(const Session& ss, std::string name) {
  using E = AccessError::Kind;
  auto path = stored_name(ss, normalize_mailbox(name));
  if (!path) co_return std::unexpected(AccessError{E::NoSuchMailbox});
  auto target = resolve_target(*path);
  if (target.kind == MailboxTarget::Kind::NotAMailbox) co_return std::unexpected(AccessError{E::NoSuchMailbox});
  auto me = own_principal(ss);
  if (!me) co_return std::unexpected(AccessError{E::NotLoggedIn});
  if (target.kind == MailboxTarget::Kind::Own)
    co_return Access{me->tenant, me->user, me->address, target.path, store::Rights::full(), true};
  auto owner = co_await resolve_principal(ss, me->tenant, target.user);
  if (!owner) co_return std::unexpected(AccessError{E::NoSuchMailbox});
  if (owner->user == me->user)
    co_return Access{me->tenant, me->user, me->address, target.path, store::Rights::full(), true};
  auto rights = co_await ss.s->store.mailbox_rights(me->tenant, owner->user, target.path, me->user, me->account);
  if (!rights) {
    MIRVAK_WARN(kAclLog, "acl lookup failed", {"error", rights.error().to_string()});
    co_return std::unexpected(AccessError{E::Storage});
  }
  // No rights at all is reported like a missing mailbox, in line with deny.
  if (rights->empty()) co_return std::unexpected(AccessError{E::NoSuchMailbox});
  co_return Access{me->tenant, owner->user, owner->address, target.path, *rights, false};
}

// Rights on another user's mailbox are read from the store on each call, so a change applies to a
// mailbox that is already selected. An empty set is not an error here, unlike in mailbox_access;
// the caller gets an Access that holds no rights.
boost::asio::awaitable<std::expected<Access, AccessError>> selected_access(const Session& ss) {
  using E = AccessError::Kind;
  auto me = own_principal(ss);
  if (!me) co_return std::unexpected(AccessError{E::NotLoggedIn});
  if (!ss.sel) co_return std::unexpected(AccessError{E::NoSuchMailbox});
  const auto& sel = *ss.sel;
  // A selection recorded without an owner is one of the user's own mailboxes.
  if (sel.own || sel.owner.empty() || sel.owner == me->user)
    co_return Access{me->tenant, me->user, me->address, sel.path, store::Rights::full(), true};
  auto rights = co_await ss.s->store.mailbox_rights(me->tenant, sel.owner, sel.path, me->user, me->account);
  if (!rights) {
    MIRVAK_WARN(kAclLog, "acl lookup failed", {"error", rights.error().to_string()});
    co_return std::unexpected(AccessError{E::Storage});
  }
  co_return Access{me->tenant, sel.owner, sel.owner_address, sel.path, *rights, false};
}

// Finds an existing ancestor of the location and the user's rights on it. The list is walked from
// its back: if it holds a and then a/b, a/b is asked first and a only when a/b does not exist.
boost::asio::awaitable<ParentGate> parent_gate(const Session& ss, Location location) {
  std::optional<std::string> parent;
  auto levels = store::ancestors(location.path);
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    auto exists = co_await ss.s->store.mailbox_exists(location.tenant, location.owner, *it);
    if (!exists) {
      MIRVAK_WARN(kAclLog, "parent lookup failed", {"error", exists.error().to_string()});
      // A failed lookup ends the walk with no parent, which for another user's mailbox leads to no
      // rights below.
      break;
    }
    if (*exists) {
      parent = *it;
      break;
    }
  }
  if (location.own) co_return ParentGate{store::Rights::full(), parent};
  auto me = own_principal(ss);
  if (!me) co_return ParentGate{store::Rights::none(), parent};
  // With no existing ancestor there is nothing to take rights from, so another user's top level
  // grants none.
  if (!parent) co_return ParentGate{store::Rights::none(), std::nullopt};
  auto rights = co_await ss.s->store.mailbox_rights(location.tenant, location.owner, *parent, me->user, me->account);
  // A failed rights lookup counts as no rights, but the parent that was found is still returned.
  if (!rights) co_return ParentGate{store::Rights::none(), parent};
  co_return ParentGate{*rights, parent};
}

}  // namespace mirvak::imap
