// The listeners of the line-oriented servers (IMAP, POP3, ManageSieve):
// binding an address, one accept loop that admits each connection through
// the shared per-address limiter (refusing with one line in clear text when
// its caps are reached) before handing it to the server, and the end of an
// admitted connection's session.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/admission.hpp"
#include "hygiene/limits.hpp"

namespace mirvak::linesrv {

using tcp = boost::asio::ip::tcp;

// "a.b.c.d:port" or "[v6]:port".
std::string describe_peer(const tcp::endpoint& ep);

// Opens, binds (address reuse on) and listens on the endpoint; the error
// text is "<addr>: <reason>", `addr` being the address as configured.
std::expected<std::shared_ptr<tcp::acceptor>, std::string> bind_listener(const boost::asio::any_io_executor& ex,
                                                                         const tcp::endpoint& ep,
                                                                         const std::string& addr);

// Binds a listener on `addr` ("host:port", an IPv6 host in brackets) as
// bind_listener does. Errors: "bad listen address (host:port) <addr>",
// "bad listen address <addr>: <reason>", or bind_listener's.
std::expected<std::shared_ptr<tcp::acceptor>, std::string> bind_address(const boost::asio::any_io_executor& ex,
                                                                        const std::string& addr);

// Whether a session may take a login (a password or a bearer token): over
// TLS, or on a listener bound to a loopback address, whose clients are on
// this machine. Elsewhere a secret in clear text would cross the network.
inline bool login_allowed(bool secure, bool loopback_listener) { return secure || loopback_listener; }

// Writes one line on the raw socket (before any TLS handshake) within five
// seconds, then closes it.
boost::asio::awaitable<void> refuse_connection(tcp::socket sock, std::string_view line);

struct AcceptOptions {
  std::string_view log_target;
  // Warning logged when an accept fails (the loop pauses 100 ms and goes on).
  std::string_view accept_failed;
  // Debug line logged when the limiter refuses a connection (fields peer
  // and refusal), and the line the client then gets.
  std::string_view refused_log;
  std::string_view refusal_line;
  // Without a limiter every connection is admitted.
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
  // The server-wide cap on the protocol's open connections (none: no cap),
  // checked before the limiter, and the line a connection past it gets.
  std::shared_ptr<core::ConnCap> cap = {};
  std::string_view cap_refusal_line = {};
  // The protocol's name in the log lines of its limits ("pop3"), and the
  // counters of the refusals at the cap and per address (the limiter's and
  // `per_address`'s).
  std::string_view protocol = {};
  core::metrics::Counter* cap_refused = nullptr;
  core::metrics::Counter* address_refused = nullptr;
  // The connections one client address may hold open (none: no such cap),
  // checked after the server-wide cap; one more gets `address_refusal_line`.
  std::shared_ptr<core::KeyedCap> per_address = {};
  std::string_view address_refusal_line = {};
  // The connections not logged in one client address may hold (none: no
  // such cap), checked after `per_address`; one more gets
  // `pending_refusal_line`, counted in `pending_refused`.
  std::shared_ptr<core::KeyedCap> pending_per_address = {};
  std::string_view pending_refusal_line = {};
  core::metrics::Counter* pending_refused = nullptr;
};

// The key of a client address in a per-address table: an IPv4-mapped IPv6
// address counts as the IPv4 address it carries.
std::string address_key(const boost::asio::ip::address& a);

// An admitted connection's places: in the limiter (none without a limiter
// or when the peer's address is unknown) and under the cap (none without
// one), held for as long as the connection lives.
struct Admitted {
  std::optional<hygiene::ConnGuard> guard;
  std::optional<core::ConnSlot> slot;
  std::optional<core::KeyedSlot> address_slot;
  // Its place among its address's connections not logged in, until login.
  std::optional<core::KeyedSlot> pending_slot;
  // The connection has logged in: it leaves the places of those not
  // logged in (its address's, and the part of the cap they may hold).
  void logged_in() {
    pending_slot.reset();
    if (slot) slot->logged_in();
  }
};

// The time a connection taken from the part of the cap kept for logins
// has to log in (see core::ConnCap::keep_for_logins).
inline constexpr std::chrono::seconds kReserveLoginTime{5};

class Conn;

// Which deadline a connection not logged in has.
enum class LoginDeadline { none, prelogin, reserve };

// Sets the deadline of a connection not logged in on `conn`: `prelogin`
// from now (0: none), or kReserveLoginTime when it was taken from the part
// of the cap kept for logins and that is sooner; answers which.
LoginDeadline set_login_deadline(Conn& conn, std::chrono::seconds prelogin, const Admitted& guard);

// The counters of the closes at those deadlines, of one protocol.
struct DeadlineCounters {
  core::metrics::Counter* prelogin;
  core::metrics::Counter* reserve;
};

// After a session: when `conn` was closed at its login deadline, counts
// it and writes a line at most once a minute (with how many since the last
// one) under `log_target`, so that an operator sees clients cut before
// they log in.
void note_login_deadline_close(const Conn& conn, LoginDeadline kind, std::chrono::seconds prelogin,
                               std::string_view log_target, std::string_view protocol, DeadlineCounters counters);

// An admitted connection: its socket (on a strand of its own) and its places.
using Admit = std::function<void(tcp::socket, Admitted)>;

// Accepts connections until the acceptor is closed.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, AcceptOptions options, Admit admit);

// Runs `session` on the connection (the TLS handshake of an implicit-TLS
// listener, then the session), then shuts the connection down unless the
// session answered that it has done so already. The end of input ends a
// session quietly; a time-out, a line over its limit, an I/O error or any
// other exception is logged at debug level under `log_target` as `what`,
// with the peer and the reason.
boost::asio::awaitable<void> serve_and_close(Conn& conn, std::string_view log_target, std::string_view what,
                                             const std::string& peer,
                                             std::function<boost::asio::awaitable<bool>()> session);

}  // namespace mirvak::linesrv
