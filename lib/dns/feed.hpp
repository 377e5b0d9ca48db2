// The zone feed client of mirvak-dnsd's feed mode: GET "/zones" from the
// control plane over mutually authenticated TLS (TLS 1.2 or 1.3, trust only
// in the configured CA file, the client certificate and key presented), one
// request per connection, HTTP/1.1 spoken here. Every failure comes back as
// one text that the caller prints.
//
// A pull (pull_changed) asks for the feed's index first, GET /zones?index:
// every zone's origin and digest. It then fetches, in pages of named zones
// (GET /zones?names=...), only the zones whose digest differs from the copy
// held, so no answer is the whole document; a control plane without the
// index is pulled whole (GET /zones). A pull names the tag (ETag) of the
// last index or feed it took whole, and the control plane answers 304 while
// it is unchanged. A pull asks for
// the document compressed (Accept-Encoding: gzip); a control plane that sends
// it so is read the same as one that sends it plain.
//
// Bounds: connect 10 s; the TLS handshake, the request write and each read
// 30 s; the response at most 64 MiB unless the caller allows more (signed
// zones take some 17 KB each in the feed's JSON form and some 4 KB of it
// compressed, so 64 MiB carries some 3,500 of them plain, 15,000 compressed),
// and a compressed document at most kInflatedPerSent times that inflated.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <algorithm>
#include <utility>
#include <vector>

#include "dns/model.hpp"

namespace mirvak::dns {

struct FeedDocument {
  std::uint32_t version = 0;
  std::int64_t generated_at = 0;
  std::vector<Zone> zones;
  // Origins the control plane serves but could not rebuild this time (their
  // keys unreadable, their signing failed): a DNS server keeps its copy.
  // Written as "held" before "zones", and only when not empty.
  std::vector<std::string> held;
  // A page's digest of each zone, in the order of "zones" (read, not written
  // by write_feed).
  std::vector<std::string> digests;
};

// The index the control plane answers to GET /zones?index: every zone's
// origin and digest, and the origins it holds.
struct FeedIndex {
  std::vector<std::pair<std::string, std::string>> entries;  // origin, digest
  std::vector<std::string> held;
  std::string tag;
};

// What one fetch brought: the zones taken, the origins to hold, and, when
// part of the feed was refused (a zone that does not decode, a document over
// the size cap), why. A partly refused feed still delivers every zone read
// whole and sound; the caller holds the others.
struct FeedPull {
  std::vector<Zone> zones;
  std::vector<std::string> held;
  std::string refused;
  // The control plane answered that the feed is the one last taken (304):
  // no zones, every zone held stays as it is.
  bool unchanged = false;
  std::string tag;  // the document's ETag, as sent
  // Origins the feed lists whose copy already held is current (an index
  // pull fetches only the others): kept as they are.
  std::vector<std::string> same;
  std::vector<std::string> digests;  // of `zones`, when the feed gave them
  std::size_t received = 0;          // octets read from the control plane
  std::size_t requests = 0;          // requests it took
};

namespace dnsfeed {
// The most zone names one page request may name.
inline constexpr std::size_t kMostNamesPerPage = 1000;
// Page requests a pull has in flight at once.
inline constexpr std::size_t kPagesAtOnce = 4;
}  // namespace dnsfeed

class FeedClient {
 public:
  static std::expected<FeedClient, std::string> create(std::string host, std::uint16_t port, std::string server_name,
                                                       const std::string& ca_path, const std::string& cert_path,
                                                       const std::string& key_path,
                                                       std::size_t max_bytes = 67108864);
  std::expected<std::vector<Zone>, std::string> fetch() const;
  // The same request, refusing only the parts of the feed it must: a zone
  // that does not decode is left out, and past the size cap the zones read
  // whole before it are taken.
  std::expected<FeedPull, std::string> pull() const;
  // A pull that asks for the feed's index first and fetches, in pages, only
  // the zones whose digest differs from the copy held (`held`: the origins
  // answerable now); a control plane without the index (it answers the whole
  // document, or 404/400/405) is pulled whole.
  std::expected<FeedPull, std::string> pull_changed(const std::vector<std::string>& held) const;
  // The most zones one page request names (at most kMostNamesPerPage).
  void set_page_zones(std::size_t n) { page_zones_ = n < 1 ? 1 : std::min(n, dnsfeed::kMostNamesPerPage); }

