// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mta/client.hpp"

#include "core/awaitable_ops.hpp"
#include "mta/client_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <variant>

#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/metrics.hpp"
#include "net/connector.hpp"

namespace mirvak::mta {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace mirvak::core::awaitable_ops;

namespace {

constexpr std::string_view kLog = "mirvak_mta::client";

std::string lower(std::string_view s) {
  // The copy is changed in place below; taking each char as unsigned keeps bytes from 0x80 up
  // within the range std::tolower accepts.
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into the argument and lasts only as long as the text behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool has_8bit(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Anything outside 400 to 499 counts as permanent: 451 defers, while 550 and an odd code such as
// 999 bounce.
OutcomeKind kind_of(unsigned code) {
  return code >= 400 && code <= 499 ? OutcomeKind::Deferred : OutcomeKind::Bounced;
}

// The result of one attempt; `recipients` is filled once the recipients
// were named.
struct Finished {
  OutcomeKind kind;
  std::string text;
  std::vector<RecipientResult> recipients{};
};
// Kept apart from IoError because this result alone lets deliver_secured_on try again in
// cleartext.
struct StarttlsFailure {
  std::string error;
};
// The connection could not be made, broke off or timed out, so there is no verdict from the
// server. The caller defers every recipient.
struct IoError {
  std::string error;
};
// The connector refused every address of the host: nothing was sent.
struct Refused {
  std::string reason;
};
using Attempt = std::variant<Finished, StarttlsFailure, IoError, Refused>;

template <class T>
using IoResult = std::expected<T, std::string>;

}  // namespace

// The TLS contexts a client shares among its connections. PKIX policies use the trust store's
// context instead, so there is none for them here.
struct SmtpClient::Contexts {
  ssl::context opportunistic{ssl::context::tls_client};
  ssl::context dane{ssl::context::tls_client};
  Contexts() {
    for (auto* ctx : {&opportunistic, &dane}) {
      // Both contexts refuse anything older than TLS 1.2.
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    }
    // Without a policy the certificate is not checked: the session is encrypted, but the server's
    // identity is not proved.
    opportunistic.set_verify_mode(ssl::verify_none);
    // DANE needs no trust anchors of its own: certificate usages 2 and 3 carry
    // theirs in the records, and usages 0 and 1 are not used for SMTP.
    dane.set_verify_mode(ssl::verify_peer);
    // OpenSSL wants DANE enabled on the context before SSL_dane_enable can succeed on a connection
    // made from it, as upgrade() does.
    SSL_CTX_dane_enable(dane.native_handle());
  }
};

namespace client_internal {

// Looks for a keyword as the first word of a reply line, in any letter case. In "250-SIZE 1000"
// the code and separator are cut off and "SIZE" is compared, so a keyword that appears only among
// another one's parameters does not match.
bool offers(std::string_view reply, std::string_view keyword) {
  std::size_t pos = 0;
  while (pos < reply.size()) {
    std::size_t end = reply.find('\n', pos);
    // The last line may lack its LF; it then runs to the end of the text.
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = trim(reply.substr(pos, end - pos));
    pos = end + 1;
    // Trimming can leave a bare "250", which has no keyword and is too short for the four
    // characters cut off next.
    if (line.size() < 4) continue;
    line.remove_prefix(4);
    std::string_view word = line.substr(0, line.find(' '));
    if (lower(word) == lower(keyword)) return true;
  }
  return false;
}

// Adds one line to the reply and returns true when it was the last. A '-' in the fourth place
// means more follow: "250-SIZE" continues and "250 OK" ends. A line too short to have a fourth
// character ends the reply as well.
bool add_reply_line(Reply& reply, std::string_view l) {
  if (l.size() >= 3) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // A '+' in the first place counts as zero hundreds, so "+50" gives 50. A line that does not
    // start with a code leaves the one from an earlier line in place.
    if ((digit(l[0]) || l[0] == '+') && digit(l[1]) && digit(l[2]))
      reply.code = static_cast<unsigned>((l[0] == '+' ? 0 : (l[0] - '0') * 100) + (l[1] - '0') * 10 + (l[2] - '0'));
  }
  reply.text += l;
  return !(l.size() > 3 && l[3] == '-');
}

// Has three outcomes: a whole line with its LF, none when more bytes are needed, or an error.
// Bytes after the LF stay in the buffer for the next call.
std::expected<std::optional<std::string>, std::string> take_reply_line(std::string& buffer, std::size_t max) {
  std::size_t nl = buffer.find('\n');
  if (nl != std::string::npos) {
    // The limit includes the LF: with max = 10, a line of 9 characters and LF passes and one of 10
    // characters and LF fails.
    if (nl + 1 > max) return std::unexpected("reply line too long");
    std::string line = buffer.substr(0, nl + 1);
    buffer.erase(0, nl + 1);
    return line;
  }
  // Stops a server that never sends LF from growing the buffer without end, since read_line calls
  // this before each read.
  if (buffer.size() > max) return std::unexpected("reply line too long");
  return std::nullopt;
}

}  // namespace client_internal

using namespace client_internal;

namespace {

// One connection: plain TCP, then possibly TLS over it. Every read and write
// has a deadline; replies are bounded in line length and line count.
class Conn {
 public:
  // Only a reference to the options is kept, so they must outlive the connection.
  Conn(tcp::socket socket, const SmtpClientOptions& options) : plain_(std::move(socket)), options_(options) {}

