/*
 * Keeps accounts, groups, Sieve scripts and idempotency keys as rows of a transactional key-value
 * store. An account is one JSON text stored under its own key and again under each of its
 * addresses, with an id row pointing at tenant and address, so an address resolves in one read and
 * writers must change the copies together. Creation checks and folds its input first, then reads
 * tenant, domain and address rows in the transaction that writes. A transaction body can run more
 * than once, so ids, hashes and counts are handled with reruns in mind. Account, group and script
 * writes also consult an optional per-tenant write fence.
 */
#include "admin/registry/registry.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "admin/tokens/token_keys.hpp"
#include "admin/credentials/account.hpp"
#include "admin/registry/authfail_internal.hpp"
#include "admin/registry/groups_internal.hpp"
#include "core/confusable.hpp"
#include "core/env.hpp"
#include "core/unicode.hpp"
#include "settings/layer_cache.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/writefence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace mirvak::admin {

using store::Keyspace;

namespace {

// A NUL separates the parts of joined values here, so a part holding one would move the split:
// tenant "a\0b" joined with address "c" would read back as tenant "a" and address "b\0c".
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Account creation and address lookup both fold through this function. Folding differently on one
// side would leave stored rows that no lookup reaches.
std::string lowered(std::string_view s) { return core::to_lower_full(s); }

// Splits "a" 0x00 "b" at the first 0x00; none without one.
std::optional<std::pair<std::string, std::string>> split_nul(std::string_view text) {
  // Only the first separator is cut; later ones stay in the second part. parse_idem depends on
  // that, since it takes the time and the digest off that remainder itself.
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

// A text has a character that is white space, or a control character, or
// bytes that are not UTF-8.
struct Scan {
  bool white = false;
  bool control = false;
  bool bad_utf8 = false;
  // Kept as a code point rather than a flag so that the refusal can name it: a zero-width space is
  // reported as U+200B.
  std::optional<char32_t> invisible;  // the first default-ignorable code point
};
// Each decoded character sets at most one field, and the order of the tests decides which. Invalid
// bytes are caught first, so their code point is not looked at. The function refuses nothing
// itself; callers pick the findings that matter for a local part, a domain or an alias.
Scan scan(std::string_view s) {
  Scan out;
  while (!s.empty()) {
    // The loop moves on by the decoder's length, so it ends only if that length is at least 1 for
    // invalid bytes too.
    const auto d = core::decode_utf8_one(s);
    if (!d.valid) out.bad_utf8 = true;
    else if (core::is_control(d.code_point)) out.control = true;
    else if (core::is_default_ignorable(d.code_point) || core::is_visible_blank(d.code_point)) {
      if (!out.invisible) out.invisible = d.code_point;
    }
    else if (core::is_white_space(d.code_point)) out.white = true;
    s.remove_prefix(d.length);
  }
  return out;
}

// The domain of an address: the text after its last "@".
std::string_view address_domain(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

AdminError tenant_inactive(std::string_view tenant, TenantStatus status) {
  return AdminError::conflict("tenant " + std::string(tenant) + " is " + std::string(to_string(status)) +
                              " and cannot gain accounts");
}

AdminError record_too_large(std::string_view what, std::size_t size) {
  return AdminError::invalid(std::string(what) + " record too large: " + std::to_string(size) +
                             " bytes (at most " + std::to_string(kMaxRecordBytes) + ")");
}

// Whether the stored domain-index record of `domain` names `tenant` as its
// owner. Reads the value's "tenant" member only.
bool index_owned_by(const std::optional<std::string>& stored, std::string_view tenant) {
  // A missing row, unreadable JSON, a document that is not an object and a "tenant" that is not a
  // string all count as not owned, so a damaged record refuses the creation that asked.
  if (!stored) return false;
  auto doc = core::JsonDocument::parse_borrowed(*stored);
  if (!doc || !doc->root().is_object()) return false;
  auto t = doc->root().find("tenant");
  return t && t->is_string() && t->as_string() == tenant;
}

constexpr std::string_view kDirectoryOwnsPassword =
    "this account authenticates against an external directory, so its password"
    "                      "
    "is set there; create an application password for a device that needs one";

}  // namespace

// The settings layer cache is addressed by this key, so set_account_setting must build its
// invalidations with the same function.
std::string account_key(std::string_view address) { return settings::account_key(address); }

// A header that is absent, empty, or holds a byte other than tab and 0x20 to 0x7E yields none
// rather than an error, so the caller can't tell an unusable header from no header. A returned key
// holds no NUL.
std::optional<std::string> idem_key(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(*header);
}

std::string_view to_string(DomainStanding s) {
  switch (s) {
    case DomainStanding::Held: return "held";
    case DomainStanding::Unproved: return "unproved";
    case DomainStanding::Elsewhere: return "held by another tenant";
    case DomainStanding::Absent: return "not hosted";
  }
  // Reached by a value that no case names. The switch has no default label, which lets compilers
  // warn when an enumerator is added without a case.
  return "not hosted";
}

// Decides in a fixed order: no record, then who holds it, then whether it is proved. A tenant
// therefore sees Unproved only for a domain recorded under its own id; someone else's unproved
// domain is Elsewhere.
DomainStanding domain_standing_of(const std::optional<std::string>& stored, std::string_view tenant_id) {
  if (!stored) return DomainStanding::Absent;
  // Read as the mail paths read a domain record (admin/domains, which this
  // directory may not include): its "tenant", and its "ownership", which
  // proves the domain when missing or null (a record stored before proofs)
  // or when it names how it was proved.
  auto doc = core::JsonDocument::parse(*stored);
  // A record that can't be read still occupies the name, so it is reported as Elsewhere, not
  // Absent.
  if (!doc || !doc->root().is_object()) return DomainStanding::Elsewhere;
  const auto root = doc->root();
  auto t = root.find("tenant");
  const std::string_view holder = t && t->is_string() ? t->as_string() : std::string_view();
  if (holder != tenant_id) return DomainStanding::Elsewhere;
  auto own = root.find("ownership");
  // The lookup result is tested before it is used, so a missing member and an explicit null take
  // the same path.
  if (!own || own->is_null()) return DomainStanding::Held;
  if (own->is_object())
    if (auto by = own->find("verifiedBy"); by && by->is_string() && (by->as_string() == "dns" || by->as_string() == "operator"))
      return DomainStanding::Held;
  // An ownership of {} or one whose "verifiedBy" is some other text, such as "pending", ends here.
  // So does an ownership that is neither an object nor null.
  return DomainStanding::Unproved;
}

// ---- Handle --------------------------------------------------------------------

ProvisionRegistry::ProvisionRegistry(kv::Database db) : db_(std::move(db)) {}

// Like the other with_ methods, this changes a copy and leaves the receiver as it was, so a result
// that is dropped has no effect. Copies can be chained, each keeping what the earlier calls set.
ProvisionRegistry ProvisionRegistry::with_webhooks(std::optional<webhooks::WebhookRegistry> webhooks) const {
  ProvisionRegistry r = *this;
  r.webhooks_ = std::move(webhooks);
  return r;
}

ProvisionRegistry ProvisionRegistry::with_ldap(std::shared_ptr<const ExternalDirectory> directory) const {
  ProvisionRegistry r = *this;
  r.directory_ = std::move(directory);
  return r;
}

ProvisionRegistry ProvisionRegistry::with_write_fence(std::shared_ptr<const store::WriteFence> fence) const {
  ProvisionRegistry r = *this;
  r.fence_ = std::move(fence);
  return r;
}

// The function is wrapped in a shared pointer to const, so copies of the registry share one
// function object. Pass a callable function: set_account_setting tests only the pointer, and
// calling an empty std::function throws std::bad_function_call.
ProvisionRegistry ProvisionRegistry::with_layer_invalidator(
    std::function<void(const std::string&)> invalidate) const {
  ProvisionRegistry r = *this;
  r.invalidate_ = std::make_shared<const std::function<void(const std::string&)>>(std::move(invalidate));
  return r;
}

// The value is read when an entry is checked or purged and is not stored with it, so a new TTL
// applies to entries written earlier as well.
ProvisionRegistry ProvisionRegistry::with_idempotency_ttl(std::chrono::seconds ttl) const {
  ProvisionRegistry r = *this;
  r.idem_ttl_ = ttl;
  return r;
}

// Without a fence nothing is paused. The check needs a tenant id, so methods that are given only
// an account id or an address call it after they have read the account.
std::expected<void, AdminError> ProvisionRegistry::fence_check(std::string_view tenant) const {
  if (fence_ && fence_->paused(tenant))
    return std::unexpected(
        AdminError::conflict("writes for tenant " + std::string(tenant) + " are paused; try again later"));
  return {};
}

// ---- Lookups -------------------------------------------------------------------

Async<std::optional<AddressEntry>> ProvisionRegistry::resolve_address(std::string address) const {
  // The key is built once, outside the body, and reused if the body runs again. The coroutine
  // reaches db_ through this, so the registry object must live until the awaited result has
  // arrived.
  const std::string key = Keyspace::prov_addr(lowered(address));
  auto got = co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<std::string>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    co_return std::move(*v);
  });
  if (!got) co_return std::unexpected(std::move(got).error());
  if (!*got) co_return std::nullopt;
  co_return AddressEntry::decode(**got);
}

