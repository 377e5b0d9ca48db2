/*
 * Wraps system calls and small tools for running child processes, handling files, drawing random
 * bytes, converting times and probing the network. Failures come back as text in std::unexpected,
 * or as false or an empty optional where a plain yes or no is enough. The run overload that takes
 * an Env does the spawning; run_ok, run_timeout, have and find_binary build on it, id_of goes
 * through run_ok, and write_file_owned through id_of. Nothing is remembered between calls, and the
 * process environment is read but not changed.
 */
#include "quorvel/util.hpp"

#include "core/unicode.hpp"
#include "core/time.hpp"
#include "quorvel/text.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace mirvak::quorvel::util {

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Sole owner of a descriptor: copying is deleted so that two objects cannot close the same number,
// and -1 means nothing is held.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // The -1 left behind makes a second call, or the destructor after an early reset, do nothing.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Serves error text only: nothing is quoted, so {"a b"} and {"a", "b"} read the same.
std::string join(const Args& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

std::expected<CmdOutput, std::string> run(const std::string& program, const Args& args) {
  return run(program, args, Env{});
}

// Starts program without a shell and returns once both output streams have ended and the child has
// been reaped. A non-zero exit is not an error at this level: it is reported in code, and
// std::unexpected is kept for a bad env entry or a failure to start or wait.
std::expected<CmdOutput, std::string> run(const std::string& program, const Args& args, const Env& env) {
  // This process's environment without the names env sets, then env.
  std::vector<std::string> assignments;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // In an entry without '=' find gives npos, so the whole entry counts as its name.
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    if (!replaced) assignments.emplace_back(entry);
  }
  for (std::size_t i = 0; i < env.size(); ++i) {
    const auto& [n, v] = env[i];
    // A later assignment of the same name wins, as with env(1).
    bool later = false;
    for (std::size_t j = i + 1; j < env.size(); ++j) later = later || env[j].first == n;
    // With env {A=1, B=2, A=3} the first A is skipped, and the child gets B=2 and then A=3.
    if (later) continue;
    // The child receives NUL-terminated "name=value" strings, so a '=' in the name would move the
    // split and a NUL would cut the entry short.
    if (n.empty() || n.find('=') != std::string::npos || n.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos)
      return std::unexpected("could not run `" + program + "`: " + quorvel::quoted(n) +
                             " is not an environment variable's name, or its value holds NUL");
    assignments.push_back(n + "=" + v);
  }
  std::vector<char*> envp;
  // These pointers reach into the strings of assignments, which must therefore stay unchanged
  // until the spawn is done.
  for (std::string& a : assignments) envp.push_back(a.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 actions below give it
  // copies as descriptors 1 and 2, which do stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected("could not run `" + program + "`: " + os_error(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected("could not run `" + program + "`: " + os_error(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads standard input gets end of file at once instead of waiting on the input of
  // this process.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return std::unexpected("could not run `" + program + "`: " + os_error(rc));
  // The write ends held here must be closed before reading: while one is open, its pipe never
  // reports end of file and the loop below would not finish.
  out_w.reset();
  err_w.reset();

  std::string out_bytes;
  std::string err_bytes;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open_count = 2;
  char buf[16384];
  // Both pipes are drained in one loop, because a child blocked on a full pipe would never finish
  // if this process were waiting on the other one.
  while (open_count > 0) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a pipe whose writers are gone may report
      // POLLHUP alone, and the read is what finds end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out_bytes : err_bytes).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors, so this retires the stream while the array keeps its
        // slots. The real descriptor is still closed by out_r or err_r.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("waiting for `" + program + "`: " + os_error(errno));
  }
  CmdOutput r;
  // A child ended by a signal has no exit code and gets -1, which cannot clash with a normal exit,
  // as those run from 0 to 255.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.stdout_text = core::decode_utf8_lossy(out_bytes);
  r.stderr_text = core::decode_utf8_lossy(err_bytes);
  return r;
}

std::expected<std::string, std::string> run_ok(const std::string& program, const Args& args) {
  return run_ok(program, args, Env{});
}

// Turns any exit code but 0 into an error that quotes the child's own words, using standard output
// when standard error is blank.
std::expected<std::string, std::string> run_ok(const std::string& program, const Args& args, const Env& env) {
  auto r = run(program, args, env);
  if (!r) return std::unexpected(r.error());
  if (r->code == 0) return std::move(r->stdout_text);
  std::string_view detail = trim(r->stderr_text);
  if (detail.empty()) detail = trim(r->stdout_text);
  return std::unexpected("`" + program + " " + join(args) + "` exited " + std::to_string(r->code) + ": " +
                         std::string(detail));
}

