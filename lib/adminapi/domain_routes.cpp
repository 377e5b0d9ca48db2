// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "adminapi/domain_routes.hpp"

#include "adminapi/authz.hpp"

#include <limits>

#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/expected.hpp"
#include "admin/domains/lifecycle.hpp"
#include "admin/domains/listing.hpp"
#include "admin/domains/survey.hpp"
#include "admin/domains/verify.hpp"
#include "admin/registry/bodies.hpp"
#include "adminapi/auth.hpp"
#include "adminapi/problem.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "http/extract.hpp"

namespace mirvak::adminapi {

// ---- Request bodies and queries ------------------------------------------------
// (VerifyReq and DomainPatch are the registry's, admin/registry/bodies.hpp;
// AddDomainBody and SetDomainEncryption are in domain_routes.hpp.)
namespace {

struct DomainListParams {
  std::optional<std::string> cell;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
};
void form_fields(http::FormFields& f, DomainListParams& p) {
  f.optional("cell", p.cell);
  f.optional("cursor", p.cursor);
  f.optional("limit", p.limit);
}

// A query without purgeKeys leaves this empty, which remove_domain takes as false.
struct RemoveDomainQuery {
  std::optional<bool> purge_keys;
};
void form_fields(http::FormFields& f, RemoveDomainQuery& q) { f.optional("purgeKeys", q.purge_keys); }

}  // namespace

namespace domains_api {

namespace {

constexpr const char* kTarget = "mirvak_admin::domainops";

// A check that finds nothing, for a state built without a verifier.
class NoDns final : public admin::DomainDnsCheck {
 public:
  // The name and selectors are ignored, as nothing is looked up. With no keys of its own the
  // domain's DKIM is NotChecked; with two keys the result is Unreachable and holds two Unreachable
  // probes, one for each selector.
  boost::asio::awaitable<admin::AuthStatus> verify_against(std::string, std::vector<std::string>,
                                                    std::vector<admin::dkimkeys::DkimPublic> own) const override {
    admin::AuthStatus st;
    st.dkim_match = own.empty() ? admin::DkimMatch::NotChecked : admin::DkimMatch::Unreachable;
    for (const auto& k : own) st.probes.push_back({k.selector, admin::DkimMatch::Unreachable});
    co_return st;
  }
};

// Gives the callers a check they can use without testing for null. The static is built once, on
// first use, and is shared by later requests; it is const and holds no state, so concurrent use is
// fine.
std::shared_ptr<const admin::DomainDnsCheck> dns_of(const AdminState& s) {
  static const auto none = std::make_shared<const NoDns>();
  return s.dns ? s.dns : none;
}

// The copy is owned, so it stays valid across the handler's suspensions; a missing parameter gives
// the empty string.
std::string path_id(const http::Request& r, std::string_view name) {
  auto v = r.param(name);
  return v ? std::string(*v) : std::string();
}

http::Response domain_missing(std::string_view id) { return not_found("domain", id); }

// The name written to logs and passed on as the actor. A request with no Authority, or with one
// whose principal is empty, is logged as "anonymous"; a principal "ops" would read "client:ops".
std::string caller_actor(const http::Request& r) {
  const auto* who = r.get<Authority>();
  if (!who || who->principal.empty()) return "anonymous";
  return "client:" + who->principal;
}

std::string_view at_rest_word(admin::DomainAtRest p) { return p == admin::DomainAtRest::Required ? "required" : "optional"; }

// `st` must be the check result for the same domain as `r`, because derive_status combines the
// two. Status and its source are computed for this answer and not simply copied out of the record.
std::string detail_json(const admin::DomainRecord& r, const admin::AuthStatus& st) {
  const auto [status, source] = admin::derive_status(r, st);
  core::JsonWriter w;
  w.begin_object();
  w.member("activeSelector", r.active_selector);
  w.member("atRest", r.at_rest);
  w.key("auth").raw(st.to_json());
  w.member("dkimSelectors", r.selectors);
  w.member("dnsMode", r.dns_mode);
  w.member("id", r.domain_id);
  w.member("name", r.domain);
  w.member("status", status);
  w.member("statusSource", source);
  w.member("tenantId", r.tenant);
  w.end_object();
  return w.take();
}

// Without a survey the "readiness" member is left out altogether rather than written as null, so
// clients must treat it as optional.
std::string at_rest_view(const admin::DomainRecord& r, const std::optional<admin::ReadinessSurvey>& survey, bool available) {
  core::JsonWriter w;
  w.begin_object();
  w.member("domainId", r.domain_id);
  w.member("domain", r.domain);
  w.member("policy", r.at_rest);
  if (survey) w.key("readiness").raw(survey->to_json());
  w.member("encryptionAvailable", available);
  w.end_object();
  return w.take();
}

// Turns the possibly null pointer into an optional holding a copy of the key, the form the
// add-domain calls take. An empty result means the node has no master key.
std::optional<admin::MasterKey> master_of(const AdminState& s) {
  if (!s.master_key) return std::nullopt;
  return *s.master_key;
}

// The record of the path's domain, or the answer that ends the request.
boost::asio::awaitable<std::expected<admin::DomainRecord, http::Response>> read_domain(const AdminState& s,
                                                                                const std::string& id) {
  // Two layers are unwrapped: the outer one is a failed read, the inner one a read that found no
  // such id. Just the second becomes a 404.
  auto rec = co_await s.domains.get_by_id(id);
  if (!rec) co_return std::unexpected(problem_of(rec.error()));
  if (!*rec) co_return std::unexpected(domain_missing(id));
  co_return std::move(**rec);
}

// The value comes from the request body, so it is quoted and escaped before it goes into an error
// text.
std::string status_quoted(std::string_view value) { return core::json_quote(value); }

// {"domain","domainId","name","value","verified"[,"verifiedBy","verifiedAt"]}: the
// ownership record to publish and whether the proof is in.
std::string ownership_json(const admin::DomainRecord& r) {
  core::JsonWriter w;
  w.begin_object();
  w.member("domain", r.domain);
  w.member("domainId", r.domain_id);
  // Without a token there is nothing to publish, so name and value are left out together.
  // "verified" below is written in either case.
  if (r.ownership && !r.ownership->token.empty()) {
    w.member("name", std::string(admin::kOwnershipLabel) + "." + r.domain);
    w.member("value", std::string(admin::kOwnershipPrefix) + r.ownership->token);
  }
  w.member("verified", r.ownership_verified());
  // The time has no meaning without the proof it belongs to, so both members depend on
  // `verified_by`.
  if (r.ownership && r.ownership->verified_by) {
    w.member("verifiedAt", r.ownership->verified_at);
    w.member("verifiedBy", *r.ownership->verified_by);
  }
  w.end_object();
  return w.take();
}

}  // namespace

Handler list_all_domains(const AdminState& s, http::Request& r) {
  auto q = http::query<DomainListParams>(r);
  if (!q) co_return std::move(q).error();
  // A node without a cell id is the cell "default": a request naming any
  // other cell is refused here too.
  const std::optional<std::string> local = s.cell_id ? *s.cell_id : std::string("default");
  auto scope = list_scope(local, q->cell);
  // This case must return first: std::get<std::string> below throws if the variant holds a
  // ForeignCell.
  if (auto* foreign = std::get_if<ForeignCell>(&scope))
    co_return foreign_cell_problem(foreign->requested, foreign->local);
  auto listing = co_await admin::list_domains(s.domains, dns_of(s), std::get<std::string>(scope));
  co_return http::Response::json(200, listing.to_json());
}

Handler create_any_domain(const AdminState& s, http::Request& r) {
  auto body = co_await http::json<AddDomainBody>(r);
  if (!body) co_return std::move(body).error();
  // On this route the tenant and the verified mark come from the body, unlike
  // create_tenant_domain, which takes neither from it.
  admin::AddDomain req{std::move(body->domain), std::move(body->tenant), std::move(body->selectors), body->verified};
  auto answer = co_await admin::add_domain(s.domains, s.registry, master_of(s), std::move(req));
  // The handler sends 200 whatever add_domain answered, so a client has to read the body for the
  // outcome.
  co_return http::Response::json(200, answer.to_json());
}

Handler list_tenant_domains(const AdminState& s, http::Request& r) {
  const std::string tenant = path_id(r, "tenant_id");
  // Reads without a limit and filters by tenant below, so the cost follows the number of domains
  // in the registry, not the number this tenant has.
  auto scan = co_await s.domains.scan(std::numeric_limits<std::size_t>::max());
  core::JsonWriter w;
  w.begin_object();
  // A failed scan is still a 200: the body carries the error text next to an empty "items", so the
  // list's shape stays the same for clients.
  if (!scan) {
    w.member("error", scan.error().to_string());
    w.key("items").begin_array().end_array();
    w.end_object();
    co_return http::Response::json(200, w.take());
  }
  w.key("items").begin_array();
  for (const auto& d : scan->domains) {
    // Tested before the access check, so `reaches` is not asked about another tenant's domains.
    if (d.tenant != tenant) continue;
    // A domain administrator sees the domains it administers.
    auto reached = authz::reaches(r, admin::ResourceRef{d.tenant, d.domain_id});
    // An error from the access check ends the request with that response, and the half-written
    // JSON is dropped. A plain "no" merely skips the domain.
    if (!reached) co_return std::move(reached).error();
    if (!*reached) continue;
    w.begin_object();
    w.member("activeSelector", d.active_selector);
    w.member("dnsMode", d.dns_mode);
    w.member("domain", d.domain);
    w.member("domainId", d.domain_id);
    w.member("selectors", d.selectors);
    w.member("tenant", d.tenant);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  co_return http::Response::json(200, w.take());
}

Handler create_tenant_domain(const AdminState& s, http::Request& r) {
  const std::string tenant = path_id(r, "tenant_id");
  auto body = co_await http::json<AddDomainBody>(r);
  if (!body) co_return std::move(body).error();
  // The tenant is the one in the path and the last value is fixed to false. A "tenant" or
  // "verified" sent in the body has no effect here, so a tenant's caller can neither place a
  // domain under another tenant nor declare it verified.
  admin::AddDomain req{std::move(body->domain), tenant, std::move(body->selectors), false};
  auto answer = co_await admin::add_domain_for_tenant(s.domains, s.registry, master_of(s), std::move(req), dns_of(s));
  co_return http::Response::json(200, answer.to_json());
}

Handler get_domain(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r, "domain_id");
  auto rec = co_await read_domain(s, id);
  if (!rec) co_return std::move(rec).error();
  // The check runs as part of this request, so the answer's status rests on its result, and the
  // response waits for it.
  const admin::AuthStatus st = (co_await admin::verify_and_record(s.domains, dns_of(s), *rec)).auth;
  co_return http::Response::json(200, detail_json(*rec, st));
}

Handler remove_domain(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r, "domain_id");
  const std::string actor = caller_actor(r);
  // Parsed before anything is removed, so a malformed purgeKeys ends the request with the domain
  // untouched.
  auto q = http::query<RemoveDomainQuery>(r);
  if (!q) co_return std::move(q).error();
  // Keys are purged just when the caller asks for it; leaving the parameter out means false.
  auto answer = co_await admin::remove_domain(s.domains, id, actor, q->purge_keys.value_or(false));
  switch (answer.kind) {
    case admin::RemoveDomainAnswer::Kind::Removed: {
      // Delegations filed under the domain's addresses, or over the domain,
      // must not pass to whoever holds the name next (another tenant).
      std::vector<std::string> no_principals;
      // The principal list is empty on purpose of the call's shape: the delegations are picked by
      // the domain's name and id. Both come from the answer, because the record itself is gone by
      // now.
      auto revoked = co_await s.registry.revoke_delegations_of(std::move(no_principals), answer.domain,
                                                               answer.domain_id);
      // The domain has already been removed at this point, so an error answer here does not mean
      // that it still exists.
      if (!revoked) {
        MIRVAK_ERROR(kTarget, "a removed domain's delegations could not be removed", {"domain", answer.domain},
                     {"error", revoked.error().to_string()});
        co_return problem_of(revoked.error());
      }
      if (*revoked > 0)
        MIRVAK_INFO(kTarget, "delegations of a removed domain revoked", {"domain", answer.domain},
                    {"count", *revoked});
      co_return http::Response::json(200, answer.to_json());
    }
    // Status, title and detail were chosen by admin::remove_domain and are passed through
    // unchanged. No delegation is touched, as the domain stays.
    case admin::RemoveDomainAnswer::Kind::Refused:
      co_return http::Response::problem(static_cast<unsigned>(answer.status), answer.title, answer.detail);
    // Leaves the switch for the shared error return below it.
    case admin::RemoveDomainAnswer::Kind::Failed: break;
  }
  co_return problem_of(answer.error);
}

Handler update_domain(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r, "domain_id");
  const std::string actor = caller_actor(r);
  auto body = co_await http::json<admin::DomainPatch>(r);
  if (!body) co_return std::move(body).error();
  // Checked before the status, so a patch that carries both fields is refused as a whole and
  // changes nothing.
  if (body->catch_all_address)
    co_return http::Response::problem(
        400, "unsupported field",
        "catchAllAddress is declared by the API and this server does not implement catch-all delivery: there is no "
        "fallback when a recipient lookup misses, so storing an address here would promise something no delivery "
        "path performs. Refused rather than accepted-and-ignored.");
  // `status` has two optional layers. The outer one is empty when the field was not sent, which is
  // refused here; the inner one is empty when the field was sent as null, which is a valid request
  // to clear the override.
  if (!body->status)
    co_return http::Response::problem(
        400, "empty patch", "nothing to change: send status (\"disabled\", or null to clear an operator override)");
  // Stays empty for a null status, and set_status is then called with no value to clear the
  // override. {"status":"disabled"} sets Disabled.
  std::optional<admin::OperatorStatus> wanted;
  if (*body->status) {
    const std::string& v = **body->status;
    // The match is exact, including case: "Disabled" falls through to the last branch and gets a
    // 400.
    if (v == "disabled") {
      wanted = admin::OperatorStatus::Disabled;
    } else if (v == "pending_verification" || v == "verified" || v == "failed") {
      co_return http::Response::problem(
          400, "invalid status",
          status_quoted(v) +
              ": that status is DERIVED from live DNS and cannot be asserted: re-run verification to change it. The "
              "only status an operator may set is \"disabled\"; send null to clear an override and return the "
              "domain to its DNS-derived status");
    } else {
      co_return http::Response::problem(
          400, "invalid status",
          status_quoted(v) + ": not a DomainStatus this API defines (pending_verification, verified, failed, disabled)");
    }
  }
  // The first use of the id. An invalid patch is therefore answered with 400 even when the domain
  // does not exist.
  auto rec = co_await s.domains.set_status(id, wanted);
  if (!rec) co_return problem_of(rec.error());
  if (!*rec) co_return domain_missing(id);
  MIRVAK_WARN(kTarget, "a domain's operator status was changed through the admin api", {"actor", actor},
              {"domain", (*rec)->domain}, {"domain_id", id}, {"status", std::string(wanted ? "disabled" : "cleared")});
  // Uses the record returned by set_status, not an older one, so the derived status in the answer
  // takes the change into account.
  const admin::AuthStatus st = (co_await admin::verify_and_record(s.domains, dns_of(s), **rec)).auth;
  co_return http::Response::json(200, detail_json(**rec, st));
}

