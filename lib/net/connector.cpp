/*
 * Opens outbound TCP connections under a single deadline and builds the TLS client contexts that
 * certificates are checked with. The system connector resolves a name, may filter the addresses by
 * range, and hands the rest to a shared connect routine; the mapped connector looks its target up
 * in a table and ends in that same routine. Each step reports failure as a NetError value, and
 * what is left of the time-out carries over from resolving to connecting. The trust stores all
 * start from one base context and differ only in which certificates are loaded into it.
 */
#include "net/connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/deadline.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace mirvak::net {

// For "[::1]:25" the bracket closes at index 4 and the colon must sit at 5, so the host is the
// three characters from 1 and the port starts at 6. Without brackets the last colon splits the
// text.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t p = 0;
  // from_chars takes no sign or leading space, fails on an empty port and reports 65536 as out of
  // range. Comparing end with the end of the text rejects trailing characters, as in "25x". The
  // empty-host test also covers "[]:25".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  return std::pair{std::string(host), p};
}

namespace asio = boost::asio;
using asio::ip::tcp;

std::string NetError::to_string() const {
  // The initial word stays only for a value outside the listed kinds.
  const char* word = "error";
  switch (kind) {
    case Kind::InvalidRequest: word = "invalid request"; break;
    case Kind::Timeout: word = "timed out"; break;
    case Kind::Resolve: word = "resolve failed"; break;
    case Kind::Connect: word = "connect failed"; break;
    case Kind::Tls: word = "tls failed"; break;
    case Kind::Io: word = "i/o failed"; break;
    case Kind::Protocol: word = "protocol error"; break;
    case Kind::TooLarge: word = "too large"; break;
    case Kind::Redirect: word = "redirect refused"; break;
    case Kind::Blocked: word = "address not allowed"; break;
  }
  return fmt::format("{}: {}", word, message);
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The endpoints are held by reference across the suspension, so the caller must keep them alive
// until this completes. They are tried in order and the first that accepts wins.
template <class Endpoints>
asio::awaitable<std::expected<tcp::socket, NetError>> connect_until(const Endpoints& endpoints,
                                                                    Deadline deadline,
                                                                    std::string what) {
  // On a strand: the stream's time-out timer must not complete at the same
  // time as the connect on another runtime thread.
  boost::beast::tcp_stream stream(asio::make_strand(co_await asio::this_coro::executor));
  // Set once for the whole sequence: with three addresses and two seconds left, a first address
  // that never answers can use up both seconds.
  stream.expires_at(deadline);
  auto [ec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec == boost::beast::error::timeout)
    co_return std::unexpected(NetError{NetError::Kind::Timeout, "connect to " + what});
  if (ec)
    co_return std::unexpected(
        NetError{NetError::Kind::Connect, fmt::format("{}: {}", what, ec.message())});
  // The deadline belonged to the connect alone; it is lifted before the socket is taken out of the
  // stream.
  stream.expires_never();
  co_return stream.release_socket();
}

// The addresses of host:port from the system's resolver, or a failure at the
// deadline. A look-up under way cannot be cancelled (it runs to the system
// resolver's own time-outs), so at the deadline it is left to finish with
// nobody waiting: the resolver lives in its completion handler.
asio::awaitable<std::expected<tcp::resolver::results_type, NetError>> resolve_until(
    const std::string& host, std::uint16_t port, Deadline deadline) {
  using Results = tcp::resolver::results_type;
  auto resolver = std::make_shared<tcp::resolver>(co_await asio::this_coro::executor);
  // Capturing host by reference works because wait_until runs this lambda at once, while the
  // caller's string is still there. The completion handler outlives the wait, so it captures the
  // resolver and done by value.
  auto got = co_await wait_until<Results>(deadline, [&](auto done) {
    resolver->async_resolve(host, std::to_string(port),
                            [resolver, done](const boost::system::error_code& ec, Results results) mutable {
                              done(ec, std::move(results));
                            });
  });
  // An empty result means that no outcome came before the wait ended, which is reported as a
  // time-out; an outcome that carries an error code is a failure of the look-up itself.
  if (!got) co_return std::unexpected(NetError{NetError::Kind::Timeout, "resolve " + host});
  if (got->first)
    co_return std::unexpected(
        NetError{NetError::Kind::Resolve, fmt::format("{}: {}", host, got->first.message())});
  co_return std::move(got->second);
}

// Resolves through the operating system and tries each address in turn; with
// `global_only`, only the publicly routable ones.
class SystemConnector final : public Connector {
 public:
  explicit SystemConnector(bool global_only) : global_only_(global_only) {}

  asio::awaitable<std::expected<tcp::socket, NetError>> connect(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout) override {
    // A fixed point in time, not a duration, is passed on: with a time-out of 5 s and a look-up
    // that takes 2 s, connecting has 3 s left for all addresses together.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto results = co_await resolve_until(host, port, deadline);
    if (!results) co_return std::unexpected(std::move(results).error());
    std::string what = fmt::format("{}:{}", host, port);
    if (!global_only_) co_return co_await connect_until(*results, deadline, what);
    std::vector<tcp::endpoint> allowed;
    // The endpoints checked here are the ones connected to. Resolving the name again could give a
    // different answer and so bypass the check. A host with both public and private addresses
    // stays reachable through the public ones.
    for (const auto& entry : *results)
      if (is_global_address(entry.endpoint().address())) allowed.push_back(entry.endpoint());
    if (allowed.empty())
      co_return std::unexpected(
          NetError{NetError::Kind::Blocked, host + " has no publicly routable address"});
    co_return co_await connect_until(allowed, deadline, what);
  }

 private:
  bool global_only_;
};

// Takes the address in host byte order, first octet on top, and compares its leading bits with
// each range.
bool global_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range kNotGlobal[] = {
      {0x00000000, 8},   // "this network"
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0586300, 24},  // 6to4 relay anycast
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const auto& r : kNotGlobal) {
    std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base) return false;
  }
  return true;
}

