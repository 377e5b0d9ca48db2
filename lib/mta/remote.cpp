// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mta/remote.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "mta/policy.hpp"

namespace mirvak::mta {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRemoteLog = "mirvak_mta";

// MAIL FROM towards the remote side: the return path, or, for a copy handed
// to another cell of the platform, the sender unchanged.
std::string envelope_sender(const DeliveryRequest& request) {
  return request.cell_relay ? request.sender : return_path(request.sender);
}

// Wall-clock seconds, the unit in which the policy cache compares its store time and max age.
std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Puts s in double quotes with a backslash before each quote or backslash, so a"b becomes "a\"b"
// and the end of a malformed hop stays visible in a diagnostic.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// client is copied into client_ first and may be moved into hop_client_ afterwards. That relies on
// client_ being declared before hop_client_, as members are initialised in declaration order; the
// other way round client_ could be left null.
RemoteDelivery::RemoteDelivery(std::shared_ptr<SmtpClient> client, std::shared_ptr<MxResolver> mx,
                               std::shared_ptr<StsPolicies> sts, std::shared_ptr<TlsaLookup> tlsa,
                               RemoteDeliveryConfig config, std::shared_ptr<SmtpClient> hop_client)
    : client_(client), hop_client_(hop_client ? std::move(hop_client) : std::move(client)), mx_(std::move(mx)), sts_(std::move(sts)), tlsa_(std::move(tlsa)),
      config_(std::move(config)) {
  // The methods below test only the mode before using sts_ or tlsa_, so a null pointer must force
  // its mode to Off here.
  if (!sts_) config_.sts_mode = SecMode::Off;
  if (!tlsa_) config_.dane_mode = SecMode::Off;
}

// Settles the route first and resolves MX only when no explicit hop applies. request and body are
// held by reference across every suspension, so the caller must keep both alive until the
// awaitable has finished.
asio::awaitable<Outcome> RemoteDelivery::deliver(const DeliveryRequest& request, const std::string& body) const {
  // The count comes from the message itself, so a loop is noticed without any state shared between
  // nodes.
  const std::size_t hops = count_received(body);
  Route r = route(request.explicit_next_hop, config_.smarthost, hops);
  // Bounced, not deferred: the stored message would have the same count at the next attempt.
  if (auto* loop = std::get_if<LoopRoute>(&r)) {
    core::metrics::SMARTHOST_LOOPS.inc();
    MIRVAK_ERROR(kRemoteLog,
                 fmt::format("MAIL LOOP: an explicit next hop was configured for a message that has already been "
                             "relayed {} times. Check whether two nodes are pointed at each other. This message is "
                             "being bounced to its sender.",
                             loop->hops),
                 {"qid", request.queue_id}, {"hops", std::to_string(loop->hops)});
    co_return Outcome{OutcomeKind::Bounced, "",
                      fmt::format("local: mail loop detected ({} Received: hops); refusing to relay it again", loop->hops)};
  }
  // Falling back to MX would send the mail past the hop that was asked for, so it waits in the
  // queue.
  if (auto* bad = std::get_if<UnusableHop>(&r)) {
    MIRVAK_ERROR(kRemoteLog, "explicit next hop is unusable; deferring rather than routing by MX",
                 {"qid", request.queue_id}, {"hop", bad->hop}, {"why", bad->reason});
    co_return Outcome{OutcomeKind::Deferred, "",
                      fmt::format("local: unusable next hop {}: {}", quoted(bad->hop), bad->reason)};
  }
  // hop points into r, which lives in this coroutine's frame and so outlasts the awaited call.
  if (auto* hop = std::get_if<ExplicitHop>(&r)) co_return co_await deliver_explicit(request, body, *hop);

  // MX routing.
  auto hosts = co_await mx_->hosts_for(request.next_hop_domain);
  if (!hosts) {
    const std::string why = hosts.error().to_string();
    // Only a DNS failure may pass with time. A missing domain or a null MX is a definite answer
    // and bounces.
    if (hosts.error().kind != MxError::Kind::Dns)
      co_return Outcome{OutcomeKind::Bounced, "", "local: " + why};
    MIRVAK_WARN(kRemoteLog, "mx resolve failed", {"domain", request.next_hop_domain}, {"error", why});
    co_return Outcome{OutcomeKind::Deferred, "", "local: mx resolution failed: " + why};
  }
  std::optional<Policy> policy;
  if (config_.sts_mode != SecMode::Off) policy = co_await sts_->policy_for(request.next_hop_domain, now_secs());
  std::unordered_map<std::string, TlsaResult> tlsa;
  // Failures are kept apart from answers: a host without records may be tried without DANE, one
  // whose look-up failed may not when DANE is enforced.
  std::unordered_map<std::string, std::string> tlsa_failed;
  if (config_.dane_mode != SecMode::Off) {
    // Every host is looked up before planning, because a usable DANE record can keep a host that
    // the STS policy would drop.
    for (const auto& h : *hosts) {
      auto got = co_await tlsa_->lookup_tlsa(h, 25);
      if (got)
        tlsa[h] = std::move(*got);
      else
        tlsa_failed[h] = got.error();
    }
  }
  auto plans = plan_hosts(*hosts, config_.sts_mode, policy, config_.dane_mode, tlsa);
  // No host is tried here, so the recipient list stays empty and the one outcome holds for all.
  if (plans.empty())
    co_return Outcome{OutcomeKind::Deferred, "",
                      fmt::format("local: no MX for {} satisfies the MTA-STS policy", request.next_hop_domain)};
  // Each host is offered the recipients that no host has settled yet.
  Outcome last{OutcomeKind::Deferred, "", "local: no host tried"};
  std::vector<RecipientOutcome> results;
  // Positions in request.recipients, not addresses, so results keep the request order and
  // duplicate addresses stay separate.
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < request.recipients.size(); ++i) {
    results.push_back(RecipientOutcome{request.recipients[i], OutcomeKind::Deferred, "", last.diagnostic});
    pending.push_back(i);
  }
  // Hosts tried, and of them those whose every address was refused.
  std::size_t tried = 0, refused = 0;
  for (const auto& plan : plans) {
    ++tried;
    if (auto failed = tlsa_failed.find(plan.host); failed != tlsa_failed.end()) {
      // Enforced: whether the host has DANE records is unknown, so try it
      // later rather than without them. Reported only: go on as planned.
      if (config_.dane_mode == SecMode::Enforce) {
        last = Outcome{OutcomeKind::Deferred, plan.host,
                       fmt::format("local: TLSA lookup for {} failed: {}", plan.host, failed->second)};
        // The recipients take this host's failure for now but remain pending, so the next host is
        // still offered them. The host counts as tried and not as refused, which rules out the
        // bounce after the loop.
        for (std::size_t i : pending)
          results[i] = RecipientOutcome{request.recipients[i], last.kind, last.remote, last.diagnostic};
        continue;
      }
      MIRVAK_WARN(kRemoteLog, "TLSA lookup failed (DANE report mode); delivering without DANE",
                  {"qid", request.queue_id}, {"host", plan.host}, {"error", failed->second});
    }
    std::vector<std::string> rcpts;
    for (std::size_t i : pending) rcpts.push_back(request.recipients[i]);
    auto result = co_await client_->deliver_secured(plan.host, plan.security, envelope_sender(request), rcpts, body);
    if (result.refused) {
      ++refused;
      MIRVAK_WARN(kRemoteLog, "an MX host was refused: its addresses are not reached by outbound delivery",
                  {"qid", request.queue_id}, {"domain", request.next_hop_domain}, {"host", plan.host},
                  {"why", result.text});
    }
    std::vector<std::size_t> still;
    // The client was given the pending recipients in this order, so its k-th answer belongs to
    // position pending[k]. If only the second of two recipients is left, pending is {1} and answer
    // 0 goes to results[1].
    for (std::size_t k = 0; k < pending.size(); ++k) {
      const std::size_t i = pending[k];
      // Without an answer of its own, as when the attempt ended before the recipients were named,
      // a recipient takes the result of the whole attempt.
      const bool own = k < result.recipients.size();
      const OutcomeKind kind = own ? result.recipients[k].kind : result.kind;
      results[i] = RecipientOutcome{request.recipients[i], kind, plan.host,
                                    own ? result.recipients[k].text : result.text};
      // Delivered and bounced recipients leave the list here, which keeps a later host from
      // getting a second copy.
      if (kind == OutcomeKind::Deferred) still.push_back(i);
    }
    pending = std::move(still);
    // The text is moved only now, since the loop above may copy it for several recipients.
    last = Outcome{result.kind, plan.host, std::move(result.text)};
    if (pending.empty()) break;
  }
  // Every host refused before a byte was sent: the domain points its mail
  // at this server or at a network it does not reach, which no retry mends.
  if (tried > 0 && refused == tried) {
    last.kind = OutcomeKind::Bounced;
    for (std::size_t i : pending) results[i].kind = OutcomeKind::Bounced;
  }
  // The overall kind is that of the last host tried; recipients settled earlier can differ, so
  // their fate must be read from this list.
  last.recipients = std::move(results);
  co_return last;
}