// The address row holds either an account or a group. A group address gives none here, just as an
// unknown one does; an error is returned only when the read itself fails.
Async<std::optional<AccountRecord>> ProvisionRegistry::account_by_address(std::string address) const {
  auto entry = co_await resolve_address(std::move(address));
  if (!entry) co_return std::unexpected(std::move(entry).error());
  if (!*entry || !(*entry)->account()) co_return std::nullopt;
  co_return std::move(*std::get_if<AccountRecord>(&(*entry)->owner));
}

Async<std::optional<AccountRecord>> ProvisionRegistry::account_by_name(std::string address) const {
  // The domain is taken out first because the address is moved into the lookup just below.
  const std::size_t at = address.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : core::ascii_lower(address.substr(at + 1));
  auto found = co_await account_by_address(std::move(address));
  if (!found || !*found) co_return found;
  const AccountRecord& a = **found;
  const std::size_t own_at = a.address.rfind('@');
  const std::string own =
      own_at == std::string::npos ? core::ascii_lower(a.domain) : core::ascii_lower(a.address.substr(own_at + 1));
  if (domain.empty() || domain == own) co_return found;
  auto standing = co_await domain_standing(a.tenant_id, domain);
  if (!standing) co_return std::unexpected(std::move(standing).error());
  if (*standing != DomainStanding::Held) co_return std::optional<AccountRecord>{};
  co_return found;
}

// The address returned is the account's primary one even when an alias was passed in, so each of
// an account's names leads to the same mailbox coordinates. A group address gives none.
Async<std::optional<MailboxCoords>> ProvisionRegistry::mailbox_coords(std::string address) const {
  auto acct = co_await account_by_address(std::move(address));
  if (!acct) co_return std::unexpected(std::move(acct).error());
  if (!*acct) co_return std::nullopt;
  co_return MailboxCoords{std::move((*acct)->tenant_id), std::move((*acct)->address)};
}

namespace {

// The key is taken by value so that the coroutine frame owns it while the body, which refers to
// it, may run again. The database is held by reference and must outlive the await.
Async<std::optional<std::string>> read_one(const kv::Database& db, std::string key) {
  co_return co_await db.run([&](kv::Transaction& tr) -> Async<std::optional<std::string>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    co_return std::move(*v);
  });
}

}  // namespace

// Goes from id row to tenant and address, then to the record. The two reads are separate
// transactions, so an account removed between them comes back as none. Code that writes what it
// read uses account_in_txn instead, which makes both reads in the writer's transaction.
Async<std::optional<AccountRecord>> ProvisionRegistry::account_by_id(std::string id) const {
  auto index = co_await read_one(db_, Keyspace::prov_account_id(id));
  if (!index) co_return std::unexpected(std::move(index).error());
  if (!*index) co_return std::nullopt;
  auto parts = split_nul(core::decode_utf8_lossy(**index));
  if (!parts) co_return std::nullopt;
  auto stored = co_await read_one(db_, Keyspace::prov_account(parts->first, parts->second));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::nullopt;
  auto rec = AccountRecord::decode(**stored);
  if (!rec) co_return std::nullopt;
  co_return std::move(*rec);
}

Async<Page<AccountRecord>> ProvisionRegistry::list_accounts(std::string tenant_id, std::uint64_t limit,
                                                            std::optional<std::string> after) const {
  // A limit of 0 is raised to 1 and anything above 200 is cut to 200, so the caller gets a bounded
  // page and no error for an odd limit.
  const std::size_t l = limit == 0 ? 1 : (limit > 200 ? 200 : static_cast<std::size_t>(limit));
  const std::string prefix = Keyspace::prov_account_prefix(tenant_id);
  std::string end = prefix;
  // This relies on the prefix ending in a 0x00 separator: raising that byte to 0x01 gives the
  // first key after the tenant's rows, which serves as the exclusive end of the range.
  end.back() = '\x01';
  std::string begin = prefix;
  if (after) {
    begin = Keyspace::prov_account(tenant_id, *after);
    // Adding a 0x00 byte gives the smallest key greater than the cursor's own, so the page starts
    // right after that account. The cursor's account need not exist any more.
    begin.push_back('\0');
  }
  auto rows = co_await db_.run([&](kv::Transaction& tr) -> Async<std::vector<std::string>> {
    // One row more than the page holds is asked for, only to learn whether another page follows.
    // With a page size of 2 and rows a, b, c, the page is a and b, and the cursor is b.
    auto r = co_await tr.get_range(begin, end, l + 1);
    if (!r) co_return std::unexpected(AdminError(r.error()));
    std::vector<std::string> values;
    values.reserve(r->rows.size());
    for (auto& kv : r->rows) values.push_back(std::move(kv.value));
    co_return values;
  });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  Page<AccountRecord> page;
  // Rows that don't decode are left out but still count when deciding whether more follow. With a
  // page size of 2 and rows a, damaged, c, the page is a and c, and the cursor is c.
  for (const auto& v : *rows)
    if (auto rec = AccountRecord::decode(v)) page.items.push_back(std::move(*rec));
  const bool more = rows->size() > l;
  if (page.items.size() > l) page.items.resize(l);
  if (more && !page.items.empty()) page.next_cursor = page.items.back().address;
  co_return page;
}

// A tenant row that can't be decoded gives none, the same as a missing one.
Async<std::optional<TenantRecord>> ProvisionRegistry::get_tenant(std::string id) const {
  auto stored = co_await read_one(db_, Keyspace::prov_tenant(id));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!*stored) co_return std::nullopt;
  auto rec = TenantRecord::decode(**stored);
  if (!rec) co_return std::nullopt;
  co_return std::move(*rec);
}

// ---- Account creation ------------------------------------------------------------

bool address_fits_store_keys(std::string_view tenant_id, std::string_view address) {
  // Room for the suffix of the longest rows under a mailbox (ids, UIDs, names).
  constexpr std::size_t kRowSuffixBytes = 512;
  // Builds the key of the deepest mailbox path allowed under this address and measures it.
  // Refusing the address at creation avoids an account whose longer mailbox names could not be
  // stored later.
  const std::string deepest =
      Keyspace::mailbox(tenant_id, address, std::string(store::kMaxMailboxPathBytes, 'x'));
  return deepest.size() + kRowSuffixBytes <= kv::kMaxKeyBytes;
}