Handler verify_domain(const AdminState& s, http::Request& r) {
  auto body = co_await http::json<admin::VerifyReq>(r);
  if (!body) co_return std::move(body).error();
  std::vector<std::string> selectors = std::move(body->selectors);
  // An empty list would leave no selector to ask for, so the default one is used.
  if (selectors.empty()) selectors.emplace_back(admin::kDefaultSelector);
  // A hosted name is compared with its own DKIM keys; for any other name
  // there is no key of ours to find, so its DKIM cannot verify.
  std::vector<admin::dkimkeys::DkimPublic> own;
  // The lookups are best effort: if the name is not hosted, or a read fails, `own` stays empty and
  // the check still runs.
  if (auto hosted = co_await s.domains.get_by_name(body->domain); hosted && *hosted)
    if (auto keys = co_await admin::dkimkeys::public_all(s.domains.database(), (*hosted)->tenant, (*hosted)->domain))
      own = std::move(*keys);
  const admin::AuthStatus st = co_await dns_of(s)->verify_against(body->domain, std::move(selectors), std::move(own));
  core::JsonWriter w;
  w.begin_object();
  w.key("auth").raw(st.to_json());
  w.member("domain", body->domain);
  // There may be no record for this name, so the status comes from the DNS result alone, unlike
  // detail_json, which weighs the record as well.
  w.member("status", admin::dns_status(st));
  w.end_object();
  co_return http::Response::json(200, w.take());
}