  bool secure() const { return tls_ != nullptr; }

  // `data` is not copied and must stay alive until the write ends. A temporary string built inside
  // the caller's co_await expression does.
  asio::awaitable<IoResult<void>> write(std::string_view data, std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto tuple = asio::as_tuple(asio::use_awaitable);
    // The write races the timer: index 0 holds the write's own result and index 1 means that the
    // time ran out first. The type is spelled out so that the TLS and plain branches can assign to
    // one variable.
    std::variant<std::tuple<boost::system::error_code, std::size_t>, std::tuple<boost::system::error_code>> r;
    if (tls_)
      r = co_await (asio::async_write(*tls_, asio::buffer(data), tuple) || timer.async_wait(tuple));
    else
      r = co_await (asio::async_write(plain_, asio::buffer(data), tuple) || timer.async_wait(tuple));
    if (r.index() == 1) co_return std::unexpected("write timeout");
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return std::unexpected("write failed: " + ec.message());
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<Reply>> read_reply(std::chrono::milliseconds timeout) {
    // One deadline covers the whole reply. A server that sends a line now and then cannot stretch
    // the wait by starting the clock again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Reply reply;
    for (std::size_t lines = 0;; ++lines) {
      // Checked before each read: with a limit of 3, three lines are read, and the error comes if
      // the third still announces another.
      if (lines == options_.max_reply_lines) co_return std::unexpected("reply has too many lines");
      auto line = co_await read_line(deadline);
      if (!line) co_return std::unexpected(std::move(line.error()));
      if (add_reply_line(reply, *line)) co_return reply;
    }
  }

  // After an accepted STARTTLS. Bytes the server sent before the handshake
  // are dropped, never read as replies under TLS.
  asio::awaitable<IoResult<void>> upgrade(ssl::context& ctx, const HostSecurity& security, const std::string& host) {
    buffer_.clear();
    // The TLS stream borrows the socket instead of taking it over, so plain_ has to stay where it
    // is from here on.
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(plain_, ctx);
    SSL* s = tls_->native_handle();
    // The server name extension carries host names, not IP addresses, so an address or malformed
    // name is left out and the handshake goes on without it.
    if (valid_server_name(host)) SSL_set_tlsext_host_name(s, host.c_str());
    if (security.kind == HostSecurity::Kind::Pkix) {
      tls_->set_verify_mode(ssl::verify_peer);
      // Refuses certificate names with a wildcard inside a label, such as "mx*.example".
      SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Ties the certificate to this host. Without it, a valid certificate for any other name
      // would pass the chain check.
      if (SSL_set1_host(s, host.c_str()) != 1) co_return std::unexpected("cannot set the name to verify");
    } else if (security.kind == HostSecurity::Kind::Dane) {
      // Must come before the records are added, because SSL_dane_tlsa_add works only on a
      // connection with DANE enabled.
      if (SSL_dane_enable(s, host.c_str()) <= 0) co_return std::unexpected("cannot enable DANE");
      int usable = 0;
      for (const auto& r : security.tlsa) {
        // Usages 0 and 1 (PKIX-TA, PKIX-EE) do not apply to SMTP.
        if (r.usage != 2 && r.usage != 3) continue;
        // OpenSSL returns zero or less for a record it cannot use, such as one with an unknown
        // matching type or malformed data. Such a record is passed over, and the others can still
        // match.
        if (SSL_dane_tlsa_add(s, r.usage, r.selector, r.matching_type,
                              reinterpret_cast<const unsigned char*>(r.data.data()), r.data.size()) > 0)
          ++usable;
      }
      // Stops before the handshake when there is nothing to match the certificate against;
      // try_deliver reports this as a deferral.
      if (usable == 0) co_return std::unexpected("no usable TLSA records");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.tls_timeout);
    auto tuple = asio::as_tuple(asio::use_awaitable);
    auto r = co_await (tls_->async_handshake(ssl::stream_base::client, tuple) || timer.async_wait(tuple));
    if (r.index() == 1) co_return std::unexpected("TLS handshake timeout");
    auto [ec] = std::get<0>(r);
    if (ec) {
      std::string why = ec.message();
      // The handshake error says little more than that verification failed; the verify result adds
      // the actual reason, such as an expired certificate.
      long verify = SSL_get_verify_result(s);
      if (verify != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      co_return std::unexpected(why);
    }
    co_return IoResult<void>{};
  }

 private:
  asio::awaitable<IoResult<std::string>> read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Buffered bytes come first: one read can bring several lines, and those left over are
      // served without touching the socket.
      auto taken = take_reply_line(buffer_, options_.max_reply_line);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      if (*taken) co_return std::move(**taken);
      char chunk[4096];
      // Each round makes a new timer, but all of them end at the same point in time, set by
      // read_reply.
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      auto tuple = asio::as_tuple(asio::use_awaitable);
      std::variant<std::tuple<boost::system::error_code, std::size_t>, std::tuple<boost::system::error_code>> r;
      if (tls_)
        r = co_await (tls_->async_read_some(asio::buffer(chunk), tuple) || timer.async_wait(tuple));
      else
        r = co_await (plain_.async_read_some(asio::buffer(chunk), tuple) || timer.async_wait(tuple));
      if (r.index() == 1) co_return std::unexpected("reply timeout");
      auto [ec, n] = std::get<0>(r);
      if (n > 0) buffer_.append(chunk, n);
      if (ec) {
        // A peer that drops the connection without the TLS closing message shows up as
        // stream_truncated, and is reported like a plain close.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset)
          co_return std::unexpected("connection closed mid-reply");
        co_return std::unexpected("read failed: " + ec.message());
      }
    }
  }