// Parsing, the lookalike walk and encoding come before the transaction, which keeps it short.
// Tenant status is checked before it and again inside; domain ownership and whether the addresses
// are free are decided only inside, next to the writes. Malformed input gives an invalid error,
// while a taken address or an inactive tenant gives a conflict.
Async<AccountRecord> ProvisionRegistry::create_account_full(std::string tenant_id, std::string local_part,
                                                            std::string domain_in, std::string domain_id,
                                                            std::string display_name,
                                                            std::vector<std::string> aliases_in,
                                                            std::uint64_t quota_bytes) const {
  // 1. Local part.
  const std::string_view local = core::trim_white_space(local_part);
  {
    const Scan s = scan(local);
    if (local.empty() || local.find('@') != std::string_view::npos || s.white || s.control || s.bad_utf8)
      co_return std::unexpected(AdminError::invalid("bad localPart: " + local_part));
    // Characters shown as nothing would make an address that looks like another.
    if (s.invisible)
      co_return std::unexpected(AdminError::invalid(fmt::format(
          "bad localPart: it holds an invisible character (U+{:04X})", static_cast<std::uint32_t>(*s.invisible))));
  }
  // 2. Domain: trimmed and lower-cased the same way resolution lower-cases
  // addresses, so that every stored address can be found again.
  const std::string domain = lowered(core::trim_white_space(domain_in));
  {
    const Scan s = scan(domain);
    if (domain.empty() || domain.find('@') != std::string::npos || s.control || s.bad_utf8)
      co_return std::unexpected(AdminError::invalid("bad domain: " + domain));
  }
  // 3. Address.
  const std::string address = lowered(local) + "@" + domain;
  // Both limits are measured on the folded address, since full lower-casing can change the byte
  // count: U+0130 takes 2 bytes, but its lower-case form, "i" followed by U+0307, takes 3.
  if (!address_fits_store_keys(tenant_id, address))
    co_return std::unexpected(AdminError::invalid("localPart too long: the address must fit in a store key"));
  if (address.size() > kMaxAddressBytes)
    co_return std::unexpected(AdminError::invalid("localPart too long: an address has at most 320 bytes"));
  // 4. Aliases.
  std::vector<std::string> aliases;
  for (const auto& a : aliases_in) {
    std::string n = lowered(core::trim_white_space(a));
    const Scan s = scan(n);
    if (n.empty() || n.find('@') == std::string::npos || s.control || s.bad_utf8)
      co_return std::unexpected(AdminError::invalid("bad alias: " + n));
    if (s.invisible)
      co_return std::unexpected(AdminError::invalid(fmt::format(
          "bad alias: it holds an invisible character (U+{:04X})", static_cast<std::uint32_t>(*s.invisible))));
    if (!address_fits_store_keys(tenant_id, n))
      co_return std::unexpected(AdminError::invalid("alias too long: an address must fit in a store key"));
    if (n.size() > kMaxAddressBytes)
      co_return std::unexpected(AdminError::invalid("alias too long: an address has at most 320 bytes"));
    if (n == address || std::find(aliases.begin(), aliases.end(), n) != aliases.end()) continue;
    aliases.push_back(std::move(n));
  }
  // 5. Tenant.
  if (holds_nul(tenant_id))
    co_return std::unexpected(AdminError::invalid("unknown tenant: " + tenant_id));
  // This early look refuses an unknown or inactive tenant before the lookalike check, which may
  // page through the tenant's accounts and groups.
  auto tenant = co_await get_tenant(tenant_id);
  if (!tenant) co_return std::unexpected(std::move(tenant).error());
  if (!*tenant) co_return std::unexpected(AdminError::invalid("unknown tenant: " + tenant_id));
  if ((*tenant)->status != TenantStatus::Active) co_return std::unexpected(tenant_inactive(tenant_id, (*tenant)->status));
  if (auto f = fence_check(tenant_id); !f) co_return std::unexpected(std::move(f).error());
  // 5a. An address outside ASCII must not look like an address the domain
  // already has (a Cyrillic "\u0430lice" beside "alice", a full-width
  // "\uFF42ob" beside "bob"); nor may an alias.
  {
    auto looks = co_await refuse_lookalike(tenant_id, address, "localPart");
    if (!looks) co_return std::unexpected(std::move(looks).error());
    for (const auto& a : aliases) {
      auto alias_looks = co_await refuse_lookalike(tenant_id, a, "alias");
      if (!alias_looks) co_return std::unexpected(std::move(alias_looks).error());
    }
  }

  // 6-7. The record and its one JSON text.
  AccountRecord rec;
  // The id is made outside the transaction body, so reruns of the body carry the same one. That is
  // how a rerun tells its own committed account from somebody else's.
  rec.id = new_uuid();
  rec.tenant_id = tenant_id;
  rec.address = address;
  rec.domain = domain;
  rec.domain_id = domain_id;
  rec.display_name = std::move(display_name);
  rec.status = AccountStatus::Active;
  rec.quota_bytes = quota_bytes;
  rec.aliases = aliases;
  rec.created_at_secs = now_secs();
  rec.created_at = rfc3339(rec.created_at_secs);
  // The same text is written to each row, so the copies are identical. It is stored once per
  // alias, once for the primary address and once under the account key: 3 aliases make 5 copies,
  // which is where the factor of aliases plus 2 in the size test below comes from.
  const std::string json = rec.encode();
  if (json.size() > kMaxRecordBytes) co_return std::unexpected(record_too_large("account", json.size()));
  // One copy per address plus the record itself must fit one transaction.
  if ((aliases.size() + 2) * json.size() > 8'000'000)
    co_return std::unexpected(AdminError::invalid("too many aliases for one account"));

  std::vector<std::string> addresses{address};
  addresses.insert(addresses.end(), aliases.begin(), aliases.end());
  // Aliases may lie in other domains than the primary address. The set keeps each name once, so a
  // domain shared by many aliases costs one ownership read.
  std::set<std::string, std::less<>> domains{domain};
  for (const auto& a : aliases) domains.emplace(address_domain(a));

  // The format that account_by_id splits again: tenant, 0x00, address. The tenant id was refused
  // above if it held a NUL, so the first NUL in this value is the separator.
  std::string id_value = tenant_id;
  id_value.push_back('\0');
  id_value += address;

  // Built once, so a rerun enqueues the same body. The creation time is in seconds and the
  // envelope is given milliseconds, hence the factor 1000.
  std::string event;
  if (webhooks_) {
    core::JsonWriter d;
    d.begin_object();
    d.member("accountId", rec.id);
    d.member("address", rec.address);
    d.member("domain", rec.domain);
    d.member("domainId", rec.domain_id);
    d.member("status", "active");
    d.member("tenantId", rec.tenant_id);
    d.end_object();
    event = webhooks::envelope(webhooks::EventKind::AccountCreated, "tenant", tenant_id, rec.created_at_secs * 1000, d.view());
  }

  // 8. One transaction: re-check, then write everything.
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    // Read in the same transaction as the writes, so a tenant deactivated since the first look is
    // noticed before anything is stored.
    auto t = co_await tr.get(Keyspace::prov_tenant(tenant_id));
    if (!t) co_return std::unexpected(AdminError(t.error()));
    if (!*t) co_return std::unexpected(AdminError::conflict("unknown tenant: " + tenant_id));
    if (auto tr_rec = TenantRecord::decode(**t); tr_rec && tr_rec->status != TenantStatus::Active)
      co_return std::unexpected(tenant_inactive(tenant_id, tr_rec->status));
    // Every address must lie in one of the tenant's own domains.
    for (const auto& d : domains) {
      auto stored = co_await tr.get(Keyspace::domain_index(d));
      if (!stored) co_return std::unexpected(AdminError(stored.error()));
      if (!index_owned_by(*stored, tenant_id))
        co_return std::unexpected(AdminError::invalid("domain is not a domain of tenant " + tenant_id + ": " + d));
    }
    // The whole list is checked before the first write. One taken alias refuses the account as a
    // whole, and no account is created with only part of its addresses.
    for (const auto& a : addresses) {
      auto taken = co_await tr.get(Keyspace::prov_addr(a));
      if (!taken) co_return std::unexpected(AdminError(taken.error()));
      if (!*taken) continue;
      // A rerun after a commit whose outcome was unknown finds its own
      // account (same fresh id) in place: the creation has happened.
      if (auto e = AddressEntry::decode(**taken); e && e->account() && e->account()->id == rec.id)
        co_return std::expected<void, AdminError>{};
      co_return std::unexpected(AdminError::conflict("address already exists: " + a));
    }
    for (const auto& a : addresses) tr.set(Keyspace::prov_addr(a), json);
    tr.set(Keyspace::prov_account(tenant_id, address), json);
    tr.set(Keyspace::prov_account_id(rec.id), id_value);
    // Adding is not repeatable the way setting a row is. The early return above, on finding our
    // own id, keeps a rerun after a successful commit from counting the account twice.
    tr.atomic_add(Keyspace::prov_stats_accounts(), std::int64_t{1});
    // Enqueued in this transaction, so the event is recorded exactly when the account is and a
    // refused creation announces nothing.
    if (webhooks_) webhooks_->enqueue_in_txn(tr, webhooks::EventKind::AccountCreated, "tenant", tenant_id, event, rec.created_at_secs * 1000);
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return rec;
}

