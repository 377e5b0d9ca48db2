/*
 * Lists, changes and revokes the mailbox grants of one account over the admin API. Accounts are
 * looked up in the registry, while the grants themselves are read and written in the message
 * store. Helpers that can fail hand back either a value or a finished HTTP answer, and a handler
 * returns that answer at once. Both writing handlers check the text they were given first, then
 * find the owner, then the grantee within the owner's tenant, and only then touch the store.
 */
#include "adminapi/sharing.hpp"

#include "adminapi/problem.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {

// Absent members are not rejected while reading the body; set_account_acl checks the fields
// afterwards and can then name the one at fault.
void json_fields(core::JsonFields& f, AclSetBody& r) {
  f.optional("mailbox", r.mailbox);
  f.optional("identifier", r.identifier);
  f.optional("rights", r.rights);
}

namespace sharing_api {

namespace {

constexpr std::string_view kTarget = "mirvak_admin";

constexpr std::string_view kNote =
    "grants are what this account has shared out; sharedWithThisAccount is the discovery pointer for mailboxes "
    "shared WITH it, and the rights on those live on the owner's record. An account always holds every right over "
    "its own mailboxes and is never listed as a grantee of itself.";
// The single answer for every case in which resolve_grantee finds nobody, so a client cannot tell
// an account of another tenant from one that does not exist.
constexpr std::string_view kUnknownIdentifier =
    "no such identifier in this tenant. Name a mailbox in this account's own tenant by an address it answers to; a "
    "distribution group has no mailbox to share, and an account that is suspended or deleted cannot be granted "
    "access.";
// Starts with a full stop because it is appended directly to the parse error's message.
constexpr std::string_view kRightsHelp =
    ". Rights are the RFC 4314 letters (lrswipkxtea, with c and d as aliases); prefix with + to add or - to remove, "
    "or give them bare to replace.";

http::Response missing_param() { return http::Response::text(500, "No paths parameters found for matched route"); }

// The node's message store, or the 501 answer.
std::variant<store::Store*, http::Response> store_of(const AdminState& s) {
  // The pointer is borrowed: the admin state keeps ownership and must outlive the handler using
  // it.
  if (s.store) return s.store.get();
  return http::Response::problem(501, "no message store",
                                 "this node is not configured with a message store, so it cannot read or change "
                                 "mailbox sharing. That is not the same as this account sharing nothing.");
}

// The store's own error text goes to the log only; the client gets a fixed sentence.
http::Response store_problem(const store::StoreError& error) {
  MIRVAK_ERROR(kTarget, "mailbox sharing: store error", {"error", error.to_string()});
  return http::Response::problem(500, "storage error", "the mailbox sharing records could not be read or written");
}

// The account named by the path, whatever its status.
boost::asio::awaitable<std::variant<admin::AccountRecord, http::Response>> owner_of(const AdminState& s,
                                                                              std::string_view id) {
  // The lookup gets its own copy of the id, but id is read again after the wait for the not-found
  // answer. The caller must therefore keep the viewed text alive until this coroutine finishes, as
  // the handlers do by awaiting it directly.
  auto found = co_await s.registry.account_by_id(std::string(id));
  // Two levels of failure: an error means the lookup itself failed, an empty optional means it
  // worked and no account has this id.
  if (!found) co_return problem_of(found.error());
  if (!*found) co_return not_found("account", id);
  co_return std::move(**found);
}

struct Grantee {
  std::string address;
  std::string id;
};

// An account of `tenant` that may hold grants, by any of its addresses.
admin::Async<std::optional<Grantee>> resolve_grantee(const AdminState& s, const std::string& tenant,
                                              std::string_view identifier) {
  // An error result is kept for a failed lookup. Blank text, an unknown name, a foreign tenant and
  // a barred status all give an empty optional, which grantee_of turns into a 400.
  const std::string_view trimmed = core::trim_white_space(identifier);
  if (trimmed.empty()) co_return std::nullopt;
  auto found = co_await s.registry.account_by_name(std::string(trimmed));
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!*found) co_return std::nullopt;
  const admin::AccountRecord& a = **found;
  // account_by_name is not given a tenant, so the boundary is enforced here. Without this line a
  // mailbox could be shared with an account of another tenant.
  if (a.tenant_id != tenant) co_return std::nullopt;
  if (a.status == admin::AccountStatus::Suspended || a.status == admin::AccountStatus::Deleted) co_return std::nullopt;
  // Returns the address from the record, not the text the client typed, so granting by one address
  // and revoking by another reach the same grant.
  co_return Grantee{a.address, a.id};
}

// The grantee, or the answer when there is none.
boost::asio::awaitable<std::variant<Grantee, http::Response>> grantee_of(const AdminState& s,
                                                                          const std::string& tenant,
                                                                          std::string_view identifier) {
  auto g = co_await resolve_grantee(s, tenant, identifier);
  if (!g) co_return problem_of(g.error());
  if (!*g) co_return http::Response::problem(400, "unknown identifier", std::string(kUnknownIdentifier));
  co_return std::move(**g);
}

// Both are optional so that a missing parameter reaches delete_account_acl, which answers it the
// same way as a blank one.
struct AclQuery {
  std::optional<std::string> mailbox;
  std::optional<std::string> identifier;
};
void form_fields(http::FormFields& f, AclQuery& q) {
  f.optional("mailbox", q.mailbox);
  f.optional("identifier", q.identifier);
}

}  // namespace