Handler expected_dns_records(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r, "domain_id");
  auto rec = co_await read_domain(s, id);
  if (!rec) co_return std::move(rec).error();
  const admin::Zone zone = admin::generate_zone(rec->domain, admin::plane_for(rec->domain));
  // The result is used twice: its keys decide which branch below runs, and `v.auth` goes into
  // records_for at the end. Moving the keys out leaves `auth` intact.
  admin::Verification v = co_await admin::verify_and_record(s.domains, dns_of(s), *rec);
  // Ends up holding either the public keys to publish or a reason why there are none. The reason
  // travels in the answer, so a missing key does not fail the whole list.
  admin::OwnDkim own;
  // Existing keys are enough to answer, so a node without a master key can still show them; the
  // master key matters just when there are none.
  if (!v.own_keys.empty()) {
    own = std::move(v.own_keys);
  } else if (!s.master_key) {
    own = admin::OwnDkimUnavailable{
        "this node holds no DKIM master key (MIRVAK_DNS_MASTER_KEY_FILE is unset), so a key for this domain has not "
        "been generated and its public half cannot be shown here. This is NOT the platform's own key: publishing "
        "that under this domain would authorise the platform to sign as it, which is not what this record is for."};
  } else {
    // May create the domain's key, so this read request can write to the database the first time
    // it is made for a domain.
    auto key = co_await admin::dkimkeys::ensure(s.domains.database(), *s.master_key, rec->tenant, rec->domain);
    if (!key) {
      MIRVAK_WARN("mirvak_admin", "dkim: could not mint this domain's key", {"domain", rec->domain},
                  {"error", key.error().to_string()});
      own = admin::OwnDkimUnavailable{"this domain's DKIM key could not be read or generated (" + key.error().to_string() +
                               "), so there is nothing to publish yet. Nothing else in this list is affected."};
    } else {
      // Read again after ensure() so that the list holds the domain's full set of public keys.
      // Should that read fail or come back empty, the key ensure() returned is still shown.
      auto all = co_await admin::dkimkeys::public_all(s.domains.database(), rec->tenant, rec->domain);
      if (all && !all->empty())
        own = std::move(*all);
      else
        own = std::vector<admin::dkimkeys::DkimPublic>{std::move(*key)};
    }
  }
  std::vector<admin::ExpectedRecord> list = admin::records_for(zone, rec->domain, v.auth, own);
  // A record without a token gets no ownership line, matching what ownership_json leaves out.
  if (rec->ownership && !rec->ownership->token.empty()) {
    const bool published = co_await dns_of(s)->ownership_published(rec->domain, rec->ownership->token);
    list.push_back(admin::ownership_record(rec->domain, rec->ownership->token, published));
  }
  co_return http::Response::json(200, admin::expected_records_json(list));
}

