// What the load modes share: source addresses, connecting, line reading,
// pacing, and the bound every run has (a deadline, and for injection a count).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "metrics.hpp"

namespace mirvak::loadgen {

using Address = boost::asio::ip::address;
using Socket = boost::asio::ip::tcp::socket;
// Failures of connections and sessions: counted, never printed; the text
// is for tests and for the reader of the code.
using Error = std::string;

// When a run stops by itself: at `end` always, and for injection once
// `messages` messages have been started (0: no count).
struct Bound {
  Clock::time_point end;
  std::uint64_t messages = 0;
  std::atomic<std::uint64_t> started{0};

  bool over() const { return Clock::now() >= end; }
  // Claims the next message of the count; false once the count is spent.
  bool take() { return messages == 0 || started.fetch_add(1) < messages; }
};

namespace util {

// The comma-separated IPv4/IPv6 addresses of `text`, trimmed of white space;
// pieces that do not parse (the empty ones included) are dropped.
std::vector<Address> parse_ips(std::string_view text);

// The addresses configured on this machine's interfaces.
std::vector<std::pair<Address, unsigned>> local_networks();
// Whether `a` is an address of this machine: configured on an interface, or
// inside the network of a loopback interface (all of 127.0.0.0/8 on Linux).
bool is_local(const Address& a, const std::vector<std::pair<Address, unsigned>>& networks);

// The first address of "host:port" ("[v6]:port" too).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, Error>> resolve(std::string_view address);

// A TCP connection to "host:port", from `source` (any port) when given.
boost::asio::awaitable<std::expected<Socket, Error>> connect(std::string_view address,
                                                             std::optional<Address> source);

// The source of task `i`: source_ips[i mod n], none for an empty list.
std::optional<Address> source_for(const std::vector<Address>& ips, std::uint64_t i);

// Lines from a socket through an 8192-byte read buffer.
class LineReader {
 public:
  // Longest line accepted; a server that sends more without a line feed
  // fails the read.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  explicit LineReader(Socket& socket) : socket_(socket) {}
  // The next line with its line feed; "connection closed" when the stream
  // ends first, an error for a line that is not UTF-8. A last piece without
  // a line feed is returned as it is.
  boost::asio::awaitable<std::expected<std::string, Error>> read_line();

 private:
  Socket& socket_;
  std::string buffer_;
  bool eof_ = false;
};

// Writes all of `data`.
boost::asio::awaitable<std::expected<void, Error>> write_all(Socket& socket, std::string_view data);

// A pool of permits refilled ten times a second; permits are taken for good.
// Waiters are served in the order they began to wait.
class RateLimiter {
 public:
  explicit RateLimiter(std::uint64_t rate) : rate_(rate) {}
  std::uint64_t per_tick() const { return rate_ / 10 == 0 ? 1 : rate_ / 10; }
  // One refill tick: per_tick permits when fewer than the rate are free.
  void tick();
  // Waits for one permit and keeps it.
  boost::asio::awaitable<void> acquire();
  std::uint64_t available();

 private:
  struct Waiter;
  std::uint64_t rate_;
  std::mutex mu_;
  std::uint64_t permits_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// No limiter for a rate of 0; otherwise a limiter whose refill task runs on
// `executor` until `end`.
std::shared_ptr<RateLimiter> rate_limiter(const boost::asio::any_io_executor& executor, std::uint64_t rate,
                                          Clock::time_point end);
// Returns at once without a limiter; otherwise takes one permit.
boost::asio::awaitable<void> pace(const std::shared_ptr<RateLimiter>& limiter);

// Tasks started together and awaited together.
class TaskGroup {
 public:
  explicit TaskGroup(const boost::asio::any_io_executor& executor);
  // Starts `task` at once; its failure (an exception) is dropped.
  void spawn(boost::asio::awaitable<void> task);
  // Returns once every task started so far has ended.
  boost::asio::awaitable<void> wait();

 private:
  struct State;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Runs `task` until it returns or `end` comes; at `end` the task is
// cancelled (its sockets and timers abort) and whatever it ends with is
// dropped.
boost::asio::awaitable<void> until(Clock::time_point end, boost::asio::awaitable<void> task);

}  // namespace util

}  // namespace mirvak::loadgen
