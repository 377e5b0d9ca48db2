#include "admin/registry/bodies.hpp"

#include "core/unicode.hpp"

namespace mirvak::admin {

bool is_json_content_type(std::string_view value) {
  // type "/" subtype, then optional parameters after ";".
  const auto semi = value.find(';');
  std::string_view media = core::trim_white_space(value.substr(0, semi));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!lower_eq(type, "application")) return false;
  if (lower_eq(subtype, "json")) return true;
  return subtype.size() > 5 && lower_eq(subtype.substr(subtype.size() - 5), "+json");
}

BodyRejection body_rejection(const core::JsonError& error) {
  if (error.kind == core::JsonError::Kind::Syntax)
    return {400, "Failed to parse the request body as JSON: " + error.to_string()};
  return {422, "Failed to deserialize the JSON body into the target type: " + error.to_string()};
}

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
