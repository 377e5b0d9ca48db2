// Opening a file named by a setting without trusting the directories on its
// way that another user can change. A privileged caller (root's health
// check) must neither block on a FIFO nor follow a link that a service
// planted in a directory it writes: every component is opened from the
// directory before it; a link is followed only where it lies in a directory
// that only root or the caller can change (owned by one of them, writable
// by neither group nor others), and past the first directory another user
// can change no link is followed at all. The file itself is opened
// non-blocking and taken only when it is a regular file.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace mirvak::core {

// An open descriptor of the regular file at path (read-only, close-on-exec),
// or why not: "<the OS's reason>", "is a symbolic link in <dir>, a directory
// another user can change: not followed", "is not a regular file".
std::expected<int, std::string> open_guarded(const std::string& path);

// The bytes of the file opened as open_guarded() opens it, at most max.
std::expected<std::string, std::string> read_guarded(const std::string& path, std::size_t max);

}  // namespace mirvak::core
