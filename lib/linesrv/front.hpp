// What the POP3 and ManageSieve servers keep beside their own state: the
// proxy to other cells, the shared per-address limiter or, while none is
// installed, a failed-login throttle of their own with the default login
// limits, TLS, and the idle time-out of a session.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "cellproxy/dialer.hpp"
#include "core/admission.hpp"
#include "hygiene/limits.hpp"

namespace mirvak::linesrv {

struct FrontState {
  std::shared_ptr<const cellproxy::CellDialer> dialer;
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
  std::shared_ptr<const hygiene::ConnLimiter> own_throttle =
      std::make_shared<const hygiene::ConnLimiter>(hygiene::LimitsConfig::login_throttle());
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::chrono::seconds idle{600};
  // The server-wide cap on open connections (none: no cap).
  std::shared_ptr<core::ConnCap> conn_cap;
  // The connections one client address may hold, and the sessions one
  // account may hold once logged in (none: no cap).
  std::shared_ptr<core::KeyedCap> per_address;
  std::shared_ptr<core::KeyedCap> per_account;
  // The sessions one tenant's accounts may hold logged in (its share of
  // the cap), and the connections not logged in one client address may
  // hold (none: no cap).
  std::shared_ptr<core::KeyedCap> per_tenant;
  std::shared_ptr<core::KeyedCap> pending_per_address;
  // The time a connection has from its accept to its login (0: no limit).
  std::chrono::seconds prelogin_deadline{120};

  // Installs a proxy to other cells trusting the CA certificates in the
  // file; its error text otherwise, with the proxy left as it was.
  std::expected<void, std::string> enable_proxy(const std::string& ca_path);

  // The limiter when one is installed, else the server's own throttle.
  const hygiene::ConnLimiter& throttle() const { return limiter ? *limiter : *own_throttle; }
  // Whether the client address has failed to log in too often lately; an
  // address that does not parse never is.
  bool auth_blocked(const std::string& ip) const;
  void record_auth_failure(const std::string& ip) const;
};

}  // namespace mirvak::linesrv
