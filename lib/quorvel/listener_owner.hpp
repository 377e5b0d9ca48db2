// Who holds the other end of a connection to a listener on this machine.
// A tool that sends a secret (the admin client secret, a bearer token) to a
// local listener first makes sure the listener is the server's: any local
// user can bind a free port above 1023 while the server is down, and
// "loopback" says nothing of who is listening. The kernel's socket table
// (/proc/net/tcp and /proc/net/tcp6) names the owner of the server's end of
// the connection: the uid of the listening socket it was accepted on.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::quorvel::listener_owner {

// The user the server runs as.
inline constexpr const char* kServiceUser = "mirvak";

// The uid that owns the server's end of the connected TCP socket fd, read
// from the socket tables of proc_net (a directory holding "tcp" and "tcp6").
// An error when that end is not in the tables (a peer on another machine).
std::expected<uid_t, std::string> peer_owner(int fd, const std::string& proc_net = "/proc/net");

// Who holds the listening end of the connection fd when it is neither root
// (the service manager) nor the service user: "nobody (uid 65534)"; none
// when it is one of them or cannot be told.
std::optional<std::string> foreign_owner(int fd, const std::string& proc_net = "/proc/net");

// Why the secret must not be sent over fd (connected to addr), or none: the
// server's end belongs to root (a socket the service manager holds), to the
// service user, or to the user running this tool; anything else is refused
// naming its owner.
std::optional<std::string> refusal(int fd, const std::string& addr, const std::string& proc_net = "/proc/net");

// The listening sockets on the port, from the socket tables of proc_net, each
// as "0.0.0.0:8080, a listening socket of nobody (uid 65534)".
std::vector<std::string> listeners_on(unsigned port, const std::string& proc_net = "/proc/net");

}  // namespace mirvak::quorvel::listener_owner