// Reads four bytes in network order; the offset may be at most 12 in the 16-byte address.
std::uint32_t v4_at(const asio::ip::address_v6::bytes_type& b, std::size_t offset) {
  return std::uint32_t{b[offset]} << 24 | std::uint32_t{b[offset + 1]} << 16 |
         std::uint32_t{b[offset + 2]} << 8 | std::uint32_t{b[offset + 3]};
}

bool global_v6(const asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  // IPv4-mapped (::ffff:0:0/96) and NAT64 (64:ff9b::/96): the embedded address decides.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b.begin(), b.begin() + 12, kMapped) || std::equal(b.begin(), b.begin() + 12, kNat64))
    return global_v4(v4_at(b, 12));
  // Only 2000::/3 is global unicast.
  if ((b[0] & 0xE0) != 0x20) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;                  // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x02) return global_v4(v4_at(b, 2));                // 6to4
  if (b[0] == 0x3f && (b[1] & 0xF0) == 0xF0) return false;                          // 3fff::/20
  return true;
}

}  // namespace

bool is_global_address(const asio::ip::address& address) {
  if (address.is_v4()) return global_v4(address.to_v4().to_uint());
  return global_v6(address.to_v6());
}

std::shared_ptr<Connector> Connector::system() {
  // One instance serves the whole process. It can be shared because its only state is a flag that
  // is never changed after construction.
  static auto instance = std::make_shared<SystemConnector>(false);
  return instance;
}

std::shared_ptr<Connector> Connector::global_only() {
  static auto instance = std::make_shared<SystemConnector>(true);
  return instance;
}

asio::awaitable<std::expected<tcp::socket, NetError>> connect_endpoint(
    tcp::endpoint target, std::chrono::milliseconds timeout) {
  // The array lives in this coroutine's frame, which outlasts the awaited connect that refers to
  // it.
  std::array<tcp::endpoint, 1> one{target};
  std::string what = fmt::format("{}:{}", target.address().to_string(), target.port());
  co_return co_await connect_until(one, std::chrono::steady_clock::now() + timeout, what);
}