Async<AccountRecord> ProvisionRegistry::create_account_by_domain_id(std::string tenant_id, std::string local_part,
                                                                    std::string domain_id,
                                                                    std::string display_name,
                                                                    std::vector<std::string> aliases,
                                                                    std::uint64_t quota_bytes) const {
  // Turns the domain id into a name and leaves the rest to create_account_full, which checks
  // ownership again through the name index in its own transaction. An id that belongs to another
  // tenant gets the same error as one that does not exist.
  auto stored = co_await read_one(db_, Keyspace::domain_by_id(domain_id));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  std::optional<std::string> name;
  if (*stored && index_owned_by(*stored, tenant_id)) {
    if (auto doc = core::JsonDocument::parse_borrowed(**stored))
      if (auto d = doc->root().find("domain"); d && d->is_string()) name = std::string(d->as_string());
  }
  if (!name) co_return std::unexpected(AdminError::invalid("unknown domainId: " + domain_id));
  auto created = co_await create_account_full(std::move(tenant_id), std::move(local_part), std::move(*name),
                                              std::move(domain_id), std::move(display_name), std::move(aliases),
                                              quota_bytes);
  co_return created;
}

// ---- Account changes ------------------------------------------------------------

namespace {

// Reads an account by id inside `tr`: none for a missing index entry, a
// value without its separator, a missing or undecodable record.
Async<std::optional<AccountRecord>> account_in_txn(kv::Transaction& tr, const std::string& id) {
  // Both reads go through the caller's transaction, so the record a caller rewrites is the one
  // that transaction saw.
  auto index = co_await tr.get(Keyspace::prov_account_id(id));
  if (!index) co_return std::unexpected(AdminError(index.error()));
  if (!*index) co_return std::nullopt;
  auto parts = split_nul(core::decode_utf8_lossy(**index));
  if (!parts) co_return std::nullopt;
  auto stored = co_await tr.get(Keyspace::prov_account(parts->first, parts->second));
  if (!stored) co_return std::unexpected(AdminError(stored.error()));
  if (!*stored) co_return std::nullopt;
  auto rec = AccountRecord::decode(**stored);
  if (!rec) co_return std::nullopt;
  co_return std::move(*rec);
}

// Writes a record under its key and under the index entry of each address.
void write_account(kv::Transaction& tr, const AccountRecord& rec, const std::string& json) {
  // The text must be the encoding of this same record, or the account and its addresses would
  // disagree. Only addresses still in the record are written: a caller that removes an alias has
  // to clear its row itself. The id row is not touched, which holds as long as tenant and primary
  // address stay the same.
  tr.set(Keyspace::prov_account(rec.tenant_id, rec.address), json);
  tr.set(Keyspace::prov_addr(rec.address), json);
  for (const auto& a : rec.aliases) tr.set(Keyspace::prov_addr(a), json);
}

}  // namespace

// Read, change and write happen in one transaction; an unknown id gives none and writes nothing.
// Setting the status the account already has is not treated specially: the rows are rewritten, and
// with webhooks set an event goes out whose "from" equals its "to".
Async<std::optional<AccountRecord>> ProvisionRegistry::set_account_status(std::string account_id,
                                                                          AccountStatus status) const {
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<AccountRecord>> {
    auto found = co_await account_in_txn(tr, account_id);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (!*found) co_return std::nullopt;
    AccountRecord rec = std::move(**found);
    if (auto f = fence_check(rec.tenant_id); !f) co_return std::unexpected(std::move(f).error());
    // Saved before it is overwritten, because the event reports both the old and the new status.
    const AccountStatus from = rec.status;
    rec.status = status;
    const std::string json = rec.encode();
    write_account(tr, rec, json);
    // A status that refuses sign-in ends the portal sessions (they do not
    // come back with a later reactivation) and the admin tokens earlier
    // sign-ins got.
    if (status != AccountStatus::Active && status != AccountStatus::Maintenance) {
      const std::string sessions = Keyspace::prov_session_prefix(rec.id);
      tr.clear_range(sessions, Keyspace::prefix_end(sessions));
      // Sessions are stored under the account id, but the tokens are found by the primary address,
      // so the two need separate clearing.
      auto ended = co_await tokens::clear_holder_tokens(tr, tokens::account_token_holder(rec.address));
      if (!ended) co_return std::unexpected(AdminError(ended.error()));
    }
    // Unlike the creation event, this body is built inside the transaction, because the old status
    // and the tenant are known only once the record has been read.
    if (webhooks_) {
      core::JsonWriter d;
      d.begin_object();
      d.member("accountId", rec.id);
      d.member("address", rec.address);
      d.member("from", to_string(from));
      d.member("tenantId", rec.tenant_id);
      d.member("to", to_string(status));
      d.end_object();
      const std::uint64_t ms = now_secs() * 1000;
      const std::string body = webhooks::envelope(webhooks::EventKind::AccountStatusChanged, "tenant", rec.tenant_id, ms, d.view());
      webhooks_->enqueue_in_txn(tr, webhooks::EventKind::AccountStatusChanged, "tenant", rec.tenant_id, body, ms);
    }
    co_return std::optional<AccountRecord>(std::move(rec));
  });
}

