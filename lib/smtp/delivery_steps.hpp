// The steps of local delivery that deliver_all (deliver.hpp) calls for what
// it does not decide itself: Sieve routing, vacation replies, the spam
// verdict and the header fields it stamps, Junk filing, DMARC disposition,
// and the copies that leave the server (group forwards, cross-cell relays,
// Sieve redirects, coexistence copies).
//
// Every step reads its collaborators from DeliveryServices, which the daemon
// fills once (app/mirvakd) and shares read-only between sessions. Steps that
// give nothing never fail the delivery: they log their own problems.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/registry/registry.hpp"
#include "mailauth/verifier.hpp"
#include "settings/switches.hpp"
#include "sieve/eval.hpp"
#include "smtp/server.hpp"
#include "smtp/sinks.hpp"
#include "store/write/batch.hpp"
#include "store/error.hpp"
#include "store/store.hpp"

namespace mirvak::mailauth {
class DmarcAggregator;
}

namespace mirvak::smtp {

class SpamFilter;  // spam.hpp

// The delivery batcher as delivery reaches it. The owner detaches it before
// its runtime ends (sessions still alive then must not hold the batcher's
// last handle); deliveries after that store their copies directly.
class BatcherSlot {
 public:
  explicit BatcherSlot(store::batch::DeliveryBatcher batcher)
      : batcher_(std::make_shared<const store::batch::DeliveryBatcher>(std::move(batcher))) {}
  std::shared_ptr<const store::batch::DeliveryBatcher> get() const { return batcher_.load(); }
  void detach() { batcher_.store(nullptr); }

