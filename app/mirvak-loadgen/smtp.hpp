// Inject mode: SMTP connections that deliver generated messages to randomly
// chosen test accounts, paced by one shared rate limiter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "metrics.hpp"
#include "util.hpp"

namespace mirvak::loadgen::smtp {

// The envelope sender and From of every message, and the domain of the To
// header: fixed values of the tool, never the accounts' domain.
inline constexpr std::string_view kSender = "loadgen@loadgen.test";
inline constexpr std::string_view kHeaderDomain = "lg";

struct Cfg {
  std::string addr;
  std::string domain;
  std::vector<Address> source_ips;
  std::uint64_t mailboxes = 0;
  std::uint64_t rate = 0;
  std::uint64_t conns = 0;
  std::uint64_t body_size = 0;
};

// xorshift64*: one state per connection task, kept across reconnections.
class Generator {
 public:
  // Task j starts from (2j + 1) + 0xABCD1234: a different odd offset per
  // task, so no two connections send byte-identical messages under one
  // Message-ID (which a server may store once), and the state is never 0.
  static Generator for_task(std::uint64_t j) { return Generator((2 * j + 1) + 0xABCD1234ULL); }
  explicit Generator(std::uint64_t state) : x_(state) {}
  std::uint64_t next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_ * 0x2545F4914F6CDD1DULL;
  }

 private:
  std::uint64_t x_;
};

// The message for mailbox n: the header, then 17-byte hex words (with a
// line break whenever the length modulo 72 falls to 16 or less) until the
// text is at least `size` bytes long.
std::string body(std::uint64_t n, Generator& g, std::uint64_t size);

// One reply's code: lines whose fourth byte is not a space continue it.
boost::asio::awaitable<std::expected<std::uint16_t, Error>> read_code(util::LineReader& reader);
// Reads one reply; fails with "smtp: wanted W, got G" on another code.
boost::asio::awaitable<std::expected<void, Error>> expect(util::LineReader& reader, std::uint16_t wanted);

// One connection's life: connect, greeting, EHLO, then messages until the
// first failure (its error) or the end of the run (success).
boost::asio::awaitable<std::expected<void, Error>> session(const Cfg& cfg, Metrics& metrics,
                                                           const std::shared_ptr<util::RateLimiter>& limiter,
                                                           std::optional<Address> source, Generator& g,
                                                           Bound& bound);

// `conns` connection tasks; returns when every one has ended (at the end
// of the run or once the message count is spent).
boost::asio::awaitable<void> run(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                                 std::shared_ptr<Bound> bound);

}  // namespace mirvak::loadgen::smtp
