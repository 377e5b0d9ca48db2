/*
 * Converts the registry's records to JSON and back, and applies the rules for addresses. Each
 * record type has a pair of functions, json_fields for reading and write_json for writing, which
 * encode and decode reach through core::to_json and core::from_json. The two must use the same
 * member names, or a value that was written is not read back. AddressEntry::decode picks between
 * the account and group readers, and normalise_members runs the address rules in sequence:
 * normalise, check, then drop duplicates.
 */
#include "admin/registry/records.hpp"

#include "core/text.hpp"
#include "core/bytes.hpp"
#include "core/confusable.hpp"
#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/mailbox.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <unordered_set>

namespace mirvak::admin {

namespace {

// The argument is used twice: its type selects the json_enum_names overload, its value is then
// looked up in that table. A value without an entry gives an empty view. The views refer to string
// literals, so they stay valid after the table is gone.
template <class E>
std::string_view word_of(E e) {
  for (const auto& [v, w] : json_enum_names(e))
    if (v == e) return w;
  return {};
}

}  // namespace

std::string_view to_string(AccountStatus s) { return word_of(s); }
std::string_view to_string(TenantStatus s) { return word_of(s); }

// ---- Coexistence ------------------------------------------------------------

void json_fields(core::JsonFields& f, Coexistence& c) {
  // Only the phase must be present; an absent relay member keeps its empty default.
  f.required("phase", c.phase);
  f.optional("relayTo", c.relay_to);
  f.optional("relayHost", c.relay_host);
}

void write_json(core::JsonWriter& w, const Coexistence& c) {
  w.begin_object();
  w.member("phase", c.phase);
  w.member("relayTo", c.relay_to);
  w.member("relayHost", c.relay_host);
  w.end_object();
}

// ---- AccountRecord ----------------------------------------------------------

void json_fields(core::JsonFields& f, AccountRecord& r) {
  // An absent optional member keeps the default from the struct, so records stored without it
  // still read. Making one of them required would refuse such records.
  f.required("id", r.id);
  f.required("tenantId", r.tenant_id);
  f.required("address", r.address);
  f.required("domain", r.domain);
  f.optional("domainId", r.domain_id);
  f.optional("displayName", r.display_name);
  f.required("status", r.status);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("aliases", r.aliases);
  f.optional("createdAtSecs", r.created_at_secs);
  f.optional("createdAt", r.created_at);
  f.optional("coexistence", r.coexistence);
  f.optional("settings", r.settings);
}

// The order of these calls is the byte order of the stored text. Members at their defaults are
// written too, apart from the last two.
void write_json(core::JsonWriter& w, const AccountRecord& r) {
  w.begin_object();
  w.member("id", r.id);
  w.member("tenantId", r.tenant_id);
  w.member("address", r.address);
  w.member("domain", r.domain);
  w.member("domainId", r.domain_id);
  w.member("displayName", r.display_name);
  w.member("status", r.status);
  w.member("quotaBytes", r.quota_bytes);
  w.member("aliases", r.aliases);
  w.member("createdAtSecs", r.created_at_secs);
  w.member("createdAt", r.created_at);
  // Left out when not set, so decoding and encoding again does not add a member that was absent.
  if (r.coexistence) w.member("coexistence", *r.coexistence);
  if (!r.settings.empty()) w.member("settings", r.settings);
  w.end_object();
}

std::string AccountRecord::encode() const { return core::to_json(*this); }

std::expected<AccountRecord, core::JsonError> AccountRecord::decode(std::string_view json) {
  return core::from_json<AccountRecord>(json);
}

// ---- TenantRecord -----------------------------------------------------------

void json_fields(core::JsonFields& f, TenantRecord& r) {
  f.required("id", r.id);
  f.required("name", r.name);
  f.required("status", r.status);
  // The plan and the home cell have no usable default, so a tenant lacking either is refused; the
  // creation stamps may be absent.
  f.required("planId", r.plan_id);
  f.required("homeCell", r.home_cell);
  f.optional("createdAtSecs", r.created_at_secs);
  f.optional("createdAt", r.created_at);
}

void write_json(core::JsonWriter& w, const TenantRecord& r) {
  w.begin_object();
  w.member("id", r.id);
  w.member("name", r.name);
  w.member("status", r.status);
  w.member("planId", r.plan_id);
  w.member("homeCell", r.home_cell);
  w.member("createdAtSecs", r.created_at_secs);
  w.member("createdAt", r.created_at);
  w.end_object();
}

std::string TenantRecord::encode() const { return core::to_json(*this); }

std::expected<TenantRecord, core::JsonError> TenantRecord::decode(std::string_view json) {
  return core::from_json<TenantRecord>(json);
}

// ---- GroupRecord ------------------------------------------------------------

void json_fields(core::JsonFields& f, GroupRecord& r) {
  // The member must be present, but its word is not compared here. AddressEntry::decode looks at
  // it before it chooses this reader.
  f.required("entity", r.entity);
  f.required("id", r.id);
  f.required("tenantId", r.tenant_id);
  f.required("address", r.address);
  f.required("domain", r.domain);
  f.optional("domainId", r.domain_id);
  f.optional("displayName", r.display_name);
  f.optional("members", r.members);
  f.required("owner", r.owner);
  f.optional("posting", r.posting);
  f.optional("createdAtSecs", r.created_at_secs);
  f.optional("createdAt", r.created_at);
}

void write_json(core::JsonWriter& w, const GroupRecord& r) {
  w.begin_object();
  // This member is what marks a stored entry as a group; without it AddressEntry::decode would try
  // to read the entry as an account.
  w.member("entity", r.entity);
  w.member("id", r.id);
  w.member("tenantId", r.tenant_id);
  w.member("address", r.address);
  w.member("domain", r.domain);
  w.member("domainId", r.domain_id);
  w.member("displayName", r.display_name);
  w.member("members", r.members);
  w.member("owner", r.owner);
  w.member("posting", r.posting);
  w.member("createdAtSecs", r.created_at_secs);
  w.member("createdAt", r.created_at);
  w.end_object();
}

std::string GroupRecord::encode() const { return core::to_json(*this); }

std::expected<GroupRecord, core::JsonError> GroupRecord::decode(std::string_view json) {
  return core::from_json<GroupRecord>(json);
}

std::string GroupRecord::list_id() const {
  std::string out = "<";
  for (char c : address) out.push_back(c == '@' ? '.' : c);
  out.push_back('>');
  return out;
}

// `sender` is compared as given, without trimming, so it has to be a bare address. The owner may
// post without being listed among the members.
bool GroupRecord::may_post(std::string_view sender) const {
  if (posting == Posting::Open) return true;
  if (core::iequals(sender, owner)) return true;
  for (const auto& m : members)
    if (core::iequals(sender, m)) return true;
  return false;
}

// ---- AddressEntry -----------------------------------------------------------

std::optional<AddressEntry> AddressEntry::decode(std::string_view bytes) {
  // The document borrows `bytes`, which must stay alive while `root` is in use. It is parsed once
  // and the same root serves either reader.
  auto doc = core::JsonDocument::parse_borrowed(bytes);
  if (!doc) return std::nullopt;
  const core::JsonValue root = doc->root();
  bool is_group = false;
  if (root.is_object()) {
    if (auto entity = root.find("entity"); entity && entity->is_string() && entity->as_string() == "group")
      is_group = true;
  }
  if (is_group) {
    auto g = core::from_json_value<GroupRecord>(root);
    // A broken group gives none at once; it is not tried as an account.
    if (!g) return std::nullopt;
    return AddressEntry{std::move(*g)};
  }
  auto a = core::from_json_value<AccountRecord>(root);
  if (!a) return std::nullopt;
  return AddressEntry{std::move(*a)};
}

// ---- Address rules ----------------------------------------------------------

bool valid_address(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressBytes) return false;
  // Further "@" signs in the middle pass, so "a@b@c" is accepted here; normalise_members adds the
  // stricter mailbox check.
  if (text.front() == '@' || text.back() == '@' || text.find('@') == std::string_view::npos) return false;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Works on code points, not bytes: the second byte of "É" (C3 89) lies in the range 80 to 9F,
    // yet the letter is allowed, while U+0085 (C2 85) is a control character and refused.
    const auto d = core::decode_utf8_one(rest);
    if (!d.valid) return false;
    const char32_t c = d.code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    switch (c) {
      case U' ': case U'"': case U'#': case U'%': case U',': case U'/':
      case U'<': case U'>': case U'?': case U'\\':
        return false;
      default: break;
    }
    rest.remove_prefix(d.length);
  }
  return true;
}