// Makes one attempt at one host: no MX look-up, no STS policy and no next host to fall back on. A
// deferral therefore goes straight back to the caller.
asio::awaitable<Outcome> RemoteDelivery::deliver_explicit(const DeliveryRequest& request, const std::string& body,
                                                          const ExplicitHop& hop) const {
  TlsaResult tlsa;
  if (config_.dane_mode != SecMode::Off) {
    // TLSA records belong to a host and port together, so the hop's own port is asked for, 2525
    // for example, and not a fixed 25.
    auto got = co_await tlsa_->lookup_tlsa(hop.host, hop.port);
    // Only enforcement stops here. In report mode a failure leaves tlsa empty, and the hop is
    // treated as one without records.
    if (!got && config_.dane_mode == SecMode::Enforce)
      co_return Outcome{OutcomeKind::Deferred, hop.host,
                        fmt::format("local: TLSA lookup for {} failed: {}", hop.host, got.error())};
    if (got)
      tlsa = std::move(*got);
    else
      MIRVAK_WARN(kRemoteLog, "TLSA lookup failed (DANE report mode); delivering without DANE",
                  {"qid", request.queue_id}, {"host", hop.host}, {"error", got.error()});
  }
  // Computed once and used for both the attempt and the log, so tls_required there shows the rule
  // that was applied, which DANE can make stricter than the hop's own setting.
  HostSecurity security = hop_security(hop.host, hop.tls_required, config_.dane_mode, tlsa);
  auto result =
      co_await hop_client_->deliver_secured_on(hop.host, hop.port, security, envelope_sender(request), request.recipients,
                                           body);
  if (result.kind == OutcomeKind::Delivered) core::metrics::SMARTHOST_RELAYED.inc();
  MIRVAK_INFO(kRemoteLog, "delivered via an explicit next hop", {"qid", request.queue_id}, {"hop", hop.host},
              {"port", std::to_string(hop.port)}, {"source", hop.source},
              {"tls_required", security.is_policy() ? "true" : "false"},
              {"attempt", std::string(outcome_kind_name(result.kind))});
  std::vector<RecipientOutcome> results;
  // Every recipient gets the same remote, as one host answered for them all.
  for (auto& r : result.recipients)
    results.push_back(RecipientOutcome{std::move(r.address), r.kind, hop.host, std::move(r.text)});
  co_return Outcome{result.kind, hop.host, std::move(result.text), std::move(results)};
}

}  // namespace mirvak::mta
