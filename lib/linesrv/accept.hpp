// The listeners of the line-oriented servers (IMAP, POP3, ManageSieve):
// binding an address, and one accept loop that admits each connection
// through the shared per-address limiter (refusing with one line in clear
// text when its caps are reached) before handing it to the server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
};

// An admitted connection: its socket (on a strand of its own) and its place
// in the limiter, held for as long as the connection lives (none without a
// limiter or when the peer's address is unknown).
using Admit = std::function<void(tcp::socket, std::optional<hygiene::ConnGuard>)>;

// Accepts connections until the acceptor is closed.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, AcceptOptions options, Admit admit);

}  // namespace mirvak::linesrv
