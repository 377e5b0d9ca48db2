// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/lifecycle.hpp"

#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/domains/names.hpp"
#include "admin/domains/listing.hpp"
#include "admin/registry/registry.hpp"
#include "core/bytes.hpp"
#include "core/confusable.hpp"
#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

AddDomainAnswer refusal(std::string text) {
  AddDomainAnswer a;
  a.error = std::move(text);
  return a;
}

// The selectors of a stored or freshly minted key record.
std::vector<std::string> key_selectors(std::string_view record) {
  std::vector<std::string> out;
  if (auto keys = dkimkeys::decode_keys(record))
    for (const auto& k : *keys) out.push_back(k.selector);
  return out;
}

std::uint64_t now_unix() {
  const auto s = core::now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A hosted name other than `name` that reads as it: the same confusable
// skeleton of the shown (U-label) forms ("t2.t\u0435st" with a Cyrillic e
// beside "t2.test"). Only a name with a U-label is compared: ASCII names
// stay apart by their letters. Reads the whole name index, in pages.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> hosted_lookalike(const kv::Database& db,
                                                                                       const DomainName& name) {
  if (core::is_ascii(name.unicode)) co_return std::optional<std::string>{};
  const auto skeleton = core::address_skeleton(name.unicode);
  const auto capitals = core::address_capital_skeleton(name.unicode);
  if (!skeleton || !capitals) co_return std::optional<std::string>{};
  const std::string index = Keyspace::domain_index_prefix();
  const std::string index_end = Keyspace::prefix_end(index);
  std::string from = index;
  for (;;) {
    auto page = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await tr.get_range(from, index_end, 256);
    });
    if (!page) co_return std::unexpected(AdminError(page.error()).to_string());
    for (const auto& row : page->rows) {
      const std::string other(std::string_view(row.key).substr(index.size()));
      if (other == name.ascii) continue;
      const std::string shown = display_domain(other);
      if (core::address_skeleton(shown) == skeleton || core::address_capital_skeleton(shown) == capitals)
        co_return std::optional<std::string>(other);
    }
    if (!page->more || page->rows.empty()) break;
    from = page->rows.back().key + '\0';
  }
  co_return std::optional<std::string>{};
}

}  // namespace

std::string contested_claim_token(std::string_view tenant, std::string_view ascii) {
  std::string input = "mirvak-domain-claim";
  input += '\0';
  input += tenant;
  input += '\0';
  input += ascii;
  return core::hex_encode(core::sha256(input)).substr(0, 32);
}

std::string AddDomainAnswer::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  if (ok) {
    w.member("domain", domain);
    w.member("domainId", domain_id);
    w.member("ok", true);
  } else {
    w.member("error", error);
    w.member("ok", false);
  }
  w.end_object();
  return w.take();
}

asio::awaitable<std::expected<std::string, std::string>> resolve_tenant_id(ProvisionRegistry provision,
                                                                           std::string t) {
  const std::string quoted = core::env::debug_quote(t);
  auto tenant = co_await provision.get_tenant(t);
  if (!tenant) co_return std::unexpected("could not read tenant " + quoted + ": " + tenant.error().to_string());
  if (*tenant) co_return t;
  auto by_name = co_await provision.database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(Keyspace::prov_tenant_name(t));
      });
  if (!by_name)
    co_return std::unexpected("could not look up tenant " + quoted + ": " + AdminError(by_name.error()).to_string());
  if (!*by_name)
    co_return std::unexpected(quoted +
                              " is neither a tenant id nor the name of a tenant on this platform \u2014 create the "
                              "tenant first, or pass its id");
  co_return core::decode_utf8_lossy(**by_name);
}

