/*
 * Converts delegations between JSON and structs, decides whether a caller may hand one on, and
 * builds the record to store. A create request passes authorize first and then into_record, which
 * repeats none of the checks. encode and decode handle the stored form, while delegation_view
 * writes a flatter form for responses.
 */
#include "admin/registry/delegation.hpp"

#include "admin/registry/records.hpp"
#include "core/unicode.hpp"

#include <chrono>

namespace mirvak::admin {

std::int64_t now_secs_i64() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction, so 7.9 seconds counts as 7 and a record expiring at 8 is live
  // until the full second is reached.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

void json_fields(core::JsonFields& f, StoredSubject& s) {
  f.required("kind", s.kind);
  f.required("id", s.id);
}

// The names must match those encode writes, or stored records stop decoding. grantedBy has to stay
// optional because encode leaves it out when empty.
void json_fields(core::JsonFields& f, DelegationRecord& r) {
  f.required("id", r.id);
  f.required("principalClientId", r.principal_client_id);
  f.required("scope", r.scope);
  f.required("subject", r.subject);
  f.required("tenantId", r.tenant_id);
  f.optional("expiresAt", r.expires_at);
  f.optional("note", r.note);
  f.required("createdAt", r.created_at);
  f.optional("grantedBy", r.granted_by);
}

std::string DelegationRecord::encode() const {
  core::JsonWriter w;
  w.begin_object()
      .member("id", id)
      .member("principalClientId", principal_client_id)
      .member("scope", scope)
      .key("subject")
      .begin_object()
      .member("kind", subject.kind)
      .member("id", subject.id)
      .end_object()
      .member("tenantId", tenant_id)
      .member("expiresAt", expires_at)
      .member("note", note)
      .member("createdAt", created_at);
  // Leaving the member out reads back as an empty granted_by, so nothing is lost on the round
  // trip.
  if (!granted_by.empty()) w.member("grantedBy", granted_by);
  w.end_object();
  return w.take();
}

// Scope and subject stay plain strings, so a record with an unknown scope still decodes; it is
// grant() that yields nothing for it.
std::expected<DelegationRecord, core::JsonError> DelegationRecord::decode(std::string_view json) {
  return core::from_json<DelegationRecord>(json);
}

// Expiry plays no part here: an expired record still returns its grant, so callers must ask
// live_at as well.
std::optional<Grant> DelegationRecord::grant() const { return delegation_grant(scope, subject.kind, subject.id); }

// The subject members may be absent, and the optionals keep that distinct from an empty string.
void json_fields(core::JsonFields& f, CreateDelegationBody& b) {
  f.required("principalClientId", b.principal_client_id);
  f.required("scope", b.scope);
  f.optional("subjectKind", b.subject_kind);
  f.optional("subjectId", b.subject_id);
  f.optional("expiresAt", b.expires_at);
  f.optional("note", b.note);
}

std::string_view refusal_text(DelegationRefusal r) {
  switch (r) {
    case DelegationRefusal::EmptyClient: return "principalClientId must be a non-empty client identifier";
    case DelegationRefusal::PlatformBound:
      // The escaped bytes are the UTF-8 form of a dash. The space after them matters, since a hex
      // escape would swallow any hex digit that followed.
      return "platform:admin cannot be bound to a tenant or a domain \xE2\x80\x94 it is the super-scope and means the "
             "whole platform; grant tenant:admin on the tenant instead";
    case DelegationRefusal::OutsideTenant: return "the subject is not part of this tenant";
    case DelegationRefusal::LacksAuthority:
      return "a delegation cannot grant authority the caller does not itself hold on this subject";
  }
  return "";
}

// Consumes the request, as the note is moved out. granted_by stays empty, which stands for the
// creator's own configured grants, so an authority that came from another delegation has to be
// recorded on the result.
DelegationRecord DelegationRequest::into_record(std::string tenant_id, std::int64_t now) && {
  DelegationRecord r;
  r.id = new_uuid();
  r.principal_client_id = std::string(core::trim_white_space(principal_client_id));
  r.scope = std::string(scope_name(scope));
  r.subject = StoredSubject::from(subject);
  r.tenant_id = std::move(tenant_id);
  r.expires_at = expires_at;
  r.note = std::move(note);
  r.created_at = now;
  return r;
}

std::expected<void, DelegationRefusal> DelegationRequest::authorize(const GrantSet& effective,
                                                                    std::string_view tenant_id,
                                                                    const ResourceRef& owner) const {
  // Trimmed as in into_record, so a client id of blanks alone is refused instead of being stored
  // as an empty one.
  if (core::trim_white_space(principal_client_id).empty()) return std::unexpected(DelegationRefusal::EmptyClient);
  if (subject.kind != Subject::Kind::Platform && scope == Scope::PlatformAdmin)
    return std::unexpected(DelegationRefusal::PlatformBound);
  // The test for an empty owner comes first because an empty tenant_id would otherwise compare
  // equal to it.
  if (owner.tenant.empty() || owner.tenant != tenant_id) return std::unexpected(DelegationRefusal::OutsideTenant);
  // Holding any one of the implying scopes is enough: tenant:admin on t1 may hand on helpdesk
  // reading there.
  if (!effective.covers(scopes_implying(scope), owner)) return std::unexpected(DelegationRefusal::LacksAuthority);
  return {};
}

std::vector<Scope> scopes_implying(Scope scope) {
  std::vector<Scope> out;
  // The argument order matters: s is the scope held, scope the one wanted. Swapped, the list would
  // hold the weaker scopes and let their holders grant more than they have.
  for (Scope s : kAllScopes)
    if (scope_implies(s, scope)) out.push_back(s);
  return out;
}

std::string delegation_view(const DelegationRecord& r, std::int64_t now) {
  core::JsonWriter w;
  w.begin_object()
      .member("id", r.id)
      .member("principalClientId", r.principal_client_id)
      .member("scope", r.scope)
      .member("subjectKind", r.subject.kind)
      .member("subjectId", r.subject.id)
      .member("tenantId", r.tenant_id);
  if (r.expires_at) w.member("expiresAt", *r.expires_at);
  if (!r.note.empty()) w.member("note", r.note);
  // Worked out on every call and never stored: with expiry 100, the same record is active at 99
  // and not at 100.
  w.member("createdAt", r.created_at).member("active", r.live_at(now)).end_object();
  return w.take();
}

}  // namespace mirvak::admin
