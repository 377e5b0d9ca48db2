// The vocabulary of admin authorization: scopes, subjects, grants and grant
// sets, and the coverage questions the token endpoint and the authorization
// layer ask of them. Pure values: nothing here does input or output.
//
// A grant gives one scope over one subject (the platform, a tenant or a
// domain). platform:admin exists only over the platform and stands for every
// scope; every other scope is compared exactly (a write scope does not stand
// for its read scope).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::admin {

// In this fixed order: scope sets print in it and platform:admin expands in it.
enum class Scope : std::uint8_t {
  PlatformAdmin,
  ResellerAdmin,
  TenantAdmin,
  DomainAdmin,
  HelpdeskRead,
  HelpdeskWrite,
  ComplianceRead,
  ComplianceWrite,
  MailopsRead,
  MailopsWrite,
};

inline constexpr std::size_t kScopeCount = 10;
inline constexpr std::array<Scope, kScopeCount> kAllScopes = {
    Scope::PlatformAdmin,  Scope::ResellerAdmin,   Scope::TenantAdmin, Scope::DomainAdmin,
    Scope::HelpdeskRead,   Scope::HelpdeskWrite,   Scope::ComplianceRead,
    Scope::ComplianceWrite, Scope::MailopsRead,    Scope::MailopsWrite};

// "platform:admin", "tenant:admin", ...
std::string_view scope_name(Scope s) noexcept;
// Exactly one of the ten words: case-sensitive, no trimming.
std::optional<Scope> parse_scope(std::string_view text) noexcept;

// `held` stands for `wanted` when one holder hands authority on or is
// compared with another: platform:admin for every scope; tenant:admin for
// the administration of its tenant's parts (domain:admin, helpdesk:*);
// domain:admin for helpdesk:*; a write scope for its read scope; every
// scope for itself. Compliance and mail operations stand apart: only their
// own holders (or platform:admin) hand them on. (Route admission compares
// scopes exactly.)
bool scope_implies(Scope held, Scope wanted) noexcept;

// A set of scopes (bit n = the scope of order n).
class ScopeSet {
 public:
  constexpr ScopeSet() = default;
  static ScopeSet of(std::initializer_list<Scope> scopes) {
    ScopeSet s;
    for (Scope x : scopes) s.insert(x);
    return s;
  }
  void insert(Scope s) noexcept { bits_ |= static_cast<std::uint16_t>(1u << static_cast<unsigned>(s)); }
  bool contains(Scope s) const noexcept { return (bits_ >> static_cast<unsigned>(s)) & 1u; }
  bool empty() const noexcept { return bits_ == 0; }
  // Every scope of this set is in `other`.
  bool subset_of(ScopeSet other) const noexcept { return (bits_ & ~other.bits_) == 0; }
  std::uint16_t bits() const noexcept { return bits_; }

  struct Parsed;
  // Splits at tab, line feed, blank and comma (empty pieces skipped); gives
  // the known scopes and the pieces that are no scope, in input order.
  static Parsed parse_list(std::string_view text);
  // The scope words in the fixed order, joined by one blank.
  std::string to_scope_string() const;

  friend bool operator==(ScopeSet, ScopeSet) = default;

 private:
  std::uint16_t bits_ = 0;
};

struct ScopeSet::Parsed {
  ScopeSet set;
  std::vector<std::string> unknown;
};

// What a grant applies to.
struct Subject {
  enum class Kind : std::uint8_t { Platform, Tenant, Domain };
  Kind kind = Kind::Platform;
  std::string id;  // empty for the platform

  static Subject platform() { return {}; }
  static Subject tenant(std::string id) { return {Kind::Tenant, std::move(id)}; }
  static Subject domain(std::string id) { return {Kind::Domain, std::move(id)}; }
  // "platform" (any id) -> Platform; "tenant"/"domain" with a non-empty id;
  // anything else gives none. Neither part is trimmed.
  static std::optional<Subject> from_parts(std::string_view kind, std::string_view id);

