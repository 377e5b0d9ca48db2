// The SMTP server: one SmtpServer per role (the inbound mail exchanger, the
// submission service), built from its settings and given its collaborators
// with the with_... builders, and listeners that run its sessions.
//
//   auto server = SmtpServer(config)
//                     .with_tls(TlsConfig::from_files(cert, key).value())
//                     .with_directory(credentials)
//                     .with_acceptance(acceptance);
//   auto listener = Listener::start(executor, server, "127.0.0.1", 0).value();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/credentials/verify.hpp"
#include "admin/registry/registry.hpp"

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
  std::chrono::milliseconds data_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(30)};
  // Concurrent connections from one client address (0: no limit).
  std::size_t max_connections_per_ip = 20;
  // AUTH failures per client address within the window before refusals.
  std::size_t max_auth_failures = 5;
  std::chrono::seconds auth_failure_window{std::chrono::minutes(15)};
  // Unknown-recipient refusals per client address within the window after
  // which each further refusal is delayed by `rcpt_tarpit` (0: no limit).
  std::size_t max_rcpt_failures = 20;
  std::chrono::seconds rcpt_failure_window{std::chrono::minutes(15)};
  std::chrono::milliseconds rcpt_tarpit{std::chrono::seconds(5)};
  // Refuse unknown local recipients (inbound).
  bool verify = true;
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

// A recipient of a transaction.
struct Recipient {
  std::string local;
  std::string domain;
  std::string detail;  // sub-address, lower-cased
  // The account it resolved to (tenant id, primary address), if any.
  std::optional<std::pair<std::string, std::string>> mailbox;
  std::string address() const { return local + "@" + domain; }
};

// What one mail transaction carried, handed to acceptance with the message.
struct TransactionRecord {
  std::string client_addr;
  std::string helo;
  bool tls = false;
  std::string tls_version;  // "TLSv1.3", ...; empty on a cleartext connection
  std::string tls_cipher;   // the negotiated cipher suite; empty likewise
  std::optional<std::string> authenticated;  // the account's address
  std::string sender;                        // empty for the null reverse-path
  bool smtputf8 = false;
  bool eight_bit = false;
  std::vector<Recipient> rcpts;
  std::vector<std::string> group_forwards;  // addresses outside this system, from groups
};

// Acceptance: decides the fate of a received message. The answer is the
// final reply line without CR LF ("250 2.0.0 queued as ...").
class Acceptance {
 public:
  virtual ~Acceptance() = default;
  virtual boost::asio::awaitable<std::string> accept(const TransactionRecord& record, std::string message) = 0;
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpConfig config);

  SmtpServer with_tls(std::shared_ptr<TlsConfig> tls) const;
  // Account lookups and credential checks; `oauth`: the bearer mechanisms are offered.
  SmtpServer with_directory(admin::Credentials credentials, bool oauth = false) const;
  // Makes this a submission server: AUTH is offered and senders must be owned.
  SmtpServer with_submission(bool on = true) const;
  SmtpServer with_acceptance(std::shared_ptr<Acceptance> acceptance) const;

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