namespace {

// `fixed_tenant`: a tenant's own route (the name must be registrable).
// `dns`: where a tenant's proof of a contested name is looked up.
asio::awaitable<AddDomainAnswer> add_domain_impl(DomainRegistry domains, ProvisionRegistry provision,
                                                 std::optional<MasterKey> master, AddDomain request, bool fixed_tenant,
                                                 std::shared_ptr<const DomainDnsCheck> dns) {
  const std::string tenant_text(core::trim_white_space(request.tenant));
  if (tenant_text.empty()) co_return refusal("tenant must not be empty");
  if (tenant_text.find('\0') != std::string::npos) co_return refusal("tenant must not hold a NUL byte");
  auto name = normalize_domain(request.domain);
  if (!name) co_return refusal(name.error().to_string());

  if (fixed_tenant) {
    // A tenant adds names that can be registered: not a top-level name, not
    // a public suffix (co.uk, github.io), which would take in every name
    // below it.
    if (auto why = unregistrable(name->ascii)) co_return refusal(std::move(*why));
    // Nor a name that reads as one hosted here: the address check refuses
    // the same of addresses.
    auto alike = co_await hosted_lookalike(domains.database(), *name);
    if (!alike) co_return refusal(std::move(alike).error());
    if (*alike)
      co_return refusal("domain " + core::env::debug_quote(name->unicode) +
                        " looks like a domain hosted here; a name that reads as another cannot be added");
  }
  auto existing = co_await domains.get_by_name(name->ascii);
  if (!existing) co_return refusal(existing.error().to_string());
  auto resolved = co_await resolve_tenant_id(provision, tenant_text);
  if (!resolved) co_return refusal(std::move(resolved).error());
  const std::string tenant = std::move(*resolved);
  // The request's tenant is the one named, also for a name held already: a
  // name another tenant holds is refused, or, while that claim is not
  // proved, passes to this one with a proof (the platform vouching, or the
  // tenant's own record in DNS).
  std::optional<DomainOwnership> proof;
  if (*existing && (*existing)->tenant != tenant && !(*existing)->ownership_verified()) {
    if (request.verified) {
      proof = DomainOwnership{new_ownership_token(), OwnershipProof::Operator, now_unix()};
    } else if (dns) {
      const std::string token = contested_claim_token(tenant, name->ascii);
      if (!co_await dns->ownership_published(name->ascii, token))
        co_return refusal("domain " + core::env::debug_quote(name->ascii) +
                          " is claimed by another tenant that has not proved its ownership. To prove that it is "
                          "yours, publish a TXT record at " +
                          std::string(kOwnershipLabel) + "." + name->ascii + " with the text \"" +
                          std::string(kOwnershipPrefix) + token + "\", then add it again");
      proof = DomainOwnership{token, OwnershipProof::Dns, now_unix()};
    }
  }

  // The domain's first DKIM key, minted outside the transaction; the upsert
  // stores it only when the domain has none by then.
  std::optional<std::string> minted;
  std::vector<std::string> key_sels;
  if (master) {
    auto raw = co_await dkimkeys::read_raw(domains.database(), tenant, name->ascii);
    if (!raw) co_return refusal("dkim key store: " + raw.error().to_string());
    if (*raw) {
      key_sels = key_selectors(**raw);
    } else {
      auto fresh = dkimkeys::generate_record(*master, tenant, name->ascii);
      if (!fresh) co_return refusal("dkim key store: " + fresh.error().to_string());
      key_sels = key_selectors(*fresh);
      minted = std::move(*fresh);
    }
  }

  DomainRecord rec;
  rec.domain = name->ascii;
  rec.tenant = tenant;
  rec.selectors = std::move(request.selectors);
  if (rec.selectors.empty()) rec.selectors = std::move(key_sels);
  if (rec.selectors.empty()) rec.selectors.emplace_back(kDefaultSelector);
  // The proof starts pending; re-adding a name of the same tenant keeps the
  // stored one instead (upsert carries it over).
  rec.ownership = proof ? std::move(*proof) : DomainOwnership{new_ownership_token(), std::nullopt, 0};
  auto written = co_await domains.upsert(rec, std::move(minted));
  if (!written) {
    // A tenant learns that another tenant holds the name, never which one:
    // the registry's refusal names the holder's id for the operator.
    if (fixed_tenant) {
      auto holder = co_await domains.get_by_name(name->ascii);
      if (holder && *holder && (*holder)->tenant != tenant && (*holder)->ownership_verified())
        co_return refusal("domain " + core::env::debug_quote(name->ascii) +
                          " already belongs to another tenant, which has proved its ownership; a tenant cannot add "
                          "a domain another tenant holds");
    }
    co_return refusal(written.error().to_string());
  }
  // A claim that gave way takes its delegations with it, as a removal does:
  // those over its domain id (which answers 404 now) and those filed under
  // its addresses, which the name's next holder inherits none of.
  if (*existing && (*existing)->tenant != written->tenant && !(*existing)->domain_id.empty() &&
      (*existing)->domain_id != written->domain_id) {
    auto revoked = co_await provision.revoke_delegations_of({}, (*existing)->domain, (*existing)->domain_id);
    if (!revoked)
      MIRVAK_WARN("mirvak_admin::domains", "the delegations over a claim that gave way could not be revoked",
                  {"domain_id", (*existing)->domain_id}, {"error", revoked.error().to_string()});
  }
  if (request.verified && !written->ownership_verified()) {
    auto proved = co_await domains.prove_ownership(written->domain_id, OwnershipProof::Operator, std::nullopt);
    if (!proved) co_return refusal(proved.error().to_string());
  }
  AddDomainAnswer a;
  a.ok = true;
  a.domain = written->domain;
  a.domain_id = written->domain_id;
  co_return a;
}

}  // namespace