void MappedConnector::map(std::string host, tcp::endpoint target) {
  std::lock_guard lock(mutex_);
  // The key -1 stands for any port and cannot clash with a real one, since ports are 0 to 65535.
  // Mapping the same host again replaces its target.
  targets_[{std::move(host), -1}] = target;
}

void MappedConnector::map(std::string host, std::uint16_t port, tcp::endpoint target) {
  std::lock_guard lock(mutex_);
  targets_[{std::move(host), port}] = target;
}

asio::awaitable<std::expected<tcp::socket, NetError>> MappedConnector::connect(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  std::optional<tcp::endpoint> target;
  {
    // The endpoint is copied out and the lock released before the connect is awaited: a coroutine
    // may resume on another thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    if (auto it = targets_.find({host, port}); it != targets_.end())
      target = it->second;
    else if (auto it2 = targets_.find({host, -1}); it2 != targets_.end())
      target = it2->second;
  }
  if (!target)
    co_return std::unexpected(NetError{NetError::Kind::Resolve, host + ": no such test host"});
  co_return co_await connect_endpoint(*target, timeout);
}

namespace {

// Base of every trust store here. It holds no certificates yet, so the caller decides which roots
// to load; streams made from the context inherit its settings.
std::shared_ptr<asio::ssl::context> client_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Whether the default verify paths give any certificate: the file's are
// loaded into the context's store; the directory's are looked up by subject
// hash when a chain is checked, so one readable certificate there counts.
bool default_paths_hold_anchors(asio::ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (store != nullptr) {
    // The list still belongs to the store and must not be freed. It can also hold revocation
    // lists, so the type of each object is checked.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i)
      if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return true;
  }
  const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = env_dir != nullptr ? env_dir : X509_get_default_cert_dir();
  std::size_t start = 0;
  // Splits a colon-separated list: "/a:/b" gives "/a" with start moving to 3, then "/b" with start
  // moving to 6, past the size of 5, which ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable directory from throwing; the scan then
    // moves on to the next one.
    for (std::filesystem::directory_iterator it(dir, ec), stop; !ec && it != stop; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(it->path().c_str(), "r"), &BIO_free);
      if (!bio) continue;
      std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                       &X509_free);
      if (cert) return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<const TrustStore> TrustStore::load_system() {
  auto ctx = client_context();
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);  // without roots every check fails: safe
  ERR_clear_error();
  // Must follow the loading of the default paths, since the certificates of the default file are
  // in the store only after that.
  const bool anchors = default_paths_hold_anchors(*ctx);
  return std::make_shared<const TrustStore>(ctx, anchors);
}

std::shared_ptr<const TrustStore> TrustStore::system() {
  // Roots installed later are not seen through this instance; load_system reads them again.
  static std::shared_ptr<const TrustStore> instance = load_system();
  return instance;
}

std::expected<std::shared_ptr<const TrustStore>, NetError> TrustStore::from_pem(
    std::string_view pem) {
  // The default paths are not loaded here, so a server certified only by a public authority fails
  // the check.
  auto ctx = client_context();
  boost::system::error_code ec;
  ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec)
    return std::unexpected(
        NetError{NetError::Kind::InvalidRequest, "CA certificates: " + ec.message()});
  return std::make_shared<const TrustStore>(ctx);
}

std::expected<std::shared_ptr<const TrustStore>, NetError> TrustStore::system_and_pem(
    std::string_view pem) {
  auto ctx = client_context();
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);  // without system roots only the extra ones count
  // Drops a failure of the default paths, so that an error seen below comes from the PEM text
  // alone.
  ec.clear();
  ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec)
    return std::unexpected(
        NetError{NetError::Kind::InvalidRequest, "CA certificates: " + ec.message()});
  return std::make_shared<const TrustStore>(ctx);
}

}  // namespace mirvak::net