// The checks run in a fixed order: external directory, password length, then whether the account
// exists. A password that is too short is therefore an error even for an unknown id, while a long
// enough one for an unknown id returns false.
Async<bool> ProvisionRegistry::set_password(std::string account_id, std::string password) const {
  auto found = co_await account_by_id(account_id);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (*found && directory_ && directory_->owns(lowered((*found)->address)))
    co_return std::unexpected(AdminError::invalid(std::string(kDirectoryOwnsPassword)));
  if (password.size() < kMinPasswordBytes) co_return std::unexpected(AdminError::invalid(std::string(kPasswordTooShort)));
  if (!*found) co_return false;
  const AccountRecord& rec = **found;
  if (auto f = fence_check(rec.tenant_id); !f) co_return std::unexpected(std::move(f).error());

  // Hashed once, before the transaction, on the hashing pool.
  auto hashed = co_await account::hash_secret_async(std::move(password));
  if (!hashed) co_return std::unexpected(std::move(hashed).error());
  const std::string hash = std::move(*hashed);

  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    tr.set(Keyspace::prov_cred(rec.id), hash);
    // Failure state is cleared under the primary address and under each alias. Clearing only the
    // primary one would leave state from sign-ins under another name in place.
    detail::clear_authfail_of(tr, rec.address);
    for (const auto& a : rec.aliases) detail::clear_authfail_of(tr, a);
    // Application passwords and portal sessions go in the same transaction as the new hash, so
    // what was obtained under the old password does not outlast it. Devices that use an
    // application password need a new one afterwards.
    const std::string apps = Keyspace::app_password_prefix(rec.id);
    tr.clear_range(apps, Keyspace::prefix_end(apps));
    const std::string sessions = Keyspace::prov_session_prefix(rec.id);
    tr.clear_range(sessions, Keyspace::prefix_end(sessions));
    // So do the admin tokens its sign-ins got, whoever sets the password.
    auto ended = co_await tokens::clear_holder_tokens(tr, tokens::account_token_holder(rec.address));
    if (!ended) co_return std::unexpected(AdminError(ended.error()));
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return true;
}

// Accepts any address of the account. A layer sets the setting and no layer clears it. The first
// lookup only finds tenant and primary address; the change itself is made on a record read again
// inside the transaction.
Async<std::optional<AccountRecord>> ProvisionRegistry::set_account_setting(
    std::string address, const settings::Setting& setting, std::optional<settings::Layer> layer) const {
  auto found = co_await account_by_address(lowered(address));
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!*found) co_return std::nullopt;
  const std::string tenant = (*found)->tenant_id;
  const std::string primary = (*found)->address;
  auto written = co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<AccountRecord>> {
    // The record found above may be out of date by now. Writing that copy back would undo a
    // setting or status changed in between, so only its tenant and primary address are used.
    auto stored = co_await tr.get(Keyspace::prov_account(tenant, primary));
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return std::nullopt;
    auto rec = AccountRecord::decode(**stored);
    if (!rec) co_return std::nullopt;
    if (auto f = fence_check(rec->tenant_id); !f) co_return std::unexpected(std::move(f).error());
    if (layer) rec->settings.set(setting, *layer);
    else rec->settings.clear(setting);
    const std::string json = rec->encode();
    // Tested inside the transaction because the size depends on the settings the record holds at
    // this moment. Refusing here leaves the stored rows as they were.
    if (json.size() > kMaxRecordBytes) co_return std::unexpected(record_too_large("account", json.size()));
    write_account(tr, *rec, json);
    co_return std::optional<AccountRecord>(std::move(*rec));
  });
  if (!written) co_return std::unexpected(std::move(written).error());
  // Caches are dropped only after the write has succeeded. Dropping them earlier would let a
  // reader fill them again with the old settings before the commit.
  if (*written) {
    // The process layer cache always drops the account's entries; the
    // injected invalidator, when set, hears of them too.
    auto drop = [&](const std::string& address) {
      const std::string key = account_key(address);
      settings::layer_cache().invalidate(key);
      if (invalidate_) (*invalidate_)(key);
    };
    // Cache keys are built from addresses, so the primary one and each alias have to be dropped
    // separately.
    drop((*written)->address);
    for (const auto& a : (*written)->aliases) drop(a);
  }
  co_return std::move(*written);
}

// ---- The lookalike check ------------------------------------------------------------

Async<void> ProvisionRegistry::refuse_lookalike(std::string tenant_id, std::string address, std::string what) const {
  // ASCII addresses are not compared, so that plain names ("bob1" and
  // "bobl") stay free, and an ASCII name is not refused because a lookalike
  // outside ASCII came first.
  const auto at = address.rfind('@');
  // The ASCII test covers the whole address, so a plain local part in a domain outside ASCII is
  // still compared. Text without an "@" passes here and is left to the callers' own checks.
  if (at == std::string::npos || core::is_ascii(address)) co_return std::expected<void, AdminError>{};
  const std::string_view domain = std::string_view(address).substr(at + 1);
  // Compared as written and in capitals: the stored small form of a name
  // may look like nothing while its capitals read as another ("\u0432ob",
  // shown as "\u0412OB", beside "bob").
  const std::string_view local = std::string_view(address).substr(0, at);
  // Both forms are computed once and compared with each stored address. If either can't be
  // derived, the address is refused as malformed rather than let through without a comparison.
  const auto skeleton = core::address_skeleton(local);
  const auto capitals = core::address_capital_skeleton(local);
  if (!skeleton || !capitals) co_return std::unexpected(AdminError::invalid("bad " + what + ": " + address));
  // Only addresses in the same domain count, and the identical address is skipped. An exact
  // duplicate is thus left to the transaction's own check, and create_group can pass in a member
  // that already exists without it matching itself. A stored address that yields no skeleton
  // equals neither form, because both are known to be set here.
  auto alike = [&](std::string_view other) {
    const auto o = other.rfind('@');
    if (o == std::string_view::npos || other.substr(o + 1) != domain || other == address) return false;
    return core::address_skeleton(other.substr(0, o)) == skeleton ||
           core::address_capital_skeleton(other.substr(0, o)) == capitals;
  };
  // Walks the tenant's accounts in pages of 200, comparing primary addresses and aliases. Each
  // page is its own transaction, so the walk is not one snapshot, and its cost grows with the size
  // of the tenant.
  std::optional<std::string> after;
  for (;;) {
    auto page = co_await list_accounts(tenant_id, 200, after);
    if (!page) co_return std::unexpected(std::move(page).error());
    for (const auto& other : page->items) {
      std::vector<std::string_view> held{other.address};
      held.insert(held.end(), other.aliases.begin(), other.aliases.end());
      for (std::string_view a : held)
        if (alike(a)) co_return std::unexpected(AdminError::conflict(what + " looks like an existing address: " + std::string(a)));
    }
    if (!page->next_cursor) break;
    after = std::move(page->next_cursor);
  }
  // The cursor belongs to the account listing; the group listing has to start from its own
  // beginning.
  after.reset();
  for (;;) {
    auto page = co_await list_groups(tenant_id, 200, after);
    if (!page) co_return std::unexpected(std::move(page).error());
    for (const auto& g : page->items)
      if (alike(g.address))
        co_return std::unexpected(AdminError::conflict(what + " looks like an existing address: " + g.address));
    if (!page->next_cursor) break;
    after = std::move(page->next_cursor);
  }
  co_return std::expected<void, AdminError>{};
}

// ---- Domains as the mail paths see them --------------------------------------

Async<DomainStanding> ProvisionRegistry::domain_standing(std::string tenant_id, std::string domain) const {
  auto stored = co_await read_one(db_, Keyspace::domain_index(core::ascii_lower(domain)));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return domain_standing_of(*stored, tenant_id);
}

// ---- Groups ----------------------------------------------------------------------

