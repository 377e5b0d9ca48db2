// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap.hpp"

#include <charconv>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/bytes.hpp"
#include "smtp.hpp"

namespace mirvak::loadgen::jmap {

namespace asio = boost::asio;

std::string server_host(std::string_view url) {
  while (url.starts_with("http://")) url.remove_prefix(7);
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string request_body(std::uint64_t n, std::string_view domain) {
  // Doubled braces are the format library's escape for literal ones; only the single pairs take n
  // and the domain.
  return fmt::format(
      "{{\"using\":[\"urn:ietf:params:jmap:core\",\"urn:ietf:params:jmap:mail\"],"
      "\"methodCalls\":[[\"Email/query\",{{\"accountId\":\"user{}@{}\",\"limit\":20}},\"c0\"]]}}",
      n, domain);
}

// Takes the text between the first two spaces, so "HTTP/1.1 200 OK" gives 200. Zero stands for
// anything unreadable, which the caller's comparison with 200 treats as a failure.
unsigned status_of(std::string_view response) {
  const auto sp = response.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view token = response.substr(sp + 1);
  token = token.substr(0, token.find(' '));
  unsigned v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // The end check rejects a token with trailing characters, such as "200x", which the parser alone
  // would accept as 200.
  if (ec != std::errc() || end != token.data() + token.size() || token.empty() || v > 65535) return 0;
  return v;
}

// JMAP reports a failed method inside a 200 response, so the status alone is not enough. Looks
// only at the first response, which suffices for the single call sent.
bool method_failed(std::string_view response) {
  const auto at = response.find("\"methodResponses\"");
  if (at == std::string_view::npos) return true;
  // 17 is the length of the key with its quotes; the next quote then opens the method name, as in
  // :[["error",...
  std::string_view rest = response.substr(at + 17);
  const auto quote = rest.find('"');
  return quote == std::string_view::npos || rest.substr(quote).starts_with("\"error\"");
}

namespace {

// One request on its own connection: the whole response, or the failure.
asio::awaitable<std::expected<std::string, Error>> post(const std::string& host, std::string_view authorization,
                                                        const std::string& body) {
  auto socket = co_await util::connect(host, std::nullopt);
  if (!socket) co_return std::unexpected(socket.error());
  // "Connection: close" lets the end of the stream mark the end of the response, so the read loop
  // needs no length or chunk parsing. The Host header carries the name without its port.
  const std::string head = fmt::format(
      "POST /jmap HTTP/1.1\r\nHost: {}\r\nAuthorization: Basic {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      host.substr(0, host.find(':')), authorization, body.size());
  if (auto w = co_await util::write_all(*socket, head + body); !w) co_return std::unexpected(w.error());
  std::string response;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    response.append(buf, n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ec.message());
    // Checked after appending, so the buffer may pass 16 MiB by up to one 8192-byte read before
    // the request fails.
    if (response.size() > (16u << 20)) co_return std::unexpected(std::string("response too large"));
  }
  co_return response;
}

asio::awaitable<void> loop(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                           std::shared_ptr<Bound> bound, std::shared_ptr<util::RateLimiter> limiter,
                           std::string host, std::uint64_t j) {
  auto gen = smtp::Generator::for_task(j, 0x10000193);
  while (!bound->over()) {
    co_await util::pace(limiter);
    // Gives an account from 0 to mailboxes - 1; zero mailboxes counts as one to avoid dividing by
    // zero.
    const std::uint64_t n = gen.next() % std::max<std::uint64_t>(cfg->mailboxes, 1);
    // The login uses the same n as the body's accountId, so each query asks for the account it
    // logs in as.
    const std::string auth =
        core::base64_encode(fmt::format("user{}@{}:{}", n, cfg->domain, cfg->password));
    // Taken after pacing, so the wait for a turn stays out of the latency, while connecting and
    // reading the whole response are included.
    const auto stamp = Clock::now();
    auto answer = co_await post(host, auth, request_body(n, cfg->domain));
    if (!answer || status_of(*answer) != 200 || method_failed(*answer)) {
      metrics->jmap_errors.fetch_add(1);
      // Failures add no latency sample, and the next attempt waits for its turn at the limiter
      // like any other.
      continue;
    }
    metrics->jmap_requests.fetch_add(1);
    metrics->jmap_latency.record(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - stamp));
  }
}

}  // namespace

asio::awaitable<void> run(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                          std::shared_ptr<Bound> bound) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string host = server_host(cfg->url);
  // One limiter is shared by the loops, so the configured rate covers them together, not each
  // connection.
  auto limiter = util::rate_limiter(executor, cfg->rate, bound->end);
  util::TaskGroup tasks(executor);
  for (std::uint64_t j = 0; j < cfg->conns; ++j)
    tasks.spawn(util::until(bound->end, loop(cfg, metrics, bound, limiter, host, j)));
  co_await tasks.wait();
}

}  // namespace mirvak::loadgen::jmap