// Checks nothing: text of white space alone comes out empty, and it is up to the caller to deal
// with that.
std::string normalise_address(std::string_view text) {
  return core::to_lower_full(core::trim_white_space(text));
}

std::optional<char32_t> invisible_character(std::string_view text) {
  while (!text.empty()) {
    // An invalid sequence is stepped over, not treated as the end, so an invisible character after
    // it is still found.
    const auto d = core::decode_utf8_one(text);
    if (d.valid && (core::is_default_ignorable(d.code_point) || core::is_visible_blank(d.code_point)))
      return d.code_point;
    text.remove_prefix(d.length);
  }
  return std::nullopt;
}

// The first bad member refuses the whole list. Accepted ones keep the order of their first
// appearance.
std::expected<std::vector<std::string>, AdminError> normalise_members(
    const std::vector<std::string>& members) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& m : members) {
    std::string n = normalise_address(m);
    if (n.empty()) continue;
    // A member outside the platform is sent each message as a RCPT TO of
    // its own: it must be an SMTP mailbox as well.
    if (!valid_address(n) || !core::valid_mailbox(n))
      return std::unexpected(AdminError::invalid("not a usable member address: " + core::env::debug_quote(n)));
    // valid_address lets characters such as U+200B through. The message gives the code point,
    // because the quoted address could look correct to a reader.
    if (auto c = invisible_character(n))
      return std::unexpected(AdminError::invalid(fmt::format(
          "not a usable member address: it holds an invisible character (U+{:04X})", static_cast<std::uint32_t>(*c))));
    // The set takes a copy, which leaves `n` free to be moved into the result.
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  // Counted after duplicates are dropped: 600 entries of which 100 repeat others give 500 and
  // pass.
  if (out.size() > 500) return std::unexpected(AdminError::invalid("a group may have at most 500 members"));
  return out;
}

}  // namespace mirvak::admin
