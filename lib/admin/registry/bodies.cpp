#include "admin/registry/bodies.hpp"


namespace mirvak::admin {

std::expected<void, core::JsonError> read_json_value(core::JsonValue v, JsonObjectText& out) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "a map"));
  core::JsonWriter w;
  w.value(v);
  out.json = w.take();
  return {};
}

void json_fields(core::JsonFields& f, BulkRow& r) {
  f.allow_positional();
  f.optional("domainId", r.domain_id);
  f.optional("localPart", r.local_part);
  f.optional("displayName", r.display_name);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("aliases", r.aliases);
  f.optional("password", r.password);
  f.optional("planOverrideId", r.plan_override_id);
}

void json_fields(core::JsonFields& f, BulkAccountsRequest& r) {
  f.allow_positional();
  f.optional("items", r.items);
  f.optional("format", r.format);
  f.optional("sourceUrl", r.source_url);
  f.optional("onConflict", r.on_conflict);
  f.optional("dryRun", r.dry_run);
}

void json_fields(core::JsonFields& f, VerifyReq& r) {
  f.allow_positional();
  f.required("domain", r.domain);
  f.optional("selectors", r.selectors);
}

void json_fields(core::JsonFields& f, SignupRequest& r) {
  f.allow_positional();
  f.optional("inviteCode", r.invite_code);
  f.optional("localPart", r.local_part);
  f.optional("password", r.password);
  f.optional("displayName", r.display_name);
  f.optional("recoveryAddress", r.recovery_address);
}

void json_fields(core::JsonFields& f, DomainPatch& r) {
  f.allow_positional();
  f.optional("status", r.status);
  f.optional("catchAllAddress", r.catch_all_address);
}

void json_fields(core::JsonFields& f, RecoverRequest& r) {
  f.allow_positional();
  f.optional("address", r.address);
}

void json_fields(core::JsonFields& f, SetRecovery& r) {
  f.allow_positional();
  f.optional("currentPassword", r.current_password);
  f.optional("address", r.address);
}

void json_fields(core::JsonFields& f, TenantPatchBody& r) {
  f.allow_positional();
  f.optional("status", r.status);
  f.optional("planId", r.plan_id);
}

void json_fields(core::JsonFields& f, TenantCreateBody& r) {
  f.allow_positional();
  f.required("name", r.name);
  f.optional("planId", r.plan_id);
}

void json_fields(core::JsonFields& f, PlanCreateBody& r) {
  f.allow_positional();
  f.optional("name", r.name);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("features", r.features);
  f.optional("rateLimits", r.rate_limits);
  f.optional("retentionDays", r.retention_days);
  f.optional("coldTierAfterDays", r.cold_tier_after_days);
  f.optional("hygieneProfile", r.hygiene_profile);
  f.optional("included", r.included);
  f.optional("overage", r.overage);
}

void json_fields(core::JsonFields& f, GroupCreate& r) {
  f.allow_positional();
  f.required("address", r.address);
  f.required("owner", r.owner);
  f.optional("displayName", r.display_name);
  f.optional("members", r.members);
  f.optional("posting", r.posting);
}

void json_fields(core::JsonFields& f, SetSettingBody& r) {
  f.allow_positional();
  f.required("value", r.value);
  f.optional("locked", r.locked);
}

void json_fields(core::JsonFields& f, PlanPatchBody& r) {
  f.allow_positional();
  f.optional("name", r.name);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("features", r.features);
  f.optional("retentionDays", r.retention_days);
  f.optional("status", r.status);
}

void json_fields(core::JsonFields& f, Subscription& r) {
  f.required("tenantId", r.tenant_id);
  f.required("planId", r.plan_id);
  f.required("version", r.version);
  f.required("effectiveFromSecs", r.effective_from_secs);
  f.optional("actor", r.actor);
}

std::optional<Subscription> Subscription::decode(std::string_view json) {
  auto s = core::from_json<Subscription>(json);
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace mirvak::admin