// Lets timeout(1) enforce the limit: 5, "id" and {"-u"} run `timeout 5 id -u`. Since timeout is
// what gets spawned, a missing program shows up as a non-zero code and not as an error from run.
std::expected<CmdOutput, std::string> run_timeout(std::uint32_t seconds, const std::string& program,
                                                  const Args& args) {
  Args all{std::to_string(seconds), program};
  all.insert(all.end(), args.begin(), args.end());
  return run("timeout", all);
}

// command is built into the shell, which is why sh runs it. If sh itself cannot start, the answer
// is false as well.
bool have(std::string_view program) {
  auto r = run("sh", {"-c", "command -v " + std::string(program) + " >/dev/null 2>&1"});
  return r && r->code == 0;
}

// Candidates are tried in order and win over PATH. stat follows links, so a symlink to a regular
// file counts, and the path is returned as it was given.
std::optional<std::string> find_binary(std::string_view program, const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
  }
  auto r = run("sh", {"-c", "command -v " + std::string(program)});
  if (r && r->code == 0) {
    const std::string_view t = trim(r->stdout_text);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Takes one optional '+' and then decimal digits only: "+7" gives 7, "+" fails as empty, and "-1"
// or " 7" as an invalid digit. It expects a max of at least 9, so that max - d stays above or at
// zero.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying keeps v from wrapping. With max 255 and v at 25, digit 5 passes
    // because (255 - 5) / 10 is 25, while digit 6 gives 24 and sets overflow. The loop carries on
    // so that a bad digit further along is reported first.
    if (v > (max - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return v;
}

std::expected<std::uint32_t, std::string> id_of(const std::string& name, const std::string& flag) {
  auto out = run_ok("id", {flag, name});
  if (!out) return std::unexpected(out.error());
  const std::string_view t = trim(*out);
  // The cap is the largest 32-bit value, so the cast at the end loses nothing.
  auto v = parse_unsigned(t, 0xFFFFFFFFu);
  if (!v) return std::unexpected("`id " + flag + " " + name + "` answered " + quorvel::quoted(t) + ": " + v.error());
  return static_cast<std::uint32_t>(*v);
}

// n counts bytes, so the result has 2 * n characters.
std::expected<std::string, std::string> random_hex(std::size_t n) {
  Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected("could not open /dev/urandom: " + os_error(errno));
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // A read may deliver less than was asked for; got marks where the next piece goes.
    const ssize_t r = ::read(fd.fd, bytes.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("short read from /dev/urandom: " + os_error(errno));
    }
    if (r == 0) return std::unexpected("short read from /dev/urandom: failed to fill whole buffer");
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    // The high half comes first, so byte 0x3f becomes "3f".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Opening truncates the file, so an error while writing leaves it with only the bytes written up
// to then.
std::expected<void, std::string> write_file_mode(const std::string& path, std::string_view bytes, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.fd < 0) return std::unexpected("opening " + path + ": " + os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd.fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("writing " + path + ": " + os_error(errno));
    }
    if (w == 0) return std::unexpected("writing " + path + ": failed to write whole buffer");
    done += static_cast<std::size_t>(w);
  }
  fd.reset();
  // open uses mode only when it creates the file, and then less the umask: under umask 022, 0666
  // would come out as 0644. chmod sets the exact bits for new and existing files alike.
  if (::chmod(path.c_str(), mode) != 0) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%o", mode);
    return std::unexpected("chmod " + std::string(octal) + " " + path + ": " + os_error(errno));
  }
  return {};
}

// The names are looked up after the write, so an error about an unknown one arrives when the file
// already has its new content and mode.
std::expected<void, std::string> write_file_owned(const std::string& path, std::string_view bytes, unsigned mode,
                                                  const std::string& user, const std::string& group) {
  if (auto w = write_file_mode(path, bytes, mode); !w) return w;
  auto uid = id_of(user, "-u");
  if (!uid) return std::unexpected(uid.error());
  auto gid = id_of(group, "-g");
  if (!gid) return std::unexpected(gid.error());
  if (::chown(path.c_str(), *uid, *gid) != 0)
    return std::unexpected("chown " + user + ":" + group + " " + path + ": " + os_error(errno));
  return {};
}