Async<GroupRecord> ProvisionRegistry::create_group(std::string tenant_id, std::string address_in,
                                                   std::string owner_in, std::string display_name,
                                                   std::vector<std::string> members_in,
                                                   Posting posting) const {
  // Both addresses are normalised before anything is compared, so the self-membership test and the
  // index keys below work on one spelling.
  const std::string address = normalise_address(address_in);
  const std::string owner = normalise_address(owner_in);
  if (!valid_address(address))
    co_return std::unexpected(AdminError::invalid("not a usable group address: " + core::env::debug_quote(address)));
  if (!valid_address(owner))
    co_return std::unexpected(AdminError::invalid("not a usable owner address: " + core::env::debug_quote(owner)));
  if (auto c = invisible_character(address))
    co_return std::unexpected(AdminError::invalid(fmt::format(
        "not a usable group address: it holds an invisible character (U+{:04X})", static_cast<std::uint32_t>(*c))));
  auto members = normalise_members(members_in);
  if (!members) co_return std::unexpected(std::move(members).error());
  // Catches only the direct case. A loop through other groups, such as a containing b while b
  // contains a, needs stored records and is checked inside the transaction.
  if (std::find(members->begin(), members->end(), address) != members->end())
    co_return std::unexpected(AdminError::invalid("a group cannot be its own member"));
  if (holds_nul(tenant_id)) co_return std::unexpected(AdminError::conflict("unknown tenant: " + tenant_id));
  {
    auto looks = co_await refuse_lookalike(tenant_id, address, "group address");
    if (!looks) co_return std::unexpected(std::move(looks).error());
    // Members are compared as well, so an entry that merely resembles an existing address is
    // refused. ASCII members return from the check at once without any listing.
    for (const auto& m : *members) {
      auto member_looks = co_await refuse_lookalike(tenant_id, m, "member");
      if (!member_looks) co_return std::unexpected(std::move(member_looks).error());
    }
  }
  if (auto f = fence_check(tenant_id); !f) co_return std::unexpected(std::move(f).error());

  GroupRecord rec;
  rec.id = new_uuid();
  rec.tenant_id = tenant_id;
  rec.address = address;
  rec.domain = address.substr(address.find('@') + 1);
  rec.display_name = std::string(core::trim_white_space(display_name));
  rec.members = std::move(*members);
  rec.owner = owner;
  rec.posting = posting;
  rec.created_at_secs = now_secs();
  rec.created_at = rfc3339(rec.created_at_secs);
  const std::string json = rec.encode();
  // The whole record travels in the address index so that resolution stays
  // one read; a record the store cannot hold in one value is refused.
  if (json.size() > kMaxRecordBytes) co_return std::unexpected(record_too_large("group", json.size()));

  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    // The order decides which error is reported when several apply: tenant, domain, taken address,
    // owner, then loop. The two writes come after the last check, so a refusal leaves nothing
    // behind.
    auto t = co_await tr.get(Keyspace::prov_tenant(tenant_id));
    if (!t) co_return std::unexpected(AdminError(t.error()));
    if (!*t) co_return std::unexpected(AdminError::conflict("unknown tenant: " + tenant_id));
    // A group's address lies in one of the tenant's own domains.
    auto hosted = co_await tr.get(Keyspace::domain_index(rec.domain));
    if (!hosted) co_return std::unexpected(AdminError(hosted.error()));
    if (!index_owned_by(*hosted, tenant_id))
      co_return std::unexpected(
          AdminError::invalid("domain is not a domain of tenant " + tenant_id + ": " + rec.domain));
    auto taken = co_await tr.get(Keyspace::prov_addr(address));
    if (!taken) co_return std::unexpected(AdminError(taken.error()));
    if (*taken) {
      // Our own earlier commit (outcome unknown) carries our fresh id.
      if (auto e = AddressEntry::decode(**taken); e && e->group() && e->group()->id == rec.id)
        co_return std::expected<void, AdminError>{};
      co_return std::unexpected(AdminError::conflict("address already exists: " + address));
    }
    auto o = co_await tr.get(Keyspace::prov_addr(owner));
    if (!o) co_return std::unexpected(AdminError(o.error()));
    if (!*o) co_return std::unexpected(AdminError::conflict("unknown owner: " + owner));
    auto entry = AddressEntry::decode(**o);
    if (!entry || !entry->account())
      co_return std::unexpected(AdminError::conflict("the owner must be a mailbox, not a group: " + owner));
    // An owner in another tenant gets the same answer as an address that does not exist.
    if (entry->account()->tenant_id != tenant_id)
      co_return std::unexpected(AdminError::conflict("unknown owner: " + owner));
    // A member group that already holds this address would close a loop.
    auto loop = co_await detail::refuse_group_loop(tr, address, rec.members);
    if (!loop) co_return std::unexpected(std::move(loop).error());
    // The same text goes under the address index, for resolution, and under the tenant's group
    // key. Both rows must be written together, or a group would resolve and not be listed, or the
    // reverse.
    tr.set(Keyspace::prov_addr(address), json);
    tr.set(Keyspace::prov_group(tenant_id, address), json);
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return rec;
}

// ---- Sieve scripts ----------------------------------------------------------------

namespace {

// Stored bytes that are not valid UTF-8 are reported as no script, so callers receive either
// proper text or none.
std::optional<std::string> utf8_or_none(std::optional<std::string> bytes) {
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

AdminError nul_in_account() { return AdminError::invalid("an account name may not contain a NUL byte"); }

}  // namespace

// Reads the delivery copy, not a named script. The address is folded but not resolved: an alias
// looks under its own key, whereas set_sieve stores under the primary address.
Async<std::optional<std::string>> ProvisionRegistry::get_sieve(std::string address) const {
  auto got = co_await read_one(db_, Keyspace::prov_sieve(lowered(address)));
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return utf8_or_none(std::move(*got));
}

namespace {

// The store keeps a script in one value: a larger one is refused for good,
// before anything is written.
std::optional<AdminError> script_too_large(std::string_view text) {
  // The limit is inclusive: a script of exactly kMaxValueBytes bytes is accepted.
  if (text.size() <= kv::kMaxValueBytes) return std::nullopt;
  return AdminError::invalid("script too large: " + std::to_string(text.size()) + " bytes (at most " +
                             std::to_string(kv::kMaxValueBytes) + ")");
}

}  // namespace

Async<bool> ProvisionRegistry::set_sieve(std::string account_id, std::string text) const {
  if (auto refused = script_too_large(text)) co_return std::unexpected(std::move(*refused));
  auto found = co_await account_by_id(account_id);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!*found) co_return false;
  const AccountRecord& rec = **found;
  if (auto f = fence_check(rec.tenant_id); !f) co_return std::unexpected(std::move(f).error());
  // A text of nothing but white space means no script. It clears the delivery copy and the marker,
  // while the stored row named kManagedSieveName keeps its last text.
  const bool blank = core::trim_white_space(text).empty();
  const std::string acct = lowered(rec.address);
  // The delivery copy, the active marker and the marked script change
  // together, as SETACTIVE changes them.
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    if (blank) {
      tr.clear(Keyspace::prov_sieve(acct));
      tr.clear(Keyspace::prov_sieve_active(acct));
    } else {
      // Delivery copy, named script and marker end up agreeing, which sieve_list_scripts needs in
      // order to show the script as active. Another script that was active before keeps its row
      // and merely stops being the marked one.
      tr.set(Keyspace::prov_sieve(acct), text);
      tr.set(Keyspace::prov_sieve_script(acct, std::string(kManagedSieveName)), text);
      tr.set(Keyspace::prov_sieve_active(acct), std::string(kManagedSieveName));
    }
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return true;
}

Async<std::optional<std::string>> ProvisionRegistry::sieve_get_script(std::string account,
                                                                      std::string name) const {
  if (holds_nul(account)) co_return std::unexpected(nul_in_account());
  auto got = co_await read_one(db_, Keyspace::prov_sieve_script(lowered(account), name));
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return utf8_or_none(std::move(*got));
}

namespace {

// Refuses writes for an account whose tenant is fenced. The account is found
// through the address index within the writing transaction.
Async<void> sieve_fence(kv::Transaction& tr, const store::WriteFence* fence, const std::string& acct) {
  // With no fence the address read is skipped altogether. An address without an entry, or one that
  // belongs to a group, is not refused, because the pause is looked up by an account's tenant.
  if (fence == nullptr) co_return std::expected<void, AdminError>{};
  auto entry = co_await tr.get(Keyspace::prov_addr(acct));
  if (!entry) co_return std::unexpected(AdminError(entry.error()));
  if (*entry)
    if (auto e = AddressEntry::decode(**entry); e && e->account() && fence->paused(e->account()->tenant_id))
      co_return std::unexpected(AdminError::conflict("writes for tenant " + e->account()->tenant_id +
                                                     " are paused; try again later"));
  co_return std::expected<void, AdminError>{};
}

}  // namespace