  // "platform", "tenant:<id>", "domain:<id>".
  std::string to_string() const;
  std::string_view kind_name() const noexcept;

  friend bool operator==(const Subject&, const Subject&) = default;
};

// The stored form of a subject inside other records: {"kind":..,"id":..}.
struct StoredSubject {
  std::string kind;
  std::string id;
  static StoredSubject from(const Subject& s) { return {std::string(s.kind_name()), s.id}; }
  std::string to_json() const;
  friend bool operator==(const StoredSubject&, const StoredSubject&) = default;
};

// Why a grant text does not parse.
struct GrantError {
  enum class Kind : std::uint8_t { PlatformAdminBound, UnknownScope, UnknownSubject };
  Kind kind = Kind::UnknownScope;
  std::string part;  // the scope or subject part that was refused
  std::string to_string() const;
  friend bool operator==(const GrantError&, const GrantError&) = default;
};

struct Grant {
  Scope scope = Scope::PlatformAdmin;
  Subject subject;

  // "<scope>[@<subject>]": the scope is trimmed and checked first; without
  // "@" the subject is the platform. platform:admin only over the platform.
  static std::expected<Grant, GrantError> parse(std::string_view text);
  // The bare scope word over the platform, else "<scope>@<subject>".
  std::string to_string() const;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// What a request addresses: the owning tenant and domain ids (empty: none).
struct ResourceRef {
  std::string tenant;
  std::string domain;
  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
};

// An ordered list of distinct grants, in the order they were added.
class GrantSet {
 public:
  GrantSet() = default;
  // Pushes each grant; a platform:admin grant over a tenant or a domain is
  // dropped silently.
  static GrantSet from(const std::vector<Grant>& grants);
  static GrantSet platform_admin() { return from({Grant{Scope::PlatformAdmin, Subject::platform()}}); }

  struct Parsed;
  // Split as ScopeSet::parse_list; each piece parsed with Grant::parse. Error
  // lines: "<piece>: <error text>".
  static Parsed parse_list(std::string_view text);

  // Adds at the end unless an equal grant is held already.
  void push(Grant g);
  const std::vector<Grant>& grants() const noexcept { return grants_; }
  bool empty() const noexcept { return grants_.empty(); }
  std::size_t size() const noexcept { return grants_.size(); }

  // The grants' text forms joined by one blank.
  std::string to_grant_string() const;
  // Some grant has platform:admin or one of `scopes`, over the platform, the
  // resource's tenant or the resource's domain (empty ids match nothing).
  bool covers(const std::vector<Scope>& scopes, const ResourceRef& resource) const;
  // Some grant stands for `wanted`: its scope implies wanted's scope
  // (scope_implies) and its subject holds wanted's subject: the platform
  // holds every subject, a tenant itself and its domains (`wanted_tenant`:
  // the tenant of wanted's domain subject), a domain itself.
  bool holds(const Grant& wanted, std::string_view wanted_tenant) const;
  // Some grant is over the platform (any scope) or over exactly `s`.
  bool covers_subject(const Subject& s) const;
  // Some grant over the platform has platform:admin or one of `scopes`.
  bool covers_platform(const std::vector<Scope>& scopes) const;
  // Grants of scopes in `set` are kept; platform:admin expands to the scopes
  // of `set` over its subject (itself only over the platform).
  GrantSet narrowed_to(ScopeSet set) const;
  // The distinct subjects in order of first appearance.
  std::vector<Subject> subjects() const;
  // The scopes of every grant, whatever the subject.
  ScopeSet scopes() const;

  friend bool operator==(const GrantSet&, const GrantSet&) = default;

 private:
  std::vector<Grant> grants_;
};

struct GrantSet::Parsed {
  GrantSet set;
  std::vector<std::string> errors;
};

// The grant of a stored delegation (scope text, subject kind and id): none
// when the scope or subject do not parse, or platform:admin is bound to a
// tenant or a domain.
std::optional<Grant> delegation_grant(std::string_view scope, std::string_view kind, std::string_view id);

}  // namespace mirvak::admin
