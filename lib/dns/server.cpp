#include "dns/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "dns/answer.hpp"
#include "dns/nsec3.hpp"
#include "dns/wire.hpp"

namespace mirvak::dns {

struct DnsServer::Impl {
  ZoneCache cache;
  mutable Rrl rrl;
  bool limit_udp = true;
  ServerLimits limits;
  mutable std::mutex tcp_mu;
  mutable std::size_t tcp_open = 0;
  mutable std::map<std::string, std::size_t> tcp_per_client;
  Impl(ZoneCache c, Rrl r, ServerLimits l) : cache(std::move(c)), rrl(std::move(r)), limits(l) {}
};

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto v6 = Ipv6::parse(host);
    if (!v6 || host.find('%') != std::string_view::npos) return std::nullopt;
    a.ip.assign(reinterpret_cast<const char*>(v6->octets.data()), 16);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    auto v4 = Ipv4::parse(host);
    if (!v4) return std::nullopt;
    a.ip.assign(reinterpret_cast<const char*>(v4->octets.data()), 4);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  a.port = static_cast<std::uint16_t>(v);
  return a;
}

std::string SocketAddress::to_string() const {
  if (ip.size() == 4) {
    Ipv4 v;
    std::memcpy(v.octets.data(), ip.data(), 4);
    return v.to_string() + ":" + std::to_string(port);
  }
  Ipv6 v;
  std::memcpy(v.octets.data(), ip.data(), 16);
  return "[" + v.to_string() + "]:" + std::to_string(port);
}

DnsServer::DnsServer(ZoneCache cache, ServerLimits limits) : DnsServer(std::move(cache), Rrl(20, 40, 2), limits) {}

DnsServer::DnsServer(ZoneCache cache, Rrl rrl, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(cache), std::move(rrl), limits)) {}

namespace {

std::string_view qtype_mnemonic(std::uint16_t code) {
  switch (code) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 43: return "DS";
    case 46: return "RRSIG";
    case 48: return "DNSKEY";
    case 50: return "NSEC3";
    case 51: return "NSEC3PARAM";
    case 52: return "TLSA";
    case 255: return "ANY";
    case 257: return "CAA";
    default: return "UNSUPPORTED";
  }
}

// RFC 8482: of an ANY answer, only the first record set.
void minimal_any(const Zone& zone, AnswerRefs& a) {
  if (a.answer.empty()) return;
  const Record& first = zone.records[a.answer.front()];
  std::erase_if(a.answer, [&](std::uint32_t i) {
    const Record& r = zone.records[i];
    return !(r.name == first.name && r.rdata.rtype() == first.rdata.rtype());
  });
}

// The same for a question of type RRSIG, whose records all share the type:
// only the signatures of the first signed type (validators never ask for
// RRSIG on its own; a datagram of every signature at a name would only
// amplify).
void minimal_rrsig(const Zone& zone, AnswerRefs& a) {
  if (a.answer.empty()) return;
  const Record& first = zone.records[a.answer.front()];
  const auto* first_sig = first.rdata.get<Rdata::Rrsig>();
  if (first_sig == nullptr) return;
  std::erase_if(a.answer, [&](std::uint32_t i) {
    const Record& r = zone.records[i];
    const auto* sig = r.rdata.get<Rdata::Rrsig>();
    return !(r.name == first.name && sig != nullptr && sig->type_covered == first_sig->type_covered);
  });
}

}  // namespace

DnsServer DnsServer::unlimited(ZoneCache cache, ServerLimits limits) {
  DnsServer s(std::move(cache), Rrl(4294967295u, 4294967295u, 0), limits);
  s.impl_->limit_udp = false;
  return s;
}

std::optional<std::string> DnsServer::respond(std::string_view request, std::string_view peer_ip, bool udp) const {
  ZoneCache::Reader reader(impl_->cache);
  return respond(reader, request, peer_ip, udp);
}

// The zones come from the caller's reader, synced once here so that the zone
// found and its parent are of the same map.
std::optional<std::string> DnsServer::respond(ZoneCache::Reader& reader, std::string_view request,
                                              std::string_view peer_ip, bool udp) const {
  auto req = wire::parse_request(request);
  if (!req || req->qr) return std::nullopt;  // unreadable, or itself a response
  auto out = answer(reader, *req, peer_ip, udp);
  // Whatever the path, a datagram fits what the client said it takes (512
  // octets without EDNS); else the header and question alone, truncated.
  const std::size_t max_udp = req->has_opt ? std::clamp<std::size_t>(req->udp_size, 512, 1232) : 512;
  if (out && udp && out->size() > max_udp) {
    wire::Response r(*req);
    if (req->has_opt) r.add_opt(1232, req->do_bit);
    r.set_tc(true);
    out = r.finish();
    if (out->size() > max_udp) return std::nullopt;
  }
  return out;
}

