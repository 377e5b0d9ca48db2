// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "admin/domains/record.hpp"
#include "auth/login.hpp"
#include "auth/oauth.hpp"
#include "auth/sasl.hpp"
#include "auth/standing.hpp"
#include "cells/digest.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/metrics.hpp"
#include "net/inherited.hpp"
#include "net/tls_policy.hpp"
#include "core/msgtext.hpp"
#include "core/unicode.hpp"
#include "smtp/accept.hpp"
#include "smtp/command.hpp"
#include "smtp/conn_internal.hpp"
#include "smtp/data.hpp"
#include "smtp/server_internal.hpp"
#include "hygiene/engine.hpp"
#include "hygiene/limits.hpp"
#include "hygiene/rbl.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::smtp {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::shared_ptr<TlsConfig> tls_from_context(std::shared_ptr<asio::ssl::context> context) {
  return std::make_shared<TlsConfig>(TlsConfig{std::move(context)});
}

std::expected<std::shared_ptr<TlsConfig>, std::string> tls_from_files(const std::string& cert_chain_pem,
                                                                      const std::string& key_pem) {
  auto tls = std::make_shared<TlsConfig>();
  tls->ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls->ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  if (!net::apply_server_tls_policy(tls->ctx->native_handle()))
    return std::unexpected(std::string("cannot apply the TLS policy"));
  tls->ctx->use_certificate_chain_file(cert_chain_pem, ec);
  if (ec) return std::unexpected("cannot load certificate chain " + cert_chain_pem + ": " + ec.message());
  tls->ctx->use_private_key_file(key_pem, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("cannot load private key " + key_pem + ": " + ec.message());
  return tls;
}

namespace {

hygiene::LimitsConfig own_limits(const SmtpConfig& c) {
  hygiene::LimitsConfig l;
  l.window_secs = static_cast<std::uint64_t>(c.auth_failure_window.count());
  l.conns_per_ip = c.max_connections_per_ip;
  l.auth_fails = c.max_auth_failures;
  l.rcpt_fails = c.max_rcpt_failures;
  return l;
}

}  // namespace

SmtpServer::SmtpServer(SmtpConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->limiter = std::make_shared<const hygiene::ConnLimiter>(own_limits(config));
  impl_->config = std::move(config);
}
SmtpServer SmtpServer::with_tls(std::shared_ptr<TlsConfig> tls) const {
  auto i = std::make_shared<Impl>(*impl_);
  i->tls = std::move(tls);
  return SmtpServer(i);
}
SmtpServer SmtpServer::with_directory(auth::Credentials credentials, bool oauth) const {
  auto i = std::make_shared<Impl>(*impl_);
  i->directory = std::move(credentials);
  i->oauth = oauth || i->directory->has_oauth();
  return SmtpServer(i);
}
SmtpServer SmtpServer::with_submission(bool on) const {
  auto i = std::make_shared<Impl>(*impl_);
  i->submission = on;
  return SmtpServer(i);
}
SmtpServer SmtpServer::with_acceptance(std::shared_ptr<Acceptance> acceptance) const {
  auto i = std::make_shared<Impl>(*impl_);
  i->acceptance = std::move(acceptance);
  return SmtpServer(i);
}
#define MIRVAK_SMTP_BUILDER(name, type, field)      \
  SmtpServer SmtpServer::name(type value) const {   \
    auto i = std::make_shared<Impl>(*impl_);        \
    i->field = std::move(value);                    \
    return SmtpServer(i);                           \
  }
MIRVAK_SMTP_BUILDER(with_switches, settings::Switches, switches)
MIRVAK_SMTP_BUILDER(with_hygiene, std::shared_ptr<const hygiene::Hygiene>, hygiene)
MIRVAK_SMTP_BUILDER(with_rbl, std::shared_ptr<const hygiene::Rbl>, rbl)
MIRVAK_SMTP_BUILDER(with_cell_router, cells::CellRegistry, cells)
MIRVAK_SMTP_BUILDER(with_relay_sink, std::shared_ptr<RelaySink>, relay_sink)
MIRVAK_SMTP_BUILDER(with_at_rest_gate, std::shared_ptr<AtRestGate>, at_rest_gate)
MIRVAK_SMTP_BUILDER(with_session_executors, SessionExecutors, session_executors)
MIRVAK_SMTP_BUILDER(with_spool, std::shared_ptr<const SpoolConfig>, spool)
MIRVAK_SMTP_BUILDER(with_conn_cap, std::shared_ptr<core::ConnCap>, conn_cap)
#undef MIRVAK_SMTP_BUILDER

SmtpServer SmtpServer::with_mailauth(std::shared_ptr<const mailauth::Verifier> verifier, bool enforce) const {
  auto i = std::make_shared<Impl>(*impl_);
  i->mailauth = std::move(verifier);
  i->mailauth_enforce = enforce;
  return SmtpServer(i);
}

SmtpServer SmtpServer::with_conn_limiter(std::shared_ptr<const hygiene::ConnLimiter> limiter) const {
  auto i = std::make_shared<Impl>(*impl_);
  if (limiter) i->limiter = std::move(limiter);
  return SmtpServer(i);
}

const SmtpConfig& SmtpServer::config() const { return impl_->config; }

bool switch_on(const SmtpServer::Impl& s, std::size_t number, bool fallback) {
  return s.switches ? s.switches->get(number) : fallback;
}
bool switch_for(const SmtpServer::Impl& s, std::size_t number, std::string_view domain, bool fallback) {
  return s.switches ? s.switches->get_for(number, domain) : fallback;
}

bool SmtpServer::switch_on(std::size_t number, bool fallback) const {
  return smtp::switch_on(*impl_, number, fallback);
}
bool SmtpServer::switch_for(std::size_t number, std::string_view domain, bool fallback) const {
  return smtp::switch_for(*impl_, number, domain, fallback);
}
bool SmtpServer::switch_any(std::size_t number, const std::vector<Recipient>& rcpts, bool fallback) const {
  if (!impl_->switches) return fallback;
  const auto& sw = *impl_->switches;
  if (number <= 3 || sw.domain_count() == 0 || rcpts.empty()) return sw.get(number);
  for (const auto& r : rcpts)
    if (sw.get_for(number, r.policy_domain())) return true;
  return false;
}

std::string Recipient::destination() const {
  std::string key;
  if (mailbox) {
    key = "m";
    key.push_back('\0');
    key += mailbox->first;
    key.push_back('\0');
    key += mailbox->second;
    return key;
  }
  if (relay) {
    key = "r";
    key.push_back('\0');
    key += relay->cell;
    key.push_back('\0');
  } else {
    key = "a";
    key.push_back('\0');
  }
  key += core::to_lower_full(local);
  key += '@';
  key += ascii_lower(domain);
  return key;
}

asio::awaitable<AcceptReply> Acceptance::accept_reply(const TransactionRecord& record, std::string message) {
  std::string line = co_await accept(record, std::move(message));
  co_return AcceptReply{std::move(line)};
}

namespace {

struct Session {
  std::string helo;
  std::optional<admin::AccountRecord> authenticated;
  // Whether the sign-in of `authenticated` still holds.
  std::optional<auth::SessionStanding> standing;
  std::optional<MailFrom> sender;
  std::string transaction_id;  // drawn at MAIL
  // DATA (or last BDAT) attempts of this transaction handed to acceptance.
  std::size_t attempts = 0;
  // One entry per destination (Recipient::destination): a repeated RCPT, or
  // a group member who is also a direct recipient, adds nothing.
  std::vector<Recipient> rcpts;
  std::set<std::string> destinations;
  // What the recipient limit counts: every recipient accepted, repeats and
  // group members included.
  std::size_t rcpt_count = 0;
  std::vector<std::string> group_forwards;
  std::vector<GroupForward> forwards;
  std::optional<std::string> bdat;
  bool bdat_oversize = false;
  // What of the BDAT message outgrew the memory kept per session.
  std::unique_ptr<BodySpool> bdat_spool;

  void reset() {
    sender.reset();
    transaction_id.clear();
    attempts = 0;
    rcpts.clear();
    destinations.clear();
    rcpt_count = 0;
    group_forwards.clear();
    forwards.clear();
    bdat.reset();
    bdat_oversize = false;
    bdat_spool.reset();
  }

  void add_rcpt(Recipient r) {
    ++rcpt_count;
    if (destinations.insert(r.destination()).second) rcpts.push_back(std::move(r));
  }
};

class SessionRunner {
 public:
  SessionRunner(std::shared_ptr<SmtpServer::Impl> server, std::shared_ptr<Conn> conn, std::string peer,
                bool loopback_listener)
      : s_(std::move(server)), conn_(std::move(conn)), peer_(std::move(peer)), loopback_(loopback_listener),
        ip_(hygiene::IpKey::parse(peer_)) {}

  asio::awaitable<void> run() {
    const auto& cfg = s_->config;
    if (!co_await reply("220 " + cfg.hostname + " Quorvel ESMTP")) co_return;
    // The session must move on within the deadline: from the greeting, from
    // each recipient accepted and from each message (or chunk) received. A
    // MAIL alone, and the commands that move nothing on, do not extend it,
    // within a transaction or outside one.
    auto mail_by = Clock::now() + cfg.mail_deadline;
    for (;;) {
      auto wait = cfg.idle_timeout;
      bool deadline_first = false, transaction_first = false;
      if (cfg.mail_deadline.count() > 0) {
        if (std::exchange(moved_on_, false)) mail_by = Clock::now() + cfg.mail_deadline;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(mail_by - Clock::now());
        if (left <= wait) {
          wait = std::max(left, std::chrono::milliseconds(1));
          deadline_first = true;
        }
      }
      if (transaction_by_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*transaction_by_ - Clock::now());
        if (left <= wait) {
          wait = std::max(left, std::chrono::milliseconds(1));
          transaction_first = true;
          deadline_first = false;
        }
      }
      auto [err, line] = co_await conn_->read_line(cfg.max_command_line, wait);
      if (err == ReadError::TimedOut) {
        if (transaction_first) {
          // Transactions begun again and again (RSET, MAIL, RCPT) without
          // a message: the bound of the transaction is not moved by them.
          static core::RefusalNote note(&core::metrics::SMTP_TRANSACTION_DEADLINE_CLOSED);
          if (auto closed = note.note())
            MIRVAK_INFO("mirvak_smtp", "smtp sessions closed: no message data begun in time after MAIL",
                        {"peer", peer_},
                        {"deadline_secs", static_cast<std::uint64_t>(
                                              std::chrono::duration_cast<std::chrono::seconds>(cfg.transaction_deadline)
                                                  .count())},
                        {"closed", *closed});
          co_await reply("421 4.4.2 mail transaction not completed in time, closing");
          co_return;
        }
        if (deadline_first) {
          static core::RefusalNote note(&core::metrics::SMTP_MAIL_DEADLINE_CLOSED);
          if (auto closed = note.note())
            MIRVAK_INFO("mirvak_smtp", "smtp sessions closed: no mail moved on in time", {"peer", peer_},
                        {"in_transaction", session_.sender.has_value()}, {"closed", *closed});
          if (session_.sender) co_await reply("421 4.4.2 mail transaction not completed in time, closing");
          else co_await reply("421 4.4.2 no mail transaction begun in time, closing");
          co_return;
        }
        co_await reply("421 4.4.2 idle timeout, closing");
        co_return;
      }
      if (err == ReadError::TooLong) {
        if (!co_await reply("500 5.5.2 line too long")) co_return;
        continue;
      }
      if (err != ReadError::None || line.empty()) co_return;
      std::string_view text = strip_crlf(line);
      if (!core::is_valid_utf8(text)) {
        if (!co_await reply("500 5.5.2 command not valid UTF-8")) co_return;
        continue;
      }
      auto [word, arg] = split_command(text);
      if (session_.standing && word != "QUIT") {
        if (auto last = co_await lost_standing(word == "MAIL" || word == "DATA" || word == "BDAT")) {
          co_await reply(*last);
          co_return;
        }
      }
      // Commands that move no mail on (and each transaction given up before
      // its data) are limited, as the deadline does not bound a client that
      // keeps starting transactions.
      const bool junk = word == "NOOP" || word == "RSET" || word == "VRFY" || word == "EHLO" || word == "HELO" ||
                        (word == "MAIL" && session_.sender.has_value()) ||
                        !(word == "STARTTLS" || word == "AUTH" || word == "MAIL" || word == "RCPT" ||
                          word == "DATA" || word == "BDAT" || word == "QUIT");
      if (junk && cfg.junk_command_limit != 0 && ++junk_ > cfg.junk_command_limit) {
        static core::RefusalNote note(&core::metrics::SMTP_JUNK_CLOSED);
        if (auto closed = note.note())
          MIRVAK_INFO("mirvak_smtp", "smtp sessions closed: too many commands that moved no mail on", {"peer", peer_},
                      {"limit", cfg.junk_command_limit}, {"closed", *closed});
        co_await reply("421 4.7.0 too many commands without mail, closing");
        co_return;
      }
      bool go_on = true;
      if (word == "EHLO") go_on = co_await ehlo(arg);
      else if (word == "HELO") {
        session_.helo = std::string(helo_name(arg));
        session_.reset();
        go_on = co_await reply("250 " + cfg.hostname);
      } else if (word == "STARTTLS") go_on = co_await starttls();
      else if (word == "AUTH") go_on = co_await auth(std::string(arg));
      else if (word == "MAIL") {
        go_on = co_await mail(arg);
        // The first transaction begun since the last message starts the
        // bound; giving it up and beginning another does not move it.
        if (session_.sender && !transaction_by_ && cfg.transaction_deadline.count() > 0)
          transaction_by_ = Clock::now() + cfg.transaction_deadline;
      }
      else if (word == "RCPT") {
        in_rcpt_ = true;
        go_on = co_await rcpt(arg);
        in_rcpt_ = false;
      }
      else if (word == "DATA") go_on = co_await data();
      else if (word == "BDAT") go_on = co_await bdat(arg);
      else if (word == "RSET") {
        session_.reset();
        go_on = co_await reply("250 2.0.0 OK");
      } else if (word == "NOOP") go_on = co_await reply("250 2.0.0 OK");
      else if (word == "VRFY") go_on = co_await reply("252 2.0.0 send some mail, we'll try");
      else if (word == "QUIT") {
        co_await reply("221 2.0.0 bye");
        co_return;
      } else go_on = co_await reply("500 5.5.2 command not recognized");
      if (!go_on) co_return;
    }
  }

 private:
  asio::awaitable<bool> reply(std::string_view text) {
    // An accepted recipient moves the session on.
    if (in_rcpt_ && text.starts_with('2')) moved_on_ = true;
    std::string out(text);
    out += "\r\n";
    co_return co_await conn_->write(out, s_->config.idle_timeout);
  }

  // The last reply of an authenticated session whose sign-in no longer
  // holds (auth/standing.hpp); none while it holds. `now`: the check of a
  // MAIL, DATA or BDAT and of a message about to be handed on, which reads
  // the store unless nothing in the registry changed since the last read;
  // any other command reads at most once per interval.
  asio::awaitable<std::optional<std::string>> lost_standing(bool now) {
    if (!session_.standing) co_return std::nullopt;
    using V = auth::SessionStanding::Verdict;
    const V v = now ? co_await session_.standing->check_now() : co_await session_.standing->check(false);
    if (v == V::Good) co_return std::nullopt;
    MIRVAK_INFO("mirvak_smtp::auth", "submission session closed: its sign-in no longer holds",
                {"user", core::logsafe::Addr(session_.authenticated ? session_.authenticated->address : std::string())
                             .to_string()},
                {"reason", auth::SessionStanding::text(v)});
    co_return "421 4.7.0 " + std::string(auth::SessionStanding::text(v)) + ", closing";
  }

  // AUTH is offered and taken on TLS, and on cleartext only where the
  // listener accepts loopback connections alone and no TLS is configured.
  bool auth_allowed_here() const { return conn_->is_tls() || (!s_->tls && loopback_); }

  asio::awaitable<bool> ehlo(std::string_view arg) {
    const auto& cfg = s_->config;
    session_.helo = std::string(helo_name(arg));
    session_.reset();
    std::string out = "250-" + cfg.hostname + " greets you\r\n250-PIPELINING\r\n250-SIZE " +
                      std::to_string(cfg.max_message_bytes) +
                      "\r\n250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n250-SMTPUTF8\r\n250-CHUNKING\r\n";
    if (s_->tls && !conn_->is_tls()) out += "250-STARTTLS\r\n";
    if (s_->submission && auth_allowed_here())
      out += (s_->directory && s_->oauth) ? "250-AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER\r\n" : "250-AUTH PLAIN LOGIN\r\n";
    out += "250 OK\r\n";
    co_return co_await conn_->write(out, cfg.idle_timeout);
  }

  asio::awaitable<bool> starttls() {
    // A refused STARTTLS changes nothing: commands pipelined behind it
    // are read and answered as usual.
    if (!s_->tls) co_return co_await reply("502 5.5.1 STARTTLS not offered");
    if (conn_->is_tls()) co_return co_await reply("503 5.5.1 already in TLS");
    const bool ready = co_await reply("220 2.0.0 ready to start TLS");
    if (!ready) co_return false;
    const bool upgraded = co_await conn_->upgrade_tls(s_->tls, s_->config.tls_handshake_timeout);
    if (!upgraded) co_return false;
    // The session starts over: the client must greet again.
    session_.helo.clear();
    session_.reset();
    co_return true;
  }

  // One SASL continuation line; none when the session must end.
  asio::awaitable<std::optional<std::string>> continuation(std::string_view prompt, bool& too_long) {
    too_long = false;
    if (!co_await reply(prompt)) co_return std::nullopt;
    auto [err, line] = co_await conn_->read_line(s_->config.max_auth_line, s_->config.idle_timeout);
    if (err == ReadError::TooLong) {
      too_long = true;
      co_return std::string();
    }
    if (err == ReadError::TimedOut) {
      co_await reply("421 4.4.2 idle timeout, closing");
      co_return std::nullopt;
    }
    if (err != ReadError::None || line.empty()) co_return std::nullopt;
    co_return std::string(strip_crlf(line));
  }

  asio::awaitable<bool> auth(std::string arg) {
    if (!s_->directory) co_return co_await reply("502 5.5.1 AUTH not available");
    if (!s_->submission) co_return co_await reply("503 5.5.1 AUTH is for the submission port");
    if (!auth_allowed_here()) co_return co_await reply("530 5.7.0 STARTTLS first");
    if (session_.authenticated) co_return co_await reply("503 5.5.1 already authenticated");
    std::size_t sp = 0;
    while (sp < arg.size() && !is_smtp_space(arg[sp])) ++sp;
    const std::string mech = ascii_upper(arg.substr(0, sp));
    std::optional<std::string> initial;
    if (sp < arg.size()) initial = std::string(trim(std::string_view(arg).substr(sp)));
    if (initial && initial->empty()) initial.reset();
    bool too_long = false;
    const std::string line_too_long = "500 5.5.6 authentication exchange line is too long";

    std::string user, secret;
    bool bearer = false;
    if (mech == "PLAIN") {
      std::string resp;
      if (initial) resp = *initial;
      else {
        auto r = co_await continuation("334 ", too_long);
        if (!r) co_return false;
        if (too_long) co_return co_await reply(line_too_long);
        resp = *r;
      }
      if (resp == "*") co_return co_await reply("501 5.7.0 cancelled");
      auto d = decode_auth_plain(resp);
      if (!d) co_return co_await reply("501 5.5.2 cannot decode credentials");
      if (auth::plain_authzid_foreign(resp))
        co_return co_await reply("535 5.7.8 the authorization identity must be empty or the login name");
      user = d->first;
      secret = d->second;
    } else if (mech == "LOGIN") {
      auto u = co_await continuation("334 VXNlcm5hbWU6", too_long);
      if (!u) co_return false;
      if (too_long) co_return co_await reply(line_too_long);
      if (*u == "*") co_return co_await reply("501 5.7.0 cancelled");
      auto p = co_await continuation("334 UGFzc3dvcmQ6", too_long);
      if (!p) co_return false;
      if (too_long) co_return co_await reply(line_too_long);
      if (*p == "*") co_return co_await reply("501 5.7.0 cancelled");
      auto du = b64_utf8(*u), dp = b64_utf8(*p);
      if (!du || !dp) co_return co_await reply("501 5.5.2 cannot decode credentials");
      user = *du;
      secret = *dp;
    } else if (mech == "XOAUTH2" || mech == "OAUTHBEARER") {
      if (!s_->oauth) co_return co_await reply("504 5.5.4 mechanism not supported");
      std::string resp;
      if (initial) resp = *initial;
      else {
        auto r = co_await continuation("334 ", too_long);
        if (!r) co_return false;
        if (too_long) co_return co_await reply(line_too_long);
        resp = *r;
      }
      if (resp == "*") co_return co_await reply("501 5.7.0 cancelled");
      auto b = auth::parse_sasl_bearer(mech, resp);
      if (!b) co_return co_await reply("501 5.5.2 cannot decode credentials");
      user = b->user;
      secret = b->token;
      bearer = true;
    } else {
      co_return co_await reply("504 5.5.4 mechanism not supported");
    }

    if (ip_ && s_->limiter->auth_blocked(*ip_, Clock::now())) co_return co_await reply("454 4.7.0 too many failed attempts, try later");
    auto outcome = co_await auth::verify_login(*s_->directory, user, secret, bearer, auth::AuthSurface::Smtp, peer_);
    if (!outcome) {
      if (auth::hash_busy(outcome.error())) co_return co_await reply("451 4.3.0 server busy, try later");
      MIRVAK_WARN("mirvak_smtp::auth", "auth backend unavailable", {"error", outcome.error().to_string()});
      co_return co_await reply("451 4.3.0 directory unavailable, try later");
    }
    using K = auth::AuthOutcome::Kind;
    switch (outcome->kind) {
      case K::Ok:
        session_.authenticated = *outcome->account;
        session_.standing =
            co_await auth::SessionStanding::open(*s_->directory, outcome->account->address, std::move(secret), bearer);
        MIRVAK_INFO("mirvak_smtp::auth", "auth ok", {"user", core::logsafe::Addr(outcome->account->address).to_string()});
        co_return co_await reply("235 2.7.0 authenticated");
      case K::BadCredentials:
        if (ip_) s_->limiter->record_auth_failure(*ip_, Clock::now());
        co_return co_await reply("535 5.7.8 authentication failed");
      case K::Locked:
        co_return co_await reply("454 4.7.0 account temporarily locked");
      case K::PasswordLocked:
        co_return co_await reply("454 4.7.0 password locked for logins from this network, try later");
      case K::TotpRequired:
        co_return co_await reply("535 5.7.8 this account uses two-factor authentication; use an application password");
      case K::WrongScope:
        co_return co_await reply("535 5.7.8 that application password is not valid for mail");
      case K::DirectoryUnavailable:
        co_return co_await reply("454 4.7.0 the directory is unavailable, try later");
    }
    co_return co_await reply("535 5.7.8 authentication failed");
  }

  asio::awaitable<bool> mail(std::string_view arg) {
    auto parsed = parse_mail_from(arg);
    if (auto* e = std::get_if<std::string>(&parsed)) co_return co_await reply(*e);
    auto& m = std::get<MailFrom>(parsed);
    if (m.size && *m.size > s_->config.max_message_bytes)
      co_return co_await reply("552 5.3.4 message exceeds size limit");
    if (s_->submission) {
      if (!session_.authenticated) co_return co_await reply("530 5.7.0 authentication required");
      // Outside ASCII only the stored (small) form is the account's.
      const std::string lower = ascii_lower(m.path);
      const auto& a = *session_.authenticated;
      bool owned = !lower.empty() && lower == a.address;
      for (const auto& alias : a.aliases) owned = owned || (!lower.empty() && lower == alias);
      if (!owned) co_return co_await reply("553 5.7.1 sender not owned by authenticated user");
    }
    if (!s_->submission) {
      if (auto refusal = co_await inbound_sender_checks(m.path)) co_return co_await reply(*refusal);
    }
    session_.reset();
    session_.sender = std::move(m);
    session_.transaction_id = core::hex_encode(core::random_bytes(16));
    co_return co_await reply("250 2.1.0 OK");
  }

  // Blocklists and greylisting of the inbound server; the refusal reply, if any.
  asio::awaitable<std::optional<std::string>> inbound_sender_checks(const std::string& path) {
    const auto& s = *s_;
    if (s.rbl && switch_on(s, kRblEnabled, true) && ip_) {
      auto listed = co_await s.rbl->check(peer_);
      if (listed.kind == hygiene::RblOutcome::Kind::Listed) {
        if (switch_on(s, kRblEnforce, s.rbl->config().enforce)) {
          core::metrics::RBL_REFUSED.inc();
          MIRVAK_INFO("mirvak_smtp::mail", "rbl: refusing listed source", {"peer", peer_}, {"zone", listed.zone},
                      {"code", listed.answer});
          co_return "554 5.7.1 service refused: " + peer_ + " is listed by " + listed.zone;
        }
        MIRVAK_INFO("mirvak_smtp::mail", "rbl: listed source (observe; enforce would refuse)", {"peer", peer_},
                    {"zone", listed.zone}, {"code", listed.answer});
      }
    }
    if (s.hygiene && s.hygiene->greylisting() && switch_on(s, kHygieneEnabled, true) &&
        switch_on(s, kHygieneGreylist, true) && !hygiene::sender_domain(path).empty()) {
      if (co_await s.hygiene->connection_check(peer_, path) == hygiene::Verdict::Greylist)
        co_return std::string("451 4.7.1 greylisted, please retry later");
    }
    co_return std::nullopt;
  }

  // The domain index entry of a recipient's domain. A domain whose
  // ownership is not proved yet is not hosted as far as mail is concerned:
  // any tenant can add a name, only its owner can publish the proof.
  // `holder` takes the tenant the entry names.
  enum class DomainAcceptance { Hosted, NotHosted, Disabled, Unproved };
  asio::awaitable<kv::Result<DomainAcceptance>> domain_acceptance(const std::string& domain, std::string& holder) {
    auto read = co_await s_->directory->registry().database().run(
        [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
          co_return co_await tr.get(store::Keyspace::domain_index(domain), true);
        });
    if (!read) co_return std::unexpected(read.error());
    if (!*read) co_return DomainAcceptance::NotHosted;
    const admin::StoredDomainRouting routing = admin::stored_domain_routing(**read);
    holder = routing.tenant;
    if (!routing.ownership_verified) co_return DomainAcceptance::Unproved;
    if (routing.disabled) co_return DomainAcceptance::Disabled;
    co_return DomainAcceptance::Hosted;
  }

  asio::awaitable<bool> rcpt(std::string_view arg) {
    const auto& cfg = s_->config;
    if (!session_.sender) co_return co_await reply("503 5.5.1 need MAIL first");
    if (session_.rcpt_count >= cfg.max_recipients) co_return co_await reply("452 4.5.3 too many recipients");
    auto a = arg_after_colon(arg);
    if (!a) co_return co_await reply("501 5.1.3 bad recipient path");
    std::string_view bare = trim(*a);
    while (bare.starts_with('<')) bare.remove_prefix(1);
    while (bare.ends_with('>')) bare.remove_suffix(1);
    if (ascii_lower(trim(bare)) == "postmaster") {
      Recipient pm;
      pm.local = "postmaster";
      pm.domain = ascii_lower(cfg.hostname);
      session_.add_rcpt(std::move(pm));
      co_return co_await reply("250 2.1.5 OK");
    }
    auto p = parse_path(*a);
    if (!p || p->null()) co_return co_await reply("501 5.1.3 bad recipient path");
    Recipient r;
    r.local = p->local;
    r.domain = core::to_lower_full(p->domain);
    if (s_->submission) {
      // Submission routes each address itself (repeats included).
      ++session_.rcpt_count;
      // A distribution group fans out here as on the inbound listener (its
      // posting policy checked against the envelope sender); its members
      // become recipients, those without an account here as plain addresses
      // that the submission pipeline routes like any other.
      if (s_->directory) {
        const std::string lookup = core::to_lower_full(r.local) + "@" + r.domain;
        const std::string sender_tenant = session_.authenticated ? session_.authenticated->tenant_id : std::string();
        auto group =
            co_await expand_group_rcpt(s_->directory->registry(), lookup, session_.sender->path, sender_tenant);
        if (group.kind == GroupRcpt::Kind::Refused) co_return co_await reply(group.reply);
        if (group.kind == GroupRcpt::Kind::Expanded) {
          const std::size_t local_n = group.rcpts.size();
          const std::size_t remote_n = group.forward ? group.forward->remote.size() : 0;
          for (auto& member : group.rcpts) session_.rcpts.push_back(std::move(member));
          if (group.forward)
            for (const auto& m : group.forward->remote)
              if (auto mp = parse_path(m); mp && !mp->null()) {
                Recipient member;
                member.local = mp->local;
                member.domain = core::to_lower_full(mp->domain);
                session_.rcpts.push_back(std::move(member));
              }
          MIRVAK_INFO("mirvak_smtp::rcpt", "expanded a distribution group",
                      {"group", core::logsafe::Addr(lookup).to_string()}, {"local", local_n}, {"remote", remote_n});
          core::metrics::GROUP_EXPANDED.inc();
          co_return co_await reply("250 2.1.5 OK");
        }
      }
      session_.rcpts.push_back(std::move(r));
      co_return co_await reply("250 2.1.5 OK");
    }
    const bool verify = switch_for(*s_, kVerifyRecipients, r.domain, cfg.verify);
    bool relayed = false;
    if (s_->cells) {
      auto routed = co_await route_rcpt(*s_, r, verify);
      if (routed.kind == RouteStep::Kind::Answered) co_return co_await reply(routed.reply);
      relayed = routed.kind == RouteStep::Kind::Relayed;
    }
    if (s_->directory && !relayed) {
      // The ownership check holds with verification off too: that switch
      // skips the domain check, it does not hand an unproved domain's mail
      // to whoever added it.
      std::string holder;
      auto acceptance = co_await domain_acceptance(r.domain, holder);
      if (!acceptance) {
        MIRVAK_WARN("mirvak_smtp::rcpt", "recipient verify unavailable", {"error", acceptance.error().message()});
        co_return co_await reply("451 4.3.0 directory unavailable, try later");
      }
      if (*acceptance == DomainAcceptance::Unproved || (verify && *acceptance == DomainAcceptance::NotHosted))
        co_return co_await reply("550 5.7.1 relay access denied: " + r.domain + " is not hosted here");
      if (verify && *acceptance == DomainAcceptance::Disabled)
        co_return co_await reply("550 5.2.1 mail for " + r.domain + " is not being accepted (domain disabled)");
      const auto& reg = s_->directory->registry();
      const std::string lookup = core::to_lower_full(r.local) + "@" + r.domain;
      auto group = co_await expand_group_rcpt(reg, lookup, session_.sender->path);
      if (group.kind == GroupRcpt::Kind::Refused) co_return co_await reply(group.reply);
      if (group.kind == GroupRcpt::Kind::Expanded) {
        const std::size_t local_n = group.rcpts.size();
        const std::size_t remote_n = group.forward ? group.forward->remote.size() : 0;
        for (auto& member : group.rcpts) session_.add_rcpt(std::move(member));
        // A group named twice forwards once.
        bool forwarded = false;
        if (group.forward)
          for (const auto& f : session_.forwards) forwarded = forwarded || f.stamp == group.forward->stamp;
        if (group.forward && !forwarded) {
          for (const auto& m : group.forward->remote) session_.group_forwards.push_back(m);
          session_.forwards.push_back(std::move(*group.forward));
        }
        MIRVAK_INFO("mirvak_smtp::rcpt", "expanded a distribution group",
                    {"group", core::logsafe::Addr(lookup).to_string()}, {"local", local_n}, {"remote", remote_n});
        core::metrics::GROUP_EXPANDED.inc();
        co_return co_await reply("250 2.1.5 OK");
      }
      // The account, or the account of the address without its sub-address.
      auto account = co_await reg.account_by_address(lookup);
      std::string detail;
      if (account && !*account) {
        // The return path of mail sent on for an account (its bounces, and
        // replies to it) leads back to that account, sub-addressing on or off.
        if (auto back = core::forward_return_owner(lookup)) {
          account = co_await reg.account_by_address(*back);
          if (account && *account) detail = "fwd";
        }
      }
      if (account && !*account && switch_for(*s_, kSubaddress, r.domain, true)) {
        if (auto base = cells::detail::base_address(lookup)) {
          auto plus = lookup.find('+');
          detail = lookup.substr(plus + 1, lookup.rfind('@') - plus - 1);
          account = co_await reg.account_by_address(*base);
        }
      }
      if (!account) {
        MIRVAK_WARN("mirvak_smtp::rcpt", "account resolve unavailable", {"error", account.error().to_string()});
        co_return co_await reply("451 4.3.0 directory unavailable, try later");
      }
      // An account of another tenant than the domain's (one made under a
      // claim that gave way to a proof) takes no mail for that domain.
      if (*account && !holder.empty() && (*account)->tenant_id != holder)
        account = std::optional<admin::AccountRecord>{};
      if (*account) {
        const auto& acc = **account;
        if (verify && (acc.status == admin::AccountStatus::Suspended || acc.status == admin::AccountStatus::Deleted))
          co_return co_await reply("550 5.2.1 mailbox unavailable (disabled)");
        // The recipient takes the account's address when it is a valid
        // path; it goes to the account's mailbox either way.
        if (auto ap = parse_path(acc.address); ap && !ap->null()) {
          r.local = ap->local;
          r.domain = ascii_lower(ap->domain);
        }
        r.mailbox = std::pair{acc.tenant_id, acc.address};
        r.detail = detail;
        r.coexistence = acc.coexistence;
        auto trap = acc.settings.get("spam.trap");
        r.spam_trap = trap && trap->value.is_bool() && trap->value.as_bool();
      } else if (ascii_lower(r.local) != "postmaster") {
        // No account, no group: acceptance would have no mailbox for it, so
        // it is refused here, also with verification off (which skips only
        // the domain check and the refusal of disabled accounts). Answering
        // 250 now would cost the message of every other recipient later.
        // Harvesting addresses one refusal at a time gets slow.
        if (ip_) {
          const auto now = Clock::now();
          s_->limiter->record_rcpt_failure(*ip_, now);
          if (s_->limiter->rcpt_blocked(*ip_, now)) {
            core::metrics::RCPT_FAIL_LIMITED.inc();
            asio::steady_timer tarpit(co_await asio::this_coro::executor, cfg.rcpt_tarpit);
            co_await tarpit.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        }
        co_return co_await reply("550 5.1.1 no such user");
      }
    }
    if (auto refusal = co_await at_rest_step(*s_, r)) co_return co_await reply(*refusal);
    session_.add_rcpt(std::move(r));
    co_return co_await reply("250 2.1.5 OK");
  }

  enum class DataOutcome { Message, TooBig, BareCr, Unavailable, NoSpace, Error };

  // Room kept in front of a loaded body for the fields acceptance puts on
  // top (trace, authentication results), so that they go in without a
  // second copy of the message.
  static constexpr std::size_t kHeadroom = 64 * 1024;

  static constexpr std::string_view kUnavailable = "452 4.3.1 insufficient system resources, try later";

  // A full spool disk is answered as a full store disk is.
  static std::string spool_disk_full() {
    return delivery_refusal(store::StoreError::blob_no_space("no space left for the message spool"));
  }

  // The store refuses writes near a full disk and the transaction has a
  // recipient whose copy it would take (every one but those relayed to
  // another cell).
  bool store_refuses() const {
    if (!s_->spool || !s_->spool->store_refusing) return false;
    const bool stored = std::any_of(session_.rcpts.begin(), session_.rcpts.end(),
                                    [](const Recipient& r) { return !r.relay; });
    return stored && s_->spool->store_refusing();
  }

  // The message's text, whole in memory (with its hold on the budget), or
  // why not.
  struct Body {
    Body() = default;
    explicit Body(DataOutcome o, std::string t = {}, core::BudgetHold h = {})
        : outcome(o), text(std::move(t)), hold(std::move(h)) {}
    DataOutcome outcome = DataOutcome::Error;
    std::string text;
    core::BudgetHold hold;
  };

  asio::awaitable<Body> loaded(BodySpool& spool, std::string tail) {
    // A body that stayed in memory and is small takes nothing from the
    // budget: handed on as it is.
    if (spool.spooled() == 0 && !spool.failed() && (!s_->spool || tail.size() <= s_->spool->memory_max))
      co_return Body{DataOutcome::Message, std::move(tail)};
    auto got = co_await spool.load(std::move(tail), kHeadroom);
    if (!got)
      co_return Body{got.error() == BodySpool::LoadError::NoSpace ? DataOutcome::NoSpace : DataOutcome::Unavailable};
    co_return Body{DataOutcome::Message, std::move(got->message), std::move(got->hold)};
  }

  asio::awaitable<Body> read_data() {
    const auto& cfg = s_->config;
    DataReader reader(cfg.max_message_bytes);
    BodySpool spool(s_->spool);
    for (;;) {
      auto [err, line] = co_await conn_->read_line(cfg.max_data_line, cfg.data_timeout);
      if (err == ReadError::TooLong) {
        reader.too_long(line);
        spool.clear();
        continue;
      }
      if (err == ReadError::TimedOut) {
        co_await reply("421 4.4.2 timeout while receiving message data, closing");
        co_return Body{};
      }
      // The end of input (a partial last line included) ends the session:
      // nothing of the message is kept.
      if (err != ReadError::None || line.empty()) co_return Body{};
      if (!reader.line(line)) {
        if (reader.outcome() != DataReader::Outcome::Message) {
          spool.clear();
        } else if (spool.should_spill(reader.pending())) {
          // Once the spool has failed the rest is read and dropped: the
          // message is answered with a temporary failure at its end.
          if (spool.failed()) (void)reader.take_pending();
          else (void)co_await spool.spill(reader.take_pending());
        }
        continue;
      }
      switch (reader.outcome()) {
        case DataReader::Outcome::BareCr: co_return Body{DataOutcome::BareCr};
        case DataReader::Outcome::TooBig: co_return Body{DataOutcome::TooBig};
        case DataReader::Outcome::Message: break;
      }
      co_return co_await loaded(spool, reader.take());
    }
  }

  asio::awaitable<bool> data() {
    if (session_.bdat) co_return co_await reply("503 5.5.1 BDAT transaction in progress");
    if (session_.rcpts.empty()) co_return co_await reply("503 5.5.1 need RCPT first");
    if (store_refuses()) {
      // Answered now as it would be at the end of the data, which then
      // takes no room on the store's full disk.
      session_.reset();
      const std::string refusal = spool_disk_full();
      co_return co_await reply(refusal);
    }
    if (!co_await reply("354 end with <CRLF>.<CRLF>")) co_return false;
    transaction_by_.reset();  // the message's data has begun: its own time limits hold
    Body body = co_await read_data();
    received_mail();
    switch (body.outcome) {
      case DataOutcome::Error:
        co_return false;
      case DataOutcome::TooBig:
        session_.reset();
        co_return co_await reply("552 5.3.4 message exceeds size limit");
      case DataOutcome::BareCr:
        session_.reset();
        co_return co_await reply("554 5.6.0 bare CR in message data (RFC 5321 requires CRLF line endings)");
      case DataOutcome::Unavailable:
        session_.reset();
        co_return co_await reply(kUnavailable);
      case DataOutcome::NoSpace: {
        session_.reset();
        const std::string refusal = spool_disk_full();
        co_return co_await reply(refusal);
      }
      case DataOutcome::Message:
        break;
    }
    co_return co_await accept_message(std::move(body.text));
  }

  // Reads `n` octets of a BDAT chunk into the transaction's message, in
  // pieces, spooling what outgrows the memory kept per session.
  asio::awaitable<ReadError> read_chunk(std::uint64_t n, bool keep) {
    const auto& cfg = s_->config;
    constexpr std::uint64_t kPiece = 1 << 20;
    while (n > 0) {
      const std::uint64_t step = std::min(n, kPiece);
      auto err = co_await conn_->read_exact(step, cfg.data_timeout, [&](std::string_view piece) {
        if (!keep) return;
        const std::uint64_t spooled = session_.bdat_spool ? session_.bdat_spool->spooled() : 0;
        const std::size_t room = cfg.max_message_bytes > spooled ? cfg.max_message_bytes - spooled : 0;
        append_chunk(*session_.bdat, session_.bdat_oversize, piece, room);
      });
      if (err != ReadError::None) co_return err;
      n -= step;
      if (!keep) continue;
      if (session_.bdat_oversize) {
        if (session_.bdat_spool) session_.bdat_spool->clear();
        continue;
      }
      if (!session_.bdat_spool) session_.bdat_spool = std::make_unique<BodySpool>(s_->spool);
      if (session_.bdat_spool->should_spill(session_.bdat->size())) {
        std::string piece = std::exchange(*session_.bdat, std::string());
        if (!session_.bdat_spool->failed()) (void)co_await session_.bdat_spool->spill(std::move(piece));
      }
    }
    co_return ReadError::None;
  }

  asio::awaitable<bool> bdat(std::string_view arg) {
    const auto& cfg = s_->config;
    auto a = parse_bdat(arg);
    if (!a) co_return co_await reply("501 5.5.4 syntax: BDAT <count> [LAST]");
    if (a->extra) {
      // The size parses, so the chunk's bytes follow: they are read and
      // dropped (never taken as commands), and the transaction has failed:
      // later chunks of it are read and dropped too (RFC 3030).
      auto err = co_await conn_->read_exact(a->size, cfg.data_timeout, [](std::string_view) {});
      if (err == ReadError::TimedOut) {
        co_await reply("421 4.4.2 timeout while receiving message data, closing");
        co_return false;
      }
      if (err != ReadError::None) co_return false;
      session_.reset();
      co_return co_await reply("501 5.5.4 syntax: BDAT <count> [LAST]");
    }
    if (!session_.bdat) {
      session_.bdat.emplace();
      session_.bdat_oversize = false;
      session_.bdat_spool.reset();
    }
    const bool keep = !session_.rcpts.empty();
    // The time spent reading a chunk is the data's, not the transaction's.
    const auto chunk_began = Clock::now();
    auto err = co_await read_chunk(a->size, keep);
    if (transaction_by_) *transaction_by_ += Clock::now() - chunk_began;
    if (err == ReadError::TimedOut) {
      co_await reply("421 4.4.2 timeout while receiving message data, closing");
      co_return false;
    }
    if (err != ReadError::None) co_return false;
    if (!keep) {
      if (a->last) session_.reset();
      co_return co_await reply("503 5.5.1 need RCPT first");
    }
    received_mail();
    if (!a->last)
      co_return co_await reply(session_.bdat_oversize ? "552 5.3.4 message exceeds size limit" : "250 2.0.0 chunk received");
    transaction_by_.reset();  // the last chunk: the message is whole
    if (session_.bdat_oversize) {
      session_.reset();
      co_return co_await reply("552 5.3.4 message exceeds size limit");
    }
    std::string tail = std::move(*session_.bdat);
    session_.bdat.reset();
    auto spool = std::move(session_.bdat_spool);
    if (!spool) spool = std::make_unique<BodySpool>(s_->spool);
    Body body = co_await loaded(*spool, std::move(tail));
    spool.reset();
    if (body.outcome != DataOutcome::Message) {
      session_.reset();
      // (The text is named first: GCC 12 mishandles a temporary made by ?:
      // in a co_await.)
      const std::string refusal = body.outcome == DataOutcome::NoSpace ? spool_disk_full() : std::string(kUnavailable);
      co_return co_await reply(refusal);
    }
    co_return co_await accept_message(std::move(body.text));
  }

  asio::awaitable<bool> accept_message(std::string msg) {
    // The sign-in may have ended while the message came in.
    if (auto last = co_await lost_standing(true)) {
      session_.reset();
      co_await reply(*last);
      co_return false;
    }
    TransactionRecord rec;
    rec.transaction_id = session_.transaction_id;
    rec.first_attempt = !session_.transaction_id.empty() && session_.attempts++ == 0;
    rec.client_addr = peer_;
    rec.helo = session_.helo;
    rec.tls = conn_->is_tls();
    {
      auto params = conn_->tls_params();
      rec.tls_version = std::move(params.version);
      rec.tls_cipher = std::move(params.cipher);
      rec.tls_group = std::move(params.group);
    }
    if (session_.authenticated) rec.authenticated = session_.authenticated->address;
    rec.sender = session_.sender ? session_.sender->path : std::string();
    rec.smtputf8 = session_.sender && session_.sender->smtputf8;
    rec.eight_bit = session_.sender && session_.sender->eight_bit;
    rec.rcpts = session_.rcpts;
    rec.group_forwards = session_.group_forwards;
    rec.forwards = session_.forwards;
    // (No co_await inside ?: here: GCC 12 miscompiles it.)
    AcceptReply answer{"451 4.3.2 message acceptance is not available, try later"};
    if (s_->acceptance) answer = co_await s_->acceptance->accept_reply(rec, std::move(msg));
    if (!answer.keep_transaction) session_.reset();
    co_return co_await reply(answer.line);
  }

  // Message data came in: the session has moved on, and the commands that
  // moved nothing on before it are forgiven.
  void received_mail() {
    moved_on_ = true;
    junk_ = 0;
  }

  std::shared_ptr<SmtpServer::Impl> s_;
  std::shared_ptr<Conn> conn_;
  std::string peer_;
  bool loopback_;
  bool moved_on_ = false;      // since the deadline was last set
  // When the transactions begun since the last message must have begun
  // its data (none: no transaction since).
  std::optional<Clock::time_point> transaction_by_;
  bool in_rcpt_ = false;       // a RCPT is being answered
  std::uint64_t junk_ = 0;     // commands that moved nothing on, since the last message
  std::optional<hygiene::IpKey> ip_;  // none when the peer address is not an IP address
  Session session_;
};

asio::awaitable<void> serve(std::shared_ptr<SmtpServer::Impl> server, tcp::socket sock, bool implicit_tls,
                            bool loopback) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : ep.address().to_string();
  // The server-wide cap first: past it every client is refused alike, so
  // that connections held open cannot take the descriptors every other
  // service (and the store) needs.
  std::optional<core::ConnSlot> slot;
  if (server->conn_cap) {
    slot = server->conn_cap->try_take();
    if (!slot) {
      static core::RefusalNote note(&core::metrics::CONN_CAP_REFUSED_SMTP);
      if (auto refused = note.note())
        MIRVAK_WARN("mirvak_smtp", "smtp connections refused: the server-wide connection cap is reached; clients are told to try later",
                    {"max", server->conn_cap->max()}, {"refused", *refused});
      auto conn = std::make_shared<Conn>(std::move(sock));
      co_await conn->write("421 4.3.2 too many connections, try later\r\n", std::chrono::seconds(5));
      conn->close();
      co_return;
    }
  }
  std::optional<hygiene::ConnGuard> guard;
  if (auto ip = hygiene::IpKey::parse(peer)) {
    auto admitted = server->limiter->try_connect(*ip, Clock::now());
    if (auto* refusal = std::get_if<hygiene::ConnRefusal>(&admitted)) {
      static core::RefusalNote note(&core::metrics::ADDR_CAP_REFUSED_SMTP);
      if (auto refused = note.note())
        MIRVAK_INFO("mirvak_smtp", "smtp connections refused by the per-address limiter; clients are told to try later",
                    {"peer", peer}, {"refusal", hygiene::to_string(*refusal)}, {"refused", *refused});
      // Written on the raw stream, under a short time limit, then closed.
      auto conn = std::make_shared<Conn>(std::move(sock));
      co_await conn->write("421 4.7.0 too many connections, try later\r\n", std::chrono::seconds(5));
      conn->close();
      co_return;
    }
    guard.emplace(std::move(std::get<hygiene::ConnGuard>(admitted)));
  }
  // Replies are small and answer pipelined commands one by one: without
  // this, each waits for the client's delayed acknowledgement.
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(std::move(sock));
  bool ok = true;
  if (implicit_tls) {
    ok = server->tls && co_await conn->upgrade_tls(server->tls, server->config.tls_handshake_timeout);
    if (!ok)
      MIRVAK_DEBUG("mirvak_smtp", "submissions handshake failed", {"peer", peer},
                   {"error", std::string(server->tls ? "handshake failed or timed out" : "no TLS configuration")});
  }
  if (ok) {
    MIRVAK_DEBUG("mirvak_smtp", implicit_tls ? "submissions session start" : "smtp session start", {"peer", peer});
    SessionRunner runner(server, conn, peer, loopback);
    try {
      co_await runner.run();
    } catch (const std::exception& e) {
      MIRVAK_DEBUG("mirvak_smtp", implicit_tls ? "submissions session ended with error" : "smtp session ended with error",
                   {"peer", peer}, {"error", std::string(e.what())});
    }
  }
  conn->close();
}

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::any_io_executor ex, SmtpServer server, bool implicit_tls)
      : ex_(std::move(ex)), acceptor_(ex_), server_(std::move(server)), implicit_tls_(implicit_tls) {}

  std::expected<void, std::string> open(const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected("bad listen address " + address);
    tcp::endpoint ep(addr, port);
    // The socket the service manager holds for this address, else one bound here.
    if (auto fd = net::inherited::take_listener(ep.data(), static_cast<socklen_t>(ep.size()))) {
      acceptor_.assign(ep.protocol(), *fd, ec);
    } else {
      acceptor_.open(ep.protocol(), ec);
      if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor_.bind(ep, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) return std::unexpected("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    bound_ = acceptor_.local_endpoint().address().is_v6()
                 ? "[" + acceptor_.local_endpoint().address().to_string() + "]:" + std::to_string(port_)
                 : acceptor_.local_endpoint().address().to_string() + ":" + std::to_string(port_);
    loopback_ = addr.is_loopback();
    return {};
  }

  void run() {
    asio::co_spawn(ex_, accept_loop(shared_from_this()), asio::detached);
  }

  std::uint16_t port() const override { return port_; }
  std::string address() const override { return bound_; }
  void stop() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<TcpListener> self) {
    while (!self->stopped_) {
      tcp::socket sock(asio::make_strand(self->session_executor()));
      auto [ec] = co_await self->acceptor_.async_accept(sock, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (self->stopped_ || ec == asio::error::bad_descriptor) co_return;
        // A failed accept (out of descriptors, an aborted handshake) never
        // ends the listener: wait a moment and go on.
        MIRVAK_WARN("mirvak_smtp", "smtp accept failed", {"error", ec.message()});
        asio::steady_timer pause(self->ex_, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto sock_ex = sock.get_executor();
      asio::co_spawn(sock_ex, serve(self->server_.impl(), std::move(sock), self->implicit_tls_, self->loopback_),
                     [](std::exception_ptr e) {
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         MIRVAK_WARN("mirvak_smtp", "smtp session failed", {"error", std::string(x.what())});
                       }
                     });
    }
  }

  asio::any_io_executor session_executor() const {
    const auto& pick = server_.impl()->session_executors;
    return pick ? pick() : ex_;
  }

  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  SmtpServer server_;
  bool implicit_tls_;
  bool loopback_ = false;
  bool stopped_ = false;
  std::uint16_t port_ = 0;
  std::string bound_;
};

}  // namespace

