/*
 * Parses grant texts and stored parts into values, and answers whether held grants reach a
 * resource, a subject or another grant. List texts are split into pieces, each piece parsed on its
 * own, and the results gathered in a set. The coverage questions scan the grants and stop at the
 * first match: covers and covers_platform compare scopes exactly apart from platform:admin, while
 * holds goes through scope_implies. GrantSet::push refuses only duplicates, so parse, from,
 * narrowed_to and delegation_grant each keep platform:admin off tenants and domains themselves.
 */
#include "admin/grants/grants.hpp"

#include "core/text.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace mirvak::admin {

namespace {

// Indexed by the enumerator's value in both directions, so the words must stand in the order of
// Scope; a swapped pair would silently give one scope the other's name.
constexpr std::array<std::string_view, kScopeCount> kScopeNames = {
    "platform:admin", "reseller:admin",   "tenant:admin",  "domain:admin",  "helpdesk:read",
    "helpdesk:write", "compliance:read", "compliance:write", "mailops:read", "mailops:write"};

// Pieces between tab, line feed, blank and comma; empty pieces skipped.
std::vector<std::string_view> split_list(std::string_view text) { return core::split_on_any(text, "\t\n ,"); }

}  // namespace

std::string_view scope_name(Scope s) noexcept { return kScopeNames[static_cast<std::size_t>(s)]; }

std::optional<Scope> parse_scope(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kScopeCount; ++i)
    if (kScopeNames[i] == text) return static_cast<Scope>(i);
  return std::nullopt;
}

ScopeSet::Parsed ScopeSet::parse_list(std::string_view text) {
  Parsed out;
  for (std::string_view piece : split_list(text)) {
    if (auto s = parse_scope(piece)) out.set.insert(*s);
    else out.unknown.emplace_back(piece);
  }
  return out;
}

// Walks kAllScopes rather than the input, so equal sets print the same text: "mailops:read
// tenant:admin" parsed and printed gives "tenant:admin mailops:read".
std::string ScopeSet::to_scope_string() const {
  std::string out;
  for (Scope s : kAllScopes) {
    if (!contains(s)) continue;
    if (!out.empty()) out += ' ';
    out += scope_name(s);
  }
  return out;
}

// The platform is settled before the id is looked at, and its id is discarded, so platform
// subjects built here compare equal. The empty-id test then applies to the other kinds only.
std::optional<Subject> Subject::from_parts(std::string_view kind, std::string_view id) {
  if (kind == "platform") return Subject::platform();
  if (id.empty()) return std::nullopt;
  if (kind == "tenant") return Subject::tenant(std::string(id));
  if (kind == "domain") return Subject::domain(std::string(id));
  return std::nullopt;
}

std::string_view Subject::kind_name() const noexcept {
  switch (kind) {
    case Kind::Platform: return "platform";
    case Kind::Tenant: return "tenant";
    case Kind::Domain: return "domain";
  }
  return "platform";
}

std::string Subject::to_string() const {
  if (kind == Kind::Platform) return "platform";
  std::string out(kind_name());
  out += ':';
  out += id;
  return out;
}

std::string StoredSubject::to_json() const {
  core::JsonWriter w;
  w.begin_object().member("kind", kind).member("id", id).end_object();
  return w.take();
}

std::string GrantError::to_string() const {
  switch (kind) {
    case Kind::PlatformAdminBound:
      return "platform:admin cannot be bound to a tenant or a domain \xE2\x80\x94 it is the super-scope and means "
             "the whole platform; grant tenant:admin on the tenant instead";
    case Kind::UnknownScope: return "unknown scope: " + part;
    case Kind::UnknownSubject: return "unknown subject: " + part;
  }
  return {};
}

