#include "admin/domains/record.hpp"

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
  if (r.dns_mode == DnsMode::Internal) w.member("dnsMode", r.dns_mode);
  if (r.status_override) w.member("statusOverride", *r.status_override);
  w.end_object();
}

std::string DomainRecord::encode() const { return core::to_json(*this); }

std::expected<DomainRecord, core::JsonError> DomainRecord::read(std::string_view bytes) {
  return core::from_json<DomainRecord>(bytes);
}

std::optional<DomainRecord> DomainRecord::decode(std::string_view bytes) {
  auto r = read(bytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace mirvak::admin