Async<void> ProvisionRegistry::sieve_put_script(std::string account, std::string name, std::string text) const {
  if (holds_nul(account)) co_return std::unexpected(nul_in_account());
  if (auto refused = script_too_large(text)) co_return std::unexpected(std::move(*refused));
  const std::string acct = lowered(account);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    auto fenced = co_await sieve_fence(tr, fence_.get(), acct);
    if (!fenced) co_return fenced;
    tr.set(Keyspace::prov_sieve_script(acct, name), text);
    // Saving over the active script must also refresh the delivery copy, or delivery would go on
    // running the old text. If the marker says "a", saving "a" writes two rows and saving "b"
    // writes one.
    auto marker = co_await tr.get(Keyspace::prov_sieve_active(acct));
    if (!marker) co_return std::unexpected(AdminError(marker.error()));
    if (*marker && **marker == name) tr.set(Keyspace::prov_sieve(acct), text);
    co_return std::expected<void, AdminError>{};
  });
}

Async<bool> ProvisionRegistry::sieve_set_active(std::string account, std::optional<std::string> name) const {
  if (holds_nul(account)) co_return std::unexpected(nul_in_account());
  const std::string acct = lowered(account);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<bool> {
    auto fenced = co_await sieve_fence(tr, fence_.get(), acct);
    if (!fenced) co_return std::unexpected(std::move(fenced).error());
    // No name means deactivate: marker and delivery copy go together and the stored scripts stay.
    // With a name that has no script, the method returns false and whatever was active remains so.
    if (!name) {
      tr.clear(Keyspace::prov_sieve_active(acct));
      tr.clear(Keyspace::prov_sieve(acct));
      co_return true;
    }
    auto script = co_await tr.get(Keyspace::prov_sieve_script(acct, *name));
    if (!script) co_return std::unexpected(AdminError(script.error()));
    if (!*script) co_return false;
    tr.set(Keyspace::prov_sieve_active(acct), *name);
    // The text is copied rather than referred to, so delivery needs a single read. The price is
    // that sieve_put_script has to keep this copy up to date.
    tr.set(Keyspace::prov_sieve(acct), **script);
    co_return true;
  });
}

Async<std::vector<SieveScriptEntry>> ProvisionRegistry::sieve_list_scripts(std::string account) const {
  if (holds_nul(account)) co_return std::unexpected(nul_in_account());
  const std::string acct = lowered(account);
  const std::string prefix = Keyspace::prov_sieve_script_prefix(acct);
  std::string end = prefix;
  // As in list_accounts, the prefix is expected to end in 0x00, and 0x01 in that place bounds the
  // account's scripts.
  end.back() = '\x01';
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::vector<SieveScriptEntry>> {
    auto rows = co_await tr.get_range(prefix, end);
    if (!rows) co_return std::unexpected(AdminError(rows.error()));
    auto marker = co_await tr.get(Keyspace::prov_sieve_active(acct));
    if (!marker) co_return std::unexpected(AdminError(marker.error()));
    // The marked script is listed active only while it is what delivery
    // runs (a delivery copy replaced by an older writer without the marker
    // leaves none listed active).
    auto live = co_await tr.get(Keyspace::prov_sieve(acct));
    if (!live) co_return std::unexpected(AdminError(live.error()));
    const std::string active = *marker ? core::decode_utf8_lossy(**marker) : std::string();
    std::vector<SieveScriptEntry> out;
    for (const auto& row : rows->rows) {
      // What follows the prefix in the key is the script's name. A name that is not valid UTF-8 is
      // left out of the listing.
      std::string name = row.key.substr(prefix.size());
      if (!core::is_valid_utf8(name)) continue;
      // Active takes two matches, name and text. With the marker "a" and the text "X" in script a,
      // a delivery copy of "X" lists a as active, while a copy of "Y" or none at all does not.
      const bool is_active = !active.empty() && active == name && *live && **live == row.value;
      out.push_back({std::move(name), is_active});
    }
    co_return out;
  });
}

Async<SieveDeleteOutcome> ProvisionRegistry::sieve_delete_script(std::string account, std::string name) const {
  if (holds_nul(account)) co_return std::unexpected(nul_in_account());
  const std::string acct = lowered(account);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<SieveDeleteOutcome> {
    auto fenced = co_await sieve_fence(tr, fence_.get(), acct);
    if (!fenced) co_return std::unexpected(std::move(fenced).error());
    auto marker = co_await tr.get(Keyspace::prov_sieve_active(acct));
    if (!marker) co_return std::unexpected(AdminError(marker.error()));
    // The active script can't be deleted; it has to be deactivated or replaced first. This is
    // tested before existence, so a marked name whose row is missing also reports IsActive.
    if (*marker && **marker == name) co_return SieveDeleteOutcome::IsActive;
    const std::string key = Keyspace::prov_sieve_script(acct, name);
    auto script = co_await tr.get(key);
    if (!script) co_return std::unexpected(AdminError(script.error()));
    if (!*script) co_return SieveDeleteOutcome::NotFound;
    tr.clear(key);
    co_return SieveDeleteOutcome::Deleted;
  });
}

Async<SieveRenameOutcome> ProvisionRegistry::sieve_rename_script(std::string account, std::string old_name,
                                                                 std::string new_name) const {
  if (holds_nul(account)) co_return std::unexpected(nul_in_account());
  const std::string acct = lowered(account);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<SieveRenameOutcome> {
    auto fenced = co_await sieve_fence(tr, fence_.get(), acct);
    if (!fenced) co_return std::unexpected(std::move(fenced).error());
    const std::string new_key = Keyspace::prov_sieve_script(acct, new_name);
    auto target = co_await tr.get(new_key);
    if (!target) co_return std::unexpected(AdminError(target.error()));
    // The target is tested first, so renaming an existing script to its own name reports
    // TargetExists. Without this test the set and clear below would hit the same key and delete
    // the script.
    if (*target) co_return SieveRenameOutcome::TargetExists;
    const std::string old_key = Keyspace::prov_sieve_script(acct, old_name);
    auto script = co_await tr.get(old_key);
    if (!script) co_return std::unexpected(AdminError(script.error()));
    if (!*script) co_return SieveRenameOutcome::NotFound;
    tr.set(new_key, **script);
    tr.clear(old_key);
    auto marker = co_await tr.get(Keyspace::prov_sieve_active(acct));
    if (!marker) co_return std::unexpected(AdminError(marker.error()));
    // The marker follows the rename; otherwise it would point at a name that no longer exists. The
    // delivery copy is left alone because the text has not changed.
    if (*marker && **marker == old_name) tr.set(Keyspace::prov_sieve_active(acct), new_name);
    co_return SieveRenameOutcome::Renamed;
  });
}

// ---- Idempotency keys ------------------------------------------------------------
//
// Key: the idempotency family of kind, 0x00, scope, 0x00, the client's key.
// Value: kind, 0x00, resource id, 0x00, the decimal second the entry was
// written; an entry older than the TTL counts as absent.

