// Remote delivery of one queued message: choose where it goes (an explicit
// next hop, the smarthost, or the MX hosts of the next-hop domain), work out
// how TLS must be used with each host (MTA-STS, DANE, the hop's own
// requirement), try the hosts in order and give an outcome for every
// recipient: a recipient that one host defers is offered to the next, one
// that a host accepted or refused for good is not offered again. Failures
// found on this side begin "local: ".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mta/client.hpp"
#include "mta/policy.hpp"
#include "mta/resolve.hpp"

namespace mirvak::mta {

struct DeliveryRequest {
  std::string queue_id;         // for the log
  std::string sender;           // envelope sender; empty for the null reverse path
  std::vector<std::string> recipients;
  std::string next_hop_domain;  // what MX routing resolves
  std::optional<std::string> explicit_next_hop{};  // host, host:port, [v6], [v6]:port
  // A copy handed to another cell of this platform: it keeps its sender,
  // which the owning cell's rules, replies and bounces need.
  bool cell_relay = false;
};

// What became of one recipient, and which host said so.
struct RecipientOutcome {
  std::string address;
  OutcomeKind kind = OutcomeKind::Deferred;
  std::string remote;
  std::string diagnostic;
  friend bool operator==(const RecipientOutcome&, const RecipientOutcome&) = default;
};

struct Outcome {
  OutcomeKind kind = OutcomeKind::Deferred;
  std::string remote;      // host that gave the deciding answer; empty when none was tried
  std::string diagnostic;  // the remote reply, or a text beginning "local: "
  // One per recipient, in request order, once a host was tried; empty when
  // the outcome above applies to every recipient (nothing was tried).
  std::vector<RecipientOutcome> recipients{};
};

struct RemoteDeliveryConfig {
  SecMode sts_mode = SecMode::Off;
  SecMode dane_mode = SecMode::Off;
  std::optional<Smarthost> smarthost{};
};

class RemoteDelivery {
 public:
  // sts and tlsa may be null when the matching mode is off. `client`
  // carries mail to MX hosts (its connector judges the addresses a
  // recipient domain's DNS names); `hop_client`, when given, to the explicit
  // next hops the operator configured (the smarthost, the cells), else
  // `client` does that too. When every MX host tried was refused by the
  // connector (SmtpResult::refused), the mail bounces with the reason: it
  // would never be delivered by trying again.
  RemoteDelivery(std::shared_ptr<SmtpClient> client, std::shared_ptr<MxResolver> mx,
                 std::shared_ptr<StsPolicies> sts, std::shared_ptr<TlsaLookup> tlsa, RemoteDeliveryConfig config,
                 std::shared_ptr<SmtpClient> hop_client = nullptr);

  boost::asio::awaitable<Outcome> deliver(const DeliveryRequest& request, const std::string& body) const;

 private:
  boost::asio::awaitable<Outcome> deliver_explicit(const DeliveryRequest& request, const std::string& body,
                                                   const ExplicitHop& hop) const;

  std::shared_ptr<SmtpClient> client_;
  std::shared_ptr<SmtpClient> hop_client_;
  std::shared_ptr<MxResolver> mx_;
  std::shared_ptr<StsPolicies> sts_;
  std::shared_ptr<TlsaLookup> tlsa_;
  RemoteDeliveryConfig config_;
};

}  // namespace mirvak::mta
