// The SMTP server: one SmtpServer per role (the inbound mail exchanger, the
// submission service), built from its settings and given its collaborators
// with the with_... builders, and listeners that run its sessions.
//
//   auto server = SmtpServer(config)
//                     .with_tls(TlsConfig::from_files(cert, key).value())
//                     .with_directory(credentials)
//                     .with_acceptance(acceptance);
//   auto listener = Listener::start(executor, server, "127.0.0.1", 0).value();
//
// lib/smtp: the SMTP server and inbound delivery. It may include core/, net/,
// kv/, store/, mime/, sieve/, mailauth/, settings/, hygiene/ and admin/, auth/
// and cells/ (the directory model, the credential checks, the cell map), never
// adminapi/.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/registry/registry.hpp"
#include "auth/verify.hpp"
#include "cells/registry.hpp"
#include "settings/switches.hpp"
#include "smtp/sinks.hpp"
#include "smtp/spool.hpp"

namespace mirvak::mailauth {
class Verifier;
}

namespace mirvak::hygiene {
class ConnLimiter;
class Hygiene;
class Rbl;
}  // namespace mirvak::hygiene

namespace mirvak::smtp {

struct SmtpConfig {
  std::string hostname = "localhost";
  std::uint64_t max_message_bytes = 25 * 1024 * 1024;
  std::size_t max_recipients = 100;
  // Longest command line, and longest AUTH continuation line, with CR LF.
  std::size_t max_command_line = 4096;
  std::size_t max_auth_line = 16384;
  // Longest DATA line kept whole (longer lines are refused at the end of data).
  std::size_t max_data_line = 1 << 20;
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // The time a session has, from its start, from each recipient accepted
  // and from each message received, to move on: MAIL alone and the commands
  // that move nothing on (NOOP, RSET, VRFY, EHLO) do not extend it, within a
  // transaction or outside one (0: no deadline).
  std::chrono::milliseconds mail_deadline{std::chrono::minutes(5)};
  // The time from the first MAIL since the last message (or since the
  // session began) to the beginning of a message's data (DATA, or for
  // BDAT the time spent between its chunks), whatever the client sends
  // meanwhile: recipients accepted, RSET and MAIL again do not extend it
  // (0: no bound).
  std::chrono::milliseconds transaction_deadline{std::chrono::minutes(10)};
  // Commands that move no mail on (NOOP, RSET, VRFY, HELO, EHLO, unknown
  // ones, and a MAIL that gives up the transaction before it) a session may
  // send between two messages; one more closes it (0: no limit).
  std::uint64_t junk_command_limit = 100;
  std::chrono::milliseconds data_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(30)};
  // The server's own per-address limiter, used until with_conn_limiter
  // installs a shared one. Concurrent connections from one client address
  // (0: no limit).
  std::uint32_t max_connections_per_ip = 20;
  // AUTH failures per client address within the window before refusals.
  std::uint32_t max_auth_failures = 5;
  // The window of both failure counts.
  std::chrono::seconds auth_failure_window{std::chrono::minutes(15)};
  // Unknown-recipient refusals per client address within the window from
  // which on each refusal is delayed by `rcpt_tarpit` (0: no limit).
  std::uint32_t max_rcpt_failures = 20;
  std::chrono::milliseconds rcpt_tarpit{std::chrono::seconds(5)};
  // Refuse unknown local recipients (inbound): the default of the
  // "smtp.verify_recipients" switch.
  bool verify = true;
};

// The protocol switches by number, as the sessions read them.
enum SwitchNo : std::size_t {
  kHygieneEnabled = 0,
  kHygieneGreylist = 1,
  kRblEnabled = 2,
  kRblEnforce = 3,
  kVerifyRecipients = 7,
  kSubaddress = 8,
};

}  // namespace mirvak::smtp

namespace boost::asio::ssl {
class context;
}

