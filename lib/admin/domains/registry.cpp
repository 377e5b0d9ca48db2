// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/registry.hpp"

#include <algorithm>

#include "admin/domains/names.hpp"
#include "admin/registry/records.hpp"
#include "admin/registry/registry.hpp"
#include "core/text.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/crypto.hpp"
#include "core/time.hpp"
#include "kv/transaction.hpp"
#include "settings/layer_cache.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Rows fetched per request of a scan; the walk continues after the last key.
constexpr std::size_t kScanPage = 256;
// A footprint count stops here.
constexpr std::size_t kFootprintCap = 100000;
// A removal examines at most this many accounts of the tenant.
constexpr std::size_t kMaxExamined = 10000;
// Matching addresses remembered, and shown in the refusal.
constexpr std::size_t kKeptAddresses = 20;
// Of up to 20 remembered addresses only the first five reach the text of the refusal; a caller
// that reads the sample itself gets them all.
constexpr std::size_t kShownAddresses = 5;

using Body = asio::awaitable<std::expected<void, AdminError>>;

// A clock set before 1970 gives 0 here; a plain cast would turn the negative value into a huge
// unsigned time.
std::uint64_t clock_secs() {
  const auto s = core::now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}
std::uint64_t clock_millis() {
  const auto ms = core::now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

// {"domain":..,"domainId":..,"tenantId":..}
std::string event_data(const DomainRecord& r) {
  core::JsonWriter w;
  w.begin_object();
  w.member("domain", r.domain);
  w.member("domainId", r.domain_id);
  w.member("tenantId", r.tenant);
  w.end_object();
  return w.take();
}

// Queues through the caller's transaction, next to the change the event reports. A null sink means
// that no webhooks are set up, and the change goes ahead without an event. The time is read once
// so that the envelope and the queue entry carry the same one.
void enqueue(const webhooks::WebhookRegistry* sink, kv::Transaction& tr, webhooks::EventKind event,
             const DomainRecord& r) {
  if (!sink) return;
  const std::uint64_t now = clock_millis();
  const std::string body = webhooks::envelope(event, "tenant", r.tenant, now, event_data(r));
  sink->enqueue_in_txn(tr, event, "tenant", r.tenant, body, now);
}

// Sets the record's three keys from one serialisation.
void write_record(kv::Transaction& tr, const DomainRecord& r) {
  // Lookups by tenant, by name and by id each read their own copy, so all of them must be set
  // together or they would disagree. Old keys are not cleared here: a caller that changes the
  // tenant or the id has to clear them itself, as upsert does. A record without an id gets only
  // the first two keys.
  const std::string json = r.encode();
  tr.set(Keyspace::domain(r.tenant, r.domain), json);
  tr.set(Keyspace::domain_index(r.domain), json);
  if (!r.domain_id.empty()) tr.set(Keyspace::domain_by_id(r.domain_id), json);
}

asio::awaitable<kv::Result<std::uint64_t>> count_prefix(kv::Transaction& tr, const std::string& prefix) {
  // The range read is limited to the cap, so a result of 100000 means at least that many rows.
  auto rows = co_await tr.get_range(prefix, prefix + '\xff', kFootprintCap);
  if (!rows) co_return std::unexpected(rows.error());
  co_return rows->rows.size();
}

asio::awaitable<kv::Result<bool>> exists(kv::Transaction& tr, const std::string& key) {
  auto v = co_await tr.get(key);
  if (!v) co_return std::unexpected(v.error());
  co_return v->has_value();
}

// The accounts of `tenant` with an address (primary or alias) in `domain`,
// read inside the removing transaction so that an account created meanwhile
// conflicts with the removal instead of outliving its domain.
asio::awaitable<std::expected<std::optional<MailboxesRemain>, AdminError>> mailboxes_in(
    kv::Transaction& tr, const std::string& tenant, const std::string& domain) {
  const std::string prefix = Keyspace::prov_account_prefix(tenant);
  // Asks for one row beyond the limit to tell "exactly full" from "too many": 10000 accounts are
  // still examined, while 10001 set too_many. In that case the count stays 0 and the sample empty,
  // and the caller must treat the result as a refusal.
  auto rows = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix), kMaxExamined + 1);
  if (!rows) co_return std::unexpected(AdminError(rows.error()));
  MailboxesRemain remain;
  if (rows->rows.size() > kMaxExamined) {
    remain.too_many = true;
    co_return remain;
  }
  for (const auto& row : rows->rows) {
    auto acc = AccountRecord::decode(row.value);
    if (!acc) continue;
    std::string match;
    if (core::iequals(acc->domain, domain)) match = acc->address;
    for (const auto& alias : acc->aliases)
      if (match.empty() && core::iequals(domain_of(alias), domain)) match = alias;
    if (match.empty()) continue;
    ++remain.count;
    // Counting goes on after the sample is full, so 50 matching accounts give a count of 50 with
    // 20 addresses.
    if (remain.sample.size() < kKeptAddresses) remain.sample.push_back(std::move(match));
  }
  // An empty optional is the only result that lets the removal go on.
  if (remain.count == 0) co_return std::nullopt;
  co_return remain;
}

