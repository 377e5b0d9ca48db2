// The IMAP server: one shared handle built at start-up, the plain and the
// implicit-TLS listeners, and the session of each connection (greeting,
// command loop, login, selection with its per-session message-number map,
// APPEND, IDLE and the session-level mailbox commands).
//
// lib/imap: the IMAP server. It may include core/, net/, kv/, store/, mime/,
// hygiene/, linesrv/, cellproxy/ and admin/, auth/ and cells/ (the directory
// model, the credential checks, the cell map), never adminapi/.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/verify.hpp"
#include "core/admission.hpp"
#include "cells/registry.hpp"
#include "hygiene/limits.hpp"
#include "core/env.hpp"
#include "store/store.hpp"

namespace mirvak::hygiene {
class ConnLimiter;
}

namespace boost::asio::ssl {
class context;
}

namespace mirvak::imap {

// The APPEND literal cap by default: the largest message SMTP takes by
// default (MIRVAK_MAX_MESSAGE_BYTES).
inline constexpr std::uint64_t kMaxLiteral = 104857600;

struct ImapLimits {
  // Longest command line, line end included; a longer one is refused and
  // the connection closed.
  std::size_t max_line = 65536;
  // Silence allowed between commands (at least 30 minutes for clients).
  std::chrono::seconds idle_timeout{1800};
  // Time allowed for a TLS handshake (implicit TLS and STARTTLS).
  std::chrono::seconds tls_handshake_timeout{30};
  // Keep-alive interval inside IDLE.
  std::chrono::seconds idle_keepalive{1740};
  // Failed logins allowed per client address within the window; 0 = no limit.
  std::uint32_t auth_fail_limit = hygiene::LimitsConfig::kOwnAuthFails;
  std::chrono::seconds auth_fail_window{900};
  // Whether a listener bound to a loopback address takes logins without TLS.
  bool cleartext_login_on_loopback = true;
  // Connections from one client address that have not logged in yet; one
  // more is refused at once with a BYE that says why. 0 = no cap. Room
  // for a client pool or a NAT that opens its sessions all at once (they
  // all wait on their first password check together just after a start).
  std::uint32_t prelogin_conns_per_ip = 100;
  // Silence allowed before login (after it, idle_timeout).
  std::chrono::seconds prelogin_idle_timeout{60};
  // Time from accept to login, however the bytes come (0: no limit).
  std::chrono::seconds prelogin_deadline{30};
  // Time an answer may wait for the client to take any of it; a client
  // that takes nothing for so long is cut off.
  std::chrono::seconds send_timeout{120};
  // An APPEND literal may keep the session waiting for literal_deadline,
  // and one second more for every literal_min_rate octets that came, but
  // never more than literal_deadline past the last octets (0: the deadline
  // alone); one slower is cut off.
  std::chrono::seconds literal_deadline{60};
  std::uint64_t literal_min_rate = 4096;
  // An answer holding room in the body budget must be written within the
  // send time-out and a second more for every body_min_rate octets of its
  // room (0: the send time-out alone).
  std::uint64_t body_min_rate = 65536;
  // The largest APPEND literal taken (announced as APPENDLIMIT).
  std::uint64_t max_literal = kMaxLiteral;
  // Memory the process keeps of sort keys and decoded header lines for
  // SORT and header SEARCH (imap/key_cache.hpp), over all mailboxes; 0
  // keeps none (every command reads the records).
  std::size_t key_cache_bytes = std::size_t{256} << 20;
  // Memory the process keeps of messages' FETCH texts (ENVELOPE, BODY,
  // BODYSTRUCTURE; imap/texts_cache.hpp), over all mailboxes; 0 keeps none
  // (every FETCH of them reads the texts records).
  std::size_t texts_cache_bytes = std::size_t{64} << 20;

