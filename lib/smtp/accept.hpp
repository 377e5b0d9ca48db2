// Acceptance of a complete message: the one final reply of the DATA or BDAT
// command.
//
// On a server with a submission sink every message is handed to the sink
// (with the submission trace header when configured). On the inbound mail
// exchanger the recipients are checked once more (bare "postmaster" goes to
// the platform postmaster's mailbox; a recipient that resolves to no account
// refuses the message), then the message is screened (hygiene, malware,
// mail authentication with DMARC enforcement), shown to the external filter,
// and delivered to every recipient (deliver.hpp).
//
//   auto services = std::make_shared<DeliveryServices>(...);
//   auto acceptance = std::make_shared<MessageAcceptance>(config, services);
//   acceptance->with_hygiene(h).with_mailauth(v);
//   server = server.with_acceptance(acceptance);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "smtp/delivery_steps.hpp"
#include "smtp/server.hpp"
#include "smtp/sinks.hpp"
#include "smtp/trace.hpp"
#include "store/error.hpp"

namespace mirvak::hygiene {
class Hygiene;
}
namespace mirvak::mailauth {
class Verifier;
}

namespace mirvak::smtp {

struct AcceptanceConfig {
  std::string hostname = "localhost";
  SubmissionTrace submission_trace = SubmissionTrace::Off;
  // "mailauth.enforce" when there is no switches snapshot.
  bool mailauth_enforce = false;
  // The platform postmaster's address: where bare "postmaster" (and
  // postmaster of a hosted domain that has no account of that name) goes.
  std::string postmaster;
};

class MessageAcceptance final : public Acceptance {
 public:
  MessageAcceptance(AcceptanceConfig config, std::shared_ptr<const DeliveryServices> services);

  // Makes this the submission road: every message goes to the sink.
  MessageAcceptance& with_submission_sink(std::shared_ptr<SubmitSink> sink);
  MessageAcceptance& with_hygiene(std::shared_ptr<const hygiene::Hygiene> hygiene);
  MessageAcceptance& with_av(std::shared_ptr<AvScan> av);
  MessageAcceptance& with_mailauth(std::shared_ptr<const mailauth::Verifier> verifier);
  // The external content filter, and what happens to a message it gives no
  // verdict about: delivered unfiltered (`fail_open`) or deferred. A later
  // call replaces both.
  MessageAcceptance& with_filter(std::shared_ptr<MailFilter> filter, bool fail_open);

  boost::asio::awaitable<std::string> accept(const TransactionRecord& record, std::string message) override;
  boost::asio::awaitable<AcceptReply> accept_reply(const TransactionRecord& record, std::string message) override;

 private:
  boost::asio::awaitable<AcceptReply> submit(const TransactionRecord& record, std::string message);
  boost::asio::awaitable<AcceptReply> inbound(TransactionRecord record, std::string message);

  AcceptanceConfig config_;
  std::shared_ptr<const DeliveryServices> services_;
  std::shared_ptr<SubmitSink> submission_;
  std::shared_ptr<const hygiene::Hygiene> hygiene_;
  std::shared_ptr<AvScan> av_;
  std::shared_ptr<const mailauth::Verifier> mailauth_;
  std::shared_ptr<MailFilter> filter_;
  bool filter_fail_open_ = false;
};

// The reply line (without CR LF) for a delivery failure: "550 5.7.0 <text>"
// for a permanent policy refusal, "451 4.7.0 <text>" for a temporary one,
// "451 4.3.0 storage unavailable, try later" otherwise; the text cut to 200
// characters, anything outside printable ASCII turned into a space, trimmed.
std::string delivery_refusal(const store::StoreError& error);

// True when a sink's error text is an SMTP reply meant for the client: at
// least four characters, "4" or "5", two digits, a space.
bool sink_error_is_client_facing(std::string_view text);

struct ParsedSummary {
  std::optional<std::string> message_id;
  bool parse_ok = false;
};
// The message's header parsed for the log; a fault inside the parser is
// contained and counted.
ParsedSummary parse_summary(std::string_view message);

}  // namespace mirvak::smtp