// Clears the distribution groups of `tenant` whose address lies in `domain`
// (the group record and its address index entry), inside the removing
// transaction: a group address must not keep routing mail for a domain that
// is gone.
asio::awaitable<std::expected<void, AdminError>> clear_groups_in(kv::Transaction& tr, const std::string& tenant,
                                                                const std::string& domain) {
  const std::string prefix = Keyspace::prov_group_prefix(tenant);
  auto rows = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix));
  if (!rows) co_return std::unexpected(AdminError(rows.error()));
  for (const auto& row : rows->rows) {
    auto group = AddressEntry::decode(row.value);
    // Rows that do not decode as a group entry are left as they are.
    if (!group || !group->group()) continue;
    const GroupRecord& g = *group->group();
    if (!core::iequals(domain_of(g.address), domain)) continue;
    auto entry = co_await tr.get(Keyspace::prov_addr(g.address));
    if (!entry) co_return std::unexpected(AdminError(entry.error()));
    if (*entry) {
      auto holder = AddressEntry::decode(**entry);
      // The index entry goes only if it still names this very group. If the address has since
      // passed to another holder, that holder's entry stays and just the group record below is
      // cleared.
      if (holder && holder->group() && holder->group()->id == g.id) tr.clear(Keyspace::prov_addr(g.address));
    }
    tr.clear(row.key);
  }
  co_return std::expected<void, AdminError>{};
}

// The refusal when another tenant holds a proved domain above `domain` (mail
// for it would be theirs to route) or below it (its zone would answer for
// that domain's delegation, and could take mail routed by suffix); none
// when no such domain is held. A claim not proved yet blocks nothing.
asio::awaitable<std::expected<std::optional<std::string>, AdminError>> proved_neighbour(kv::Transaction& tr,
                                                                                        const std::string& domain,
                                                                                        const std::string& tenant) {
  // Tells whether a stored row blocks the claim: it must be proved, name a tenant, and that tenant
  // must be a different one. The test for an empty tenant matters because a row that cannot be
  // parsed reads as verified with no tenant.
  const auto other = [&](std::string_view value) {
    const StoredDomainRouting holder = stored_domain_routing(value);
    return holder.ownership_verified && !holder.tenant.empty() && holder.tenant != tenant;
  };
  // Drops one label at a time from the left: for a.b.ex.org it looks up b.ex.org, then ex.org,
  // then org. The name itself is not looked up here; upsert deals with its holder before calling.
  for (std::size_t dot = domain.find('.'); dot != std::string::npos; dot = domain.find('.', dot + 1)) {
    const std::string parent = domain.substr(dot + 1);
    auto above = co_await tr.get(Keyspace::domain_index(parent));
    if (!above) co_return std::unexpected(AdminError(above.error()));
    if (*above && other(**above))
      co_return "domain " + core::env::debug_quote(domain) + " lies below " + core::env::debug_quote(parent) +
          ", which another tenant holds; a subdomain of another tenant's domain cannot be added";
  }
  const std::string index = Keyspace::domain_index_prefix();
  const std::string index_end = Keyspace::prefix_end(index);
  // The leading dot keeps the match on a label boundary: for ex.org, mail.ex.org matches but
  // notex.org does not.
  const std::string suffix = "." + domain;
  std::string from = index;
  // Index keys hold the name as written, from its leftmost label on, so the names below a domain
  // do not sit next to each other and no narrower range would find them. The cost therefore grows
  // with the number of domains stored.
  for (;;) {
    auto page = co_await tr.get_range(from, index_end, kScanPage);
    if (!page) co_return std::unexpected(AdminError(page.error()));
    for (const auto& row : page->rows) {
      const std::string_view name = std::string_view(row.key).substr(index.size());
      if (name.ends_with(suffix) && other(row.value))
        co_return "domain " + core::env::debug_quote(domain) + " lies above " +
            core::env::debug_quote(std::string(name)) +
            ", which another tenant holds; a parent of another tenant's domain cannot be added";
    }
    if (!page->more || page->rows.empty()) break;
    // The last key with a zero byte appended is the smallest key after it, so the next page starts
    // right behind this one and neither repeats nor skips a row.
    from = page->rows.back().key + '\0';
  }
  co_return std::optional<std::string>{};
}