Handler verify_ownership(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r, "domain_id");
  auto rec = co_await read_domain(s, id);
  if (!rec) co_return std::move(rec).error();
  // A domain already proved is answered from its record, with no DNS lookup, so later removal of
  // the DNS entry does not undo the proof here.
  if (!rec->ownership_verified()) {
    const std::string token = rec->ownership->token;
    if (co_await dns_of(s)->ownership_published(rec->domain, token)) {
      // The token just seen in DNS goes along with the proof, tying the stored proof to that
      // token.
      auto proved = co_await s.domains.prove_ownership(id, admin::OwnershipProof::Dns, token);
      if (!proved) co_return problem_of(proved.error());
      // The domain can disappear between the first read and this write, so absence is tested
      // again.
      if (!*proved) co_return domain_missing(id);
      MIRVAK_INFO(kTarget, "a domain's ownership was proved in DNS", {"domain", (*proved)->domain},
                  {"domain_id", id});
      // Replaces the record read at the start, so the answer shows the new proof. When the token
      // is not in DNS the old record is answered instead, with a 200 and "verified" false.
      rec = std::move(**proved);
    }
  }
  co_return http::Response::json(200, ownership_json(*rec));
}

Handler rotate_dkim(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r, "domain_id");
  auto rec = co_await read_domain(s, id);
  if (!rec) co_return std::move(rec).error();
  // Tested after the domain was read, so an unknown id gets its 404 even on a node without a
  // master key.
  if (!s.master_key)
    co_return http::Response::problem(501, "no key material",
                                      "this node holds no DKIM master key (MIRVAK_DNS_MASTER_KEY_FILE is unset), so "
                                      "it cannot read or mint a domain's signing key");
  // One call takes at most one step. A whole rotation needs several calls, which pass through
  // pre_publish, switch and retire in turn, and the caller learns from "step" where it stands.
  auto step = co_await admin::dkimkeys::advance_rotation(s.domains.database(), *s.master_key, rec->tenant, rec->domain,
                                                  admin::dkimkeys::RotatePolicy{0, 7200});
  if (!step) co_return http::Response::problem(500, "rotation failed", step.error().to_string());
  using Kind = admin::dkimkeys::RotateStep::Kind;
  // Nothing covers several situations, and this one is told apart by its reason text. If that
  // wording changed, the request would be answered 200 with step "nothing" instead of 409.
  if (step->kind == Kind::Nothing && step->reason.find("no dkim key") != std::string::npos)
    co_return http::Response::problem(409, "no dkim key",
                                      rec->domain +
                                          " has no DKIM key to rotate. A key is minted when this domain's zone is "
                                          "first served; there is nothing here to replace.");
  std::string word, note;
  switch (step->kind) {
    case Kind::PrePublish:
      word = "pre_publish";
      note = "the incoming selector is published and does NOT sign yet. It starts signing once it has been "
             "resolvable for a full hold.";
      break;
    case Kind::Switch:
      word = "switch";
      note = "the incoming selector now signs; the outgoing one stays published until it is retired.";
      break;
    case Kind::Retire:
      word = "retire";
      note = "the outgoing selector has been withdrawn.";
      break;
    // Not an error: the rotation has no step to take at the moment, and the reason becomes the
    // note.
    case Kind::Nothing:
      word = "nothing";
      note = step->reason;
      break;
  }
  MIRVAK_INFO(kTarget, "dkim rotation advanced by the admin api", {"domain", rec->domain}, {"step", word});
  core::JsonWriter w;
  w.begin_object();
  w.member("domain", rec->domain);
  w.member("domainId", rec->domain_id);
  w.member("note", note);
  w.member("step", word);
  w.end_object();
  co_return http::Response::json(200, w.take());
}

