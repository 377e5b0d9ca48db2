/*
 * Reads and writes the JSON form of a hosted domain. DomainRecord::read and decode go through the
 * strict json_fields functions, while stored_domain_routing picks three facts out of the parsed
 * document and tolerates faults elsewhere in it. The member names in each json_fields and
 * write_json pair must stay the same, or a value written by one is not found by the other.
 */
#include "admin/domains/record.hpp"

#include "core/crypto.hpp"
#include "core/bytes.hpp"

namespace mirvak::admin {

void json_fields(core::JsonFields& f, DkimPublished& p) {
  f.required("selector", p.selector);
  f.required("verified_at", p.verified_at);
}

void write_json(core::JsonWriter& w, const DkimPublished& p) {
  w.begin_object();
  w.member("selector", p.selector);
  w.member("verified_at", p.verified_at);
  w.end_object();
}

void json_fields(core::JsonFields& f, DomainOwnership& o) {
  f.optional("token", o.token);
  f.optional("verifiedBy", o.verified_by);
  f.optional("verifiedAt", o.verified_at);
}

void write_json(core::JsonWriter& w, const DomainOwnership& o) {
  w.begin_object();
  w.member("token", o.token);
  // A pending proof is written as the token alone; the time goes out together with the kind of
  // proof.
  if (o.verified_by) {
    w.member("verifiedBy", *o.verified_by);
    w.member("verifiedAt", o.verified_at);
  }
  w.end_object();
}

void json_fields(core::JsonFields& f, DomainRecord& r) {
  f.optional("domainId", r.domain_id);
  f.required("domain", r.domain);
  f.required("tenant", r.tenant);
  f.optional("selectors", r.selectors);
  f.optional("active_selector", r.active_selector);
  f.optional("dkim_published", r.dkim_published);
  f.optional("created_at", r.created_at);
  f.optional("atRest", r.at_rest);
  f.optional("settings", r.settings);
  f.optional("dnsMode", r.dns_mode);
  f.optional("statusOverride", r.status_override);
  f.optional("ownership", r.ownership);
}

void write_json(core::JsonWriter& w, const DomainRecord& r) {
  w.begin_object();
  w.member("domainId", r.domain_id);
  w.member("domain", r.domain);
  w.member("tenant", r.tenant);
  w.member("selectors", r.selectors);
  if (!r.active_selector.empty()) w.member("active_selector", r.active_selector);
  if (r.dkim_published) w.member("dkim_published", *r.dkim_published);
  w.member("created_at", r.created_at);
  w.member("atRest", r.at_rest);
  if (!r.settings.empty()) w.member("settings", r.settings);
  // External is left out because it is the value the field has when the member is missing.
  if (r.dns_mode == DnsMode::Internal) w.member("dnsMode", r.dns_mode);
  if (r.status_override) w.member("statusOverride", *r.status_override);
  // Absent and pending must stay distinct: no member counts as proved, a member without verifiedBy
  // does not.
  if (r.ownership) w.member("ownership", *r.ownership);
  w.end_object();
}

std::string DomainRecord::encode() const { return core::to_json(*this); }

std::expected<DomainRecord, core::JsonError> DomainRecord::read(std::string_view bytes) {
  return core::from_json<DomainRecord>(bytes);
}

// Drops the error; use read where the reason for a refusal is needed.
std::optional<DomainRecord> DomainRecord::decode(std::string_view bytes) {
  auto r = read(bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

StoredDomainRouting stored_domain_routing(std::string_view bytes) {
  StoredDomainRouting out;
  auto doc = core::JsonDocument::parse(bytes);
  // Bytes that do not parse, or are not an object, give the defaults, with an empty tenant.
  if (!doc || !doc->root().is_object()) return out;
  const auto root = doc->root();
  if (auto t = root.find("tenant"); t && t->is_string()) out.tenant = std::string(t->as_string());
  if (auto st = root.find("statusOverride"); st && st->is_string() && st->as_string() == "disabled")
    out.disabled = true;
  // As the record's reader has it: a missing or null member is no pending
  // proof; an object proves the domain only with a proof in it, and any
  // other shape of it proves nothing.
  if (auto own = root.find("ownership"); own && !own->is_null()) {
    // Starts from unproved and is raised again by a known proof: {"verifiedBy":"dns"} gives true,
    // while {"token":"ab"}, a number or an unknown word stays false.
    out.ownership_verified = false;
    if (own->is_object())
      if (auto by = own->find("verifiedBy"); by && by->is_string() && (by->as_string() == "dns" || by->as_string() == "operator"))
        out.ownership_verified = true;
  }
  return out;
}

// 16 random bytes at two hex digits each make the 32 characters.
std::string new_ownership_token() { return core::hex_encode(core::random_bytes(16)); }

}  // namespace mirvak::admin
