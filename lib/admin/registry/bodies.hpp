// Request bodies of the registry's admin, self-service and sign-up routes,
// each a plain record read strictly from JSON before the handler runs. The
// plan catalogue's bodies and records are admin/plans/model.hpp's.
//
// Every body reads the same way, through the HTTP framework's JSON extractor
// (http::json<T>, or admin::read_body for bytes in hand): a JSON content type
// or 415; well-formed JSON or 400; the right shape or 422, the message naming
// the member path ("items[2].quotaBytes"). Members a body does not name are
// ignored; a member given twice, a missing required member, a wrong type and
// null where null is not allowed are refused. A top-level array holding one
// value per member, in declaration order, reads like the object.
#pragma once

#include "admin/registry/records.hpp"
#include "core/json.hpp"
#include "settings/value.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::admin {

struct BulkRow {
  std::string domain_id;
  std::string local_part;
  std::string display_name;
  std::optional<std::uint64_t> quota_bytes;
  std::vector<std::string> aliases;
  std::optional<std::string> password;
  std::optional<std::string> plan_override_id;
};
void json_fields(core::JsonFields& f, BulkRow& r);

struct BulkAccountsRequest {
  std::vector<BulkRow> items;
  std::optional<std::string> format;
  std::optional<std::string> source_url;
  std::optional<std::string> on_conflict;
  bool dry_run = false;
};
void json_fields(core::JsonFields& f, BulkAccountsRequest& r);

struct VerifyReq {
  std::string domain;
  std::vector<std::string> selectors;
};
void json_fields(core::JsonFields& f, VerifyReq& r);

struct SignupRequest {
  std::string invite_code;
  std::string local_part;
  std::string password;
  std::string display_name;
  std::string recovery_address;
};
void json_fields(core::JsonFields& f, SignupRequest& r);

// Each member: left out (outer none), null (inner none) or a text.
struct DomainPatch {
  std::optional<std::optional<std::string>> status;
  std::optional<std::optional<std::string>> catch_all_address;
};
void json_fields(core::JsonFields& f, DomainPatch& r);

struct RecoverRequest {
  std::string address;
};
void json_fields(core::JsonFields& f, RecoverRequest& r);

struct SetRecovery {
  std::string current_password;
  std::string address;
};
void json_fields(core::JsonFields& f, SetRecovery& r);

struct TenantPatchBody {
  std::optional<TenantStatus> status;
  std::optional<std::string> plan_id;
};
void json_fields(core::JsonFields& f, TenantPatchBody& r);

struct TenantCreateBody {
  std::string name;
  std::optional<std::string> plan_id;
};
void json_fields(core::JsonFields& f, TenantCreateBody& r);

struct GroupCreate {
  std::string address;
  std::string owner;
  std::string display_name;
  std::vector<std::string> members;
  Posting posting = Posting::Open;
};
void json_fields(core::JsonFields& f, GroupCreate& r);

struct SetSettingBody {
  settings::Value value;
  bool locked = false;
};
void json_fields(core::JsonFields& f, SetSettingBody& r);

}  // namespace mirvak::admin
