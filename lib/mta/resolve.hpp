// DNS and HTTPS look-ups of remote delivery: the MX hosts of a domain, the
// TLSA records of a host, and a domain's MTA-STS policy (TXT record, policy
// file over HTTPS, cache).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mta/policy.hpp"

namespace mirvak::net {
class Resolver;
class HttpClient;
}  // namespace mirvak::net

namespace mirvak::mta {

// Why the hosts of a domain are not known.
struct MxError {
  enum class Kind : std::uint8_t {
    Dns,       // the look-up failed: try again later
    NoDomain,  // the domain does not exist: mail to it cannot be delivered
    NullMx,    // the domain says it accepts no mail
  };
  Kind kind = Kind::Dns;
  std::string text;
  // "dns: ..." for Dns; a sentence for the others.
  std::string to_string() const;
};

class MxResolver {
 public:
  explicit MxResolver(std::shared_ptr<net::Resolver> resolver) : resolver_(std::move(resolver)) {}

  // Host names by ascending preference (equal preferences keep the answer's
  // order), trailing dots removed; the domain itself when it has no MX record.
  boost::asio::awaitable<std::expected<std::vector<std::string>, MxError>> hosts_for(std::string domain) const;

 private:
  std::shared_ptr<net::Resolver> resolver_;
};

// TLSA records of a host. Looked up as "_<port>._tcp.<host>."; no such name
// and no records give an empty, non-secure result; a failed look-up is an
// error (the caller must not take it for "no DANE").
class TlsaLookup {
 public:
  virtual ~TlsaLookup() = default;
  virtual boost::asio::awaitable<std::expected<TlsaResult, std::string>> lookup_tlsa(std::string host,
                                                                                      std::uint16_t port) = 0;
};

class LiveTlsa final : public TlsaLookup {
 public:
  explicit LiveTlsa(std::shared_ptr<net::Resolver> resolver) : resolver_(std::move(resolver)) {}
  boost::asio::awaitable<std::expected<TlsaResult, std::string>> lookup_tlsa(std::string host,
                                                                              std::uint16_t port) override;

 private:
  std::shared_ptr<net::Resolver> resolver_;
};

// The two look-ups of MTA-STS.
class StsLookup {
 public:
  virtual ~StsLookup() = default;
  // The concatenated character strings of every TXT record of the name, in
  // answer order; none when there is none or the look-up failed.
  virtual boost::asio::awaitable<std::optional<std::string>> lookup_txt(std::string name) = 0;
  // The body of https://mta-sts.<domain>/.well-known/mta-sts.txt when it
  // answers 200; none otherwise.
  virtual boost::asio::awaitable<std::optional<std::string>> fetch_policy(std::string domain) = 0;
};

class LiveSts final : public StsLookup {
 public:
  // The HTTP client must verify certificates against the public web roots
  // (tests: a test CA).
  LiveSts(std::shared_ptr<net::Resolver> resolver, std::shared_ptr<net::HttpClient> http);
  boost::asio::awaitable<std::optional<std::string>> lookup_txt(std::string name) override;
  boost::asio::awaitable<std::optional<std::string>> fetch_policy(std::string domain) override;

  static constexpr std::size_t kMaxPolicyBytes = 65536;

 private:
  std::shared_ptr<net::Resolver> resolver_;
  std::shared_ptr<net::HttpClient> http_;
};

// A domain's MTA-STS policy, through the cache. A domain whose TXT record
// disappears, or whose new policy cannot be fetched, keeps its cached policy
// until that expires.
class StsPolicies {
 public:
  explicit StsPolicies(std::shared_ptr<StsLookup> lookup, std::size_t cache_capacity = 10000)
      : lookup_(std::move(lookup)), cache_(cache_capacity) {}
  boost::asio::awaitable<std::optional<Policy>> policy_for(std::string domain, std::uint64_t now);

 private:
  std::shared_ptr<StsLookup> lookup_;
  std::mutex mutex_;  // held only around cache reads and writes, never across a look-up
  PolicyCache cache_;
};

}  // namespace mirvak::mta