// Expects text that is already trimmed; surrounding white space is not removed here. The limit
// counts bytes, so "é" uses two of it.
bool usable_text(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > kMaxTextBytes || !core::is_valid_utf8(trimmed)) return false;
  // Relies on the UTF-8 check above, since decoding steps forward by whole characters. For "é" (C3
  // A9) it tests the one code point U+00E9 and then drops two bytes; testing single bytes would
  // judge A9 by itself.
  while (!trimmed.empty()) {
    const auto d = core::decode_utf8_one(trimmed);
    if (core::is_control(d.code_point)) return false;
    trimmed.remove_prefix(d.length);
  }
  return true;
}

// The "client:" prefix keeps real principals apart from the two fixed words: a principal called
// "unattributed" is recorded as "client:unattributed".
std::string caller_actor(const http::Request& r) {
  const auto* who = r.get<Authority>();
  if (!who) {
    MIRVAK_ERROR(kTarget, "a zone change reached a handler with no authenticated caller", {"path", r.path()});
    return "unattributed";
  }
  if (who->principal.empty()) return "unauthenticated";
  return "client:" + who->principal;
}

std::string granted_at_text(std::int64_t secs) {
  // Negative seconds are clamped to 0 before the cast, because -1 would otherwise wrap to
  // 18446744073709551615.
  return admin::rfc3339(secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

Handler get_account_acl(const AdminState& s, http::Request& r) {
  auto st = store_of(s);
  if (auto* refusal = std::get_if<http::Response>(&st)) co_return std::move(*refusal);
  store::Store& store = *std::get<store::Store*>(st);
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  auto found = co_await owner_of(s, *id);
  if (auto* refusal = std::get_if<http::Response>(&found)) co_return std::move(*refusal);
  const admin::AccountRecord& owner = std::get<admin::AccountRecord>(found);

  // The account's mailboxes in byte order, one more than are shown to learn
  // whether there are more.
  auto listed = co_await store.mailbox_names(owner.tenant_id, owner.address, kMaxMailboxes + 1);
  if (!listed) co_return store_problem(listed.error());
  // Decided before the invalid names are erased below, so it tells whether the store holds more
  // mailboxes than the limit, not how many are shown. With kMaxMailboxes + 1 names it is true and
  // the last name is dropped.
  const bool truncated = listed->size() > kMaxMailboxes;
  if (truncated) listed->resize(kMaxMailboxes);
  // JSON text has to be UTF-8, so a name that is not valid cannot be shown. Because this follows
  // the cut, a truncated answer may list fewer than kMaxMailboxes mailboxes.
  std::erase_if(*listed, [](const std::string& name) { return !core::is_valid_utf8(name); });

  // The document is built in memory and handed over only by take() at the end, so a store error
  // halfway through can still be answered with a plain 500. Members are written in alphabetical
  // order by hand; a new one belongs in its sorted place.
  core::JsonWriter w;
  w.begin_object().member("accountId", owner.id).member("address", owner.address);
  w.key("grants").begin_array();
  // One store read per mailbox, which the limit above keeps bounded. A mailbox without grants adds
  // nothing to the array.
  for (const auto& name : *listed) {
    auto rows = co_await store.get_acl(owner.tenant_id, owner.address, name);
    if (!rows) co_return store_problem(rows.error());
    for (const auto& row : *rows)
      w.begin_object()
          .member("grantedAt", granted_at_text(row.granted_at))
          .member("grantedBy", row.granted_by)
          .member("identifier", row.identifier)
          .member("mailbox", name)
          .member("rights", row.rights().to_letters())
          .end_object();
  }
  w.end_array();
  w.member("note", kNote);

  // The opposite direction: what others have shared with this account. These entries carry no
  // rights, as kNote explains to the client.
  auto shared = co_await store.shared_with(owner.tenant_id, owner.address);
  if (!shared) co_return store_problem(shared.error());
  w.key("sharedWithThisAccount").begin_array();
  // A grant leaves the index entry's value empty: the owner is then the one
  // the entry's key names.
  for (const auto& entry : *shared)
    w.begin_object()
        .member("mailbox", entry.mailbox)
        .member("owner", entry.value.empty() ? entry.owner : entry.value)
        .end_object();
  w.end_array();
  // Speaks of the account's own mailboxes only, not of the sharedWithThisAccount list.
  w.member("truncated", truncated).end_object();
  co_return http::Response::json(200, w.take());
}

// All text checks come before the registry lookups, so a malformed request gets its 400 even when
// the account does not exist.
Handler set_account_acl(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  const std::string actor = caller_actor(r);
  auto body = co_await http::json<AclSetBody>(r);
  if (!body) co_return std::move(body).error();
  auto st = store_of(s);
  if (auto* refusal = std::get_if<http::Response>(&st)) co_return std::move(*refusal);
  store::Store& store = *std::get<store::Store*>(st);

  // The trimmed copies are what gets checked, stored, logged and returned; the raw body fields are
  // not used after this.
  const std::string mailbox(core::trim_white_space(body->mailbox));
  const std::string identifier(core::trim_white_space(body->identifier));
  const std::string rights(core::trim_white_space(body->rights));
  if (!usable_text(mailbox))
    co_return http::Response::problem(
        400, "invalid mailbox",
        "a mailbox name is required, at most " + std::to_string(kMaxTextBytes) +
            " characters, with no control characters (one becomes part of a storage key whose separator is NUL)");
  if (!usable_text(identifier))
    co_return http::Response::problem(400, "invalid identifier",
                                      "an identifier is required, at most " + std::to_string(kMaxTextBytes) +
                                          " characters, with no control characters");
  // Parsed before any lookup, and applied later by the store to the rights already granted: "+r"
  // adds, "-r" removes and "r" alone replaces.
  auto change = store::AclChange::parse(rights);
  if (!change) co_return http::Response::problem(400, "invalid rights", change.error().message() + std::string(kRightsHelp));

  auto found = co_await owner_of(s, *id);
  if (auto* refusal = std::get_if<http::Response>(&found)) co_return std::move(*refusal);
  const admin::AccountRecord& owner = std::get<admin::AccountRecord>(found);
  // The tenant comes from the owner's record, not from the request, which keeps both sides of a
  // grant in one tenant.
  auto who = co_await grantee_of(s, owner.tenant_id, identifier);
  if (auto* refusal = std::get_if<http::Response>(&who)) co_return std::move(*refusal);
  const Grantee& grantee = std::get<Grantee>(who);

  auto set = co_await store.set_acl(owner.tenant_id, owner.address, mailbox, grantee.address, grantee.id, actor,
                                    *change);
  if (!set) {
    // Invalid means the store turned this grant down, so its text goes to the client as a 400.
    // Other kinds are storage failures, logged and answered with a 500.
    if (set.error().kind() == store::StoreError::Kind::Invalid)
      co_return http::Response::problem(400, "refused", set.error().text());
    co_return store_problem(set.error());
  }
  // These are the rights left after the change, not the letters sent. If none are left, the answer
  // has removed set to true and rights empty.
  const std::string letters = set->to_letters();
  MIRVAK_WARN(kTarget, "mailbox sharing was changed through the admin api", {"actor", actor},
              {"account", owner.address}, {"mailbox", mailbox}, {"grantee", grantee.address}, {"rights", letters});
  core::JsonWriter w;
  w.begin_object()
      .member("identifier", grantee.address)
      .member("mailbox", mailbox)
      .member("removed", set->empty())
      .member("rights", letters)
      .end_object();
  co_return http::Response::json(200, w.take());
}

// Takes the mailbox and identifier from the query string, not from a body, and otherwise follows
// the order of set_account_acl.
Handler delete_account_acl(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  auto q = http::query<AclQuery>(r);
  if (!q) co_return std::move(q).error();
  const std::string actor = caller_actor(r);
  auto st = store_of(s);
  if (auto* refusal = std::get_if<http::Response>(&st)) co_return std::move(*refusal);
  store::Store& store = *std::get<store::Store*>(st);

  // value_or yields a temporary string, and the trimmed text has to be copied into mailbox within
  // this statement; keeping only a view would leave it dangling.
  const std::string mailbox(core::trim_white_space(q->mailbox.value_or("")));
  const std::string identifier(core::trim_white_space(q->identifier.value_or("")));
  if (!usable_text(mailbox) || !usable_text(identifier))
    co_return http::Response::problem(400, "invalid request",
                                      "both mailbox and identifier are required query parameters, each at most " +
                                          std::to_string(kMaxTextBytes) + " characters with no control characters");

  auto found = co_await owner_of(s, *id);
  if (auto* refusal = std::get_if<http::Response>(&found)) co_return std::move(*refusal);
  const admin::AccountRecord& owner = std::get<admin::AccountRecord>(found);
  auto who = co_await grantee_of(s, owner.tenant_id, identifier);
  if (auto* refusal = std::get_if<http::Response>(&who)) co_return std::move(*refusal);
  const Grantee& grantee = std::get<Grantee>(who);

  // Only the grantee's address is needed here, while set_acl also takes the id. Revoking a grant
  // that is not there is no error: the answer is still 200, with existed false, so a repeated call
  // does no harm.
  auto existed = co_await store.delete_acl(owner.tenant_id, owner.address, mailbox, grantee.address);
  if (!existed) co_return store_problem(existed.error());
  // Logged in both cases; the existed field tells a real revocation from one that found nothing.
  MIRVAK_WARN(kTarget, "mailbox sharing was revoked through the admin api", {"actor", actor},
              {"account", owner.address}, {"mailbox", mailbox}, {"grantee", grantee.address}, {"existed", *existed});
  core::JsonWriter w;
  w.begin_object()
      .member("existed", *existed)
      .member("identifier", grantee.address)
      .member("mailbox", mailbox)
      .end_object();
  co_return http::Response::json(200, w.take());
}

}  // namespace sharing_api

}  // namespace mirvak::adminapi