  tcp::socket plain_;
  // Null until STARTTLS succeeds in being accepted and upgrade() runs. It refers to plain_, and
  // being declared after it, is destroyed first.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  std::string buffer_;
  const SmtpClientOptions& options_;
};

}  // namespace

std::string_view outcome_kind_name(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Delivered: return "Delivered";
    case OutcomeKind::Deferred: return "Deferred";
    case OutcomeKind::Bounced: return "Bounced";
  }
  // Reached only for a value outside the enum.
  return "Deferred";
}

// Makes the DATA payload: bare LFs become CRLF, a line that starts with a dot gets a second one,
// and the closing dot line is added. ".a\nb" becomes "..a\r\nb\r\n.\r\n", and an empty body gives
// just ".\r\n". Without the doubling, a line holding a single dot would end the message early.
std::string dot_stuff(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 16);
  bool line_start = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (line_start && c == '.') out.push_back('.');
    if (c == '\n') {
      // The CR of a CRLF pair was already copied in the step before, so one is added only for a
      // bare LF.
      if (i == 0 || body[i - 1] != '\r') out.push_back('\r');
      out.push_back('\n');
      line_start = true;
      continue;
    }
    out.push_back(c);
    line_start = false;
  }
  // The closing dot must stand on a line of its own. A body that already ends in CRLF gets no
  // extra blank line.
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Judges by wording as well as by code, since servers refuse cleartext in different ways: "530
// 5.7.0 ..." matches by its start, and "554 TLS required" by its text.
bool requires_tls(std::string_view reply) {
  std::string l = lower(reply);
  return l.starts_with("530") || l.find("starttls") != std::string::npos ||
         l.find("tls required") != std::string::npos || l.find("encryption required") != std::string::npos;
}