Handler get_domain_encryption(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r, "domain_id");
  auto rec = co_await read_domain(s, id);
  if (!rec) co_return std::move(rec).error();
  // Called even when `s.at_rest` is null; "encryptionAvailable" in the answer tells the client
  // whether this node runs the encryption at all.
  const admin::ReadinessSurvey survey = co_await admin::survey_domain(s.registry, s.at_rest, *rec);
  co_return http::Response::json(200, at_rest_view(*rec, survey, s.at_rest != nullptr));
}

Handler set_domain_encryption(const AdminState& s, http::Request& r) {
  const std::string id = path_id(r, "domain_id");
  auto body = co_await http::json<SetDomainEncryption>(r);
  if (!body) co_return std::move(body).error();
  auto rec = co_await read_domain(s, id);
  if (!rec) co_return std::move(rec).error();
  // Just the move to Required is guarded. Going back to optional needs no survey and no
  // acknowledgement.
  if (body->policy == admin::DomainAtRest::Required) {
    const admin::ReadinessSurvey survey = co_await admin::survey_domain(s.registry, s.at_rest, *rec);
    // Comes before the acknowledgement is looked at, so a caller cannot use it to force a mandate
    // on a node that does not run the encryption.
    if (!s.at_rest)
      co_return http::Response::problem(409, "encryption not available",
                                        "this node does not run per-user at-rest encryption (MIRVAK_P11=off), so a "
                                        "domain mandate cannot be honoured here");
    // With three accounts lacking keys, a plain request gets a 409 and the policy stays as it was.
    // The same request with `acknowledge` set logs without_keys "3" and goes on to store the
    // policy.
    if (!survey.ready) {
      if (body->acknowledge) {
        MIRVAK_WARN("mirvak_admin",
                    "at-rest encryption REQUIRED on a domain with un-enrolled accounts; their incoming mail will be "
                    "refused (acknowledged by the caller)",
                    {"domain", rec->domain}, {"without_keys", std::to_string(survey.without_keys)});
      } else {
        // The refusal carries the domain's unchanged view with its survey.
        http::Response answer = http::Response::json(409, at_rest_view(*rec, survey, true));
        co_return answer;
      }
    }
  }
  auto updated = co_await s.domains.set_at_rest(id, body->policy);
  if (!updated) co_return problem_of(updated.error());
  // The domain may have been removed since it was read above, so this is a 404 and not an
  // assumption.
  if (!*updated) co_return domain_missing(id);
  MIRVAK_INFO("mirvak_admin", "domain at-rest encryption policy set", {"domain", (*updated)->domain},
              {"policy", std::string(at_rest_word(body->policy))});
  // No survey is passed, so this answer has no "readiness" member, unlike the 409 above and
  // get_domain_encryption.
  co_return http::Response::json(200, at_rest_view(**updated, std::nullopt, s.at_rest != nullptr));
}

}  // namespace domains_api
}  // namespace mirvak::adminapi