  // The defaults, with the pre-login cap and time-out from
  // MIRVAK_IMAP_PRELOGIN_CONNS_PER_IP (0 = no cap) and
  // MIRVAK_IMAP_PRELOGIN_TIMEOUT_SECS (at least 1), the pre-login deadline
  // from MIRVAK_PRELOGIN_DEADLINE_SECS (0 = none), and the key cache's
  // size from MIRVAK_IMAP_KEY_CACHE_MB (0 = none) and the texts cache's from
  // MIRVAK_IMAP_TEXTS_CACHE_MB (0 = none), the send time-out from
  // MIRVAK_IMAP_SEND_TIMEOUT_SECS, the literal deadline and rate from
  // MIRVAK_IMAP_LITERAL_DEADLINE_SECS and MIRVAK_IMAP_LITERAL_MIN_RATE
  // (0 = the deadline alone), the literal cap from MIRVAK_MAX_MESSAGE_BYTES
  // (what SMTP takes), the answer rate from MIRVAK_BODY_MEMORY_MIN_RATE; a value that is not an
  // unsigned decimal leaves the default and is reported in `warnings`.
  static ImapLimits from_env(const core::env::Source& env, std::vector<std::string>* warnings = nullptr);
};

class ImapServer {
 public:
  explicit ImapServer(store::Store store);
  ~ImapServer();
  ImapServer(ImapServer&&) noexcept;
  ImapServer& operator=(ImapServer&&) noexcept;

  // Credential checks at login; without them no login succeeds. When they
  // accept bearer tokens, XOAUTH2 and OAUTHBEARER are offered.
  ImapServer& with_credentials(auth::Credentials credentials);
  // The TLS server configuration: the implicit-TLS listener and STARTTLS.
  ImapServer& with_tls(std::shared_ptr<boost::asio::ssl::context> tls);
  ImapServer& with_limits(ImapLimits limits);
  // The per-address limiter shared with the other front ends: admission of
  // connections and the failed-login throttle (in place of the server's own).
  ImapServer& with_conn_limiter(std::shared_ptr<const hygiene::ConnLimiter> limiter);
  // The server-wide cap on open connections; one more is answered "* BYE"
  // and closed.
  ImapServer& with_conn_cap(std::shared_ptr<core::ConnCap> cap);
  // The sessions one account may hold at once (none: no cap); a login past
  // them is answered "NO [LIMIT] too many sessions for this account, try
  // later" and the session stays unauthenticated.
  ImapServer& with_account_cap(std::shared_ptr<core::KeyedCap> cap);
  // The caps a login takes its places under: its account's sessions, its
  // tenant's share of the cap, its client address's logged-in sessions.
  ImapServer& with_login_caps(const core::LoginCaps& caps);
  // The budget of message bytes in memory that APPEND literals take from
  // as their octets come, and the most of it one account's sessions hold
  // together (0: no share). A literal that finds no room when it is
  // announced is refused before it is read ("NO [UNAVAILABLE]" for the
  // budget, "NO [LIMIT]" for the account's share); one that runs out of
  // room on the way is read to its end, dropped and refused the same way.
  // FETCH takes from them too, for the answer to a large message it builds
  // in memory, and is refused the same way at a message that finds none.
  ImapServer& with_body_budget(std::shared_ptr<core::ByteBudget> budget, std::uint64_t account_max = 0);
  // The same with the accounts' shares kept with other protocols'.
  ImapServer& with_body_budget(std::shared_ptr<core::ByteBudget> budget,
                               std::shared_ptr<core::AccountByteShares> shares);
  // The cell map: a login for a domain another cell serves goes there.
  ImapServer& with_cell_router(cells::CellRegistry cells);
  // The proxy to other cells: dials them over TLS trusting only the CA
  // certificates in `ca_path`; fails with the dialer's error text.
  std::expected<void, std::string> enable_proxy(const std::string& ca_path);
  // Whether the UTF8=ACCEPT extension is offered (MIRVAK_IMAP_UTF8 by default).
  ImapServer& with_utf8_accept(bool on);

  // The untagged CAPABILITY line (CRLF included) of a connection: `secure`
  // when it runs over TLS, `loopback` when its listener is loopback-only.
  std::string capabilities(bool secure, bool loopback) const;

  // Binds `addr` ("host:port"; port 0 picks a free one) and starts its accept
  // loop on the executor; gives the bound port. `implicit_tls` needs with_tls.
  std::expected<std::uint16_t, std::string> listen(const boost::asio::any_io_executor& ex,
                                                   const std::string& addr, bool implicit_tls);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Whether the MIRVAK_IMAP_TRACE switch is on ("1", "true" or "on" exactly).
bool trace_enabled();

}  // namespace mirvak::imap