// Accepts the usual spellings in any letter case, with spaces around them ignored. Any other
// value, an empty one included, means on; `warn` decides only whether that is logged.
bool cleartext_fallback_from(std::string_view value, bool warn) {
  std::string v = lower(trim(value));
  if (v == "on" || v == "1" || v == "true" || v == "yes") return true;
  if (v == "off" || v == "0" || v == "false" || v == "no") return false;
  if (warn) MIRVAK_WARN(kLog, "MIRVAK_OUTBOUND_TLS_FALLBACK not recognised (on|off); using the default, on", {"value", v});
  return true;
}

bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  if (!ec) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // An empty label is refused at the start and in the middle, as in "mx..example"; the return
      // at the end refuses a trailing dot for the same reason.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // The underscore is let through although strict host name rules leave it out.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

// Returns the reason for the first bad argument, in the order EHLO name, sender, recipients, or
// none when all can be sent.
std::optional<std::string> unsendable_argument(std::string_view ehlo_name, std::string_view sender,
                                               const std::vector<std::string>& recipients) {
  if (core::breaks_command_line(ehlo_name))
    return std::string("local: the EHLO name holds CR, LF or NUL; no SMTP command was sent");
  if (core::breaks_command_line(sender))
    return std::string("local: the envelope sender holds CR, LF or NUL; no SMTP command was sent");
  for (std::size_t i = 0; i < recipients.size(); ++i)
    if (core::breaks_command_line(recipients[i]))
      return fmt::format("local: recipient {} of {} holds CR, LF or NUL; no SMTP command was sent", i + 1,
                         recipients.size());
  return std::nullopt;
}

// A null connector or trust store is replaced by the system one, so the two can be dereferenced
// without a check during delivery.
SmtpClient::SmtpClient(SmtpClientOptions options, std::shared_ptr<net::Connector> connector,
                       std::shared_ptr<const net::TrustStore> trust)
    : options_(std::move(options)),
      connector_(connector ? std::move(connector) : net::Connector::system()),
      trust_(trust ? std::move(trust) : net::TrustStore::system()),
      contexts_(std::make_unique<Contexts>()) {}

// Defined here because the compiler needs the full Contexts type to destroy the owned pointer.
SmtpClient::~SmtpClient() = default;

