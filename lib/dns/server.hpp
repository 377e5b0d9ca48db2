// The network face of mirvak-dnsd: one UDP and one TCP listener on one
// address, answering from the zone cache, authoritative only (no recursion,
// no forwarding, no zone transfer). UDP answers pass the response-rate
// limiter. Malformed requests and errors of one exchange are dropped
// silently and never stop a listener.
//
// Only QUERY is served (other opcodes: NOTIMP) and only class IN (other
// classes: REFUSED). A TCP connection carries requests one after another
// (pipelined ones answered in order) until the client closes it or stays
// silent for the time-out; connections are capped per client address and in
// all (further ones are closed at once). ANY over UDP gets
// the minimal answer of RFC 8482 (one record set); over TCP the full set.
// Each UDP worker reads the datagrams waiting on its socket in batches and
// finds zones through a reader of the cache of its own (no lock shared with
// the other workers on the way to an answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dns/cache.hpp"
#include "dns/rrl.hpp"

struct sockaddr;

namespace mirvak::dns {

namespace wire {
struct Request;
}

struct ServerLimits {
  std::chrono::milliseconds tcp_timeout{10000};  // idle between requests; reading one; writing its answer
  std::size_t tcp_max_connections = 512;
  std::size_t tcp_max_per_client = 16;
  unsigned udp_workers = 1;  // sockets bound with SO_REUSEPORT, one thread each
};

// An IP socket address (IPv4 "a.b.c.d:port" or IPv6 "[addr]:port").
struct SocketAddress {
  std::string ip;  // 4 or 16 octets
  std::uint16_t port = 0;
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
};

class DnsServer {
 public:
  // Default limiter: rate 20, burst 40, every second limited response truncated.
  explicit DnsServer(ZoneCache cache, ServerLimits limits = {});
  DnsServer(ZoneCache cache, Rrl rrl, ServerLimits limits = {});
  static DnsServer with_rrl(ZoneCache cache, Rrl rrl, ServerLimits limits = {}) {
    return DnsServer(std::move(cache), std::move(rrl), limits);
  }
  // Rate limiting switched off: no client is ever limited, and UDP answers
  // take no shared lock (the same answers as with_rrl and a limiter that
  // never runs dry).
  static DnsServer unlimited(ZoneCache cache, ServerLimits limits = {});

  // The response to one request, or none (nothing is sent). peer_ip: 4 or 16 octets.
  std::optional<std::string> respond(std::string_view request, std::string_view peer_ip, bool udp) const;
  // The same with zones looked up through the calling thread's reader of
  // the server's cache, as each UDP worker does.
  std::optional<std::string> respond(ZoneCache::Reader& reader, std::string_view request, std::string_view peer_ip,
                                     bool udp) const;

  // The sockets of a listener, bound before anything is announced: the UDP
  // sockets (one a worker, sharing the port) and the TCP listener. A query
  // that arrives between the binding and the start of serving waits in the
  // socket's queue.
  std::expected<std::vector<int>, std::string> bind_udp(const SocketAddress& addr) const;
  std::expected<int, std::string> bind_tcp(const SocketAddress& addr) const;
  // Serve on the sockets bound above until the program ends.
  void serve_udp(const std::vector<int>& fds) const;
  void serve_tcp(int listener) const;

  struct Impl;

 private:
  std::optional<std::string> answer(ZoneCache::Reader& reader, const wire::Request& req, std::string_view peer_ip,
                                    bool udp) const;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirvak::dns