std::expected<std::shared_ptr<Listener>, std::string> Listener::start_at(const asio::any_io_executor& executor,
                                                                         SmtpServer server,
                                                                         const std::string& host_port,
                                                                         bool implicit_tls) {
  // "host:port" or "[v6]:port"; a name is resolved and each address tried in turn.
  std::string host, port;
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close == std::string::npos || close + 1 >= host_port.size() || host_port[close + 1] != ':')
      return std::unexpected("bad listen address " + host_port);
    host = host_port.substr(1, close - 1);
    port = host_port.substr(close + 2);
  } else {
    auto colon = host_port.rfind(':');
    if (colon == std::string::npos) return std::unexpected("bad listen address " + host_port);
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  auto p = parse_u64(port);
  if (!p || *p > 65535) return std::unexpected("bad listen port in " + host_port);
  asio::io_context resolver_ctx;
  tcp::resolver resolver(resolver_ctx);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected("cannot resolve " + host_port + ": " + ec.message());
  std::string last = "no address for " + host_port;
  for (const auto& entry : results) {
    auto l = start(executor, server, entry.endpoint().address().to_string(), static_cast<std::uint16_t>(*p),
                   implicit_tls);
    if (l) return l;
    last = l.error();
  }
  return std::unexpected(last);
}

std::expected<std::shared_ptr<Listener>, std::string> Listener::start(const asio::any_io_executor& executor,
                                                                      SmtpServer server, const std::string& address,
                                                                      std::uint16_t port, bool implicit_tls) {
  if (implicit_tls && !server.impl()->tls) return std::unexpected("implicit TLS needs a TLS configuration");
  auto l = std::make_shared<TcpListener>(executor, std::move(server), implicit_tls);
  if (auto opened = l->open(address, port); !opened) return std::unexpected(opened.error());
  l->run();
  return l;
}

}  // namespace mirvak::smtp
