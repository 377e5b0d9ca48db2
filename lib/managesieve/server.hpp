// The ManageSieve server (RFC 5804): one shared handle built at start-up, the
// plain listener (with STARTTLS when a TLS configuration is given) and the
// implicit-TLS one, and the session of each connection, whose script commands
// read and write the account's Sieve scripts in the account registry.
//
// lib/managesieve: the ManageSieve server. It may include core/, net/, sieve/,
// imap/ (the shared command framing), linesrv/, cellproxy/, hygiene/ and
// admin/, auth/ and cells/ (the directory model, the credential checks, the
// cell map), never adminapi/.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "auth/verify.hpp"
#include "core/admission.hpp"
#include "cells/registry.hpp"

namespace mirvak::hygiene {
class ConnLimiter;
}

namespace mirvak::cellproxy {
class CellDialer;
}

namespace boost::asio::ssl {
class context;
}

namespace mirvak::managesieve {

class ManageSieveServer {
 public:
  // The credential checks, and through their registry the Sieve scripts.
  explicit ManageSieveServer(auth::Credentials credentials);
  ~ManageSieveServer();
  ManageSieveServer(ManageSieveServer&&) noexcept;
  ManageSieveServer& operator=(ManageSieveServer&&) noexcept;

  // The cell map: logins for a domain another cell serves are handed to
  // that cell (with a proxy) or refused.
  ManageSieveServer& with_cell_router(cells::CellRegistry cells);
  // The dialer of the owning cells' implicit-TLS ManageSieve listeners.
  ManageSieveServer& with_proxy(std::shared_ptr<const cellproxy::CellDialer> dialer);
  // Reads the cell-proxy CA file and sets the proxy from it.
  std::expected<void, std::string> enable_proxy(const std::string& ca_path);
  // The per-address limiter shared with the other front ends: admission of
  // connections and the failed-login throttle. Without it connections are
  // not limited and failed logins are throttled by the server's own
  // limiter (hygiene::LimitsConfig::login_throttle).
  ManageSieveServer& with_conn_limiter(std::shared_ptr<const hygiene::ConnLimiter> limiter);
  // The server-wide cap on open connections; one more is answered
  // BYE (TRYLATER) and closed.
  ManageSieveServer& with_conn_cap(std::shared_ptr<core::ConnCap> cap);
  // The connections one client address may hold open (one more is refused
  // with a try-later line), and the sessions one account may hold (a login
  // past them is refused, try later); none: no cap.
  ManageSieveServer& with_session_caps(std::shared_ptr<core::KeyedCap> per_address, std::shared_ptr<core::KeyedCap> per_account);
  // The sessions one tenant's accounts may hold logged in, and the
  // connections not logged in one client address may hold (none: no cap).
  ManageSieveServer& with_shares(std::shared_ptr<core::KeyedCap> per_tenant, std::shared_ptr<core::KeyedCap> pending_per_address);
  // The time from accept to login, however the bytes come (0: no limit).
  ManageSieveServer& with_prelogin_deadline(std::chrono::seconds limit);
  // The TLS server configuration: the implicit-TLS listener and STARTTLS.
  ManageSieveServer& with_tls(std::shared_ptr<boost::asio::ssl::context> tls);
  // Silence allowed from the client on every read (and time allowed for
  // every write); ten minutes by default.
  ManageSieveServer& with_idle_timeout(std::chrono::seconds limit);

  // Binds `addr` ("host:port"; port 0 picks a free one) and starts its accept
  // loop on the executor; gives the bound port. `implicit_tls` needs with_tls.
  std::expected<std::uint16_t, std::string> listen(const boost::asio::any_io_executor& ex,
                                                   const std::string& addr, bool implicit_tls);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace mirvak::managesieve