namespace {

// Kind and scope must be free of NUL, which the callers check; otherwise scope "b\0c" with key "d"
// and scope "b" with key "c\0d" would share one row. The client's key comes last, so it can't
// shift the other parts.
std::string idem_store_key(std::string_view scope, std::string_view key, std::string_view kind) {
  std::string k(kind);
  k.push_back('\0');
  k += scope;
  k.push_back('\0');
  k += key;
  return Keyspace::prov_idem(k);
}

// The time goes last because the id may already carry a NUL and a body digest; parse_idem finds
// the time by searching from the right.
std::string idem_value(std::string_view kind, std::string_view id, std::uint64_t at) {
  std::string v(kind);
  v.push_back('\0');
  v += id;
  v.push_back('\0');
  v += std::to_string(at);
  return v;
}

struct StoredIdem {
  IdemEntry entry;
  // None when the last part is not a number. Such an entry counts as neither expired nor
  // abandoned, so it stays in force and the purge leaves it.
  std::optional<std::uint64_t> written_at;
};

// Takes the value apart from both ends. From "account\0id7\0abcd\0" followed by 1700, the first
// cut gives the kind "account", the last NUL gives the time 1700, and the remaining "id7\0abcd"
// splits into the id "id7" and the digest "abcd". A value without any NUL can't be read and gives
// none.
std::optional<StoredIdem> parse_idem(std::string_view bytes) {
  const std::string text = core::decode_utf8_lossy(bytes);
  auto first = split_nul(text);
  if (!first) return std::nullopt;
  StoredIdem out;
  out.entry.kind = std::move(first->first);
  std::string rest = std::move(first->second);
  const auto last = rest.rfind('\0');
  if (last != std::string::npos) {
    if (auto at = core::env::parse_unsigned(std::string_view(rest).substr(last + 1), 64, false)) {
      out.written_at = *at;
      // The time is cut off only once it has parsed. If it does not parse, the text stays and is
      // treated as part of the id and digest.
      rest.resize(last);
    }
  }
  // "<resource>" or "<resource>\0<body digest>".
  if (const auto cut = rest.find('\0'); cut != std::string::npos) {
    out.entry.body_digest = rest.substr(cut + 1);
    rest.resize(cut);
  }
  out.entry.resource_id = std::move(rest);
  return out;
}

// With a TTL of 60, an entry written at 100 still counts at 159 and has expired at 160. The test
// for now being at or after the written time guards the unsigned subtraction: at 90, it would wrap
// to a huge number and expire an entry stamped by a clock that runs ahead.
bool expired(const StoredIdem& s, std::uint64_t now, std::chrono::seconds ttl) {
  const auto t = static_cast<std::uint64_t>(ttl.count());
  return s.written_at && now >= *s.written_at && now - *s.written_at >= t;
}

}  // namespace

// Returns the entry already in force for this key, or stores the caller's and returns none,
// meaning the caller may go ahead. Passing kIdemPending as the resource id makes a claim, which
// idem_bind later replaces with the result and idem_release removes.
Async<std::optional<IdemEntry>> ProvisionRegistry::idem_check_or_store(std::string scope, std::string key,
                                                                       std::string kind,
                                                                       std::string resource_id,
                                                                       std::string body_digest) const {
  // The digest travels behind the resource id, separated by a NUL. An empty digest adds no
  // separator, and parse_idem then leaves the entry's digest untouched.
  if (!body_digest.empty()) {
    resource_id.push_back('\0');
    resource_id += body_digest;
  }
  if (holds_nul(scope) || holds_nul(kind))
    co_return std::unexpected(AdminError::invalid("an idempotency scope may not contain a NUL byte"));
  const std::string k = idem_store_key(scope, key, kind);
  const std::uint64_t now = now_secs();
  const auto ttl = idem_ttl_;
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<IdemEntry>> {
    // Reading and storing share one transaction, so the decision that a key is free and the claim
    // on it belong together.
    auto stored = co_await tr.get(k);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (*stored) {
      auto parsed = parse_idem(**stored);
      if (!parsed) co_return std::nullopt;  // unreadable: left as it is
      // A claim whose request never finished (its process ended) is given
      // up after a while rather than held for the whole TTL.
      const bool abandoned = parsed->entry.resource_id == kIdemPending && parsed->written_at &&
                             now >= *parsed->written_at && now - *parsed->written_at >= kIdemPendingSecs;
      if (!abandoned && !expired(*parsed, now, ttl)) co_return std::optional<IdemEntry>(std::move(parsed->entry));
    }
    // Reached when the row is missing, expired or an abandoned claim. The old value is replaced
    // whole, including its time.
    tr.set(k, idem_value(kind, resource_id, now));
    co_return std::nullopt;
  });
}

// Clears the row without looking at it, so it removes a bound result just as it removes a pending
// claim. Call it only for a claim that did not lead to a result; the next request with that key
// can then claim it afresh.
Async<void> ProvisionRegistry::idem_release(std::string scope, std::string key, std::string kind) const {
  if (holds_nul(scope) || holds_nul(kind))
    co_return std::unexpected(AdminError::invalid("an idempotency scope may not contain a NUL byte"));
  const std::string k = idem_store_key(scope, key, kind);
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    tr.clear(k);
    co_return std::expected<void, AdminError>{};
  });
}

// Overwrites whatever is stored without checking for a claim. The time is taken anew, so the TTL
// of a result runs from the moment it is bound, not from the first request.
Async<void> ProvisionRegistry::idem_bind(std::string scope, std::string key, std::string kind,
                                         std::string resource_id, std::string body_digest) const {
  if (!body_digest.empty()) {
    resource_id.push_back('\0');
    resource_id += body_digest;
  }
  if (holds_nul(scope) || holds_nul(kind))
    co_return std::unexpected(AdminError::invalid("an idempotency scope may not contain a NUL byte"));
  const std::string k = idem_store_key(scope, key, kind);
  const std::string v = idem_value(kind, resource_id, now_secs());
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    tr.set(k, v);
    co_return std::expected<void, AdminError>{};
  });
}

Async<std::size_t> ProvisionRegistry::idem_purge_expired(std::size_t max_rows) const {
  // Walks the whole family in batches, one transaction each, until it has
  // looked at `max_rows` entries or reached the end.
  const std::string prefix = Keyspace::prov_idem("");
  const std::string end = Keyspace::prefix_end(prefix);
  const std::uint64_t now = now_secs();
  const auto ttl = idem_ttl_;
  constexpr std::size_t kBatch = 1000;
  std::string begin = prefix;
  std::size_t seen = 0, cleared = 0;
  while (seen < max_rows) {
    // The last batch is cut so that the total stays within max_rows: 2500 rows are read as 1000,
    // 1000 and 500. A max_rows of 0 opens no transaction and returns 0.
    const std::size_t limit = std::min(kBatch, max_rows - seen);
    struct Batch {
      std::size_t rows = 0, cleared = 0;
      std::string last;
    };
    // The counts are returned in a value and added outside the body. Adding to the outer totals
    // inside it would count rows twice if the transaction ran again.
    auto batch = co_await db_.run([&](kv::Transaction& tr) -> Async<Batch> {
      auto rows = co_await tr.get_range(begin, end, limit);
      if (!rows) co_return std::unexpected(AdminError(rows.error()));
      Batch b;
      b.rows = rows->rows.size();
      for (const auto& row : rows->rows) {
        auto parsed = parse_idem(row.value);
        // Only the TTL counts here. A pending claim is not purged early, and entries that can't be
        // read or carry no time are kept.
        if (parsed && expired(*parsed, now, ttl)) {
          tr.clear(row.key);
          ++b.cleared;
        }
      }
      if (!rows->rows.empty()) b.last = rows->rows.back().key;
      co_return b;
    });
    if (!batch) co_return std::unexpected(std::move(batch).error());
    seen += batch->rows;
    cleared += batch->cleared;
    // Fewer rows than asked for means that the end of the family has been reached.
    if (batch->rows < limit) break;
    begin = batch->last;
    // The next batch starts at the smallest key after the last one seen. This works whether or not
    // that row was cleared, and no row is looked at twice.
    begin.push_back('\0');
  }
  co_return cleared;
}

}  // namespace mirvak::admin
