// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "util.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/awaitable_ops.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "net/channel.hpp"
#include "net/spawn.hpp"

namespace mirvak::loadgen {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace mirvak::core::awaitable_ops;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace util {

namespace {

using core::trim;
// Whether a and b agree on their first `bits` bits (same family).
bool same_prefix(const Address& a, const Address& b, unsigned bits) {
  if (a.is_v4() != b.is_v4()) return false;
  std::array<unsigned char, 16> x{}, y{};
  std::size_t n = 0;
  if (a.is_v4()) {
    auto p = a.to_v4().to_bytes(), q = b.to_v4().to_bytes();
    std::copy(p.begin(), p.end(), x.begin());
    std::copy(q.begin(), q.end(), y.begin());
    n = 4;
  } else {
    auto p = a.to_v6().to_bytes(), q = b.to_v6().to_bytes();
    std::copy(p.begin(), p.end(), x.begin());
    std::copy(q.begin(), q.end(), y.begin());
    n = 16;
  }
  bits = std::min<unsigned>(bits, static_cast<unsigned>(n * 8));
  for (std::size_t i = 0; i < n && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

unsigned mask_bits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  unsigned bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += static_cast<unsigned>(__builtin_popcount(p[i]));
  return bits;
}

}  // namespace

std::vector<Address> parse_ips(std::string_view text) {
  std::vector<Address> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string piece(trim(text.substr(0, comma)));
    boost::system::error_code ec;
    auto a = asio::ip::make_address(piece, ec);
    // No zone ("fe80::1%eth0") and no empty piece.
    if (!ec && !piece.empty() && piece.find('%') == std::string::npos) out.push_back(a);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::pair<Address, unsigned>> local_networks() {
  std::vector<std::pair<Address, unsigned>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    Address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &s->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      a = asio::ip::address_v6(b);
    } else {
      continue;
    }
    // A loopback interface answers for its whole network; others for their
    // own address only.
    const unsigned full = a.is_v4() ? 32 : 128;
    const unsigned bits = (i->ifa_flags & IFF_LOOPBACK) != 0 ? mask_bits(i->ifa_netmask) : full;
    out.emplace_back(a, bits);
  }
  ::freeifaddrs(list);
  return out;
}

bool is_local(const Address& a, const std::vector<std::pair<Address, unsigned>>& networks) {
  // A v4-mapped v6 address is the v4 address.
  Address plain = a;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    plain = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return std::any_of(networks.begin(), networks.end(),
                     [&](const auto& n) { return same_prefix(plain, n.first, n.second); });
}

std::optional<Address> source_for(const std::vector<Address>& ips, std::uint64_t i) {
  if (ips.empty()) return std::nullopt;
  return ips[i % ips.size()];
}

asio::awaitable<std::expected<tcp::endpoint, Error>> resolve(std::string_view address) {
  std::string host, port;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) co_return std::unexpected(Error("no port in " + std::string(address)));
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    const auto p = core::env::parse_u64(port);
    if (!p || *p > 65535) co_return std::unexpected(Error("bad port " + port));
    co_return tcp::endpoint(literal, static_cast<unsigned short>(*p));
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return std::unexpected(Error(rec.message()));
  if (results.empty()) co_return std::unexpected(Error("no address"));
  co_return results.begin()->endpoint();
}

asio::awaitable<std::expected<Socket, Error>> connect(std::string_view address, std::optional<Address> source) {
  auto endpoint = co_await resolve(address);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if (source) {
    socket.open(source->is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket.bind(tcp::endpoint(*source, 0), ec);
    if (ec) co_return std::unexpected(Error(ec.message()));
  }
  auto [cec] = co_await socket.async_connect(*endpoint, kTuple);
  if (cec) co_return std::unexpected(Error(cec.message()));
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

asio::awaitable<std::expected<std::string, Error>> LineReader::read_line() {
  std::size_t scanned = 0;
  for (;;) {
    const auto lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      if (!core::is_valid_utf8(line)) co_return std::unexpected(Error("line is not valid UTF-8"));
      co_return line;
    }
    scanned = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) co_return std::unexpected(Error("connection closed"));
      std::string rest = std::move(buffer_);
      buffer_.clear();
      if (!core::is_valid_utf8(rest)) co_return std::unexpected(Error("line is not valid UTF-8"));
      co_return rest;
    }
    if (buffer_.size() > kMaxLine) co_return std::unexpected(Error("line too long"));
    char chunk[8192];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kTuple);
    buffer_.append(chunk, n);
    if (ec == asio::error::eof) eof_ = true;
    else if (ec) co_return std::unexpected(Error(ec.message()));
  }
}