// Splits at the first "@", then the subject at its first ":", so "domain:admin@domain:a:b" has the
// id "a:b". A trailing "@" leaves an empty subject, which is refused rather than read as the
// platform.
std::expected<Grant, GrantError> Grant::parse(std::string_view text) {
  std::string_view scope_part = text;
  std::string_view subject_part = "platform";
  if (auto at = text.find('@'); at != std::string_view::npos) {
    scope_part = text.substr(0, at);
    subject_part = text.substr(at + 1);
  }
  scope_part = core::trim_white_space(scope_part);
  auto scope = parse_scope(scope_part);
  if (!scope) return std::unexpected(GrantError{GrantError::Kind::UnknownScope, std::string(scope_part)});
  subject_part = core::trim_white_space(subject_part);
  std::optional<Subject> subject;
  if (auto colon = subject_part.find(':'); colon != std::string_view::npos)
    subject = Subject::from_parts(subject_part.substr(0, colon), subject_part.substr(colon + 1));
  else if (subject_part == "platform")
    subject = Subject::platform();
  if (!subject) return std::unexpected(GrantError{GrantError::Kind::UnknownSubject, std::string(subject_part)});
  // Checked only once both parts are known, so a bad scope or subject is reported ahead of a
  // forbidden pairing.
  if (*scope == Scope::PlatformAdmin && subject->kind != Subject::Kind::Platform)
    return std::unexpected(GrantError{GrantError::Kind::PlatformAdminBound, {}});
  return Grant{*scope, std::move(*subject)};
}

std::string Grant::to_string() const {
  std::string out(scope_name(scope));
  if (subject.kind == Subject::Kind::Platform) return out;
  out += '@';
  out += subject.to_string();
  return out;
}

GrantSet GrantSet::from(const std::vector<Grant>& grants) {
  GrantSet out;
  for (const Grant& g : grants) {
    if (g.scope == Scope::PlatformAdmin && g.subject.kind != Subject::Kind::Platform) continue;
    out.push(g);
  }
  return out;
}

// A bad piece does not stop the rest: "tenant:admin,foo" yields one grant over the platform and
// the error "foo: unknown scope: foo". Callers that want all or nothing must look at errors.
GrantSet::Parsed GrantSet::parse_list(std::string_view text) {
  Parsed out;
  for (std::string_view piece : split_list(text)) {
    auto g = Grant::parse(piece);
    if (g) {
      out.set.push(std::move(*g));
    } else {
      std::string line(piece);
      line += ": ";
      line += g.error().to_string();
      out.errors.push_back(std::move(line));
    }
  }
  return out;
}

void GrantSet::push(Grant g) {
  if (std::find(grants_.begin(), grants_.end(), g) != grants_.end()) return;
  grants_.push_back(std::move(g));
}

std::string GrantSet::to_grant_string() const {
  std::string out;
  for (const Grant& g : grants_) {
    if (!out.empty()) out += ' ';
    out += g.to_string();
  }
  return out;
}

// Scope and subject must match within the same grant; two grants that each satisfy one half do not
// add up. A tenant grant reaches a domain only when the caller also fills in resource.tenant.
bool GrantSet::covers(const std::vector<Scope>& scopes, const ResourceRef& resource) const {
  for (const Grant& g : grants_) {
    const bool scope_ok =
        g.scope == Scope::PlatformAdmin || std::find(scopes.begin(), scopes.end(), g.scope) != scopes.end();
    if (!scope_ok) continue;
    switch (g.subject.kind) {
      case Subject::Kind::Platform: return true;
      case Subject::Kind::Tenant:
        // Without the empty test, a grant with an empty id would match a resource that names no
        // tenant.
        if (!resource.tenant.empty() && g.subject.id == resource.tenant) return true;
        break;
      case Subject::Kind::Domain:
        if (!resource.domain.empty() && g.subject.id == resource.domain) return true;
        break;
    }
  }
  return false;
}

