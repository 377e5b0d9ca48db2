// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mta/transport.hpp"

#include "core/log.hpp"
#include "store/blobs/blob.hpp"

namespace mirvak::mta {

namespace asio = boost::asio;

SmtpTransport::SmtpTransport(std::shared_ptr<store::BlobStore> blobs, std::shared_ptr<RemoteDelivery> delivery)
    : blobs_(std::move(blobs)), delivery_(std::move(delivery)) {}

// Runs one attempt for the entry: fetch the body, hand it over, then translate the result into the
// queue's own types, both overall and per recipient.
asio::awaitable<queue::DeliveryOutcome> SmtpTransport::deliver(const queue::QueueEntry& entry) {
  auto body = co_await blobs_->get(entry.blob);
  // A failed fetch defers the entry rather than bouncing it. The outcome has an empty remote and
  // no recipient list, since no server was contacted.
  if (!body) {
    MIRVAK_WARN("mirvak_mta", "blob fetch failed", {"qid", entry.id}, {"error", body.error().to_string()});
    co_return queue::DeliveryOutcome{queue::OutcomeKind::Deferred, "", "local: message blob unavailable"};
  }
  // The id suffix alone is not enough: "q-1-relay" without a next_hop still gets cell_relay false.
  DeliveryRequest request{entry.id, entry.sender, entry.recipients, entry.next_hop_domain, entry.next_hop};
  // The submission pipeline names the copies it hands to other cells so.
  request.cell_relay = entry.id.ends_with("-relay") && entry.next_hop.has_value();
  Outcome out = co_await delivery_->deliver(request, *body);
  // Anything but Delivered or Bounced becomes Deferred, so an unexpected kind counts as temporary
  // and not as final.
  auto kind_of = [](OutcomeKind k) {
    return k == OutcomeKind::Delivered ? queue::OutcomeKind::Delivered
           : k == OutcomeKind::Bounced ? queue::OutcomeKind::Bounced
                                       : queue::OutcomeKind::Deferred;
  };
  queue::DeliveryOutcome outcome{kind_of(out.kind), std::move(out.remote), std::move(out.diagnostic)};
  for (auto& r : out.recipients)
    outcome.recipients.push_back(
        queue::RecipientOutcome{std::move(r.address), kind_of(r.kind), std::move(r.remote), std::move(r.diagnostic)});
  co_return outcome;
}

}  // namespace mirvak::mta