namespace mirvak::smtp {

struct TlsConfig;  // an OpenSSL server context
std::expected<std::shared_ptr<TlsConfig>, std::string> tls_from_files(const std::string& cert_chain_pem,
                                                                      const std::string& key_pem);
// A server context made elsewhere (the daemon's certificate), shared.
std::shared_ptr<TlsConfig> tls_from_context(std::shared_ptr<boost::asio::ssl::context> context);

// The list identity of a distribution group.
struct ListStamp {
  std::string list_id;  // "<" + address with "@" replaced by "." + ">"
  std::string address;  // the group's address as stored
  friend bool operator==(const ListStamp&, const ListStamp&) = default;
};

// Where a recipient of another cell is relayed.
struct RelayTarget {
  std::string cell;      // the owning cell's id
  std::string endpoint;  // its SMTP endpoint as stored
  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// What one group sends on to member addresses outside the address index.
struct GroupForward {
  ListStamp stamp;
  std::string owner;
  std::vector<std::string> remote;
  friend bool operator==(const GroupForward&, const GroupForward&) = default;
};

// A recipient of a transaction.
struct Recipient {
  std::string local;
  std::string domain;
  std::string detail;  // sub-address, lower-cased
  // The account it resolved to (tenant id, primary address), if any.
  std::optional<std::pair<std::string, std::string>> mailbox;
  // The group it was expanded from.
  std::optional<ListStamp> list = {};
  // Set when it belongs to another cell and is relayed there.
  std::optional<RelayTarget> relay = {};
  // The resolved account's coexistence state, taken at RCPT time.
  std::optional<admin::Coexistence> coexistence = {};
  // The resolved account's own "spam.trap" setting holds true.
  bool spam_trap = false;
  std::string address() const { return local + "@" + domain; }
  // Where its copy goes, as a key: two recipients of one message with the
  // same key get one copy between them. The resolved mailbox; else the
  // relay target with the address; else the address (local part
  // lower-cased).
  std::string destination() const;
  // The domain whose per-domain switches govern this recipient: the
  // mailbox's domain when resolved, else `domain`.
  std::string_view policy_domain() const {
    if (mailbox) {
      const auto at = mailbox->second.rfind('@');
      if (at != std::string::npos) return std::string_view(mailbox->second).substr(at + 1);
    }
    return domain;
  }
};

// What one mail transaction carried, handed to acceptance with the message.
struct TransactionRecord {
  // Drawn at random for each mail transaction (MAIL FROM). Delivery ids
  // derive from it, so an identical message in a new transaction is a new
  // delivery, while a second DATA within the same transaction (after a
  // temporary failure) finds the copies the first attempt stored. Empty:
  // acceptance draws one.
  std::string transaction_id;
  // This is the transaction's first DATA (or last BDAT): no copy, ledger
  // record or append token of its delivery ids can exist yet, so delivery
  // does not look for them. False (the default) for any other caller.
  bool first_attempt = false;
  std::string client_addr;
  std::string helo;
  bool tls = false;
  std::string tls_version;  // "TLSv1.3", ...; empty on a cleartext connection
  std::string tls_cipher;   // the negotiated cipher suite by its registered name; empty likewise
  std::optional<std::string> tls_group;  // the key-exchange group, when negotiated and known
  std::optional<std::string> authenticated;  // the account's address
  std::string sender;                        // empty for the null reverse-path
  bool smtputf8 = false;
  bool eight_bit = false;
  std::vector<Recipient> rcpts;
  std::vector<std::string> group_forwards;  // addresses outside this system, from groups
  std::vector<GroupForward> forwards;       // the same, per group with its stamp and owner
};


// The final reply of an acceptance, without CR LF, and whether the mail
// transaction stays in place afterwards (a temporary failure the client may
// retry with DATA alone); otherwise the transaction is cleared.
struct AcceptReply {
  std::string line;
  bool keep_transaction = false;
};

// Acceptance: decides the fate of a received message. The answer is the
// final reply line without CR LF ("250 2.0.0 queued as ...").
class Acceptance {
 public:
  virtual ~Acceptance() = default;
  virtual boost::asio::awaitable<std::string> accept(const TransactionRecord& record, std::string message) = 0;
  // What the session asks: the reply and whether the transaction is kept.
  // By default the reply of accept, and the transaction is cleared.
  virtual boost::asio::awaitable<AcceptReply> accept_reply(const TransactionRecord& record, std::string message);
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpConfig config);