// Writes one audit entry under the domain's audit prefix.
void record_change(kv::Transaction& tr, const std::string& tenant, const std::string& domain, const ZoneChange& c) {
  // Four random bytes are folded into the index, the first as the highest: 01 02 03 04 gives
  // 0x01020304. This makes it very unlikely that two changes in the same millisecond share a key
  // and overwrite each other. The bytes are read as unsigned char because a negative char would
  // set the upper bits when widened.
  const std::string bytes = core::random_bytes(4);
  std::uint32_t index = 0;
  for (unsigned char b : bytes) index = (index << 8) | b;
  tr.set(Keyspace::dns_audit(tenant, domain, c.at_millis, index), c.encode());
}

}  // namespace

std::string ZoneFootprint::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("auditEntries", audit_entries);
  w.member("hasDkimKey", has_dkim_key);
  w.member("hasDnssecKey", has_dnssec_key);
  w.member("records", records);
  w.end_object();
  return w.take();
}

std::string ZoneChange::encode() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("at_millis", at_millis);
  w.member("actor", actor);
  w.member("action", action);
  w.member("name", name);
  w.member("rtype", rtype);
  w.member("before", before);
  w.member("after", after);
  w.end_object();
  return w.take();
}

// The overflow case is tested first, here and in detail, because the count is 0 then and would
// read as if no mailboxes were left.
std::string MailboxesRemain::title() const {
  return too_many ? "too many accounts to check" : "domain still has mailboxes";
}

// The figure 10000 is spelled out in the text, so it has to change together with kMaxExamined.
// With 12 remembered addresses the example lists the first five, separated by commas.
std::string MailboxesRemain::detail(std::string_view domain) const {
  if (too_many)
    return "this tenant has more than 10000 accounts, so whether " + std::string(domain) +
           " still has mailboxes could not be established. Refusing rather than guessing.";
  std::string example;
  for (std::size_t i = 0; i < sample.size() && i < kShownAddresses; ++i) {
    if (i) example += ", ";
    example += sample[i];
  }
  return std::string(domain) + " still has " + std::to_string(count) +
         " account(s) \u2014 delete them first. Removing the domain would stop SMTP accepting their mail while IMAP "
         "kept serving it. For example: " +
         example;
}

// Fetches the bytes in a transaction and decodes them afterwards. A record that does not decode
// comes back as an empty optional, just like a missing key; only a failed read is an error.
asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> DomainRegistry::read_key(
    std::string key) const {
  auto stored = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!stored) co_return std::unexpected(AdminError(stored.error()));
  if (!*stored) co_return std::optional<DomainRecord>{};
  co_return DomainRecord::decode(**stored);
}

// The name goes into the key as given, without being normalised, so the caller has to pass the
// stored form.
asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> DomainRegistry::get_by_name(
    std::string name) const {
  co_return co_await read_key(Keyspace::domain_index(name));
}

asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> DomainRegistry::get_by_id(
    std::string domain_id) const {
  co_return co_await read_key(Keyspace::domain_by_id(domain_id));
}

// Walks the name index page by page inside one transaction. The limit counts decoded records only;
// rows that fail to decode are tallied apart. Truncated is set only when a further row turns up:
// with a limit of 2, two stored domains give false and three give true.
asio::awaitable<std::expected<DomainScan, AdminError>> DomainRegistry::scan(std::size_t limit) const {
  const std::string begin = Keyspace::domain_index_prefix();
  const std::string end = Keyspace::prefix_end(begin);
  auto result = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<DomainScan>> {
    // Every attempt starts afresh, so a rerun never repeats a record.
    DomainScan out;
    std::string from = begin;
    for (;;) {
      auto page = co_await tr.get_range(from, end, kScanPage);
      if (!page) co_return std::unexpected(page.error());
      for (const auto& row : page->rows) {
        if (out.domains.size() >= limit) {
          out.truncated = true;
          co_return out;
        }
        if (auto rec = DomainRecord::decode(row.value))
          out.domains.push_back(std::move(*rec));
        else
          ++out.undecodable;
      }
      if (!page->more || page->rows.empty()) break;
      from = page->rows.back().key + '\0';
    }
    co_return out;
  });
  if (!result) co_return std::unexpected(AdminError(result.error()));
  co_return std::move(*result);
}

}  // namespace mirvak::admin

