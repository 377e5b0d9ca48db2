/*
 * Runs four kinds of outgoing copy through one sequence: refuse what must not or cannot be sent,
 * put a fresh Received field in front, submit the assembled bytes to a sink, and log the result.
 * They differ in what a failure means: group and coexistence copies log it and return nothing, a
 * cell relay returns an error, and a Sieve redirect can also answer false so that the caller keeps
 * the message. The overloads taking DeliveryServices unpack the services and the recipient, then
 * call those taking ForwardSinks.
 */
#include "smtp/forward.hpp"

#include <chrono>
#include <cstdio>

#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "smtp/spam.hpp"
#include "store/store.hpp"
#include "store/keys/values.hpp"

namespace mirvak::smtp {

using boost::asio::awaitable;
using store::StoreError;

namespace {

constexpr std::string_view kForwardLog = "mirvak_smtp::forward";

// Joins the parts with no separator, so each non-empty header part must already end its last line
// with CRLF, or it would run into the field after it. The input message is left unchanged.
std::string assemble(std::string_view received, std::string_view middle, std::string_view tail) {
  std::string out;
  out.reserve(received.size() + middle.size() + tail.size());
  out.append(received);
  out.append(middle);
  out.append(tail);
  return out;
}

}  // namespace

awaitable<void> forward_group_copies(const ForwardSinks& sinks, std::string_view list_id,
                                     std::string_view list_address, std::string_view owner,
                                     const std::vector<std::string>& remote, std::string_view message) {
  const std::string list(list_address);
  if (!sinks.redirect) {
    MIRVAK_WARN(kForwardLog, "group has remote members but no outbound sink is configured", {"list", list},
                {"targets", remote.size()});
    co_return;
  }
  // The message is counted before our own field is added. With a limit of 25, a message with 24
  // fields is sent and leaves with 25, so the next server applying this limit stops it.
  if (count_received_headers(message) >= kForwardHopLimit) {
    MIRVAK_WARN(kForwardLog, "group forward suppressed: too many Received hops (loop guard)", {"list", list});
    co_return;
  }
  // The list address takes the id's place in the Received field, as no accept id is passed in
  // here. The list fields follow it, ahead of the original headers.
  std::string bytes = assemble(forward_received_header(sinks.hostname, list_address),
                               list_headers(list_id, list_address),
                               message);
  const SentFor who{list, SentFor::Kind::SentOn};
  // One submission covers all remote members. The owner is the envelope sender, so bounces go to
  // the owner and not to the author of the message.
  auto sent = co_await sinks.redirect->submit_for(who, std::nullopt, owner, remote, bytes);
  if (!sent) {
    MIRVAK_WARN(kForwardLog, "group forward to remote members failed", {"list", list}, {"error", sent.error()});
    co_return;
  }
  MIRVAK_INFO(kForwardLog, "forwarded a group message to its remote members", {"list", list},
              {"targets", remote.size()});
}

// Succeeds once the sink has taken the copy and the audit state is written. Each refusal is an
// error and not a quiet return, because no local copy is made here that could stand in for the
// relayed one.
awaitable<std::expected<void, StoreError>> relay_to_cell(const ForwardSinks& sinks, const store::Store& store,
                                                         std::string_view rcpt, std::string_view cell,
                                                         std::string_view endpoint, std::string_view accept_id,
                                                         const std::optional<std::string>& arc_seal,
                                                         std::string_view body, std::string_view sender) {
  const std::uint64_t hops = count_received_headers(body);
  // Tested before the sink, so a looping message reports the hop limit even when no relay sink is
  // configured.
  if (hops >= kForwardHopLimit) {
    MIRVAK_WARN(kForwardLog, "cross-cell relay suppressed (hop limit; routing loop suspected)",
                {"rcpt", core::logsafe::Addr(rcpt)}, {"cell", cell}, {"hops", hops});
    co_return std::unexpected(StoreError::fdb("cross-cell relay hop limit"));
  }
  if (!sinks.relay)
    co_return std::unexpected(StoreError::fdb("no relay sink for a routed recipient"));
  // The ARC set goes below the new Received field and above the existing headers; without a seal
  // the middle part is empty. Both branches are views, so the seal is not copied before assembly.
  std::string bytes = assemble(forward_received_header(sinks.hostname, accept_id),
                               arc_seal ? std::string_view(*arc_seal) : std::string_view(), body);
  const std::vector<std::string> rcpts{std::string(rcpt)};
  auto sent = co_await sinks.relay->relay(endpoint, sender, rcpts, bytes);
  if (!sent) {
    MIRVAK_WARN(kForwardLog, "cross-cell relay enqueue failed", {"error", sent.error()}, {"cell", cell});
    co_return std::unexpected(StoreError::fdb("relay enqueue failed: " + sent.error()));
  }
  // The record is marked delivered after the sink has accepted the copy; doing it earlier would
  // show delivery for a message that was never queued. If this write fails, the error is returned
  // although the copy is already queued, and the log line and metric are skipped.
  auto audit = co_await store.set_audit_state(std::string(accept_id), store::kAuditDelivered);
  if (!audit) co_return std::unexpected(std::move(audit).error());
  MIRVAK_INFO(kForwardLog, "relayed to the owning cell", {"rcpt", core::logsafe::Addr(rcpt)}, {"cell", cell},
              {"next_hop", endpoint}, {"hops", hops});
  core::metrics::CELL_RELAYED.inc();
  co_return std::expected<void, StoreError>{};
}

// The caller must tell three outcomes apart: true means the copy was sent on, false means keep the
// message locally, and an error means the attempt failed and may succeed later.
awaitable<std::expected<bool, StoreError>> sieve_redirect(const ForwardSinks& sinks, std::string_view rcpt,
                                                          std::string_view account, std::string_view accept_id,
                                                          const std::optional<std::string>& arc_seal,
                                                          std::string_view body, std::string_view sender,
                                                          const std::vector<std::string>& redirects) {
  const std::uint64_t hops = count_received_headers(body);
  if (hops >= kForwardHopLimit) {
    MIRVAK_WARN(kForwardLog, "sieve redirect suppressed (hop limit; loop suspected); keeping locally",
                {"rcpt", core::logsafe::Addr(rcpt)}, {"hops", hops});
    co_return false;
  }
  if (!sinks.redirect) {
    MIRVAK_WARN(kForwardLog, "sieve redirect requested but no outbound sink; keeping locally");
    co_return false;
  }
  std::string bytes = assemble(forward_received_header(sinks.hostname, accept_id),
                               arc_seal ? std::string_view(*arc_seal) : std::string_view(), body);
  // No authenticated account: the copy is inbound mail sent on, never
  // signed as if one of our users had written it, and sent on for the
  // account only while its domain is proved and held by its tenant.
  const SentFor who{std::string(account), SentFor::Kind::SentOn};
  auto sent = co_await sinks.redirect->submit_for(who, std::nullopt, sender, redirects, bytes);
  // The sink's error text is read as an SMTP reply, where a leading 5 means a permanent refusal.
  // "550 5.7.1 ..." therefore keeps the message locally, since trying again would not help, while
  // "queue refused" falls through to the error below. The empty test must come first because
  // front() on an empty string is undefined.
  if (!sent && !sent.error().empty() && sent.error().front() == '5') {
    MIRVAK_WARN(kForwardLog, "sieve redirect refused for this account; keeping locally",
                {"rcpt", core::logsafe::Addr(rcpt)}, {"reply", sent.error()});
    co_return false;
  }
  if (!sent) {
    MIRVAK_WARN(kForwardLog, "sieve redirect enqueue failed; tempfailing", {"error", sent.error()});
    co_return std::unexpected(StoreError::fdb("redirect enqueue failed: " + sent.error()));
  }
  MIRVAK_INFO(kForwardLog, "sieve redirect forwarded", {"rcpt", core::logsafe::Addr(rcpt)},
              {"targets", redirects.size()}, {"hops", hops});
  co_return true;
}

// Nothing is returned, so no outcome here can change the local delivery. The configuration checks
// come before the hop count, so a bad setting is logged as such even for a looping message.
awaitable<void> relay_coexistence_copy(const ForwardSinks& sinks, const std::optional<admin::Coexistence>& co,
                                       std::string_view account, std::string_view rcpt, std::string_view body,
                                       std::string_view sender) {
  using admin::MigrationPhase;
  // Other phases return without a log line, as having no copy to make is their normal state.
  if (!co || (co->phase != MigrationPhase::Dual && co->phase != MigrationPhase::RolledBack)) co_return;
  // A view into `co`, which must stay alive until the submission below has finished. "
  // legacy.ex.org:2525 " becomes "legacy.ex.org:2525".
  const std::string_view legacy = core::trim_white_space(co->relay_host);
  if (!sinks.coexistence) co_return;
  // Without a relay_to the copy keeps the recipient's own address, and relay_host is then what
  // leads it to the other system.
  const std::string target = co->relay_to.empty() ? std::string(rcpt) : co->relay_to;
  const core::logsafe::Addr account_field(account);
  if (!core::valid_mailbox(target)) {
    MIRVAK_ERROR(kForwardLog, "coexistence relay target is not a valid mailbox; refusing to relay",
                 {"account", account_field});
    co_return;
  }
  // The same address with no other host would bring the copy straight back to this mailbox.
  if (core::iequals(target, account) && co->relay_host.empty()) {
    MIRVAK_ERROR(kForwardLog, "coexistence relay target is this mailbox with no legacy host; refusing to relay",
                 {"account", account_field});
    co_return;
  }
  if (!legacy.empty()) {
    const std::size_t colon = legacy.rfind(':');
    // The port is cut off before comparing, so "MX.Ours.ORG:25" matches the hostname
    // "mx.ours.org"; case is ignored.
    const std::string_view host = colon == std::string_view::npos ? legacy : legacy.substr(0, colon);
    if (core::iequals(host, core::trim_white_space(sinks.hostname))) {
      MIRVAK_ERROR(kForwardLog, "coexistence relay_host names this server; refusing to relay to ourselves",
                   {"account", account_field});
      co_return;
    }
  }
  const std::uint64_t hops = count_received_headers(body);
  if (hops >= kForwardHopLimit) {
    MIRVAK_ERROR(kForwardLog, "coexistence relay suppressed (hop limit; dual-delivery loop suspected)",
                 {"account", account_field}, {"hops", hops});
    co_return;
  }
  // The fixed word "coexistence" fills the id, which marks these copies in the trace fields. The
  // body needs no middle part, so the tail is empty.
  std::string bytes = assemble(forward_received_header(sinks.hostname, "coexistence"), body, {});
  const std::vector<std::string> rcpts{target};
  const SentFor who{std::string(account), SentFor::Kind::SentOn};
  // A configured legacy host is passed as the next hop, port included; otherwise none is given and
  // the sink has to find the route from the target address.
  std::expected<std::string, std::string> sent = co_await sinks.coexistence->submit_for(
      who, legacy.empty() ? std::nullopt : std::optional<std::string_view>(legacy), sender, rcpts, bytes);
  if (!sent) {
    MIRVAK_ERROR(kForwardLog, "coexistence relay enqueue FAILED; the legacy system will not see this message",
                 {"error", sent.error()}, {"account", account_field}, {"target", core::logsafe::Addr(target)});
    co_return;
  }
  MIRVAK_INFO(kForwardLog, "coexistence copy relayed to legacy host", {"account", account_field},
              {"target", core::logsafe::Addr(target)}, {"phase", co->phase == MigrationPhase::Dual ? "dual" : "rolled_back"}, {"relay_host", legacy},
              {"hops", hops});
}

// ---- The delivery steps ------------------------------------------------------

ForwardSinks forward_sinks(const DeliveryServices& svc) {
  // The sink pointers do not own their objects, so the result must not outlive `svc` or be kept
  // after one of its sinks is replaced.
  return ForwardSinks{svc.hostname, svc.redirect_sink.get(), svc.relay_sink.get(), svc.coexistence_sink.get()};
}

awaitable<void> forward_group_copies(const DeliveryServices& svc, const TransactionRecord& record,
                                     std::string_view message) {
  const ForwardSinks sinks = forward_sinks(svc);
  // Forwards are awaited one after another, in record order. A failed one has been logged inside
  // the call, and the loop goes on to the next group.
  for (const GroupForward& f : record.forwards)
    co_await forward_group_copies(sinks, f.stamp.list_id, f.stamp.address, f.owner, f.remote, message);
}

bool has_relay_target(const Recipient& rcpt) { return rcpt.relay.has_value(); }

// A recipient without a relay target is an error here, so callers ask has_relay_target first.
awaitable<std::expected<void, StoreError>> relay_recipient(const DeliveryServices& svc, const Recipient& rcpt,
                                                           std::string_view body, std::string_view envelope_sender,
                                                           std::string_view accept_id,
                                                           const std::optional<std::string>& arc_seal) {
  if (!rcpt.relay) co_return std::unexpected(StoreError::fdb("no relay target for the recipient"));
  if (!svc.store) co_return std::unexpected(StoreError::fdb("no store"));
  co_return co_await relay_to_cell(forward_sinks(svc), *svc.store, rcpt.address(), rcpt.relay->cell,
                                   rcpt.relay->endpoint, accept_id, arc_seal, body, envelope_sender);
}

awaitable<std::expected<bool, StoreError>> sieve_redirect(const DeliveryServices& svc, const Recipient& rcpt,
                                                          const std::vector<std::string>& redirects,
                                                          std::string_view body, std::string_view envelope_sender,
                                                          std::string_view accept_id,
                                                          const std::optional<std::string>& arc_seal) {
  // The redirect is sent on for the account that owns the mailbox, which may differ from the
  // address the mail was sent to; the latter is used for logging.
  const std::string account = rcpt.mailbox ? rcpt.mailbox->second : rcpt.address();
  // The temporary sinks live until this co_await expression ends, which keeps the inner
  // coroutine's reference valid. Storing the awaitable and awaiting it in a later statement would
  // leave that reference dangling.
  co_return co_await sieve_redirect(forward_sinks(svc), rcpt.address(), account, accept_id, arc_seal, body,
                                    envelope_sender, redirects);
}

awaitable<void> relay_coexistence_copy(const DeliveryServices& svc, const Recipient& rcpt, std::string_view body,
                                       std::string_view envelope_sender) {
  // The fallback is the local part alone, unlike the full address that sieve_redirect uses.
  const std::string account = rcpt.mailbox ? rcpt.mailbox->second : rcpt.local;
  co_await relay_coexistence_copy(forward_sinks(svc), rcpt.coexistence, account, rcpt.address(), body,
                                  envelope_sender);
}

}  // namespace mirvak::smtp
