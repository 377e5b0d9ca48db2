// The frame every admin API route runs in: the shared state handed to the
// token endpoint, the authorization layer and every handler, and the small
// helpers the handlers share. Failures reach clients as problem documents
// (adminapi/problem.hpp): problem_of for an AdminError, not_found for a missing
// record, foreign_cell_problem for a listing of another cell.
#pragma once

#include "admin/domains/registry.hpp"
#include "admin/jobs/store.hpp"
#include "admin/registry/registry.hpp"
#include "admin/webhooks/registry.hpp"
#include "adminapi/auth.hpp"
#include "adminapi/ops/state.hpp"
#include "auth/verify.hpp"
#include "http/message.hpp"
#include "settings/resolver.hpp"
#include "settings/switches.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mirvak::store {
class Store;
}

namespace mirvak::admin {
class MasterKey;
class DomainDnsCheck;
class AtRestReadiness;
namespace plans {
class PlanRegistry;
}
}  // namespace mirvak::admin

namespace mirvak::adminapi {

// Built once at start-up and never changed afterwards; copied freely (every
// member is a shared handle or a small value). Handlers that need a member
// that is absent answer with their own problem document (501).
struct AdminState {
  admin::DomainRegistry domains;
  admin::ProvisionRegistry registry;
  // Account sign-in for the password and assertion grants.
  auth::Credentials credentials;
  // The same shared instance is the bearer layer's state.
  std::shared_ptr<const AdminAuth> auth;
  // The mail store; the start-up sets it when it builds the admin router.
  std::shared_ptr<store::Store> store;
  // The DKIM master key (MIRVAK_DNS_MASTER_KEY_FILE); absent when unset or unreadable.
  std::shared_ptr<const admin::MasterKey> master_key;
  // MIRVAK_RESTORE_COMMAND is set to a non-empty value.
  bool restore_configured = false;
  // MIRVAK_CELL_ID when set and non-empty.
  std::shared_ptr<const std::string> cell_id;
  // The process settings resolver (platform layer, environment values,
  // domain layers); the settings routes answer 501 without it.
  std::shared_ptr<const settings::SettingsResolver> settings;
  // The process switches, for the report on the per-domain overlay.
  std::optional<settings::Switches> switches;
  // Setting key -> why this node cannot honour the switch when it is on
  // (filled at start-up; e.g. "rbl.enabled" without a blocklist resolver).
  std::map<std::string, std::string, std::less<>> unmet_prerequisites;
  // The live DNS check of hosted domains (the resolver-backed verifier).
  std::shared_ptr<const admin::DomainDnsCheck> dns;
  // Per-user at-rest encryption's key service; absent while it is off.
  std::shared_ptr<const admin::AtRestReadiness> at_rest;
  // The plan catalogue; the plan routes answer 501 without it and account
  // creation then takes no quota from a plan.
  std::shared_ptr<const admin::plans::PlanRegistry> plans;
  // What the mail-operations routes read (the queue, the configuration
  // summary, the alerting and DMARC sources).
  OpsState ops;
  // The webhook registry; absent when webhooks are off on this node.
  std::optional<admin::webhooks::WebhookRegistry> webhooks;
  // The asynchronous job store (MIRVAK_JOBS=on); absent on a node that does
  // not run jobs.
  std::optional<admin::jobs::JobStore> jobs;
};

// The idempotency key of a request: the first "idempotency-key" value when
// it is non-empty and every byte is a tab or 0x20..0x7E; none otherwise
// (an unusable key is not an error).
std::optional<std::string> idem_key(const http::Request& request);

// The digest an idempotency key is bound to: SHA-256 of the request's body,
// in hexadecimal.
boost::asio::awaitable<std::string> idem_body_digest(http::Request& request);
// What to answer when the key was held already (`held`), before replaying:
// 422 "idempotency key reused" when it was claimed by a request with another
// body, 409 "conflict" while the claiming request has not finished; none
// when the stored resource is to be replayed.
std::optional<http::Response> idem_refusal(const admin::IdemEntry& held, std::string_view body_digest);

// The cell a listing covers, or the refusal (requested, local).
struct ForeignCell {
  std::string requested;
  std::string local;
};
std::variant<std::string, ForeignCell> list_scope(const std::optional<std::string>& local,
                                                 const std::optional<std::string>& requested);
// 400 "wrong cell" with the plain JSON content type.
http::Response foreign_cell_problem(std::string_view requested, std::string_view local);

// The caller as audit events name it: "client:" and the authenticated
// client id; "unauthenticated" when that id is empty; "unattributed" (and an
// error logged) when the request carries no caller.
std::string caller_actor(const http::Request& request);

namespace detail {
// "ann+lists@x": the detail "lists" and the base address "ann@x"; none
// without "@", without "+" in the local part, or with it first or last.
std::optional<std::string> detail_of(std::string_view address);
std::optional<std::string> base_address(std::string_view address);
}  // namespace detail

}  // namespace mirvak::adminapi