namespace mirvak::admin {

// Creates a domain, rewrites the tenant's own one, or takes over a name. With no stored record the
// given one is filled in and written. For the same tenant most stored fields win over the given
// ones. Under another tenant, a proved holder makes the call fail, and an unproved one gives way
// only to a record that counts as proved itself. Checks, clears, writes and events share one
// transaction, so a refusal leaves the store as it was.
DomainAsync<DomainRecord> DomainRegistry::upsert(DomainRecord given, std::optional<std::string> dkim_key) const {
  // One domain, one record: the name must already be in its stored form.
  auto canonical = normalize_domain(given.domain);
  if (!canonical) co_return std::unexpected(std::move(canonical).error());
  // A name that normalising would change is refused, not quietly corrected, so the caller's name
  // and the stored key cannot drift apart.
  if (canonical->ascii != given.domain)
    co_return std::unexpected(AdminError::invalid("invalid domain name " + core::json_quote(given.domain) +
                                                  ": not in its stored form " + canonical->ascii));
  if (given.tenant.find('\0') != std::string::npos)
    co_return std::unexpected(AdminError::invalid("tenant id holds a NUL byte"));
  const webhooks::WebhookRegistry* sink = webhooks_ ? &*webhooks_ : nullptr;
  // Filled at the end of each attempt, so the caller receives the id and creation time of the
  // attempt that succeeded.
  DomainRecord written;
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Body {
    DomainRecord r = given;  // a rerun starts again from the given record
    auto stored = co_await tr.get(Keyspace::domain_index(r.domain));
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    // Creation is judged by the key and old by the decoded value. A row that is present but does
    // not decode leaves both false and empty, so it is written over without a created event.
    const bool creation = !stored->has_value();
    std::optional<DomainRecord> old;
    if (!creation) old = DomainRecord::decode(**stored);
    // A claim of another tenant that is not proved yet holds the name only
    // until someone proves it: the platform vouching for it, or another
    // tenant's proof in DNS. A proved holder keeps it.
    bool taken_over = false;
    if (old && !old->tenant.empty() && !r.tenant.empty() && old->tenant != r.tenant) {
      if (stored_domain_routing(**stored).ownership_verified)
        co_return std::unexpected(AdminError::fdb(
            "domain " + core::env::debug_quote(r.domain) + " already belongs to tenant " +
            core::env::debug_quote(old->tenant) + "; refusing to re-key it under " + core::env::debug_quote(r.tenant) +
            " \u2014 a re-key mints a new domainId and drops the DNS mode, custom records, at-rest mandate and "
            "status override. Use mirvak-domain-reparent to move it."));
      // A given record without an ownership member counts as proved, so it takes the name over.
      // Only one that still carries an open claim is turned away here.
      if (!r.ownership_verified())
        co_return std::unexpected(AdminError::conflict(
            "domain " + core::env::debug_quote(r.domain) +
            " is claimed by another tenant that has not proved its ownership; it passes to whoever proves it first"));
      taken_over = true;
    }
    // The neighbour check walks the whole name index, so it runs only when the name gains a new
    // holder. A tenant that rewrites its own record skips it.
    if (!old || old->tenant != r.tenant) {
      auto held = co_await proved_neighbour(tr, r.domain, r.tenant);
      if (!held) co_return std::unexpected(std::move(held).error());
      if (*held) co_return std::unexpected(AdminError::conflict(std::move(**held)));
    }
    // The stored values win for fields that have their own setters, so a repeated upsert cannot
    // reset them: a record given with the external DNS mode leaves a stored internal mode in
    // place. The selectors, the active selector and the creation time still come from the given
    // record.
    if (old && old->tenant == r.tenant) {
      if (!old->domain_id.empty()) r.domain_id = old->domain_id;
      r.at_rest = old->at_rest;
      r.settings = old->settings;
      r.dns_mode = old->dns_mode;
      r.status_override = old->status_override;
      r.dkim_published = old->dkim_published;
      r.ownership = old->ownership;
    }
    // Has to follow the copy above, so that a new id is made only when neither the stored nor the
    // given record has one. A rerun makes another id, and only the one finally written is
    // returned.
    if (r.domain_id.empty()) r.domain_id = new_uuid();
    if (r.created_at == 0) r.created_at = clock_secs();
    // The keys of the record this one replaces go with it, so no second
    // record of the name stays reachable by its old id or old tenant.
    if (old) {
      // Compares with the final id, so it must come after the id is settled. The name index needs
      // no clear, since write_record sets the same key again.
      if (!old->domain_id.empty() && old->domain_id != r.domain_id) tr.clear(Keyspace::domain_by_id(old->domain_id));
      if (old->tenant != r.tenant) tr.clear(Keyspace::domain(old->tenant, old->domain));
    }
    if (taken_over) {
      // The unproved claim is dropped with the zone it served; its
      // accounts stay, and take no mail for a name their tenant does not hold.
      const std::string rr = Keyspace::dns_rrset_prefix(old->tenant, old->domain);
      // The record sets lie under a common prefix and go as a range; the zone entry has a key of
      // its own and needs a separate clear.
      tr.clear_range(rr, rr + '\xff');
      tr.clear(Keyspace::dns_zone(old->tenant, old->domain));
      // The note of the loss sits under the registry's keys: remembered
      // logins and open sessions of the accounts left there are read again,
      // and those accounts no longer sign in.
      core::JsonWriter lost;
      lost.begin_object();
      lost.member("domainId", old->domain_id);
      lost.member("lostAt", clock_secs());
      lost.end_object();
      tr.set(Keyspace::prov_domain_lost(old->tenant, old->domain), lost.take());
      // The losing tenant is told of a deletion with its old record, before the new tenant's
      // created event is queued below.
      enqueue(sink, tr, webhooks::EventKind::DomainDeleted, *old);
    }
    write_record(tr, r);
    if (dkim_key) {
      const std::string key = Keyspace::dkim_key(r.tenant, r.domain);
      // The key is set only if none is stored, so a repeated upsert never replaces a DKIM key that
      // may already be published in DNS.
      auto present = co_await tr.get(key);
      if (!present) co_return std::unexpected(AdminError(present.error()));
      if (!*present) tr.set(key, *dkim_key);
    }
    // A rewrite by the same tenant queues nothing, so subscribers see one created event for each
    // new holder.
    if (creation || taken_over) enqueue(sink, tr, webhooks::EventKind::DomainCreated, r);
    written = std::move(r);
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return written;
}

// Stores the evidence, or removes it when none is given. A domain that is missing or does not
// decode counts as success, so a caller cannot tell from the result whether anything was written.
// Equal evidence writes nothing, which keeps repeated checks cheap.
DomainAsync<void> DomainRegistry::set_dkim_published(std::string name, std::optional<DkimPublished> evidence) const {
  co_return co_await db_.run([&](kv::Transaction& tr) -> Body {
    auto stored = co_await tr.get(Keyspace::domain_index(name));
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return std::expected<void, AdminError>{};
    auto r = DomainRecord::decode(**stored);
    if (!r || r->dkim_published == evidence) co_return std::expected<void, AdminError>{};
    r->dkim_published = evidence;
    write_record(tr, *r);
    co_return std::expected<void, AdminError>{};
  });
}

// The shared read, change and write behind the setters that go by id. The callback can run more
// than once, so it should only assign to the record and have no other effect. It must leave
// tenant, domain and id alone: the keys are built from the changed record and the old ones are not
// cleared. An empty result means that the record is missing or does not decode.
template <class F>
DomainAsync<std::optional<DomainRecord>> DomainRegistry::change_by_id(std::string domain_id, F change) const {
  const std::string id_key = Keyspace::domain_by_id(domain_id);
  using Out = std::expected<std::optional<DomainRecord>, AdminError>;
  co_return co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<Out> {
    auto stored = co_await tr.get(id_key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return std::optional<DomainRecord>{};
    auto r = DomainRecord::decode(**stored);
    if (!r) co_return std::optional<DomainRecord>{};
    change(*r);
    const std::string json = r->encode();
    tr.set(Keyspace::domain(r->tenant, r->domain), json);
    tr.set(Keyspace::domain_index(r->domain), json);
    // Written under the id it was looked up by, so the copy that was read is the one replaced.
    tr.set(id_key, json);
    co_return std::move(r);
  });
}

// Does not go through change_by_id, because the audit entry needs the transaction and that
// callback sees only the record. Mode and audit entry are thus written together. Returns false
// when the record is missing or does not decode.
DomainAsync<bool> DomainRegistry::set_dns_mode(std::string domain_id, DnsMode mode, std::string actor) const {
  const std::string id_key = Keyspace::domain_by_id(domain_id);
  using Out = std::expected<bool, AdminError>;
  co_return co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<Out> {
    auto stored = co_await tr.get(id_key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return false;
    auto r = DomainRecord::decode(**stored);
    if (!r) co_return false;
    // Kept before the assignment, as both the comparison and the audit entry need the earlier
    // mode.
    const DnsMode old = r->dns_mode;
    r->dns_mode = mode;
    const std::string json = r->encode();
    tr.set(Keyspace::domain(r->tenant, r->domain), json);
    tr.set(Keyspace::domain_index(r->domain), json);
    tr.set(id_key, json);
    // Setting the mode it already has rewrites the record but logs nothing. A switch from external
    // to internal logs before as "external" and after as "internal".
    if (old != mode) {
      const auto word = [](DnsMode m) { return std::string(m == DnsMode::Internal ? "internal" : "external"); };
      ZoneChange c;
      const auto now = core::now_ms();
      c.at_millis = now < 0 ? 0 : static_cast<std::uint64_t>(now);
      c.actor = actor;
      c.action = "mode";
      c.name = r->domain;
      c.rtype = "MODE";
      c.before = {word(old)};
      c.after = {word(mode)};
      record_change(tr, r->tenant, r->domain, c);
    }
    co_return true;
  });
}

// Keeps the rule that the active selector is also in the list. With qk1 listed and active,
// choosing qk2 gives the list qk1, qk2 with qk2 active. Going back to qk1 then changes only the
// active one, so the list gains no duplicates and loses no earlier selector. A missing record is
// not an error.
DomainAsync<void> DomainRegistry::set_active_selector(std::string name, std::string selector) const {
  using Out = std::expected<void, AdminError>;
  co_return co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<Out> {
    auto stored = co_await tr.get(Keyspace::domain_index(name));
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return Out{};
    auto r = DomainRecord::decode(**stored);
    if (!r) co_return Out{};
    // Both conditions are needed for the early return: a selector that is active but missing from
    // the list still has to be added.
    const bool listed = std::find(r->selectors.begin(), r->selectors.end(), selector) != r->selectors.end();
    if (r->active_selector == selector && listed) co_return Out{};
    if (!listed) r->selectors.push_back(selector);
    r->active_selector = selector;
    write_record(tr, *r);
    co_return Out{};
  });
}

DomainAsync<std::optional<DomainRecord>> DomainRegistry::set_setting(std::string domain_id, std::string key,
                                                                     std::optional<settings::Layer> layer) const {
  // Without a layer the key is removed from the domain's settings, which differs from storing a
  // layer with some value.
  auto out = co_await change_by_id(std::move(domain_id), [&](DomainRecord& r) {
    if (layer)
      r.settings.set(key, *layer);
    else
      r.settings.clear(key);
  });
  // Comes after the transaction has finished. Inside the callback it could run before the commit,
  // and a reader could then fill the cache again with the old settings. Nothing is invalidated
  // when the call failed or found no record.
  if (out && *out) settings::invalidate_domain_layer((*out)->domain);
  co_return out;
}

// An empty status removes the operator's override. The at-rest policy setter further down works
// the same way, but its policy always has a value.
DomainAsync<std::optional<DomainRecord>> DomainRegistry::set_status(std::string domain_id,
                                                                    std::optional<OperatorStatus> status) const {
  co_return co_await change_by_id(std::move(domain_id), [&](DomainRecord& r) { r.status_override = status; });
}

// Marks an open claim as proved. Success of the call does not mean that the claim was proved: a
// token that does not match returns the record unchanged, so the caller has to look at
// ownership_verified() on the result.
DomainAsync<std::optional<DomainRecord>> DomainRegistry::prove_ownership(std::string domain_id, OwnershipProof proof,
                                                                         std::optional<std::string> dns_token) const {
  // Read once outside the transaction, so a rerun stamps the same time.
  const std::uint64_t now = clock_secs();
  const std::string id_key = Keyspace::domain_by_id(domain_id);
  using Out = std::expected<std::optional<DomainRecord>, AdminError>;
  co_return co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<Out> {
    auto stored = co_await tr.get(id_key);
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    if (!*stored) co_return std::optional<DomainRecord>{};
    auto r = DomainRecord::decode(**stored);
    if (!r) co_return std::optional<DomainRecord>{};
    if (!r->ownership || r->ownership->verified()) co_return std::move(r);  // proved already
    // Compared with the token stored now, because the claim may have been replaced since the
    // caller learned its token. If ab12 is stored and cd34 is passed, the record comes back
    // unproved. Without a token the comparison is left out and the given proof is accepted as it
    // is.
    if (dns_token && r->ownership->token != *dns_token) co_return std::move(r);
    // A name above or below another tenant's proved domain stays unproved.
    auto held = co_await proved_neighbour(tr, r->domain, r->tenant);
    if (!held) co_return std::unexpected(std::move(held).error());
    if (*held) co_return std::unexpected(AdminError::conflict(std::move(**held)));
    r->ownership->verified_by = proof;
    r->ownership->verified_at = now;
    write_record(tr, *r);
    co_return std::move(r);
  });
}

