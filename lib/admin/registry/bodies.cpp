/*
 * Binds JSON member names to record fields, with one json_fields overload for each request record.
 * The reader hands an overload a fresh record, and the overload registers its fields by reference.
 * The order of the calls is also the order of the array form, so moving a line changes what
 * positional input means. An optional member that is left out keeps the default set in the record.
 */
#include "admin/registry/bodies.hpp"


namespace mirvak::admin {

// No member is required here: a row without domainId or localPart reads with empty strings, and
// whoever handles the row has to deal with them.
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

// Both fields are single optionals, so null and a left-out member read alike: no change can be
// told from neither.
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

void json_fields(core::JsonFields& f, GroupCreate& r) {
  f.allow_positional();
  f.required("address", r.address);
  f.required("owner", r.owner);
  f.optional("displayName", r.display_name);
  f.optional("members", r.members);
  f.optional("posting", r.posting);
}

// The value is required because a record left at its default could not be told from a setting sent
// on purpose.
void json_fields(core::JsonFields& f, SetSettingBody& r) {
  f.allow_positional();
  f.required("value", r.value);
  f.optional("locked", r.locked);
}

}  // namespace mirvak::admin
