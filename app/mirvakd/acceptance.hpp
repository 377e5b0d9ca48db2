// The inbound server's acceptance: what happens to a message once DATA or
// BDAT has delivered it. Built at start-up from the environment:
//   MIRVAK_HYGIENE       "off" leaves out the content hygiene scan (the
//                        engine is the inbound server's, passed in)
//   MIRVAK_MAILAUTH      "off" leaves out mail authentication; "enforce"
//                        applies DMARC policies (the switch default)
//   MIRVAK_DNS_SERVER    the name server of mail authentication's look-ups
//                        (the same one the outbound transport uses)
//   MIRVAK_SUBMISSION_TRACE  off | private (on) | full
// The store, the delivery batcher, the registry and the switches come from
// the daemon; bare "postmaster" goes to the platform domain's postmaster.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "admin/registry/registry.hpp"
#include "core/env.hpp"
#include "hygiene/engine.hpp"
#include "mailauth/verifier.hpp"
#include "settings/switches.hpp"
#include "smtp/accept.hpp"
#include "store/write/batch.hpp"
#include "store/store.hpp"

namespace mirvak::daemon {

struct AcceptanceParts {
  std::shared_ptr<smtp::DeliveryServices> services;
  std::shared_ptr<smtp::MessageAcceptance> inbound;
};

// Detaches the delivery batcher from the acceptance when the daemon's main
// task ends (on every path), while the runtime still runs: the batcher's
// last handle must not be dropped by a session torn down with the runtime.
class AcceptanceTeardown {
 public:
  explicit AcceptanceTeardown(std::shared_ptr<smtp::DeliveryServices> services) : services_(std::move(services)) {}
  ~AcceptanceTeardown() {
    if (services_ && services_->batcher) services_->batcher->detach();
  }
  AcceptanceTeardown(const AcceptanceTeardown&) = delete;
  AcceptanceTeardown& operator=(const AcceptanceTeardown&) = delete;

 private:
  std::shared_ptr<smtp::DeliveryServices> services_;
};

// The inbound mail-auth verifier, built once and shared by the RCPT-time
// checks and the acceptance. It asks MIRVAK_DNS_SERVER when set (the name
// server outbound delivery uses), else the system's resolver configuration.
// A verifier that cannot be built is logged ("mail-auth verifier
// unavailable; observing nothing") and answered as null; an unparsable
// MIRVAK_DNS_SERVER is an error.
std::expected<std::shared_ptr<const mailauth::Verifier>, std::string> build_mailauth_verifier(
    const core::env::Source& env, const std::string& hostname);

// `hygiene` and `verifier` are the inbound server's own (either may be null);
// the acceptance leaves mail authentication out when MIRVAK_MAILAUTH is "off".
std::expected<AcceptanceParts, std::string> make_acceptance(
    const core::env::Source& env, const std::string& hostname, const std::string& platform_domain,
    const store::Store& store, const std::optional<store::batch::DeliveryBatcher>& batcher,
    const admin::ProvisionRegistry& registry, const settings::Switches& switches,
    std::shared_ptr<const hygiene::Hygiene> hygiene, std::shared_ptr<const mailauth::Verifier> verifier);

}  // namespace mirvak::daemon
