/*
 * Takes over stream sockets that were already listening when the process started and pairs them
 * with the addresses the program later wants to serve. adopt_from_environment() fills one
 * process-wide list, take_listener() moves entries out of it, and close_untaken() closes what
 * remains, so the calls belong in that order. open_listener() asks the list first and binds a new
 * socket only when no entry matches. One mutex guards the list and the counter of sockets given
 * out.
 */
#include "net/inherited.hpp"
#include "net/listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace mirvak::net::inherited {
namespace {

constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START
// A larger LISTEN_FDS makes adoption return 0 without touching a descriptor. The limit also keeps
// the cast to int and the loop bound below in range.
constexpr int kMaxFds = 1024;

// The list owns `fd` until take_listener() hands it out or close_untaken() closes it; `address` is
// what getsockname() reported.
struct Adopted {
  int fd;
  sockaddr_storage address;
  socklen_t length;
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}

// Built on first use, like the mutex. Hold mu() while using the returned reference.
std::vector<Adopted>& adopted() {
  static std::vector<Adopted> v;
  return v;
}

// How many take_listener() gave out.
std::size_t& taken() {
  static std::size_t n = 0;
  return n;
}

// The whole text must be one decimal number: an empty string, "3x", " 3" or an overflowing value
// gives none. "-1" does parse, so the caller has to check the range.
std::optional<long> number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long value = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Same family, address and port (IPv6: also the scope).
bool same_address(const sockaddr* a, socklen_t, const sockaddr* b, socklen_t) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace

std::size_t adopt_from_environment() {
  const auto pid = number(std::getenv("LISTEN_PID"));
  const auto count = number(std::getenv("LISTEN_FDS"));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // A LISTEN_PID that names another process means the descriptors from 3 on may be something else
  // entirely, so they are left alone. The variables are already cleared by now, whatever the
  // outcome.
  if (!pid || !count || *pid != static_cast<long>(::getpid()) || *count <= 0 || *count > kMaxFds) return 0;
  std::lock_guard lock(mu());
  // LISTEN_FDS=2 covers descriptors 3 and 4.
  for (int fd = kFirstFd; fd < kFirstFd + static_cast<int>(*count); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    // getsockname() reads `length` as the buffer's capacity and replaces it with the size of the
    // address, so it must start at the full size.
    Adopted a{fd, {}, sizeof(sockaddr_storage)};
    // SO_ACCEPTCONN is 1 only after listen(), which rules out connected or merely bound stream
    // sockets. `len` is both input and output, hence the reset before the second getsockopt().
    const bool stream_listener = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM &&
                                 (len = sizeof listening, ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0) &&
                                 listening == 1 &&
                                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.address), &a.length) == 0 &&
                                 (a.address.ss_family == AF_INET || a.address.ss_family == AF_INET6);
    if (!stream_listener) {
      ::close(fd);
      continue;
    }
    adopted().push_back(a);
  }
  return adopted().size();
}

std::size_t taken_count() {
  std::lock_guard lock(mu());
  return taken();
}

std::optional<int> take_listener(const sockaddr* address, socklen_t length) {
  std::lock_guard lock(mu());
  auto& v = adopted();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (same_address(reinterpret_cast<const sockaddr*>(&it->address), it->length, address, length)) {
      // The descriptor is copied first because erase() invalidates the iterator. From here on the
      // caller owns it.
      const int fd = it->fd;
      v.erase(it);
      ++taken();
      return fd;
    }
  }
  return std::nullopt;
}

std::vector<std::string> close_untaken() {
  std::lock_guard lock(mu());
  std::vector<std::string> out;
  for (const Adopted& a : adopted()) {
    out.push_back(describe(reinterpret_cast<const sockaddr*>(&a.address), a.length));
    ::close(a.fd);
  }
  // Without this, a later take_listener() could hand out a descriptor number that is already
  // closed.
  adopted().clear();
  return out;
}

// The brackets keep the colons of an IPv6 address apart from the one before the port. The scope is
// not part of the text.
std::string describe(const sockaddr* address, socklen_t) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "(an address of family " + std::to_string(address->sa_family) + ")";
}

}  // namespace mirvak::net::inherited

namespace mirvak::net {

boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  if (auto fd = inherited::take_listener(endpoint.data(), static_cast<socklen_t>(endpoint.size()))) {
    // The socket is already bound and listening, so neither step is repeated. Its family fits
    // endpoint.protocol() because take_listener() compared the families.
    acceptor.assign(endpoint.protocol(), *fd, ec);
  } else {
    acceptor.open(endpoint.protocol(), ec);
    // The option affects bind(), so it has to be set before it. Each step runs only if the one
    // before succeeded, which leaves the first error in `ec`.
    if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

}  // namespace mirvak::net