  const std::string& host() const { return host_; }
  std::size_t max_bytes() const { return max_bytes_; }
  std::uint16_t port() const { return port_; }

  struct Tls;

 private:
  // The raw response, and whether it was cut at the size cap; with a tag,
  // asked for only when the document changed (If-None-Match).
  std::expected<std::pair<std::string, bool>, std::string> request(const std::string& tag,
                                                                   const std::string& target = "/zones") const;
  std::expected<FeedPull, std::string> pull_whole(std::expected<std::pair<std::string, bool>, std::string> raw,
                                                  std::size_t requests) const;
  FeedClient(std::string host, std::uint16_t port, std::string server_name, std::shared_ptr<Tls> tls,
             std::size_t max_bytes)
      : host_(std::move(host)), port_(port), server_name_(std::move(server_name)), tls_(std::move(tls)),
        max_bytes_(max_bytes) {}
  // The tag of the feed last taken whole, shared by the copies of a client.
  std::shared_ptr<std::string> last_tag_ = std::make_shared<std::string>();
  // The digest of each zone held, as the last index pull took it.
  std::shared_ptr<std::unordered_map<std::string, std::string>> digests_ =
      std::make_shared<std::unordered_map<std::string, std::string>>();
  std::size_t page_zones_ = 256;
  std::string host_;
  std::uint16_t port_;
  std::string server_name_;
  std::shared_ptr<Tls> tls_;
  std::size_t max_bytes_;
};

namespace dnsfeed {
// Every octet of one HTTP response -> the feed's zones, or the error text.
std::expected<std::vector<Zone>, std::string> parse_response(std::string_view response);
// The feed document (JSON) -> the document, or "decode feed: ..." / the version refusal.
std::expected<FeedDocument, std::string> parse_feed(std::string_view body);
// Every octet of one HTTP response, whole or cut at `cap_bytes` (truncated)
// -> what can be taken of it. Errors of the response or of the document as a
// whole (status, framing, version, a document that is not a feed) fail it all.
std::expected<FeedPull, std::string> parse_pull(std::string_view response, bool truncated,
                                                std::size_t cap_bytes = 0);
// A response to GET /zones?index: the index, or nothing when the control
// plane answered something else (a whole document, from one without the index).
std::expected<std::optional<FeedIndex>, std::string> parse_index(std::string_view response, bool truncated,
                                                                 std::size_t cap_bytes = 0);
// The request target of a page naming these zones.
std::string page_target(const std::vector<std::string>& names);
// The same without the 304 and ETag handling.
std::expected<FeedPull, std::string> parse_body(std::string_view response, bool truncated,
                                                std::size_t cap_bytes = 0);
// The ETag of a feed document: a digest of it without its time stamp.
std::string feed_tag(std::string_view document);
std::expected<std::string, std::string> read_pem(const std::string& path);
// The feed document as the control plane writes it.
std::string write_feed(const FeedDocument& doc);
// A feed sent compressed (Content-Encoding gzip, asked for with
// Accept-Encoding) is inflated to at most this many times the cap on the
// octets read: 2 GiB under the default cap of 64 MiB.
inline constexpr std::size_t kInflatedPerSent = 32;

std::size_t inflated_cap(std::size_t cap_bytes);
// The gzip form of a document (fast compression: the control plane
// compresses each changed feed once).
std::string gzip(std::string_view data);
// The inflated document, at most `cap` octets, and whether it is cut short
// (capped, or the data ends early where `may_end_early` allows it).
std::expected<std::pair<std::string, bool>, std::string> gunzip(std::string_view data, std::size_t cap,
                                                                bool may_end_early);
}  // namespace dnsfeed

}  // namespace mirvak::dns
