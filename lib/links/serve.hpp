// The download listener: "/d/{token}" and "/d/{cell}/{token}" (GET, HEAD,
// and POST of the password form), served on its own plain-HTTP listener for
// requests whose Host names the link host.
//
// serve_link screens each request in a fixed order: host, cell (a foreign
// cell's download is replayed there), token, record, state (revoked,
// exhausted, expired, reclaimed: 410), the password behind the per-client
// guess limiter, the blob address, the body, the malware decision and the
// download count, each decided request leaving one audit row before the
// answer. Every answer carries the hardening headers. A link whose owner's
// account is deleted (or being deleted), or may not sign in, is refused as
// revoked.
//
// Trust: the client address the guess limiter counts is the TCP peer; a
// forwarded header (the last X-Forwarded-For entry) is believed only when
// the peer is one of the configured trusted proxies. Bodies that must be
// scanned are held in memory whole, at most `buffers` of them at once;
// answers fetched from another cell are held whole too, at most `proxied` of
// them at once, apart from the local bodies; the others are streamed from the blob
// store and checked against their digest as they go: one that fails the
// check is cut off before its end, so no client receives a whole body that
// is not the file.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"
#include "hygiene/limits.hpp"
#include "links/cellproxy.hpp"
#include "links/clamd.hpp"
#include "links/links.hpp"

namespace mirvak::settings {
class SettingsResolver;
}

namespace mirvak::links {

// Told once per link when a download finds it expired; returns at once.
class ExpiryNotifier {
 public:
  virtual ~ExpiryNotifier() = default;
  virtual void expired(std::string tenant, std::string owner, std::string filename, std::uint64_t downloads) = 0;
};

struct AvPolicy {
  std::shared_ptr<const Clamd> clamd;
  std::shared_ptr<const settings::SettingsResolver> settings;
};

// A bound on the bodies held in memory at once; waiting takes no thread.
class BufferGate {
 public:
  BufferGate(boost::asio::any_io_executor executor, std::size_t slots);
  ~BufferGate();
  // Waits for a free slot; the returned holder frees it when it goes.
  boost::asio::awaitable<std::shared_ptr<void>> acquire() const;
  // A free slot now, or none (nullptr) without waiting.
  std::shared_ptr<void> try_acquire() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Networks ("192.0.2.10", "10.0.0.0/8", "2001:db8::/32") whose forwarded
// header is believed.
class TrustedProxies {
 public:
  // Comma-separated; the refusal text names the first entry that does not read.
  static std::expected<TrustedProxies, std::string> parse(std::string_view text);
  bool contains(std::string_view address) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
    unsigned prefix = 0;
  };
  std::vector<Net> nets_;
};

// Whether a link's owner no longer holds its account (deleted, or being
// deleted: its links end with it) or may not sign in now (suspended,
// locked, its tenant suspended: its links answer as revoked until it may
// again). The daemon asks the account registry.
using OwnerGone = std::function<boost::asio::awaitable<bool>(std::string tenant, std::string owner)>;

struct DownloadState {
  std::shared_ptr<const Links> links;
  std::string host;
  std::shared_ptr<const hygiene::ConnLimiter> guesses;
  std::shared_ptr<ExpiryNotifier> expiry;
  std::shared_ptr<const AvPolicy> av;
  std::optional<std::string> cell;
  std::shared_ptr<const ForeignDownloads> foreign;
  std::shared_ptr<const TrustedProxies> trusted_proxies;
  std::shared_ptr<const BufferGate> buffers;
  // Answers being fetched from other cells, each held whole: a request past
  // the bound is refused at once (503), never queued behind the local
  // downloads' gate.
  std::shared_ptr<const BufferGate> proxied;
  OwnerGone owner_gone;  // none: every owner counts as present
};

// A ConnLimiter counting 10 wrong passwords per address in 900 seconds.
std::shared_ptr<const hygiene::ConnLimiter> guess_limiter();

bool host_matches(const http::Headers& headers, std::string_view expected);
std::optional<std::string> route_download_cell(const std::optional<std::string>& own,
                                               const std::optional<std::string>& requested);
std::string percent_decode(std::string_view text);
std::optional<std::string> form_field(std::string_view body, std::string_view name);
std::string safe_content_type(std::string_view stored);
std::string disposition(std::string_view filename);
void hardened_with(http::Response& response, std::string_view policy);
// The client address the guess limiter counts (see the file comment).
std::string client_address(const std::string& peer, const http::Headers& headers, const TrustedProxies* trusted);

inline constexpr std::string_view kPlainPolicy = "default-src 'none'; sandbox";
inline constexpr std::string_view kFormPolicy =
    "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; sandbox allow-forms";

boost::asio::awaitable<http::Response> serve_link(const DownloadState& state, std::optional<std::string> cell,
                                                  std::string token, std::string peer, const http::Headers& headers,
                                                  std::optional<std::string> password, bool head);

// The four routes; POST bodies are read up to 64 KiB.
http::Router router(std::shared_ptr<const DownloadState> state);

}  // namespace mirvak::links
