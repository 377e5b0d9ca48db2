// Process and file utilities: run a program without a shell and collect what
// it printed, the variants built on that, ids, random secrets, file writes
// with an exact mode and owner, and two calendar conversions. Every failure
// is one line of text naming what was attempted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::quorvel::util {

struct CmdOutput {
  std::int32_t code = 0;  // exit status 0..255, or -1 when ended by a signal
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
};

using Args = std::vector<std::string>;
// NAME=VALUE assignments a program gets in its environment, over this
// process's own: the way to hand it a secret, which its command line (read
// by every local user in /proc/PID/cmdline) never carries.
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs program (looked up through PATH when it has no slash) with args, no
// shell, standard input empty, both outputs captured.
std::expected<CmdOutput, std::string> run(const std::string& program, const Args& args);
// The same with env added to (or replacing in) the program's environment.
std::expected<CmdOutput, std::string> run(const std::string& program, const Args& args, const Env& env);
// Standard output of a run that exited 0; otherwise an error naming the command.
std::expected<std::string, std::string> run_ok(const std::string& program, const Args& args);
std::expected<std::string, std::string> run_ok(const std::string& program, const Args& args, const Env& env);
// run of `timeout LIMIT program args...`.
std::expected<CmdOutput, std::string> run_timeout(std::uint32_t seconds, const std::string& program, const Args& args);
// Whether `command -v` finds the program. The name is a fixed one of the caller's.
bool have(std::string_view program);
// The first candidate that is an existing regular file, else what `command -v` says.
std::optional<std::string> find_binary(std::string_view program, const std::vector<std::string>& candidates);
// `id -u NAME` / `id -g NAME` as a number.
std::expected<std::uint32_t, std::string> id_of(const std::string& name, const std::string& flag);
// 2n lower-case hexadecimal digits from /dev/urandom.
std::expected<std::string, std::string> random_hex(std::size_t n);
// Writes bytes to path and sets its mode to exactly mode.
std::expected<void, std::string> write_file_mode(const std::string& path, std::string_view bytes, unsigned mode);
// The same, then owner user and group group.
std::expected<void, std::string> write_file_owned(const std::string& path, std::string_view bytes, unsigned mode,
                                                  const std::string& user, const std::string& group);

std::int64_t civil_to_unix(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                           std::uint32_t minute, std::uint32_t second);
// "1970-01-01 00:00:01 UTC"
std::string unix_to_civil_string(std::int64_t secs);

// The whole content of a file; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::string& path);

// The largest plan or environment file read_small_file takes.
inline constexpr std::size_t kSmallFileMax = 1 << 20;
// The content of a regular file of at most max bytes: a device, a FIFO or a
// directory is refused without reading (or waiting on) it, a longer file is
// refused after max + 1 bytes.
std::expected<std::string, std::string> read_small_file(const std::string& path, std::size_t max = kSmallFileMax);

// A new directory /tmp/PREFIX-XXXXXX that this call made, mode 0700 and
// owned by the running user (mkdtemp); its path.
std::expected<std::string, std::string> make_private_dir(std::string_view prefix);

// Parses an unsigned decimal of at most max: digits only, one optional
// leading "+". The error is the reason text of the number reader.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s, std::uint64_t max);

}  // namespace mirvak::quorvel::util

namespace mirvak::quorvel::util {

// Resolves "host:port" ("[v6]:port" for an IPv6 literal) and connects to the
// first address with a time limit; the open socket, or the reason: "resolve:
// TEXT", "resolved to nothing", or the connect error's text.
std::expected<int, std::string> dial_tcp(const std::string& addr, int seconds);

// The IPv4 source address this machine would send from towards the internet
// (a UDP socket connected to a public address: nothing is sent); nullopt
// when there is no such route. QUORVEL_PUBLIC_IPV4_PROBE=off gives nullopt.
std::optional<std::string> outbound_ipv4();
// A private, shared (carrier NAT) or documentation IPv4 range: not one the
// internet reaches this machine at.
bool private_ipv4(std::string_view dotted);

}  // namespace mirvak::quorvel::util