DomainAsync<std::optional<DomainRecord>> DomainRegistry::set_at_rest(std::string domain_id,
                                                                     DomainAtRest policy) const {
  co_return co_await change_by_id(std::move(domain_id), [&](DomainRecord& r) { r.at_rest = policy; });
}

// Takes its four readings in separate transactions, so they need not describe one moment. A
// removal does not rely on it and takes its own footprint inside its transaction.
DomainAsync<ZoneFootprint> DomainRegistry::zone_footprint(std::string tenant, std::string name) const {
  ZoneFootprint f;
  const auto count = [&](std::string prefix) -> asio::awaitable<kv::Result<std::uint64_t>> {
    co_return co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::uint64_t>> {
      co_return co_await count_prefix(tr, prefix);
    });
  };
  const auto present = [&](std::string key) -> asio::awaitable<kv::Result<bool>> {
    co_return co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<bool>> {
      co_return co_await exists(tr, key);
    });
  };
  auto records = co_await count(Keyspace::dns_rrset_prefix(tenant, name));
  if (!records) co_return std::unexpected(AdminError(records.error()));
  f.records = *records;
  auto audit = co_await count(Keyspace::dns_audit_prefix(tenant, name));
  if (!audit) co_return std::unexpected(AdminError(audit.error()));
  f.audit_entries = *audit;
  auto dnssec = co_await present(Keyspace::dns_key(tenant, name));
  if (!dnssec) co_return std::unexpected(AdminError(dnssec.error()));
  f.has_dnssec_key = *dnssec;
  auto dkim = co_await present(Keyspace::dkim_key(tenant, name));
  if (!dkim) co_return std::unexpected(AdminError(dkim.error()));
  f.has_dkim_key = *dkim;
  co_return f;
}