// The table is not followed recursively, so each row lists everything it reaches: TenantAdmin
// names HelpdeskRead itself, although HelpdeskWrite implies it. Scopes without a row, such as
// ResellerAdmin, imply only themselves.
bool scope_implies(Scope held, Scope wanted) noexcept {
  if (held == wanted || held == Scope::PlatformAdmin) return true;
  switch (held) {
    case Scope::TenantAdmin:
      return wanted == Scope::DomainAdmin || wanted == Scope::HelpdeskRead || wanted == Scope::HelpdeskWrite;
    case Scope::DomainAdmin: return wanted == Scope::HelpdeskRead || wanted == Scope::HelpdeskWrite;
    case Scope::HelpdeskWrite: return wanted == Scope::HelpdeskRead;
    case Scope::ComplianceWrite: return wanted == Scope::ComplianceRead;
    default: return false;
  }
}

// For example, tenant:admin@tenant:t1 holds helpdesk:read@domain:d1 when wanted_tenant is "t1". A
// wanted platform grant is met only by a platform grant.
bool GrantSet::holds(const Grant& wanted, std::string_view wanted_tenant) const {
  for (const Grant& g : grants_) {
    if (!scope_implies(g.scope, wanted.scope)) continue;
    switch (g.subject.kind) {
      case Subject::Kind::Platform: return true;
      case Subject::Kind::Tenant:
        if (wanted.subject.kind == Subject::Kind::Tenant && wanted.subject.id == g.subject.id) return true;
        // A domain subject carries no tenant, so the caller supplies it; when it is empty, tenant
        // grants hold no domain.
        if (wanted.subject.kind == Subject::Kind::Domain && !wanted_tenant.empty() && wanted_tenant == g.subject.id)
          return true;
        break;
      case Subject::Kind::Domain:
        if (wanted.subject == g.subject) return true;
        break;
    }
  }
  return false;
}

// Compares subjects exactly: a grant over a tenant does not cover that tenant's domains here.
bool GrantSet::covers_subject(const Subject& s) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
    return g.subject.kind == Subject::Kind::Platform || g.subject == s;
  });
}

bool GrantSet::covers_platform(const std::vector<Scope>& scopes) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
    return g.subject.kind == Subject::Kind::Platform &&
           (g.scope == Scope::PlatformAdmin || std::find(scopes.begin(), scopes.end(), g.scope) != scopes.end());
  });
}

// platform:admin narrowed to tenant:admin and helpdesk:read becomes those two grants over the
// platform. Other scopes are kept or dropped whole, so helpdesk:write does not shrink to
// helpdesk:read. An expanded grant equal to one already present is merged by push.
GrantSet GrantSet::narrowed_to(ScopeSet set) const {
  GrantSet out;
  for (const Grant& g : grants_) {
    if (g.scope != Scope::PlatformAdmin) {
      if (set.contains(g.scope)) out.push(g);
      continue;
    }
    for (Scope s : kAllScopes) {
      if (!set.contains(s)) continue;
      if (s == Scope::PlatformAdmin && g.subject.kind != Subject::Kind::Platform) continue;
      out.push(Grant{s, g.subject});
    }
  }
  return out;
}

std::vector<Subject> GrantSet::subjects() const {
  std::vector<Subject> out;
  for (const Grant& g : grants_)
    if (std::find(out.begin(), out.end(), g.subject) == out.end()) out.push_back(g.subject);
  return out;
}

ScopeSet GrantSet::scopes() const {
  ScopeSet out;
  for (const Grant& g : grants_) out.insert(g.scope);
  return out;
}

// Applies the same pairing rule as Grant::parse but trims nothing and gives no reason, so a stored
// scope with a stray blank yields none.
std::optional<Grant> delegation_grant(std::string_view scope, std::string_view kind, std::string_view id) {
  auto s = parse_scope(scope);
  auto subject = Subject::from_parts(kind, id);
  if (!s || !subject) return std::nullopt;
  if (*s == Scope::PlatformAdmin && subject->kind != Subject::Kind::Platform) return std::nullopt;
  return Grant{*s, std::move(*subject)};
}

}  // namespace mirvak::admin