namespace {

// Makes one delivery attempt over one new connection. Finished holds a verdict, from the server or
// from a local rule; the other results say why there is none. `starttls_allowed` is false for the
// cleartext retry. The arguments are references held across suspensions, so the caller's values
// must live until the attempt ends.
asio::awaitable<Attempt> try_deliver(const SmtpClientOptions& options, net::Connector& connector,
                                     SmtpClient::Contexts& contexts, const net::TrustStore& trust,
                                     const std::string& host, std::uint16_t port, const HostSecurity& security,
                                     const std::string& sender, const std::vector<std::string>& recipients,
                                     const std::string& body, bool starttls_allowed) {
  const auto cmd = options.command_timeout;
  // No argument of a command may end its line early: a CR, LF or NUL in
  // the EHLO name or an address would let the text after it be read as
  // further commands (a second transaction of someone else's making). Such
  // an attempt fails for good before anything is sent.
  if (auto bad = unsendable_argument(options.ehlo_name, sender, recipients))
    co_return Attempt{Finished{OutcomeKind::Bounced, std::move(*bad)}};
  // 1. Connect.
  auto socket = co_await connector.connect(host, port, options.connect_timeout);
  if (!socket) {
    // A blocked host is kept apart from network errors so that the caller can mark the result as
    // refused.
    if (socket.error().kind == net::NetError::Kind::Blocked) co_return Attempt{Refused{socket.error().message}};
    co_return Attempt{IoError{socket.error().kind == net::NetError::Kind::Timeout ? "connect timeout"
                                                                                     : socket.error().to_string()}};
  }
  Conn conn(std::move(*socket), options);
  // Turns a refusal of the whole session or message into the verdict; result_of later copies it to
  // each recipient.
  auto refused = [](const Reply& r) { return Attempt{Finished{kind_of(r.code), r.text}}; };
  // A failed write is ignored, because the outcome is already settled wherever this is called.
  auto quit = [&]() -> asio::awaitable<void> { (void)co_await conn.write("QUIT\r\n", cmd); };

  // 2. Greeting.
  auto greeting_got = co_await conn.read_reply(cmd);
  if (!greeting_got) co_return Attempt{IoError{std::move(greeting_got.error())}};
  Reply greeting = std::move(*greeting_got);
  if (greeting.code > 399) co_return refused(greeting);
  // 3. EHLO.
  const std::string ehlo = fmt::format("EHLO {}\r\n", options.ehlo_name);
  if (auto w = co_await conn.write(ehlo, cmd); !w) co_return Attempt{IoError{std::move(w.error())}};
  auto ehlo_reply_got = co_await conn.read_reply(cmd);
  if (!ehlo_reply_got) co_return Attempt{IoError{std::move(ehlo_reply_got.error())}};
  Reply ehlo_reply = std::move(*ehlo_reply_got);
  if (ehlo_reply.code > 399) co_return refused(ehlo_reply);
  const bool offered = lower(ehlo_reply.text).find("starttls") != std::string::npos;

  // 4. TLS decision.
  bool upgrade = false;
  // Under a policy, missing TLS defers the message. It neither bounces nor goes on in cleartext.
  if (security.is_policy()) {
    // deliver_secured_on does not make its cleartext retry under a policy, so this is a second
    // barrier that keeps the rule within this function too.
    if (!starttls_allowed) {
      co_await quit();
      co_return Attempt{Finished{OutcomeKind::Deferred, fmt::format("local: TLS policy for {} forbids a cleartext attempt", host)}};
    }
    if (!offered) {
      co_await quit();
      co_return Attempt{Finished{OutcomeKind::Deferred,
                                 fmt::format("local: STARTTLS required by TLS policy but {} did not offer it", host)}};
    }
    if (auto w = co_await conn.write("STARTTLS\r\n", cmd); !w) co_return Attempt{IoError{std::move(w.error())}};
    auto r_got = co_await conn.read_reply(cmd);
    if (!r_got) co_return Attempt{IoError{std::move(r_got.error())}};
    Reply r = std::move(*r_got);
    if (r.code > 399) {
      co_await quit();
      co_return Attempt{Finished{OutcomeKind::Deferred,
                                 fmt::format("local: {} refused STARTTLS but TLS policy requires it", host)}};
    }
    upgrade = true;
  } else if (starttls_allowed && offered) {
    if (auto w = co_await conn.write("STARTTLS\r\n", cmd); !w) co_return Attempt{IoError{std::move(w.error())}};
    auto r_got = co_await conn.read_reply(cmd);
    if (!r_got) co_return Attempt{IoError{std::move(r_got.error())}};
    Reply r = std::move(*r_got);
    // Without a policy, a refused STARTTLS is no error: the session carries on in cleartext over
    // the same connection.
    upgrade = r.code <= 399;
  }

  // 5. TLS upgrade.
  if (upgrade) {
    IoResult<void> up;
    // A policy has to check the certificate against a name, which an IP address or a malformed
    // host does not give.
    if (security.is_policy() && !valid_server_name(host)) {
      // Setting `up` rather than returning sends this through the same deferral as a failed
      // handshake.
      up = std::unexpected("policy TLS: MX host is not a valid TLS server name");
    } else if (security.kind == HostSecurity::Kind::Pkix && !trust.has_anchors()) {
      up = std::unexpected("policy TLS: no system trust anchors available for PKIX validation");
    } else {
      // The context brings the general trust settings; upgrade() adds what depends on this host,
      // such as its name or TLSA records.
      ssl::context& ctx = security.kind == HostSecurity::Kind::Opportunistic ? contexts.opportunistic
                          : security.kind == HostSecurity::Kind::Dane       ? contexts.dane
                                                                             : trust.context();
      up = co_await conn.upgrade(ctx, security, host);
    }
    if (!up) {
      // Under a policy a failed handshake is a final deferral for this attempt. Without one, the
      // caller chooses between cleartext and deferring. No QUIT is sent, as the stream is no
      // longer in a usable state.
      if (security.is_policy())
        co_return Attempt{Finished{OutcomeKind::Deferred, fmt::format("local: TLS authentication to {} failed: {}", host, up.error())}};
      co_return Attempt{StarttlsFailure{up.error()}};
    }
    // What the server said before TLS does not count any more, so EHLO is sent again. The new
    // reply replaces the old one, and the checks for SMTPUTF8 and 8BITMIME below read that.
    if (auto w = co_await conn.write(ehlo, cmd); !w) co_return Attempt{IoError{std::move(w.error())}};
    auto again = co_await conn.read_reply(cmd);
    if (!again) co_return Attempt{IoError{std::move(again.error())}};
    ehlo_reply = std::move(*again);
    if (ehlo_reply.code > 399) co_return refused(ehlo_reply);
  }

  // Content the server has not said it accepts is not sent to it.
  std::string params;
  // One address with a byte from 0x80 up is enough. If the server lacks SMTPUTF8, the message
  // bounces for all its recipients, including those with plain addresses.
  bool utf8_addresses = has_8bit(sender) || std::ranges::any_of(recipients, [](const std::string& r) { return has_8bit(r); });
  if (utf8_addresses) {
    if (!offers(ehlo_reply.text, "SMTPUTF8")) {
      co_await quit();
      co_return Attempt{Finished{OutcomeKind::Bounced,
                                 fmt::format("local: {} does not accept internationalised addresses (no SMTPUTF8)", host)}};
    }
    params += " SMTPUTF8";
  }
  if (has_8bit(body)) {
    if (!offers(ehlo_reply.text, "8BITMIME")) {
      co_await quit();
      co_return Attempt{Finished{OutcomeKind::Bounced,
                                 fmt::format("local: {} does not accept 8-bit message content (no 8BITMIME)", host)}};
    }
    // Each parameter brings its own leading space, so the text can follow the closing bracket
    // directly. With both set, the command reads "MAIL FROM:<...> BODY=8BITMIME SMTPUTF8".
    params = " BODY=8BITMIME" + params;
  }

  // 6. MAIL.
  if (auto w = co_await conn.write(fmt::format("MAIL FROM:<{}>{}\r\n", sender, params), cmd); !w) co_return Attempt{IoError{std::move(w.error())}};
  auto mail_got = co_await conn.read_reply(cmd);
  if (!mail_got) co_return Attempt{IoError{std::move(mail_got.error())}};
  Reply mail = std::move(*mail_got);
  if (mail.code > 399) co_return refused(mail);
  // 7. RCPT. A refused recipient keeps its own reply; the accepted ones
  // share what the server says about the message.
  bool any_accepted = false;
  Reply last_refusal;
  std::vector<RecipientResult> results;
  // Places in `results` of the recipients the server took, which finish() fills in later.
  std::vector<std::size_t> accepted;
  results.reserve(recipients.size());
  for (const auto& rcpt : recipients) {
    if (auto w = co_await conn.write(fmt::format("RCPT TO:<{}>\r\n", rcpt), cmd); !w) co_return Attempt{IoError{std::move(w.error())}};
    auto r_got = co_await conn.read_reply(cmd);
    // A break in the connection drops the replies gathered so far: IoError carries no recipient
    // results, so the caller defers them all.
    if (!r_got) co_return Attempt{IoError{std::move(r_got.error())}};
    Reply r = std::move(*r_got);
    if (r.code < 400) {
      any_accepted = true;
      accepted.push_back(results.size());
      // Delivered is provisional here; finish() overwrites it with what becomes of the message.
      results.push_back(RecipientResult{rcpt, OutcomeKind::Delivered, {}});
    } else {
      results.push_back(RecipientResult{rcpt, kind_of(r.code), r.text});
      // Moved only after its text was copied into the result above.
      last_refusal = std::move(r);
    }
  }
  // The accepted recipients' result is the message's.
  auto finish = [&](OutcomeKind kind, std::string text) {
    for (std::size_t i : accepted) {
      results[i].kind = kind;
      results[i].text = text;
    }
    return Attempt{Finished{kind, std::move(text), std::move(results)}};
  };
  // 8. No recipient accepted.
  if (!any_accepted) {
    co_await quit();
    // The message takes the kind of the last refusal while the recipients keep their own: a 550
    // followed by a 451 gives Deferred overall, with the first recipient Bounced.
    co_return finish(kind_of(last_refusal.code), std::move(last_refusal.text));
  }
  // 9. DATA.
  if (auto w = co_await conn.write("DATA\r\n", cmd); !w) co_return Attempt{IoError{std::move(w.error())}};
  auto data_got = co_await conn.read_reply(cmd);
  if (!data_got) co_return Attempt{IoError{std::move(data_got.error())}};
  Reply data = std::move(*data_got);
  // The refusal applies to the accepted recipients; the others keep their RCPT replies.
  if (data.code > 399) co_return finish(kind_of(data.code), std::move(data.text));
  // 10. Body.
  if (auto w = co_await conn.write(dot_stuff(body), options.data_timeout); !w) co_return Attempt{IoError{std::move(w.error())}};
  auto end_got = co_await conn.read_reply(options.data_timeout);
  // If this reply is lost, nobody here can tell whether the server took the message. The attempt
  // counts as an error and is deferred, so a later try may deliver a second copy.
  if (!end_got) co_return Attempt{IoError{std::move(end_got.error())}};
  Reply end = std::move(*end_got);
  // 11. QUIT, reply not read.
  co_await quit();
  // Stricter than the earlier steps, which let any code below 400 pass: 250 is Delivered, 452
  // Deferred, and both 554 and a stray 150 are Bounced.
  OutcomeKind kind = end.code >= 200 && end.code <= 399 ? OutcomeKind::Delivered
                     : end.code >= 400 && end.code <= 499 ? OutcomeKind::Deferred
                                                          : OutcomeKind::Bounced;
  co_return finish(kind, std::move(end.text));
}

// The result of a finished attempt, with a result for every recipient: an
// attempt that ended before the recipients were named gives each of them its
// kind and text.
SmtpResult result_of(Finished f, const std::vector<std::string>& recipients) {
  SmtpResult r{f.kind, std::move(f.text), std::move(f.recipients)};
  // Differing counts mark an attempt that ended before RCPT. A greeting of 421 with three
  // recipients yields three Deferred results with the same text.
  if (r.recipients.size() != recipients.size()) {
    r.recipients.clear();
    for (const auto& rcpt : recipients) r.recipients.push_back(RecipientResult{rcpt, r.kind, r.text});
  }
  return r;
}

// The same kind and text for every recipient.
SmtpResult for_all(OutcomeKind kind, std::string text, const std::vector<std::string>& recipients) {
  // Leaves the recipient list empty so that result_of fills it in.
  return result_of(Finished{kind, std::move(text)}, recipients);
}

// A host none of whose addresses may be reached: deferred here (another
// host may take the mail), with the reason and no reply of anyone's. The
// caller, which knows the message, logs it.
SmtpResult refused_result(const std::vector<std::string>& recipients, const std::string& reason) {
  SmtpResult r = for_all(OutcomeKind::Deferred, "local: " + reason, recipients);
  r.refused = true;
  return r;
}

}  // namespace