 private:
  std::atomic<std::shared_ptr<const store::batch::DeliveryBatcher>> batcher_;
};

// Everything delivery reads: settings and collaborators, each optional.
// New collaborators are added here as fields (absent by default).
struct DeliveryServices {
  std::string hostname = "localhost";
  std::optional<store::Store> store;
  std::shared_ptr<BatcherSlot> batcher;  // absent: copies are stored one by one
  // Sieve scripts and account look-ups.
  std::optional<admin::ProvisionRegistry> registry;
  std::optional<settings::Switches> switches;
  std::shared_ptr<SubmitSink> redirect_sink;     // group forwards, redirects, vacation replies
  std::shared_ptr<SubmitSink> coexistence_sink;
  std::shared_ptr<RelaySink> relay_sink;
  std::shared_ptr<FtsSink> fts_sink;
  std::shared_ptr<ClassifySink> classify_sink;
  std::shared_ptr<SchedulingSink> scheduling_sink;
  // The spam classifier (absent: nothing is scored).
  std::shared_ptr<const SpamFilter> spam;
  // The DMARC observations behind aggregate reports (absent: not recorded).
  std::shared_ptr<mailauth::DmarcAggregator> dmarc_aggregator;
};

// The store coordinates of a recipient's copies: (tenant id, account address).
// Local recipients reach delivery resolved (acceptance refuses the others);
// recipients of another cell are relayed, not stored.
std::pair<std::string, std::string> mailbox_coordinates(const Recipient& rcpt);

// ---- Sieve routing and vacation -------------------------------------------

// The recipient's active script run over the message; any problem gives the
// plain keep into "INBOX". Never fails.
boost::asio::awaitable<sieve::Outcome> sieve_route(const DeliveryServices& svc, const Recipient& rcpt,
                                                   std::string_view message, std::string_view envelope_sender);

// Sends the script's vacation reply when it is due. `junk`: the copy is
// filed as Junk (quarantined or judged spam); its sender is likely forged,
// so no reply goes out. Never fails.
boost::asio::awaitable<void> maybe_vacation_reply(const DeliveryServices& svc, const Recipient& rcpt,
                                                  const sieve::Vacation& vacation, std::string_view message,
                                                  std::string_view envelope_sender, bool junk = false);

// ---- Spam verdict, filing and header stamping -------------------------------

// The message's spam features, computed once per message.
struct SpamFeatures {
  std::vector<std::string> tokens;
};

struct SpamScore {
  double probability = 0;
  std::uint64_t features = 0;
};

struct SpamVerdict {
  SpamScore score;
  std::uint64_t threshold = 90;  // percent, within 50..=100
  bool spam = false;
  bool file = false;  // spam, and autofile on for the recipient's domain
};

// Whether some recipient's domain has the classifier on.
bool spam_filter_any(const DeliveryServices& svc, const std::vector<Recipient>& rcpts);
SpamFeatures spam_features(const DeliveryServices& svc, std::string_view message);
std::optional<SpamVerdict> spam_verdict(const DeliveryServices& svc, const Recipient& rcpt,
                                        const SpamFeatures& features);
// The features extracted on first need (spam.hpp).
std::optional<SpamVerdict> spam_verdict(const DeliveryServices& svc, const Recipient& rcpt, std::string_view message,
                                        std::optional<SpamFeatures>& features);

// The bytes of this recipient's copies: its header prefix (list fields,
// spam fields) and the message with inbound spam fields renamed. None when
// the copies carry the message unchanged.
std::optional<std::string> recipient_body(const DeliveryServices& svc, const Recipient& rcpt,
                                          const std::optional<SpamVerdict>& verdict, std::string_view message);

// The Junk filing decision for a verdict whose `file` is set, on an implicit
// inbox keep: true files the copy into "Junk".
boost::asio::awaitable<bool> file_as_junk(const DeliveryServices& svc, const Recipient& rcpt,
                                          const SpamVerdict& verdict, std::string_view envelope_sender);

// After every stored copy: the spam-trap lesson when the recipient is a
// spam trap (does nothing otherwise). Never fails.
boost::asio::awaitable<void> spam_trap_lesson(const DeliveryServices& svc, const Recipient& rcpt,
                                              std::string_view mailbox, std::uint64_t uid,
                                              std::string_view envelope_sender);

// ---- DMARC disposition ---------------------------------------------------------

struct DmarcAction {
  enum class Kind { Deliver, Quarantine, Reject };
  Kind kind = Kind::Deliver;
  std::vector<std::size_t> quarantine;  // recipient positions, increasing
};

// `policy`: the sender's DMARC policy when the DMARC verdict is "fail",
// otherwise none.
DmarcAction dmarc_action(std::optional<mailauth::DmarcPolicy> policy, bool enforce_all,
                         const std::vector<bool>& enforce);

// Disposition: 0 pass, 1 none, 2 quarantine, 3 reject.
void record_dmarc_observation(const DeliveryServices& svc, const mailauth::IngressAuth& verdict,
                              std::string_view source, std::uint8_t disposition);

// ---- Copies that leave the server ------------------------------------------------

// The transaction's group forwards to outside members. Never fails.
boost::asio::awaitable<void> forward_group_copies(const DeliveryServices& svc, const TransactionRecord& record,
                                                  std::string_view message);

// Whether the recipient belongs to another cell (it is relayed, not stored).
bool has_relay_target(const Recipient& rcpt);

// Relays the recipient's body to its cell and records audit state 1 for
// `accept_id`; an error ends the delivery.
boost::asio::awaitable<std::expected<void, store::StoreError>> relay_recipient(
    const DeliveryServices& svc, const Recipient& rcpt, std::string_view body, std::string_view envelope_sender,
    std::string_view accept_id, const std::optional<std::string>& arc_seal);

// The outcome's redirects. True when sent; false when not sent (hop limit,
// no outbound sink: the caller keeps the copy locally); an error ends the
// delivery.
boost::asio::awaitable<std::expected<bool, store::StoreError>> sieve_redirect(
    const DeliveryServices& svc, const Recipient& rcpt, const std::vector<std::string>& redirects,
    std::string_view body, std::string_view envelope_sender, std::string_view accept_id,
    const std::optional<std::string>& arc_seal);

// The coexistence copy of a migrating account. Never fails.
boost::asio::awaitable<void> relay_coexistence_copy(const DeliveryServices& svc, const Recipient& rcpt,
                                                    std::string_view body, std::string_view envelope_sender);

}  // namespace mirvak::smtp
