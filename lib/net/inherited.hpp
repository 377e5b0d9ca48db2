// Listening sockets the service manager hands over at start (socket
// activation: the LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES variables, the
// sockets from descriptor 3 on). The service manager binds them once and
// keeps them across restarts of the program, so no other user can take a
// port while the program is down. A listener takes the socket bound to its
// very address (the kernel's own name of it) and binds the address itself
// when none was handed over: the same program started by hand binds as
// before.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace mirvak::net::inherited {

// Reads and clears the variables (so that no child sees them) and takes the
// descriptors they name when they are meant for this process: listening
// stream sockets are kept, close-on-exec, for take_listener(); anything else
// is closed. Call once at the start, before any other thread runs. Returns
// how many listening sockets were taken over.
std::size_t adopt_from_environment();

// The handed-over listening stream socket bound to exactly this address,
// removed from the set (each is given out once), or none.
std::optional<int> take_listener(const sockaddr* address, socklen_t length);

// How many handed-over sockets take_listener() has given out so far.
std::size_t taken_count();

// The addresses ("127.0.0.1:8080", "[::]:25") of the handed-over sockets no
// listener took; they are closed here (the service manager keeps its own).
std::vector<std::string> close_untaken();

// The address as "host:port" ("[v6]:port").
std::string describe(const sockaddr* address, socklen_t length);

}  // namespace mirvak::net::inherited
