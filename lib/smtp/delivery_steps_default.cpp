// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Stand-ins for the delivery steps until their real forms are built: every
// message is kept in "INBOX" without flags, no vacation reply, no spam
// classifier, no DMARC enforcement, no forwarded copies. A relay or redirect
// cannot happen here; asked anyway, it fails temporarily.
#include "smtp/delivery_steps.hpp"

namespace mirvak::smtp {

// The script is not looked up and neither the message nor the sender is read, so every recipient
// gets the same outcome: one target mailbox, the plain keep that the header promises when a script
// cannot be run.
boost::asio::awaitable<sieve::Outcome> sieve_route(const DeliveryServices&, const Recipient&, std::string_view,
                                                   std::string_view) {
  sieve::Outcome keep;
  keep.mailboxes.push_back("INBOX");
  co_return keep;
}

boost::asio::awaitable<void> maybe_vacation_reply(const DeliveryServices&, const Recipient&, const sieve::Vacation&,
                                                  std::string_view, std::string_view) {
  co_return;
}

bool spam_filter_any(const DeliveryServices&, const std::vector<Recipient>&) { return false; }

SpamFeatures spam_features(const DeliveryServices&, std::string_view) { return {}; }

// None means "not scored", which differs from a verdict whose `spam` is false: there is no
// probability or threshold to stamp or file by.
std::optional<SpamVerdict> spam_verdict(const DeliveryServices&, const Recipient&, const SpamFeatures&) {
  return std::nullopt;
}

// None tells the caller to store the message bytes as they are, so spam fields already present in
// an inbound message keep their names here.
std::optional<std::string> recipient_body(const DeliveryServices&, const Recipient&,
                                          const std::optional<SpamVerdict>&, std::string_view) {
  return std::nullopt;
}

boost::asio::awaitable<bool> file_as_junk(const DeliveryServices&, const Recipient&, const SpamVerdict&,
                                          std::string_view) {
  co_return false;
}

boost::asio::awaitable<void> spam_trap_lesson(const DeliveryServices&, const Recipient&, std::string_view,
                                              std::uint64_t, std::string_view) {
  co_return;
}

// The value-initialized action is Kind::Deliver with no quarantine positions, so even a reject
// policy with `enforce_all` true leaves every recipient's copy alone.
DmarcAction dmarc_action(std::optional<mailauth::DmarcPolicy>, bool, const std::vector<bool>&) { return {}; }

void record_dmarc_observation(const DeliveryServices&, const mailauth::IngressAuth&, std::string_view,
                              std::uint8_t) {}

boost::asio::awaitable<void> forward_group_copies(const DeliveryServices&, const TransactionRecord&,
                                                  std::string_view) {
  // The co_return makes this body a coroutine; without it the function would run off its end
  // without returning an awaitable.
  co_return;
}

bool has_relay_target(const Recipient&) { return false; }

// Gives an error rather than an empty success, because a relayed recipient has no stored copy:
// reporting success would lose the message.
boost::asio::awaitable<std::expected<void, store::StoreError>> relay_recipient(
    const DeliveryServices&, const Recipient&, std::string_view, std::string_view, std::string_view,
    const std::optional<std::string>&) {
  co_return std::unexpected(store::StoreError::fdb("cross-cell relay not configured"));
}

boost::asio::awaitable<std::expected<bool, store::StoreError>> sieve_redirect(
    const DeliveryServices&, const Recipient&, const std::vector<std::string>&, std::string_view,
    std::string_view, std::string_view, const std::optional<std::string>&) {
  // An error, not false: false would tell the caller that nothing was sent and that it should keep
  // the copy locally.
  co_return std::unexpected(store::StoreError::fdb("sieve redirect not configured"));
}

boost::asio::awaitable<void> relay_coexistence_copy(const DeliveryServices&, const Recipient&, std::string_view,
                                                    std::string_view) {
  co_return;
}

}  // namespace mirvak::smtp