asio::awaitable<std::expected<void, Error>> write_all(Socket& socket, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  if (ec) co_return std::unexpected(Error(ec.message()));
  co_return std::expected<void, Error>{};
}

struct RateLimiter::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : granted(ex, 1) {}
  net::Channel<bool> granted;
};

void RateLimiter::tick() {
  std::lock_guard lock(mu_);
  if (permits_ < rate_) permits_ += per_tick();
  while (permits_ > 0 && !waiters_.empty()) {
    --permits_;
    waiters_.front()->granted.try_send(boost::system::error_code{}, true);
    waiters_.pop_front();
  }
}

std::uint64_t RateLimiter::available() {
  std::lock_guard lock(mu_);
  return permits_;
}

asio::awaitable<void> RateLimiter::acquire() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return;
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
  }
  // A grant sent before this wait begins stays in the channel's buffer.
  co_await waiter->granted.async_receive(kTuple);
}

std::shared_ptr<RateLimiter> rate_limiter(const asio::any_io_executor& executor, std::uint64_t rate,
                                          Clock::time_point end) {
  if (rate == 0) return nullptr;
  auto limiter = std::make_shared<RateLimiter>(rate);
  // Refill ticks every 100 ms from now, the first at once; a late tick is
  // followed at once by the ones it held up, then the schedule resumes.
  net::spawn(
      executor,
      [](std::shared_ptr<RateLimiter> l, Clock::time_point stop) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next = Clock::now();
        while (next < stop) {
          timer.expires_at(next);
          auto [ec] = co_await timer.async_wait(kTuple);
          if (ec) co_return;
          l->tick();
          next += std::chrono::milliseconds(100);
        }
      }(limiter, end),
      "loadgen rate limiter");
  return limiter;
}

asio::awaitable<void> pace(const std::shared_ptr<RateLimiter>& limiter) {
  if (limiter) co_await limiter->acquire();
}

struct TaskGroup::State {
  explicit State(const asio::any_io_executor& ex) : idle(ex, 1) {}
  std::atomic<std::uint64_t> running{0};
  net::Channel<bool> idle;  // a note that running fell to 0
};

TaskGroup::TaskGroup(const asio::any_io_executor& executor)
    : executor_(executor), state_(std::make_shared<State>(executor)) {}

void TaskGroup::spawn(asio::awaitable<void> task) {
  state_->running.fetch_add(1);
  asio::co_spawn(executor_, std::move(task), [state = state_](std::exception_ptr) {
    if (state->running.fetch_sub(1) == 1) state->idle.try_send(boost::system::error_code{}, true);
  });
}

asio::awaitable<void> TaskGroup::wait() {
  while (state_->running.load() > 0) co_await state_->idle.async_receive(kTuple);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

asio::awaitable<void> until(Clock::time_point end, asio::awaitable<void> task) {
  // The task and its timer run on a strand of their own: the cancellation
  // one side sends the other must not race that side's completion on
  // another thread of the runtime.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(
      strand,
      [](Clock::time_point end, asio::awaitable<void> task) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, end);
        try {
          co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
        } catch (const std::exception&) {
          // The task's own failure, or the end of the run: either way it is over.
        }
      }(end, std::move(task)),
      asio::use_awaitable);
}

}  // namespace util

}  // namespace mirvak::loadgen
