// The services the SMTP component asks of the rest of the daemon while it
// accepts and delivers a message. Each is a small interface declared here and
// implemented in app/mirvakd (or by a test), installed on the delivery
// services (delivery_steps.hpp) or on the acceptance (accept.hpp).
//
// Texts passed as std::string_view stay valid until the returned coroutine
// completes; callers await every call at once. Implementations must accept
// calls from many sessions at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ical/itip.hpp"

namespace mirvak::smtp {

// Whom a message the server makes or passes on is sent for: an account (or a
// group) of the platform, never nobody.
struct SentFor {
  enum class Kind {
    // Written here as the account (a vacation reply): its From: and its
    // envelope sender (when not null) are addresses of the account.
    Reply,
    // Somebody else's message passed on (a Sieve redirect, a group's copy
    // for its remote members, a coexistence copy): it keeps its own From:
    // and envelope sender.
    SentOn,
  };
  std::string address;  // the account's or the group's own address
  Kind kind = Kind::SentOn;
};

// The submission pipeline towards the outbound queue and the hosted
// mailboxes. On success the queued message's identifier; on failure a text.
// A failure text meant for the client is a complete SMTP reply line
// ("550 5.7.1 ..."); any other text is internal and never shown to a client.
class SubmitSink {
 public:
  virtual ~SubmitSink() = default;
  // `account`: the authenticated address, empty for mail no user submitted
  // (which may then name no address of a hosted domain as its sender);
  // `sender`: the envelope sender, empty for the null reverse-path.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> submit(
      std::string_view account, std::string_view sender, const std::vector<std::string>& rcpts,
      std::string_view message) = 0;
  // The same, sent to `next_hop` ("host" or "host:port") instead of the
  // recipients' own mail exchangers.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> submit_via(
      std::string_view next_hop, std::string_view account, std::string_view sender,
      const std::vector<std::string>& rcpts, std::string_view message) = 0;
  // Mail the server makes or passes on for `who` (sent to `next_hop` when
  // given): it goes out only while the domain of who's own address, and of
  // every address of who's that a reply names as its sender, is proved and
  // held by who's tenant. A sink that does not take such mail refuses it.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> submit_for(
      const SentFor& who, std::optional<std::string_view> next_hop, std::string_view sender,
      const std::vector<std::string>& rcpts, std::string_view message) {
    (void)who, (void)next_hop, (void)sender, (void)rcpts, (void)message;
    co_return std::unexpected(std::string("550 5.7.1 this server sends no mail on an account's behalf here"));
  }
};

// Hands a message to the cell that owns its recipients.
class RelaySink {
 public:
  virtual ~RelaySink() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> relay(
      std::string_view next_hop, std::string_view sender, const std::vector<std::string>& rcpts,
      std::string_view message) = 0;
};

// The malware scanner's answer: infected with a signature name, or anything
// that does not refuse (clean, not scanned, no verdict).
struct ScanVerdict {
  std::optional<std::string> infected;  // the signature name
};

class AvScan {
 public:
  virtual ~AvScan() = default;
  virtual boost::asio::awaitable<ScanVerdict> scan(std::string_view message) = 0;
};

// What the external content filter is shown besides the message.
struct FilterContext {
  std::string_view client_address;
  std::string_view helo;
  std::string_view sender;
  const std::vector<std::string>* recipients = nullptr;  // local@domain, in order
  std::string_view hostname;
  std::optional<std::string_view> authenticated;
  // TLS version word ("TLSv1.3", "TLSv1.2", or empty) and cipher suite;
  // absent on a cleartext connection.
  std::optional<std::pair<std::string, std::string>> tls;
};

struct FilterVerdict {
  enum class Kind { Deliver, Refuse, Defer, Quarantine, NoVerdict };
  Kind kind = Kind::Deliver;
  // Refuse/Defer: the complete reply line; Quarantine: the reason;
  // NoVerdict: the failure kind word ("unreachable", "timeout", ...).
  std::string text;
  // Header fields to add, (name, value), in the filter's order.
  std::vector<std::pair<std::string, std::string>> add_headers;
};

class MailFilter {
 public:
  virtual ~MailFilter() = default;
  virtual boost::asio::awaitable<FilterVerdict> filter(const FilterContext& context,
                                                       std::string_view message) = 0;
};

// Post-delivery hooks: return at once and start their work in the background;
// they keep the shared body as long as they need it.
class FtsSink {
 public:
  virtual ~FtsSink() = default;
  virtual void index(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                     std::shared_ptr<const std::string> body) = 0;
};

class ClassifySink {
 public:
  virtual ~ClassifySink() = default;
  virtual void classify(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                        std::shared_ptr<const std::string> body) = 0;
};

// Inbound calendar scheduling mail; reports nothing back. `evidence`: what
// acceptance established about the sender (a From address whose domain
// passed DMARC, or an authenticated local submitter), the only grounds on
// which ical::itip::evaluate takes a message as the organizer's; the
// envelope sender alone proves nothing. imip_in::extract (imip_in.hpp)
// reads the message.
class SchedulingSink {
 public:
  virtual ~SchedulingSink() = default;
  virtual boost::asio::awaitable<void> handle(std::string_view tenant, std::string_view account,
                                              std::string_view sender, std::string_view message,
                                              const ical::itip::SenderEvidence& evidence) = 0;
};

// Whether a recipient whose mail must be stored encrypted can be stored.
enum class AtRestRefusal {
  NoKey,        // permanent: encryption required, no usable key on file
  Unavailable,  // temporary: the policy could not be read
};

class AtRestGate {
 public:
  virtual ~AtRestGate() = default;
  virtual boost::asio::awaitable<std::expected<void, AtRestRefusal>> check(std::string tenant,
                                                                         std::string account) = 0;
};

}  // namespace mirvak::smtp
