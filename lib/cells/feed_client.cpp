// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cells/feed.hpp"

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "net/connector.hpp"
#include "net/http_client.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace mirvak::cells::cellfeed_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "mirvak_admin::cells";

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is not an error here: inserting no characters sets the fail bit of ss, not the
  // bad bit of in. The caller gets an empty text and the PEM checks in create() reject it.
  if (in.bad()) return std::unexpected(path + ": " + std::strerror(errno));
  return ss.str();
}

// Looks only for the BEGIN line, enough to tell a wrong file from a damaged one; the contents are
// parsed later, when they are loaded into the TLS context.
bool has_pem(std::string_view text, std::string_view label) {
  return text.find("-----BEGIN " + std::string(label) + "-----") != std::string_view::npos;
}

std::string tls_error_text() { return core::openssl_error("unknown TLS error"); }

// Connects to one fixed host whatever host the request names, through the
// connector it wraps (which resolves the host at every connect).
class PeerConnector final : public net::Connector {
 public:
  PeerConnector(std::shared_ptr<net::Connector> inner, std::string host)
      : inner_(std::move(inner)), host_(std::move(host)) {}

  // The first argument, the host from the URL, is left unnamed and unused; the port is still the
  // one from the URL.
  asio::awaitable<std::expected<asio::ip::tcp::socket, net::NetError>> connect(
      std::string, std::uint16_t port, std::chrono::milliseconds timeout) override {
    co_return co_await inner_->connect(host_, port, timeout);
  }

 private:
  std::shared_ptr<net::Connector> inner_;
  std::string host_;
};

}  // namespace

// Set up once by create() and only read afterwards, so all fetches share it, while each fetch
// builds its own HttpClient around it.
struct CellFeedClient::Impl {
  net::HttpClientOptions options;
  std::shared_ptr<const net::TrustStore> trust;
  std::shared_ptr<net::Connector> connector;
};

// Reads all three files before it looks into any of them, so an unreadable key file is reported
// ahead of a CA file without certificates.
std::expected<std::shared_ptr<CellFeedClient>, std::string> CellFeedClient::create(const std::string& ca_path,
                                                                                   const std::string& cert_path,
                                                                                   const std::string& key_path) {
  auto ca = read_file(ca_path);
  if (!ca) return std::unexpected(ca.error());
  auto cert = read_file(cert_path);
  if (!cert) return std::unexpected(cert.error());
  auto key = read_file(key_path);
  if (!key) return std::unexpected(key.error());
  if (!has_pem(*ca, "CERTIFICATE")) return std::unexpected(ca_path + ": no certificates — nothing would be trusted");
  if (!has_pem(*cert, "CERTIFICATE")) return std::unexpected(cert_path + ": no certificate");
  // Leaves out the start of the line because the key type may stand there: "BEGIN PRIVATE KEY" and
  // "BEGIN RSA PRIVATE KEY" both pass.
  if (key->find("PRIVATE KEY-----") == std::string::npos) return std::unexpected(key_path + ": no private key");

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  // Without this a client handshake would go through even if the server's certificate did not
  // verify.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code ec;
  // The system's default roots are not loaded into this context, so a certificate from a public CA
  // does not verify unless that CA is in the file.
  ctx->add_certificate_authority(asio::buffer(*ca), ec);
  if (ec) return std::unexpected(ca_path + ": " + ec.message());
  // Goes in before the key, so that OpenSSL can compare the key with the certificate as it loads
  // it.
  ctx->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return std::unexpected(cert_path + ": " + ec.message());
  ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("client certificate and key do not match: " + ec.message());
  // OpenSSL keeps certificates and keys in one slot per key type, so an EC key next to an RSA
  // certificate can load without complaint. This check catches such a pair.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return std::unexpected("client certificate and key do not match: " + tls_error_text());

  auto impl = std::make_shared<Impl>();
  // 67108864 bytes is 64 * 1024 * 1024, the 64 MiB named in the error texts of fetch().
  impl->options.max_body = kMaxMapBytes;
  impl->options.exchange_timeout = std::chrono::seconds(60);
  impl->trust = std::make_shared<const net::TrustStore>(std::move(ctx));
  impl->connector = net::Connector::system();
  return std::make_shared<CellFeedClient>(std::move(impl));
}

