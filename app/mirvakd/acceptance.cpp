/*
 * Builds the two objects the daemon's inbound path needs at start-up: the mail-auth verifier, then
 * the acceptance that may use it. The services object made here is shared: the acceptance delivers
 * through it, and the daemon gets a second handle so that it can detach the batcher at shutdown.
 * Optional parts are attached after construction, and a null one is simply left out, so call
 * build_mailauth_verifier first and pass its result on.
 */
#include "acceptance.hpp"

#include "core/log.hpp"
#include "hygiene/engine.hpp"
#include "mailauth/verifier.hpp"
#include "mta/setup.hpp"
#include "net/resolver.hpp"

namespace mirvak::daemon {

namespace {
constexpr const char* kAcceptanceLog = "mirvakd";
}

std::expected<std::shared_ptr<const mailauth::Verifier>, std::string> build_mailauth_verifier(
    const core::env::Source& env, const std::string& hostname) {
  // Mail authentication asks the same name server as outbound delivery.
  auto outbound = mta::outbound_settings_from(env, hostname);
  if (!outbound) return std::unexpected(outbound.error());
  net::ResolverConfig dns = net::ResolverConfig::from_env();
  // An empty list keeps the upstreams that from_env() chose; a configured one replaces them.
  if (!outbound->dns_upstreams.empty()) dns.upstreams = outbound->dns_upstreams;
  auto resolver = net::Resolver::create(dns);
  if (!resolver) {
    MIRVAK_WARN(kAcceptanceLog, "mail-auth verifier unavailable; observing nothing",
                {"error", resolver.error().message()});
    return std::shared_ptr<const mailauth::Verifier>();
  }
  return std::make_shared<const mailauth::Verifier>(mailauth::Verifier::with_resolver(std::move(*resolver)));
}

std::expected<AcceptanceParts, std::string> make_acceptance(
    const core::env::Source& env, const std::string& hostname, const std::string& platform_domain,
    const store::Store& store, const std::optional<store::batch::DeliveryBatcher>& batcher,
    const admin::ProvisionRegistry& registry, const settings::Switches& switches,
    std::shared_ptr<const hygiene::Hygiene> hygiene, std::shared_ptr<const mailauth::Verifier> verifier) {
  auto services = std::make_shared<smtp::DeliveryServices>();
  services->hostname = hostname;
  services->store = store;
  // The slot gets its own copy of the batcher handle, which AcceptanceTeardown later detaches
  // through the same services object.
  if (batcher) services->batcher = std::make_shared<smtp::BatcherSlot>(*batcher);
  services->registry = registry;
  services->switches = switches;

  const std::string mailauth_mode = core::env::env_or(env, "MIRVAK_MAILAUTH", "observe");
  smtp::AcceptanceConfig config;
  config.hostname = hostname;
  config.postmaster = "postmaster@" + platform_domain;
  // Only the exact word enforces. Any other value except "off", such as "Enforce", verifies
  // without enforcing.
  config.mailauth_enforce = mailauth_mode == "enforce";
  config.submission_trace = smtp::submission_trace_from(core::env::env_or(env, "MIRVAK_SUBMISSION_TRACE", "off"));

  auto inbound = std::make_shared<smtp::MessageAcceptance>(config, services);
  if (hygiene) inbound->with_hygiene(std::move(hygiene));
  if (mailauth_mode != "off" && verifier) {
    inbound->with_mailauth(std::move(verifier));
    MIRVAK_INFO(kAcceptanceLog, "inbound mail authentication on", {"mode", mailauth_mode});
  }

  // The acceptance keeps its own reference to services, so moving this one out leaves both usable.
  return AcceptanceParts{std::move(services), std::move(inbound)};
}

}  // namespace mirvak::daemon
