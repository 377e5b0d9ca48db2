// Delegations: one admin scope over one tenant or one domain, handed to
// another admin API client, optionally until an expiry second. Stored as
// JSON under three keys (by id, by holder, by tenant), written and cleared
// together. A record is live while it has no expiry or the clock is before
// it; an expired record stays stored (and listed) but grants nothing.
#pragma once

#include "admin/grants/grants.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::admin {

// Wall-clock whole seconds since the epoch; 0 before the epoch.
std::int64_t now_secs_i64();

void json_fields(core::JsonFields& f, StoredSubject& s);

struct DelegationRecord {
  std::string id;
  std::string principal_client_id;
  std::string scope;
  StoredSubject subject;
  std::string tenant_id;
  std::optional<std::int64_t> expires_at;
  std::string note;
  std::int64_t created_at = 0;
  // The delegation the creator's authority came from (empty: its own
  // configured grants): this one ends when that one is revoked.
  std::string granted_by;

  // Members in the order id, principalClientId, scope, subject, tenantId,
  // expiresAt (null when none), note, createdAt, grantedBy (only when set).
  std::string encode() const;
  static std::expected<DelegationRecord, core::JsonError> decode(std::string_view json);

  bool live_at(std::int64_t now) const { return !expires_at || now < *expires_at; }
  // The grant it confers while live: none for a scope or subject that does
  // not parse, or platform:admin over a tenant or a domain.
  std::optional<Grant> grant() const;
};
void json_fields(core::JsonFields& f, DelegationRecord& r);

// The JSON body of a create request.
struct CreateDelegationBody {
  std::string principal_client_id;
  std::string scope;
  std::optional<std::string> subject_kind;
  std::optional<std::string> subject_id;
  std::optional<std::int64_t> expires_at;
  std::string note;
};
void json_fields(core::JsonFields& f, CreateDelegationBody& b);

enum class DelegationRefusal : std::uint8_t { EmptyClient, PlatformBound, OutsideTenant, LacksAuthority };
std::string_view refusal_text(DelegationRefusal r);

// A checked create request.
struct DelegationRequest {
  std::optional<std::int64_t> expires_at;
  Subject subject;
  std::string principal_client_id;  // as sent, not trimmed
  std::string note;
  Scope scope = Scope::TenantAdmin;

  // A fresh v4 id, the client id trimmed, the canonical scope name.
  DelegationRecord into_record(std::string tenant_id, std::int64_t now) &&;
  // The checks, in order: a non-empty client id; no platform:admin over a
  // tenant or a domain; the owner lies in `tenant_id`; the caller's
  // effective grants cover the owner with the scope or one that implies it
  // (scope_implies).
  std::expected<void, DelegationRefusal> authorize(const GrantSet& effective, std::string_view tenant_id,
                                                   const ResourceRef& owner) const;
};

// The response form: id, principalClientId, scope, subjectKind, subjectId,
// tenantId, expiresAt (left out when none), note (left out when empty),
// createdAt, active (computed at `now`).
std::string delegation_view(const DelegationRecord& r, std::int64_t now);

// The scopes that stand for `scope` (scope_implies), in the fixed order.
std::vector<Scope> scopes_implying(Scope scope);

}  // namespace mirvak::admin
