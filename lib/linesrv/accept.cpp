// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "linesrv/accept.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "core/log.hpp"
#include "linesrv/conn.hpp"
#include "net/connector.hpp"
#include "net/listen.hpp"

namespace mirvak::linesrv {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

std::string describe_peer(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

std::expected<std::shared_ptr<tcp::acceptor>, std::string> bind_listener(const asio::any_io_executor& ex,
                                                                         const tcp::endpoint& ep,
                                                                         const std::string& addr) {
  // The acceptor is shared because accept_loop keeps its own pointer across waits, while another
  // holder can close it to end the loop.
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  if (const auto ec = net::open_listener(*acceptor, ep)) return std::unexpected(addr + ": " + ec.message());
  return acceptor;
}

std::expected<std::shared_ptr<tcp::acceptor>, std::string> bind_address(const asio::any_io_executor& ex,
                                                                        const std::string& addr) {
  auto host_port = net::split_host_port(addr);
  if (!host_port) return std::unexpected("bad listen address (host:port) " + addr);
  boost::system::error_code ec;
  // Only numeric addresses parse here, with no name lookup: "localhost:143" splits into host and
  // port but is then refused with the parse error.
  auto ip = asio::ip::make_address(host_port->first, ec);
  if (ec) return std::unexpected("bad listen address " + addr + ": " + ec.message());
  return bind_listener(ex, tcp::endpoint(ip, host_port->second), addr);
}

// The line is a view that a detached coroutine still reads after its spawner has moved on, so the
// text behind it must outlive the write.
awaitable<void> refuse_connection(tcp::socket sock, std::string_view line) {
  asio::steady_timer deadline(sock.get_executor(), std::chrono::seconds(5));
  // Cancelling the socket makes a stuck write complete with an error, which resumes the coroutine
  // so that it can close the socket.
  deadline.async_wait([&sock](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock.cancel(ignored);
    }
  });
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
  deadline.cancel();
  sock.close(ec);
}

std::string address_key(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, AcceptOptions o, Admit admit) {
  auto ex = acceptor->get_executor();
  // Each limit's refusals are counted and logged once in a while, not once
  // each.
  core::RefusalNote cap_note(o.cap_refused);
  // Refusals by the limiter and by per_address both go through this note, so they share its count
  // and its log pacing.
  core::RefusalNote address_note(o.address_refused);
  core::RefusalNote pending_note(o.pending_refused);
  for (;;) {
    boost::system::error_code ec;
    // Each connection gets its own strand, and the socket is created on it before the accept.
    // Whatever later takes its executor from the socket, such as Conn's timer, then runs on that
    // strand too, while separate connections may run in parallel.
    auto strand = asio::make_strand(ex);
    tcp::socket sock(strand);
    co_await acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
    // An accept may have completed just before the acceptor was closed, leaving no error in ec, so
    // is_open() is checked too. A socket taken at that moment is dropped.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: the
      // listener goes on after a short pause instead of stopping for good.
      MIRVAK_WARN(o.log_target, o.accept_failed, {"error", ec.message()});
      // With descriptors exhausted the next accept would fail at once, so without this wait the
      // loop would spin and flood the log.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Collects the places taken by the checks below. When a later check refuses the connection,
    // `continue` destroys this object along with the places already taken; the refusal coroutine
    // receives only the socket.
    Admitted admitted_places;
    if (o.cap) {
      admitted_places.slot = o.cap->try_take();
      if (!admitted_places.slot) {
        // Past the server-wide cap: refused at once (the line is written
        // under a short time limit), so that held connections cannot take
        // the descriptors the other services and the store need.
        if (auto refused = cap_note.note())
          MIRVAK_WARN(o.log_target, "connections refused: the server-wide connection cap is reached; clients are told to try later",
                      {"protocol", std::string(o.protocol)}, {"max", o.cap->max()}, {"refused", *refused});
        // Spawned rather than awaited, so a client slow to take the line does not delay the next
        // accept.
        asio::co_spawn(strand, refuse_connection(std::move(sock), o.cap_refusal_line), asio::detached);
        continue;
      }
    }
    std::optional<hygiene::ConnGuard>& guard = admitted_places.guard;
    if (o.limiter) {
      // The lookup can fail when the client has already gone. The connection then passes on
      // without a guard, and its session meets the dead socket.
      auto peer = sock.remote_endpoint(ec);
      auto key = ec ? std::nullopt : hygiene::IpKey::parse(peer.address().to_string());
      if (key) {
        auto admitted = o.limiter->try_connect(*key, std::chrono::steady_clock::now());
        if (auto* refusal = std::get_if<hygiene::ConnRefusal>(&admitted)) {
          if (auto refused = address_note.note())
            MIRVAK_INFO(o.log_target, o.refused_log, {"peer", describe_peer(peer)},
                        {"refusal", hygiene::to_string(*refusal)}, {"refused", *refused});
          asio::co_spawn(strand, refuse_connection(std::move(sock), o.refusal_line), asio::detached);
          continue;
        }
        // The guard has to move into admitted_places to live as long as the connection; left in
        // `admitted` it would end with this block.
        guard.emplace(std::move(std::get<hygiene::ConnGuard>(admitted)));
      }
    }
    // A maximum of 0 switches this check off; it does not refuse everyone.
    if (o.per_address && o.per_address->max() != 0) {
      auto peer = sock.remote_endpoint(ec);
      if (!ec) {
        admitted_places.address_slot = o.per_address->try_take(address_key(peer.address()));
        if (!admitted_places.address_slot) {
          if (auto refused = address_note.note())
            MIRVAK_INFO(o.log_target, "connections refused: a client address is at its cap; it is told to try later",
                        {"protocol", std::string(o.protocol)}, {"peer", describe_peer(peer)},
                        {"max_per_address", o.per_address->max()}, {"refused", *refused});
          asio::co_spawn(strand, refuse_connection(std::move(sock), o.address_refusal_line), asio::detached);
          continue;
        }
      }
    }
    // No connection has logged in at this point, so each one needs a pending place, which
    // Admitted::logged_in() gives back. With a maximum of 3, an address with ten logged-in
    // sessions and three still logging in is refused here until one of the three logs in or
    // closes.
    if (o.pending_per_address && o.pending_per_address->max() != 0) {
      auto peer = sock.remote_endpoint(ec);
      if (!ec) {
        admitted_places.pending_slot = o.pending_per_address->try_take(address_key(peer.address()));
        if (!admitted_places.pending_slot) {
          if (auto refused = pending_note.note())
            MIRVAK_INFO(o.log_target,
                        "connections refused: a client address holds its share of connections not logged in; it is "
                        "told to try later",
                        {"protocol", std::string(o.protocol)}, {"peer", describe_peer(peer)},
                        {"max_per_address", o.pending_per_address->max()}, {"refused", *refused});
          asio::co_spawn(strand, refuse_connection(std::move(sock), o.pending_refusal_line), asio::detached);
          continue;
        }
      }
    }
    // This call runs inside the loop, not on the connection's strand, and no further accept starts
    // until it returns. It should therefore only start the session; an exception from it would end
    // the loop.
    admit(std::move(sock), std::move(admitted_places));
  }
}

// Conn looks at the deadline when it arms a timer, so call this before the first handshake or
// read. The deadline stays in force until clear_deadline().
LoginDeadline set_login_deadline(Conn& conn, std::chrono::seconds prelogin, const Admitted& guard) {
  const auto now = std::chrono::steady_clock::now();
  LoginDeadline kind = LoginDeadline::none;
  if (prelogin.count() > 0) {
    conn.set_deadline(now + prelogin);
    kind = LoginDeadline::prelogin;
  }
  // The reserve time replaces the general one only when it is sooner. For a reserve slot, prelogin
  // 60 s or 0 gives 5 s and `reserve`, while 3 s or exactly 5 s keeps `prelogin`.
  if (guard.slot && guard.slot->in_reserve() && (prelogin.count() == 0 || prelogin > kReserveLoginTime)) {
    conn.set_deadline(now + kReserveLoginTime);
    kind = LoginDeadline::reserve;
  }
  return kind;
}

// The kind must be the one set_login_deadline answered for this same connection, as it selects
// both the counter and the message.
void note_login_deadline_close(const Conn& conn, LoginDeadline kind, std::chrono::seconds prelogin,
                               std::string_view log_target, std::string_view protocol, DeadlineCounters counters) {
  if (kind == LoginDeadline::none || !conn.deadline_hit()) return;
  // One note per counter (each protocol's and kind's own), made on first use.
  static std::mutex mu;
  static std::unordered_map<core::metrics::Counter*, std::unique_ptr<core::RefusalNote>> notes;
  core::metrics::Counter* counter = kind == LoginDeadline::reserve ? counters.reserve : counters.prelogin;
  core::RefusalNote* note = nullptr;
  {
    // The lock covers only the lookup and creation. The note is used after unlocking, which works
    // because entries are never erased and each note sits in its own allocation, unmoved when the
    // map grows.
    std::lock_guard lock(mu);
    auto& slot = notes[counter];
    if (!slot) slot = std::make_unique<core::RefusalNote>(counter, std::chrono::seconds(60));
    note = slot.get();
  }
  // Called for every such close, because this is also where it is counted; an empty answer means
  // that no line is due yet.
  auto closed = note->note();
  if (!closed) return;
  if (kind == LoginDeadline::reserve)
    MIRVAK_INFO(log_target,
                "connections closed: taken from the part of the cap kept for logins, they did not log in within 5 s",
                {"protocol", std::string(protocol)}, {"closed", *closed});
  else
    MIRVAK_INFO(log_target, "connections closed: not logged in within MIRVAK_PRELOGIN_DEADLINE_SECS of the accept",
                {"protocol", std::string(protocol)}, {"deadline_secs", static_cast<std::uint64_t>(prelogin.count())},
                {"closed", *closed});
}

// The session is taken by value so that its captures live in this coroutine's frame while it runs.
// The connection, the peer string and the text behind both views are only referred to, and must
// outlive the coroutine.
awaitable<void> serve_and_close(Conn& conn, std::string_view log_target, std::string_view what, const std::string& peer,
                                std::function<awaitable<bool>()> session) {
  try {
    if (co_await session()) co_return;
  } catch (const IoClosed&) {
  } catch (const Conn::TimedOut&) {
    // A read cut by the login deadline also ends up here, since Conn reports it as the same
    // TimedOut as an idle read.
    MIRVAK_DEBUG(log_target, what, {"peer", peer}, {"error", "idle for too long"});
  } catch (const Conn::LineTooLong&) {
    MIRVAK_DEBUG(log_target, what, {"peer", peer}, {"error", "line too long"});
  } catch (const boost::system::system_error& e) {
    // A stalled write arrives here as asio::error::timed_out, not as TimedOut. This handler must
    // precede the std::exception one, its base class.
    MIRVAK_DEBUG(log_target, what, {"peer", peer}, {"error", e.code().message()});
  } catch (const std::exception& e) {
    MIRVAK_DEBUG(log_target, what, {"peer", peer}, {"error", e.what()});
  }
  // A handler cannot contain co_await, so the shutdown follows the try block, reached after a
  // caught exception or a session that answered false. Its own errors are dropped, as the
  // connection is ending anyway.
  try {
    co_await conn.shutdown();
  } catch (...) {
  }
}

}  // namespace mirvak::linesrv