std::optional<std::string> DnsServer::answer(ZoneCache::Reader& reader, const wire::Request& request,
                                             std::string_view peer_ip, bool udp) const {
  const wire::Request* req = &request;
  if (req->opcode != 0) {  // only QUERY is served (RFC 1035 section 4.1.1)
    wire::Response r(*req);
    r.set_rcode(4);
    return r.finish();
  }
  // Exactly one question (a query with several has no defined answer).
  if (req->questions.size() != 1 || req->malformed_opt) {
    wire::Response r(*req);
    r.set_rcode(1);
    return r.finish();
  }
  const wire::Question& q = req->questions.front();
  const Name qname = Name::make(q.name.text);
  if (req->has_opt && req->edns_version != 0) {
    wire::Response r(*req);
    r.set_rcode(16);
    r.add_opt(1232, false);
    return r.finish();
  }
  std::size_t max_udp = 512;
  if (req->has_opt) max_udp = std::clamp<std::size_t>(req->udp_size, 512, 1232);
  if (udp && impl_->limit_udp) {
    const RrlVerdict v = impl_->rrl.check_udp(peer_ip, std::chrono::steady_clock::now());
    if (v == RrlVerdict::Drop) return std::nullopt;
    if (v == RrlVerdict::Truncate) {
      wire::Response r(*req);
      r.set_tc(true);
      return r.finish();
    }
  }
  // Only class IN data is held: another class (CH, HS, NONE, ANY) is refused.
  reader.sync();
  const ServedZone* served = q.qclass == 1 ? reader.served_for(qname) : nullptr;
  if (!served) {
    wire::Response r(*req);
    r.set_rcode(5);
    return r.finish();
  }
  // Zone transfers (IXFR 251, AXFR 252) and the obsolete MAILB/MAILA
  // questions are refused: no zone is ever transferred from here.
  if (q.qtype >= 251 && q.qtype <= 254) {
    wire::Response r(*req);
    if (req->has_opt) r.add_opt(1232, req->do_bit);
    r.set_rcode(5);
    return r.finish();
  }
  const std::string_view qtype = qtype_mnemonic(q.qtype);
  if (qtype == "DS" && qname == served->zone.origin)
    if (const ServedZone* parent = reader.served_parent_for(qname)) served = parent;
  const Zone& zone = served->zone;
  // The answer refers to the zone's records, written from their wire form.
  AnswerRefs a = answer::resolve_refs(zone, served->index, qname, qtype);
  if (udp && qtype == "ANY") minimal_any(zone, a);
  if (udp && qtype == "RRSIG") minimal_rrsig(zone, a);
  if (req->do_bit && served->has_nsec3param)
    a = nsec3::augment(zone, qname, std::move(a), served->proofs, served->index);
  const auto build = [&](bool full) {
    wire::Response r(*req);
    if (req->has_opt) r.add_opt(1232, req->do_bit);
    r.set_aa(a.authoritative);
    if (full) {
      r.set_rcode(a.rcode == 3 ? 3 : a.rcode == 5 ? 5 : 0);
      for (std::uint32_t i : a.answer) r.add(0, zone, served->encoded, i);
      for (std::uint32_t i : a.authority) r.add(1, zone, served->encoded, i);
    } else {
      r.set_tc(true);
    }
    return r.finish();
  };
  std::string out = build(true);
  if ((udp && out.size() > max_udp) || out.size() > 65535) return build(false);
  return out;
}