asio::awaitable<SmtpResult> SmtpClient::deliver_secured(std::string host, HostSecurity security, std::string sender,
                                                        std::vector<std::string> recipients, std::string body) const {
  co_return co_await deliver_secured_on(std::move(host), 25, std::move(security), std::move(sender),
                                        std::move(recipients), std::move(body));
}

// Makes one attempt and, if only the opportunistic handshake failed and fallback is on, a second
// one in cleartext. The parameters are taken by value so that they live in the coroutine's frame
// while try_deliver refers to them.
asio::awaitable<SmtpResult> SmtpClient::deliver_secured_on(std::string host, std::uint16_t port, HostSecurity security,
                                                           std::string sender, std::vector<std::string> recipients,
                                                           std::string body) const {
  Attempt first = co_await try_deliver(options_, *connector_, *contexts_, *trust_, host, port, security, sender,
                                       recipients, body, true);
  if (auto* f = std::get_if<Finished>(&first)) co_return result_of(std::move(*f), recipients);
  if (auto* r = std::get_if<Refused>(&first)) co_return refused_result(recipients, r->reason);
  // A connection error is deferred at once. It does not lead to cleartext, which is kept for a
  // failed handshake.
  if (auto* e = std::get_if<IoError>(&first)) {
    MIRVAK_WARN(kLog, "smtp delivery attempt errored", {"host", host}, {"error", e->error});
    co_return for_all(OutcomeKind::Deferred, "local: " + e->error, recipients);
  }
  // The three other results have returned above, so this get cannot throw.
  const std::string tls_error = std::get<StarttlsFailure>(first).error;
  // try_deliver already finishes policy failures as deferrals. This check makes sure that a
  // delivery under a policy cannot reach the retry below.
  if (security.is_policy())
    co_return for_all(OutcomeKind::Deferred, fmt::format("local: TLS handshake to {} failed: {}", host, tls_error),
                      recipients);
  if (!options_.cleartext_fallback) {
    core::metrics::OUTBOUND_TLS_FAILED_NO_FALLBACK.inc();
    MIRVAK_WARN(kLog, "opportunistic STARTTLS failed; cleartext fallback is off, deferring", {"host", host},
                {"error", tls_error});
    co_return for_all(OutcomeKind::Deferred,
                      fmt::format("local: STARTTLS handshake to {} failed ({}) and cleartext fallback is disabled "
                                  "(MIRVAK_OUTBOUND_TLS_FALLBACK=off)",
                                  host, tls_error),
                      recipients);
  }
  MIRVAK_WARN(kLog, "opportunistic STARTTLS failed; retrying this delivery in cleartext (RFC 7435)", {"host", host},
              {"error", tls_error});
  // Starts over on a new connection. The first attempt failed before MAIL, so no part of the
  // message was sent and the retry cannot duplicate it.
  Attempt second = co_await try_deliver(options_, *connector_, *contexts_, *trust_, host, port, security, sender,
                                        recipients, body, false);
  if (auto* e = std::get_if<IoError>(&second)) {
    MIRVAK_WARN(kLog, "cleartext fallback attempt errored", {"host", host}, {"error", e->error});
    co_return for_all(OutcomeKind::Deferred,
                      fmt::format("local: STARTTLS handshake to {} failed ({}); cleartext retry failed: {}", host,
                                  tls_error, e->error),
                      recipients);
  }
  if (auto* r = std::get_if<Refused>(&second)) co_return refused_result(recipients, r->reason);
  // With STARTTLS not allowed, the attempt does not start a handshake; the case is handled so that
  // the get below is sure to find a Finished.
  if (auto* s = std::get_if<StarttlsFailure>(&second))
    co_return for_all(OutcomeKind::Deferred, fmt::format("local: TLS to {} failed: {}", host, s->error), recipients);
  SmtpResult r = result_of(std::move(std::get<Finished>(second)), recipients);
  // Counts only messages that were in fact delivered in cleartext, not each retry.
  if (r.kind == OutcomeKind::Delivered) core::metrics::OUTBOUND_TLS_FALLBACK.inc();
  // A permanent refusal that asks for TLS is not final: the handshake that
  // TLS needs is what failed.
  auto tls_wanted = [&](std::string& kind_text, OutcomeKind& kind) {
    if (kind != OutcomeKind::Bounced || !requires_tls(kind_text)) return;
    kind = OutcomeKind::Deferred;
    kind_text = fmt::format("local: {} requires TLS but the STARTTLS handshake failed ({}); remote said: {}", host,
                            tls_error, trim(kind_text));
  };
  // The message and each recipient hold their own copy of kind and text, so each is checked by
  // itself; one recipient may be deferred while another stays bounced.
  for (auto& rr : r.recipients) tls_wanted(rr.text, rr.kind);
  tls_wanted(r.text, r.kind);
  co_return r;
}

}  // namespace mirvak::mta
