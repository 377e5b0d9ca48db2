/*
 * Limits UDP answers with token buckets that refill lazily, from the time elapsed since a bucket's
 * last request, so no timer is needed. check_udp turns the address into a numeric key, picks a
 * shard from it and does the rest under that shard's lock. The caller supplies the clock reading.
 */
#include "dns/rrl.hpp"

#include <cmath>
#include <cstdio>

namespace mirvak::dns {

// A rate or burst of 0 becomes 1, since a bucket that cannot refill or hold a whole token would
// end up refusing everything.
Rrl::Rrl(std::uint32_t rate, std::uint32_t burst, std::uint32_t truncate_every)
    : shards_(std::make_unique<Shard[]>(kShards)),
      rate_(rate == 0 ? 1.0 : static_cast<double>(rate)),
      burst_(burst == 0 ? 1.0 : static_cast<double>(burst)),
      truncate_every_(truncate_every) {}

std::string Rrl::key_of(std::string_view a) {
  char buf[64];
  const auto* o = reinterpret_cast<const unsigned char*>(a.data());
  if (a.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.0/24", o[0], o[1], o[2]);
  } else if (a.size() == 16) {
    std::snprintf(buf, sizeof buf, "%02x%02x:%02x%02x:%02x%02x:%02x00::/56", o[0], o[1], o[2], o[3], o[4], o[5], o[6]);
  } else {
    return "?";
  }
  return buf;
}

namespace {
// The bucket of an address as a number: the /24 or the /56, tagged by family.
std::uint64_t bucket_of(std::string_view a) {
  const auto* o = reinterpret_cast<const unsigned char*>(a.data());
  std::uint64_t k = 0;
  if (a.size() == 4) {
    k = std::uint64_t{4} << 56;
    for (int i = 0; i < 3; ++i) k |= std::uint64_t{o[i]} << (8 * (2 - i));
  } else if (a.size() == 16) {
    k = std::uint64_t{6} << 56;
    for (int i = 0; i < 7; ++i) k |= std::uint64_t{o[i]} << (8 * (6 - i));
  }
  return k;
}
}  // namespace

std::size_t Rrl::size() const {
  // Shards are locked in turn, so under load the sum is not a snapshot of one moment.
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].table.size();
  }
  return n;
}

RrlVerdict Rrl::check_udp(std::string_view addr, std::chrono::steady_clock::time_point now) {
  const std::uint64_t key = bucket_of(addr);
  Shard& shard = shards_[(key * 0x9E3779B97F4A7C15ull) >> 58];  // the top 6 bits: one of 64
  std::lock_guard lock(shard.mu);
  auto& table = shard.table;
  // Past 1562 entries (100000 / 64), buckets idle for 60 s go. This runs before try_emplace, so
  // the reference taken below stays valid.
  if (table.size() > kMaxEntries / kShards)
    std::erase_if(table, [&](const auto& kv) { return now - kv.second.last >= std::chrono::seconds(60); });
  auto [it, inserted] = table.try_emplace(key);
  RrlBucket& b = it->second;
  if (inserted) b = RrlBucket{now, burst_, 0};
  // Another thread may have stored a later time before this one got the lock; that counts as no
  // time passed.
  const auto delta = now > b.last ? now - b.last : std::chrono::steady_clock::duration::zero();
  const double elapsed = std::chrono::duration<double>(delta).count();
  // At rate 20 and burst 40, 35 tokens after half a second become 45, capped to 40.
  const double sum = b.tokens + rate_ * elapsed;
  b.tokens = std::isnan(sum) ? burst_ : std::min(burst_, sum);
  b.last = now;
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    b.limited = 0;
    return RrlVerdict::Allow;
  }
  // Counts refusals in a row, as an allowed request resets it. With truncate_every 2 the first is
  // dropped and the second truncated; 0 returns before the modulo.
  if (b.limited != UINT32_MAX) ++b.limited;
  if (truncate_every_ == 0) return RrlVerdict::Drop;
  return b.limited % truncate_every_ == 0 ? RrlVerdict::Truncate : RrlVerdict::Drop;
}

}  // namespace mirvak::dns