asio::awaitable<AddDomainAnswer> add_domain(DomainRegistry domains, ProvisionRegistry provision,
                                            std::optional<MasterKey> master, AddDomain request) {
  co_return co_await add_domain_impl(std::move(domains), std::move(provision), std::move(master), std::move(request),
                                     false, nullptr);
}

asio::awaitable<AddDomainAnswer> add_domain_for_tenant(DomainRegistry domains, ProvisionRegistry provision,
                                                       std::optional<MasterKey> master, AddDomain request,
                                                       std::shared_ptr<const DomainDnsCheck> dns) {
  request.verified = false;  // a tenant proves its domains in DNS
  co_return co_await add_domain_impl(std::move(domains), std::move(provision), std::move(master), std::move(request),
                                     true, std::move(dns));
}

std::string RemoveDomainAnswer::note() const {
  return keys_purged ? "Key material was purged. If a DS record for this domain is still published at its parent, "
                       "re-adding the domain will sign it with a key the parent does not know and it will fail to "
                       "validate."
                     : "Key material was KEPT, so re-adding this domain keeps its existing DNSSEC and DKIM keys "
                       "valid. Pass ?purgeKeys=true only if it is never coming back.";
}

std::string RemoveDomainAnswer::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("domain", domain);
  w.member("domainId", domain_id);
  w.member("keysPurged", keys_purged);
  w.member("note", note());
  w.member("ok", true);
  w.key("removed").raw(removed.to_json());
  w.end_object();
  return w.take();
}

asio::awaitable<RemoveDomainAnswer> remove_domain(DomainRegistry domains, std::string domain_id,
                                                  std::string actor, bool purge_keys) {
  RemoveDomainAnswer a;
  a.keys_purged = purge_keys;
  auto found = co_await domains.get_by_id(domain_id);
  if (!found) {
    a.error = std::move(found).error();
    co_return a;
  }
  if (!*found) {
    a.kind = RemoveDomainAnswer::Kind::Refused;
    a.status = 404;
    a.title = "not found";
    a.detail = "domain " + domain_id + " does not exist";
    co_return a;
  }
  const DomainRecord& rec = **found;
  ZoneChange change;
  const auto now = core::now_ms();
  change.at_millis = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  change.actor = std::move(actor);
  change.action = "remove_domain";
  change.name = rec.domain;
  change.rtype = "ZONE";
  change.before = {std::string("hosted, dns=") + (rec.dns_mode == DnsMode::Internal ? "Internal" : "External")};
  change.after = {"removed"};
  auto removal = co_await domains.remove_guarded(rec.tenant, rec.domain, purge_keys, std::move(change));
  if (!removal) {
    a.error = std::move(removal).error();
    co_return a;
  }
  if (removal->refused) {
    a.kind = RemoveDomainAnswer::Kind::Refused;
    a.status = 409;
    a.title = removal->refused->title();
    a.detail = removal->refused->detail(rec.domain);
    co_return a;
  }
  a.kind = RemoveDomainAnswer::Kind::Removed;
  a.domain = rec.domain;
  a.domain_id = rec.domain_id;
  a.removed = removal->footprint.value_or(ZoneFootprint{});
  co_return a;
}

}  // namespace mirvak::admin