namespace {

// Options of a removal. purge_keys matters only together with clear_dns, because the keys are
// cleared within that step; by default the DNSSEC and DKIM keys survive the zone.
struct RemovalPlan {
  bool clear_dns = true;
  bool purge_keys = false;
  std::optional<ZoneChange> audit;
};

}  // namespace

// The one transaction of a removal: read and test the record, check the
// accounts, write the audit entry, take the footprint, clear the DNS data
// and delete the record. A refusal writes nothing.
static asio::awaitable<std::expected<DomainRemoval, AdminError>> run_removal(const kv::Database& db,
                                                                            const webhooks::WebhookRegistry* sink,
                                                                            const std::string& tenant,
                                                                            const std::string& name,
                                                                            const RemovalPlan& plan) {
  DomainRemoval out;
  auto done = co_await db.run([&](kv::Transaction& tr) -> Body {
    // Reset on each attempt, so that a refusal or footprint from an abandoned attempt does not
    // reach the caller.
    out = DomainRemoval{};
    auto stored = co_await tr.get(Keyspace::domain_index(name));
    if (!stored) co_return std::unexpected(AdminError(stored.error()));
    std::optional<DomainRecord> rec;
    // Without a record the tenant and mailbox checks are skipped, but the DNS step still runs.
    // Zone data left behind by a domain can thus be cleared later, with deleted staying false.
    if (*stored) {
      // Uses read instead of decode so that a damaged record stops the removal with the parser's
      // reason. Treating it as missing would clear the zone without checking the tenant or the
      // mailboxes.
      auto parsed = DomainRecord::read(**stored);
      if (!parsed) co_return std::unexpected(AdminError::invalid("stored domain record: " + parsed.error().to_string()));
      if (parsed->tenant != tenant)
        co_return std::unexpected(
            AdminError::invalid("domain " + name + " belongs to tenant " + parsed->tenant + ", not " + tenant));
      rec = std::move(*parsed);
      auto remain = co_await mailboxes_in(tr, tenant, name);
      if (!remain) co_return std::unexpected(std::move(remain).error());
      if (*remain) {
        // A refusal is handed back as a value, not as an error. It has to come before the first
        // write, since the transaction ends normally from here.
        out.refused = std::move(**remain);
        co_return std::expected<void, AdminError>{};
      }
    }
    // The audit prefix is counted below but not cleared, so this entry outlasts the domain it
    // describes.
    if (plan.audit) record_change(tr, tenant, name, *plan.audit);
    if (plan.clear_dns) {
      // Counted ahead of the clears, so that the numbers tell what the removal found.
      ZoneFootprint f;
      const std::string rr = Keyspace::dns_rrset_prefix(tenant, name);
      auto records = co_await count_prefix(tr, rr);
      if (!records) co_return std::unexpected(AdminError(records.error()));
      f.records = *records;
      auto audit = co_await count_prefix(tr, Keyspace::dns_audit_prefix(tenant, name));
      if (!audit) co_return std::unexpected(AdminError(audit.error()));
      f.audit_entries = *audit;
      auto dnssec = co_await exists(tr, Keyspace::dns_key(tenant, name));
      if (!dnssec) co_return std::unexpected(AdminError(dnssec.error()));
      f.has_dnssec_key = *dnssec;
      auto dkim = co_await exists(tr, Keyspace::dkim_key(tenant, name));
      if (!dkim) co_return std::unexpected(AdminError(dkim.error()));
      f.has_dkim_key = *dkim;
      out.footprint = f;
      tr.clear_range(rr, rr + '\xff');
      tr.clear(Keyspace::dns_zone(tenant, name));
      // Keys that are kept are found again if the same tenant adds the name later: upsert then
      // leaves the stored DKIM key in place.
      if (plan.purge_keys) {
        tr.clear(Keyspace::dns_key(tenant, name));
        tr.clear(Keyspace::dkim_key(tenant, name));
      }
    }
    // Everything tied to the record goes together: the tenant's groups in the domain, the three
    // record keys and the deleted event. If reading the groups fails, the error abandons the whole
    // removal, including the DNS clears above.
    if (rec) {
      auto groups = co_await clear_groups_in(tr, tenant, name);
      if (!groups) co_return std::unexpected(std::move(groups).error());
      tr.clear(Keyspace::domain(rec->tenant, rec->domain));
      tr.clear(Keyspace::domain_index(name));
      if (!rec->domain_id.empty()) tr.clear(Keyspace::domain_by_id(rec->domain_id));
      enqueue(sink, tr, webhooks::EventKind::DomainDeleted, *rec);
      out.deleted = true;
    }
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return out;
}

// Leaves a mailbox refusal in the result, so a caller can show its title, count and sample. The
// two methods below turn the same refusal into a conflict error.
DomainAsync<DomainRemoval> DomainRegistry::remove_guarded(std::string tenant, std::string name, bool purge_keys,
                                                          std::optional<ZoneChange> audit) const {
  RemovalPlan plan;
  plan.purge_keys = purge_keys;
  plan.audit = std::move(audit);
  co_return co_await run_removal(db_, webhooks_ ? &*webhooks_ : nullptr, tenant, name, plan);
}

DomainAsync<ZoneFootprint> DomainRegistry::remove(std::string tenant, std::string name, bool purge_keys) const {
  auto r = co_await remove_guarded(tenant, name, purge_keys, std::nullopt);
  if (!r) co_return std::unexpected(std::move(r).error());
  if (r->refused) co_return std::unexpected(AdminError::conflict(r->refused->detail(name)));
  // The footprint is set here: this path keeps clear_dns at its default of true, and the one
  // result without a footprint, a refusal, has returned above.
  co_return *r->footprint;
}

// Removes the record and its groups but leaves the zone, its record sets and the keys. The mailbox
// check applies here too. Returns false, without an error, when no record was stored.
DomainAsync<bool> DomainRegistry::delete_record(std::string tenant, std::string name) const {
  RemovalPlan plan;
  plan.clear_dns = false;
  auto r = co_await run_removal(db_, webhooks_ ? &*webhooks_ : nullptr, tenant, name, plan);
  if (!r) co_return std::unexpected(std::move(r).error());
  if (r->refused) co_return std::unexpected(AdminError::conflict(r->refused->detail(name)));
  co_return r->deleted;
}

}  // namespace mirvak::admin
