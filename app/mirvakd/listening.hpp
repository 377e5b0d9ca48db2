// The "listening" lines of start-up. Each listener's line is held when it
// is bound and printed once every listener of the start is bound, so that a
// start that stops on one listener (a port another process holds) prints
// none: the listeners it had bound close with it, and a reader who looks for
// the "listening" lines does not take a failed start for a running server.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::daemon {

// Holds one "listening" line (INFO of target) until print_listening().
void announce_listening(std::string_view target, std::string_view message,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields);

// Prints the held lines in the order they were announced, and every line
// announced after this at once.
void print_listening();

// How many listening sockets the service manager handed over at the start
// (0: none), which the error below takes into account.
void note_handed_over_sockets(std::size_t sockets);

// The error of a listener that could not be bound, naming its variable and
// address once: "MIRVAK_IMAP_ADDR=127.0.0.1:143: Address already in use"
// (a leading "<addr>: " or "cannot listen on <addr>: " of the error the
// listener gave is dropped). A port in use is followed by its listening
// sockets, their owners and the processes that hold them, from the
// kernel's tables in proc_net and the process table beside it; where sockets
// were handed over or a socket unit of mirvakd is installed, a socket of
// root's is said to be perhaps the service manager's.
std::string listen_error(std::string_view variable, std::string_view addr, std::string_view error,
                         const std::string& proc_net = "/proc/net");

}  // namespace mirvak::daemon
