// SMTP client for remote delivery: carries one message to one remote server
// over one connection (EHLO, STARTTLS as the host's TLS requirement demands,
// MAIL, RCPT, DATA) and classifies the answer. Every step is bounded in time
// and every reply is bounded in size. A failed opportunistic STARTTLS
// handshake may be retried once in cleartext; a host with a TLS policy
// (PKIX or DANE) never is.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::net {
class Connector;
class TrustStore;
}  // namespace mirvak::net

namespace mirvak::mta {

enum class OutcomeKind : std::uint8_t { Delivered = 0, Deferred = 1, Bounced = 2 };
// "Delivered", "Deferred", "Bounced".
std::string_view outcome_kind_name(OutcomeKind kind);

// One TLSA record (certificate usage, selector, matching type, data).
struct TlsaRecord {
  std::string data;  // certificate association data (raw bytes)
  std::uint8_t usage = 0;
  std::uint8_t selector = 0;
  std::uint8_t matching_type = 0;
  friend bool operator==(const TlsaRecord&, const TlsaRecord&) = default;
};

// How TLS must be used with one host.
struct HostSecurity {
  enum class Kind : std::uint8_t {
    Opportunistic,  // STARTTLS when offered, any certificate accepted
    Pkix,           // a certificate valid for the host name under the trust anchors
    Dane,           // the certificate must match the host's TLSA records
  };
  Kind kind = Kind::Opportunistic;
  std::vector<TlsaRecord> tlsa{};  // Dane only

  static HostSecurity opportunistic() { return {}; }
  static HostSecurity pkix() { return {Kind::Pkix, {}}; }
  static HostSecurity dane(std::vector<TlsaRecord> records) { return {Kind::Dane, std::move(records)}; }
  // PKIX and DANE: a TLS policy requires TLS for the host.
  bool is_policy() const { return kind != Kind::Opportunistic; }
};

struct SmtpClientOptions {
  std::string ehlo_name = "mail.mirvak.invalid";
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // resolution included
  std::chrono::milliseconds tls_timeout{std::chrono::seconds(60)};      // TLS handshake
  // Waiting for one reply (greeting, EHLO, MAIL, RCPT, DATA, STARTTLS) and
  // writing one command.
  std::chrono::milliseconds command_timeout{std::chrono::minutes(5)};
  // Writing the message and waiting for the reply after the final dot.
  std::chrono::milliseconds data_timeout{std::chrono::minutes(10)};
  bool cleartext_fallback = true;
  std::size_t max_reply_line = 4096;  // bytes of one reply line
  std::size_t max_reply_lines = 100;  // lines of one reply
};

// What became of one recipient on one host.
struct RecipientResult {
  std::string address;
  OutcomeKind kind = OutcomeKind::Deferred;
  std::string text;  // its RCPT refusal, else the DATA or end-of-data reply, or the attempt's text
  friend bool operator==(const RecipientResult&, const RecipientResult&) = default;
};

// The result of carrying a message to one host.
struct SmtpResult {
  OutcomeKind kind = OutcomeKind::Deferred;
  std::string text;  // the deciding reply as received, or a text beginning "local: "
  // One result per recipient, in the order given. A recipient refused at
  // RCPT keeps that refusal (4xx deferred, 5xx bounced); the accepted ones
  // share the end-of-data reply (or the DATA refusal). A failure before the
  // recipients were named applies to each of them.
  std::vector<RecipientResult> recipients{};
  // Nothing was sent: the connector refused every address of the host (an
  // address outbound delivery does not reach). Deferred, with the
  // connector's reason as "local: <reason>".
  bool refused = false;
};

class SmtpClient {
 public:
  // Null connector / trust store: the system ones. The trust store holds the
  // anchors of PKIX hosts.
  explicit SmtpClient(SmtpClientOptions options = {}, std::shared_ptr<net::Connector> connector = nullptr,
                      std::shared_ptr<const net::TrustStore> trust = nullptr);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  const SmtpClientOptions& options() const { return options_; }

  // Port 25.
  boost::asio::awaitable<SmtpResult> deliver_secured(std::string host, HostSecurity security,
                                                     std::string sender, std::vector<std::string> recipients,
                                                     std::string body) const;
  // Never fails: every failure is a Deferred or Bounced result.
  boost::asio::awaitable<SmtpResult> deliver_secured_on(std::string host, std::uint16_t port,
                                                        HostSecurity security, std::string sender,
                                                        std::vector<std::string> recipients,
                                                        std::string body) const;

  struct Contexts;

 private:
  SmtpClientOptions options_;
  std::shared_ptr<net::Connector> connector_;
  std::shared_ptr<const net::TrustStore> trust_;
  std::unique_ptr<Contexts> contexts_;
};

// The message as sent after DATA: line ends made CR LF (a bare LF becomes
// CR LF), a line that begins with "." gets a second one in front, and the
// terminating "." line appended (after a CR LF when the message does not
// already end with one).
std::string dot_stuff(std::string_view body);

// Why a delivery cannot be written as SMTP commands at all: the EHLO name,
// the envelope sender or a recipient holds CR, LF or NUL (the text begins
// "local: " and never repeats the argument). None when every argument can
// be sent. Every attempt checks this before it connects, so such a delivery
// ends Bounced without a byte written.
std::optional<std::string> unsendable_argument(std::string_view ehlo_name, std::string_view sender,
                                               const std::vector<std::string>& recipients);

// Does a refusal ask for TLS? (The reply, lower-cased, begins with "530" or
// contains "starttls", "tls required" or "encryption required".)
bool requires_tls(std::string_view reply);

// MIRVAK_OUTBOUND_TLS_FALLBACK: on|1|true|yes, off|0|false|no (trimmed,
// any case); anything else, or unset, is on (with a warning when set to
// something else).
bool cleartext_fallback_from(std::string_view value, bool warn = true);

// Usable as a TLS server name (SNI): a DNS host name, not an address literal.
bool valid_server_name(std::string_view host);

}  // namespace mirvak::mta