asio::awaitable<std::expected<cellfeed::MapSnapshot, std::string>> CellFeedClient::fetch(const Peer& peer) const {
  // The URL names the server (the TLS name checked and the Host sent); the
  // connection goes to the peer's host.
  const net::HttpClient http(impl_->options, std::make_shared<PeerConnector>(impl_->connector, peer.host),
                             impl_->trust);
  net::HttpRequest req;
  req.url = "https://" + peer.server_name + ":" + std::to_string(peer.port) + "/cellmap";
  auto sent = co_await http.send(std::move(req));
  if (!sent) {
    // Reported in the same words as the size check on the body below, so a caller sees one text
    // for both. A body of exactly the limit passes that check.
    if (sent.error().kind == net::NetError::Kind::TooLarge)
      co_return std::unexpected(std::string("cell map larger than 64 MiB; refusing"));
    co_return std::unexpected(sent.error().to_string());
  }
  if (sent->status != 200) co_return std::unexpected("cell map feed answered " + std::to_string(sent->status));
  if (sent->body.size() > kMaxMapBytes) co_return std::unexpected(std::string("cell map larger than 64 MiB; refusing"));
  auto snap = cellfeed::MapSnapshot::decode(sent->body);
  if (!snap) co_return std::unexpected(snap.error().to_string());
  co_return std::move(*snap);
}

// A peer that fails is logged and counted, and the pass goes on to the next. When a merge stops
// halfway, the records already merged stay in the store but are missing from the report's totals.
asio::awaitable<PassReport> pull_pass(const CellFeedClient& client, const CellRegistry& registry,
                                      const std::vector<Peer>& peers) {
  PassReport report;
  for (const auto& peer : peers) {
    auto snap = co_await client.fetch(peer);
    if (!snap) {
      MIRVAK_WARN(kLog, "cell map fetch failed", {"peer", peer.server_name}, {"error", snap.error()});
      ++report.peers_failed;
      continue;
    }
    auto applied = co_await cellfeed::apply_snapshot(registry, *snap);
    if (!applied) {
      MIRVAK_WARN(kLog, "cell map merge failed", {"peer", peer.server_name}, {"error", applied.error().to_string()});
      ++report.peers_failed;
      continue;
    }
    ++report.peers_ok;
    report.cells += applied->cells;
    report.tenants += applied->tenants;
    report.domains += applied->domains;
    report.refused += applied->refused;
  }
  // With no good peer neither the sync time nor the fence state is touched, so a pass that reached
  // nobody does not make the map look fresh.
  if (report.peers_ok > 0) {
    auto marked = co_await registry.mark_map_synced();
    if (!marked) MIRVAK_WARN(kLog, "could not record cell map sync time", {"error", marked.error().to_string()});
    // Runs even if the sync time could not be stored, and passes the number of configured peers,
    // not of those that answered: one good and one unreachable peer give 2.
    registry.fence_state().note_sync(peers.size(), registry.now());
  }
  MIRVAK_INFO(kLog, "cell map refresh", {"peers_ok", report.peers_ok}, {"peers_failed", report.peers_failed},
              {"domains", report.domains}, {"tenants", report.tenants}, {"cells", report.cells},
              {"refused", report.refused});
  co_return report;
}

// Everything but the interval's plain value is owned by the coroutine frame through by-value
// parameters, because the loop outlives the call that spawned it.
asio::awaitable<void> pull_loop(std::shared_ptr<const CellFeedClient> client, CellRegistry registry,
                                std::vector<Peer> peers, std::chrono::milliseconds interval) {
  if (peers.empty()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await pull_pass(*client, registry, peers);
    // The first pass runs at once, and the interval counts from the end of a pass, so passes never
    // overlap: with 60 s and a pass of 20 s, they start 80 s apart.
    timer.expires_after(interval);
    // A cancelled wait throws here, which is what ends the loop.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace mirvak::cells::cellfeed_client
