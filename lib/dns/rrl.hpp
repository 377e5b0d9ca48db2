// Response-rate limiting of UDP answers: one token bucket per client IPv4 /24
// or IPv6 /56. A limited request is dropped, or every truncate_every-th one in
// a row answered with an empty truncated response (the "slip": a real client
// retries over TCP). Safe for concurrent use: the buckets are spread over
// shards by prefix, each under its own lock, so UDP workers answering
// different clients do not wait on each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace mirvak::dns {

enum class RrlVerdict { Allow = 0, Truncate = 1, Drop = 2 };

struct RrlBucket {
  std::chrono::steady_clock::time_point last;
  double tokens = 0;
  std::uint32_t limited = 0;
};

class Rrl {
 public:
  static constexpr std::size_t kMaxEntries = 100000;
  Rrl(std::uint32_t rate, std::uint32_t burst, std::uint32_t truncate_every);

  // addr: 4 or 16 octets.
  RrlVerdict check_udp(std::string_view addr, std::chrono::steady_clock::time_point now);
  // The bucket key of an address ("192.0.2.0/24", "2001:0db8:1234:5600::/56").
  static std::string key_of(std::string_view addr);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, RrlBucket> table;
  };
  std::unique_ptr<Shard[]> shards_;
  double rate_, burst_;
  std::uint32_t truncate_every_;
};

}  // namespace mirvak::dns