  SmtpServer with_tls(std::shared_ptr<TlsConfig> tls) const;
  // Account lookups and credential checks; `oauth`: the bearer mechanisms are offered.
  SmtpServer with_directory(auth::Credentials credentials, bool oauth = false) const;
  // Makes this a submission server: AUTH is offered and senders must be owned.
  SmtpServer with_submission(bool on = true) const;
  SmtpServer with_acceptance(std::shared_ptr<Acceptance> acceptance) const;
  // The protocol switch snapshot; without one each lookup gives its default.
  SmtpServer with_switches(settings::Switches switches) const;
  // Greylisting at MAIL (inbound only, when the engine has it on).
  SmtpServer with_hygiene(std::shared_ptr<const hygiene::Hygiene> hygiene) const;
  // Inbound SPF, DKIM, DMARC and ARC evaluation of accepted messages;
  // `enforce`: a DMARC failure refuses the message.
  SmtpServer with_mailauth(std::shared_ptr<const mailauth::Verifier> verifier, bool enforce) const;
  // DNS blocklists at MAIL (inbound only).
  SmtpServer with_rbl(std::shared_ptr<const hygiene::Rbl> rbl) const;
  // A per-address limiter shared with the other listeners, in place of the
  // server's own one built from the config.
  SmtpServer with_conn_limiter(std::shared_ptr<const hygiene::ConnLimiter> limiter) const;
  // Which cell serves a recipient's domain (RCPT on the inbound server).
  SmtpServer with_cell_router(cells::CellRegistry cells) const;
  SmtpServer with_relay_sink(std::shared_ptr<RelaySink> sink) const;
  SmtpServer with_at_rest_gate(std::shared_ptr<AtRestGate> gate) const;
  // Where each accepted connection's session runs: called once a
  // connection, on the listener's executor, it gives the executor of the
  // session (a runtime lane, net::Runtime::lane_executor). Without it the
  // session runs on the listener's executor.
  using SessionExecutors = std::function<boost::asio::any_io_executor()>;
  SmtpServer with_session_executors(SessionExecutors pick) const;
  // Message bodies past the spool's memory_max go to its directory while
  // they are read, and are loaded back under its budget at acceptance; a
  // body that cannot be spooled or loaded is answered "452 4.3.1".
  SmtpServer with_spool(std::shared_ptr<const SpoolConfig> spool) const;
  // The cap on connections open at once, shared by the listeners given it;
  // one more is answered "421 4.3.2" and closed.
  SmtpServer with_conn_cap(std::shared_ptr<core::ConnCap> cap) const;

  // Switch lookups: the platform value, the value for a domain, and whether
  // the switch is on for the policy domain of any of the recipients.
  bool switch_on(std::size_t number, bool fallback) const;
  bool switch_for(std::size_t number, std::string_view domain, bool fallback) const;
  bool switch_any(std::size_t number, const std::vector<Recipient>& rcpts, bool fallback) const;

  const SmtpConfig& config() const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  explicit SmtpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A listening socket and its accept loop. `implicit_tls`: the TLS handshake
// comes first (the server must have TLS). AUTH on a cleartext connection is
// allowed only when the listener is bound to a loopback address.
class Listener {
 public:
  static std::expected<std::shared_ptr<Listener>, std::string> start(const boost::asio::any_io_executor& executor,
                                                                     SmtpServer server, const std::string& address,
                                                                     std::uint16_t port, bool implicit_tls = false);
  // The same from a "host:port" text ("[v6]:port" too); a host name is
  // resolved and each of its addresses tried until one binds.
  static std::expected<std::shared_ptr<Listener>, std::string> start_at(const boost::asio::any_io_executor& executor,
                                                                        SmtpServer server, const std::string& host_port,
                                                                        bool implicit_tls = false);
  virtual ~Listener() = default;
  virtual std::uint16_t port() const = 0;
  // The bound address as "host:port".
  virtual std::string address() const = 0;
  virtual void stop() = 0;
};

}  // namespace mirvak::smtp
