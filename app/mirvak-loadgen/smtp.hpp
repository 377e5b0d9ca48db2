// Inject mode: SMTP connections that deliver generated messages to randomly
// chosen test accounts, paced by one shared rate limiter.
#pragma once

#include <chrono>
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

// How long a message already begun at the end of the run may still take to
// be answered (Cfg::drain); a message whose data went out and that is still
// unanswered after it is counted as unanswered.
inline constexpr std::chrono::seconds kDrain{10};

struct Cfg {
  std::string addr;
  std::string domain;
  std::vector<Address> source_ips;
  std::uint64_t mailboxes = 0;
  std::uint64_t rate = 0;
  std::uint64_t conns = 0;
  std::uint64_t body_size = 0;
  // This run's number (random, drawn once per run by the frame): it makes
  // every message of a run differ from those of every other run, so that a
  // server that stores a message sent again only once (same bytes, same
  // envelope) stores each run's messages all the same. Its lowest bit is 0.
  std::uint64_t run = 0;
  // How long messages begun before the end of the run may take to be
  // answered after it (kDrain; tests shorten it).
  std::chrono::milliseconds drain{kDrain};
};

// A random run number for Cfg::run (lowest bit 0).
std::uint64_t new_run_number();

// xorshift64*: one state per connection task, kept across reconnections.
class Generator {
 public:
  // Task j of run r starts from ((2j + 1) + 0xABCD1234) XOR r: a different
  // odd state per task, so no two connections of a run send byte-identical
  // messages under one Message-ID (which a server may store once), another
  // sequence in every run, and never the state 0 (r is even).
  static Generator for_task(std::uint64_t j, std::uint64_t run = 0) {
    return Generator(((2 * j + 1) + 0xABCD1234ULL) ^ (run & ~std::uint64_t{1}));
  }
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

// The message for mailbox n: the header (its Message-ID holds a draw of the
// generator and the run number), then 17-byte hex words (with a line break
// whenever the length modulo 72 falls to 16 or less) until the text is at
// least `size` bytes long.
std::string body(std::uint64_t n, Generator& g, std::uint64_t size, std::uint64_t run = 0);

// One reply's code: lines whose fourth byte is not a space continue it.
boost::asio::awaitable<std::expected<std::uint16_t, Error>> read_code(util::LineReader& reader);
// Reads one reply; fails with "smtp: wanted W, got G" on another code.
boost::asio::awaitable<std::expected<void, Error>> expect(util::LineReader& reader, std::uint16_t wanted);

// One connection's life: connect, greeting, EHLO, then messages until the
// first failure (its error) or the end of the run (success). Waits outside
// a message (connecting, greeting, EHLO, pacing) end at the end of the run;
// a message begun before it runs to its reply, which the caller bounds
// (kDrain).
boost::asio::awaitable<std::expected<void, Error>> session(const Cfg& cfg, Metrics& metrics,
                                                           const std::shared_ptr<util::RateLimiter>& limiter,
                                                           std::optional<Address> source, Generator& g,
                                                           Bound& bound);

// `conns` connection tasks; returns when every one has ended (at the end
// of the run, or once the message count is spent, and the messages still
// in flight have been answered or kDrain has passed).
boost::asio::awaitable<void> run(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                                 std::shared_ptr<Bound> bound);

}  // namespace mirvak::loadgen::smtp
