/*
 * Finds out which user owns the far end of a connected TCP socket by reading the kernel's socket
 * tables, and turns that uid into an answer or a message. Addresses from the socket calls and hex
 * text from the tables are both brought to one Endpoint form, so a row can be matched by plain
 * equality. peer_owner does the lookup. foreign_owner and refusal build on it and treat a failed
 * lookup in opposite ways: the first stays silent, the second refuses. listeners_on reads the same
 * tables by port. No state is kept between calls.
 */
#include "quorvel/listener_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

namespace mirvak::quorvel::listener_owner {
namespace {

// An address of either family as 16 bytes (IPv4 as ::ffff:a.b.c.d) and a port.
struct Endpoint {
  // Bytes in network order, while the port is in host order. The mapped form makes an IPv4 peer
  // seen through an IPv6 socket equal to the same peer seen through an IPv4 one.
  std::array<unsigned char, 16> ip{};
  unsigned port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.ip[10] = e.ip[11] = 0xff;
    std::memcpy(e.ip.data() + 12, &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.ip.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One 32-bit word as the table prints it (%08X of the word in host order).
bool word_at(std::string_view hex, unsigned char* out) {
  std::uint32_t w = 0;
  for (char c : hex) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    w = (w << 4) | static_cast<std::uint32_t>(d);
  }
  // Storing the word in host order undoes the print. On a little-endian machine "0100007F" becomes
  // 0x0100007F, which lies in memory as 7F 00 00 01, that is 127.0.0.1.
  std::memcpy(out, &w, 4);
  return true;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6).
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ip = text.substr(0, colon), port = text.substr(colon + 1);
  Endpoint e;
  if (ip.size() == 8) {
    e.ip[10] = e.ip[11] = 0xff;
    if (!word_at(ip, e.ip.data() + 12)) return std::nullopt;
  } else if (ip.size() == 32) {
    // The tcp6 table prints an address as four separate words, so each group of 8 digits is
    // converted on its own; turning round all 16 bytes at once would mix the groups up.
    for (int i = 0; i < 4; ++i)
      if (!word_at(ip.substr(static_cast<std::size_t>(i) * 8, 8), e.ip.data() + i * 4)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Four hex digits at most keep the port within 0xFFFF. The digits are already in reading order,
  // so "1F90" gives 8080 with no byte swap.
  if (port.empty() || port.size() > 4) return std::nullopt;
  for (char c : port) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    e.port = (e.port << 4) | static_cast<unsigned>(d);
  }
  return e;
}

// The words are views into the line, so they hold only until the next getline overwrites it. A run
// of spaces counts as one separator and yields no empty word.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The uid of the entry whose local end is `local` and remote end `remote`.
std::optional<uid_t> find_in(const std::string& table, const Endpoint& local, const Endpoint& remote) {
  // A table that cannot be opened gives no lines and so ends as "no match", which lets peer_owner
  // go on to the other table.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    const auto w = words(line);
    if (w.size() < 8) continue;
    const auto l = parse_table_endpoint(w[1]), r = parse_table_endpoint(w[2]);
    // The client's own row holds the same two ends the other way round, so comparing them in order
    // picks the server's row.
    if (!l || !r || !(*l == local) || !(*r == remote)) continue;
    uid_t uid = 0;
    for (char c : w[7]) {
      if (c < '0' || c > '9') return std::nullopt;
      uid = uid * 10 + static_cast<uid_t>(c - '0');
    }
    return uid;
  }
  return std::nullopt;
}

std::string user_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

// An unknown name and a failed lookup both give none; the callers then have no service uid to
// accept.
std::optional<uid_t> uid_of(const char* name) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_uid;
  return std::nullopt;
}

}  // namespace

std::expected<uid_t, std::string> peer_owner(int fd, const std::string& proc_net) {
  sockaddr_storage own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return std::unexpected(std::string("the connection's addresses cannot be read: ") + std::strerror(errno));
  const auto mine = endpoint_of(own), theirs = endpoint_of(peer);
  if (!mine || !theirs) return std::unexpected(std::string("not a TCP connection"));
  // The server's end is in the table once the handshake is done; on this
  // machine that is before connect() returns, or a moment after.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The ends are swapped here: what this socket calls its peer is the local end in the server's
    // row.
    for (const char* table : {"/tcp", "/tcp6"})
      if (auto uid = find_in(proc_net + table, *theirs, *mine)) return *uid;
    // A peer that never appears costs 20 waits of 5 ms, about 100 ms, before the error is
    // returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::unexpected("its listening socket is not in this machine's socket table (" + proc_net + "/tcp, tcp6)");
}

std::optional<std::string> foreign_owner(int fd, const std::string& proc_net) {
  auto owner = peer_owner(fd, proc_net);
  if (!owner || *owner == 0) return std::nullopt;
  if (const auto service = uid_of(kServiceUser); service && *owner == *service) return std::nullopt;
  return user_name(*owner);
}

std::optional<std::string> refusal(int fd, const std::string& addr, const std::string& proc_net) {
  auto owner = peer_owner(fd, proc_net);
  if (!owner)
    return "refusing to send the credential to " + addr + ": " + owner.error() +
           ", so who listens there cannot be told";
  const auto service = uid_of(kServiceUser);
  if (*owner == 0 || *owner == ::getuid() || *owner == ::geteuid() || (service && *owner == *service)) return std::nullopt;
  return "refusing to send the credential to " + addr + ": the socket listening there belongs to " +
         user_name(*owner) + ", not to the server's user " + kServiceUser +
         " (nor to root, whose service manager holds the server's sockets). Another local user holds the "
         "server's port — find it with `ss -ltnpe`, stop it, then restart mirvakd.";
}

std::vector<std::string> listeners_on(unsigned port, const std::string& proc_net) {
  std::vector<std::string> out;
  for (const char* table : {"/tcp", "/tcp6"}) {
    std::ifstream in(proc_net + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      const auto w = words(line);
      // The fourth word is the state, and 0A is the listening one. The uid is the eighth word,
      // hence the check for at least 8.
      if (w.size() < 8 || w[3] != "0A") continue;  // listening only
      const auto local = parse_table_endpoint(w[1]);
      if (!local || local->port != port) continue;
      uid_t uid = 0;
      bool digits = !w[7].empty();
      for (char c : w[7]) {
        if (c < '0' || c > '9') digits = false;
        else uid = uid * 10 + static_cast<uid_t>(c - '0');
      }
      if (!digits) continue;
      char text[INET6_ADDRSTRLEN] = {};
      // The wildcard address :: is all zeros and lacks the two ff bytes, so it is printed as IPv6.
      const bool v4 = std::all_of(local->ip.begin(), local->ip.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      local->ip[10] == 0xff && local->ip[11] == 0xff;
      // The comma operator makes inet_ntop fill text before the string is built from it. IPv6 goes
      // in brackets to keep the port apart, as in "[::1]:8080".
      std::string host = v4 ? (::inet_ntop(AF_INET, local->ip.data() + 12, text, sizeof text), std::string(text))
                            : (::inet_ntop(AF_INET6, local->ip.data(), text, sizeof text), "[" + std::string(text) + "]");
      out.push_back(host + ":" + std::to_string(port) + ", a listening socket of " + user_name(uid));
    }
  }
  return out;
}

}  // namespace mirvak::quorvel::listener_owner