namespace {

std::expected<int, std::string> bind_socket(const SocketAddress& addr, int type, bool reuse_port) {
  const bool v6 = addr.ip.size() == 16;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(addr.port);
    std::memcpy(&s->sin6_addr, addr.ip.data(), 16);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(addr.port);
    std::memcpy(&s->sin_addr, addr.ip.data(), 4);
    len = sizeof *s;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

std::string peer_ip_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return std::string(reinterpret_cast<const char*>(&s->sin_addr), 4);
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  return std::string(reinterpret_cast<const char*>(&s->sin6_addr), 16);
}

// Reads or writes exactly n octets before the deadline.
bool io_full(int fd, char* p, std::size_t n, std::chrono::steady_clock::time_point deadline, bool write) {
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    const ssize_t k = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

std::expected<std::vector<int>, std::string> DnsServer::bind_udp(const SocketAddress& addr) const {
  const unsigned workers = std::max(1u, impl_->limits.udp_workers);
  std::vector<int> fds;
  for (unsigned i = 0; i < workers; ++i) {
    auto fd = bind_socket(addr, SOCK_DGRAM, workers > 1);
    if (!fd) {
      for (int f : fds) ::close(f);
      return std::unexpected(fd.error());
    }
    fds.push_back(*fd);
  }
  return fds;
}

std::expected<int, std::string> DnsServer::bind_tcp(const SocketAddress& addr) const {
  return bind_socket(addr, SOCK_STREAM, false);
}

void DnsServer::serve_udp(const std::vector<int>& fds) const {
  if (fds.empty()) return;
  // Each worker reads the datagrams waiting on its socket in one call (up to
  // kBatch), answers them through its own reader of the cache and sends the
  // answers in one call. A socket idle for a second lets its worker take the
  // newest zones anyway, so that no replaced zones stay alive for it.
  const auto loop = [server = *this](int fd) {
    constexpr unsigned kBatch = 32;
    constexpr std::size_t kSize = 4096;
    const timeval idle{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ZoneCache::Reader reader(server.impl_->cache);
    std::vector<char> bufs(kBatch * kSize);
    std::vector<sockaddr_storage> peers(kBatch);
    std::vector<iovec> in_iov(kBatch), out_iov(kBatch);
    std::vector<mmsghdr> in(kBatch), out(kBatch);
    std::vector<std::string> answers(kBatch);
    for (unsigned i = 0; i < kBatch; ++i) in_iov[i] = iovec{bufs.data() + i * kSize, kSize};
    while (true) {
      for (unsigned i = 0; i < kBatch; ++i) {
        in[i] = mmsghdr{};
        in[i].msg_hdr.msg_name = &peers[i];
        in[i].msg_hdr.msg_namelen = sizeof peers[i];
        in[i].msg_hdr.msg_iov = &in_iov[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(fd, in.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) reader.sync();
        continue;
      }
      unsigned n_out = 0;
      for (int i = 0; i < got; ++i) {
        const std::string_view msg(bufs.data() + static_cast<std::size_t>(i) * kSize, in[i].msg_len);
        auto a = server.respond(reader, msg, peer_ip_of(peers[i]), true);
        if (!a) continue;
        answers[n_out] = std::move(*a);
        out_iov[n_out] = iovec{answers[n_out].data(), answers[n_out].size()};
        out[n_out] = mmsghdr{};
        out[n_out].msg_hdr.msg_name = &peers[i];
        out[n_out].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
        out[n_out].msg_hdr.msg_iov = &out_iov[n_out];
        out[n_out].msg_hdr.msg_iovlen = 1;
        ++n_out;
      }
      for (unsigned sent = 0; sent < n_out;) {
        const int k = ::sendmmsg(fd, out.data() + sent, n_out - sent, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          ++sent;  // this answer cannot go out: the others still may
          continue;
        }
        sent += static_cast<unsigned>(k);
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < fds.size(); ++i) threads.emplace_back(loop, fds[i]);
  loop(fds[0]);
  for (auto& t : threads) t.join();
}

void DnsServer::serve_tcp(int listener) const {
  while (true) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const std::string ip = peer_ip_of(peer);
    {
      std::lock_guard lock(impl_->tcp_mu);
      auto& mine = impl_->tcp_per_client[ip];
      if (impl_->tcp_open >= impl_->limits.tcp_max_connections || mine >= impl_->limits.tcp_max_per_client) {
        if (mine == 0) impl_->tcp_per_client.erase(ip);
        ::close(fd);
        continue;
      }
      ++mine;
      ++impl_->tcp_open;
    }
    // The connection's thread holds the server (and so the cache and the
    // counters) for as long as it runs. It answers the requests of the
    // connection in turn (RFC 7766 section 6.2.1), pipelined ones in the
    // order they came, until the client closes, a request is unreadable, or
    // the time-out passes while a request is awaited, read or answered.
    std::thread([server = *this, fd, ip] {
      const auto timeout = server.impl_->limits.tcp_timeout;
      while (true) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char lenbuf[2];
        if (!io_full(fd, lenbuf, 2, deadline, false)) break;
        const std::size_t len = (static_cast<unsigned char>(lenbuf[0]) << 8) | static_cast<unsigned char>(lenbuf[1]);
        if (len == 0) break;
        std::string msg(len, '\0');
        deadline = std::chrono::steady_clock::now() + timeout;
        if (!io_full(fd, msg.data(), len, deadline, false)) break;
        auto out = server.respond(msg, ip, false);
        if (!out) break;
        std::string framed;
        framed.reserve(out->size() + 2);
        framed += static_cast<char>(out->size() >> 8);
        framed += static_cast<char>(out->size() & 0xFF);
        framed += *out;
        deadline = std::chrono::steady_clock::now() + timeout;
        if (!io_full(fd, framed.data(), framed.size(), deadline, true)) break;
      }
      ::close(fd);
      std::lock_guard lock(server.impl_->tcp_mu);
      --server.impl_->tcp_open;
      if (--server.impl_->tcp_per_client[ip] == 0) server.impl_->tcp_per_client.erase(ip);
    }).detach();
  }
}

}  // namespace mirvak::dns