// Errors hold the system's reason without the path, so a caller that wants the file named must add
// it.
std::expected<std::string, std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(fd.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (r == 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

std::expected<std::string, std::string> read_small_file(const std::string& path, std::size_t max) {
  // O_NONBLOCK: opening a FIFO never waits for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  // fstat asks about the open descriptor, so type and size belong to the file that is read below
  // even if the path is switched meanwhile.
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(os_error(errno));
  // A directory can be opened for reading, so it is caught here, with the message a read would
  // have given.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto too_big = [&] {
    return std::unexpected("larger than " + std::to_string(max) + " bytes — not a file this command reads");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max) return too_big();
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(fd.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (r == 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
    // Checked again because a file can grow after fstat, and some, such as those in /proc, report
    // size 0. The text in memory never exceeds max by more than one buffer.
    if (out.size() > max) return too_big();
  }
}

// The directory is handed over to the caller, who has to remove it.
std::expected<std::string, std::string> make_private_dir(std::string_view prefix) {
  std::string path = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp overwrites the X characters in path itself, so path holds the real name afterwards.
  if (::mkdtemp(path.data()) == nullptr) return std::unexpected("mkdtemp " + path + ": " + os_error(errno));
  struct stat st {};
  // lstat does not follow links, so a symlink in the directory's place fails S_ISDIR. The mask
  // 0077 covers all permission bits of group and others.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0)
    return std::unexpected("mkdtemp " + path + ": not a private directory of this user");
  return path;
}

// Fields are read as UTC and not range-checked: hour 24 adds 86400 seconds and lands on the next
// midnight. The casts widen before multiplying, so a large hour cannot wrap at 32 bits.
std::int64_t civil_to_unix(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                           std::uint32_t minute, std::uint32_t second) {
  const std::int64_t days = core::days_from_civil(year, month, day);
  return days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 +
         static_cast<std::int64_t>(second);
}

std::string unix_to_civil_string(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 are moved back a day: -1 gives days 0 and
  // rem -1, which become -1 and 86399, printed as 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const core::CivilDate c = core::civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(c.year),
                static_cast<long long>(c.month), static_cast<long long>(c.day), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

}  // namespace mirvak::quorvel::util

namespace mirvak::quorvel::util {

// Returns a connected descriptor that the caller must close. Only the first address from the
// resolver is tried, and seconds bounds the wait for the connection, not the name lookup.
std::expected<int, std::string> dial_tcp(const std::string& addr, int seconds) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("resolve: no port in the address"));
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  // Splitting at the last colon leaves "[::1]:443" with host "[::1]"; the brackets go because
  // getaddrinfo expects the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return std::unexpected("resolve: " + std::string(::gai_strerror(rc)));
  if (res == nullptr) return std::unexpected(std::string("resolved to nothing"));
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    // Saved first, since freeaddrinfo may change errno.
    const int err = errno;
    ::freeaddrinfo(res);
    return std::unexpected(std::string(std::strerror(err)));
  }
  // In non-blocking mode connect returns with EINPROGRESS and poll can apply the time limit. The
  // old flags are restored before the descriptor is handed out.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string error;
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, seconds * 1000);
      } while (r < 0 && errno == EINTR);
      if (r == 0) error = "connection timed out";
      else if (r < 0) error = std::strerror(errno);
      else {
        // Writable only means that the attempt is over; SO_ERROR tells whether it worked.
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) error = std::strerror(err);
      }
    }
  }
  ::freeaddrinfo(res);
  if (!error.empty()) {
    ::close(fd);
    return std::unexpected(error);
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

// Finds the local address the kernel would use for outside traffic. Connecting a UDP socket sends
// no packet; it only selects a route, and getsockname then reads the source address. Behind NAT
// this can be a private address.
std::optional<std::string> outbound_ipv4() {
  if (const char* off = std::getenv("QUORVEL_PUBLIC_IPV4_PROBE"); off != nullptr && std::string_view(off) == "off")
    return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "1.1.1.1", &to.sin_addr);
  std::optional<std::string> out;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0 && from.sin_addr.s_addr != 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr) out = std::string(text);
  }
  ::close(fd);
  return out;
}

// True for addresses in the listed non-public ranges. Text that does not parse also gives false,
// so false alone does not show that an address is public.
bool private_ipv4(std::string_view dotted) {
  const std::string text(dotted);
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  // Host byte order puts the first octet in the top bits, which the shifts below depend on.
  const std::uint32_t v = ntohl(a.s_addr);
  const auto in = [&](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0x64400000, 10) ||
         in(0xc0000200, 24) || in(0xc6336400, 24) || in(0xcb007100, 24) || in(0xc6120000, 15);
}

}  // namespace mirvak::quorvel::util
