// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "imap.hpp"
#include "jmap.hpp"
#include "metrics.hpp"
#include "net/runtime.hpp"
#include "options.hpp"
#include "replies.hpp"
#include "smtp.hpp"
#include "util.hpp"

using namespace mirvak;
using namespace mirvak::loadgen;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// ---- a peer on loopback: one thread per connection, blocking sockets ----

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // The next line without its line ending; none when the client closed.
  std::optional<std::string> line() {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      char tmp[16384];
      auto n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // Reads a message's data up to its end marker (a line holding one dot).
  std::optional<std::string> data() {
    std::string out;
    for (;;) {
      auto l = line();
      if (!l) return std::nullopt;
      if (*l == ".") return out;
      out += *l + "\r\n";
    }
  }
  void send(std::string_view text) {
    while (!text.empty()) {
      auto n = ::write(fd_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

class Peer {
 public:
  explicit Peer(std::function<void(Conn&)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.fetch_add(1);
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        threads_.emplace_back([this, c] {
          Conn conn(c);
          serve_(conn);
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : fds_) ::close(c);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(Conn&)> serve_;
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

std::shared_ptr<Bound> bound_for(std::chrono::milliseconds d, std::uint64_t messages = 0) {
  auto b = std::make_shared<Bound>();
  b->end = Clock::now() + d;
  b->messages = messages;
  return b;
}

// ---- the command line ----

std::vector<std::string_view> words(std::initializer_list<std::string_view> w) { return {w}; }

TEST(Options, ModeWordAndValues) {
  struct Case {
    std::vector<std::string_view> args;
    std::string mode;
    std::uint64_t mailboxes;
    std::string domain;
  };
  const std::vector<Case> cases = {
      {{"lg"}, "all", 1000000, std::string(kTestDomain)},
      {{"lg", "--mailboxes", "10", "inject"}, "all", 10, std::string(kTestDomain)},
      {{"lg", "inject", "--domain"}, "inject", 1000000, std::string(kTestDomain)},
      {{"lg", "INJECT", "--domain", "x.example"}, "INJECT", 1000000, "x.example"},
      {{"lg", "-", "--mailboxes", "+7"}, "-", 7, std::string(kTestDomain)},
      {{"lg", "idle", "--mailboxes", "5", "--mailboxes", "7"}, "idle", 5, std::string(kTestDomain)},
      {{"lg", "idle", "--mailboxes", "-5"}, "idle", 1000000, std::string(kTestDomain)},
      {{"lg", "idle", "--mailboxes", "99999999999999999999"}, "idle", 1000000, std::string(kTestDomain)},
      {{"lg", "idle", "--mailboxes=5"}, "idle", 1000000, std::string(kTestDomain)},
  };
  for (const auto& c : cases) {
    auto s = read_settings(c.args, core::env::Source());
    EXPECT_EQ(s.mode, c.mode) << c.args.size();
    EXPECT_EQ(s.mailboxes, c.mailboxes) << c.mode;
    EXPECT_EQ(s.domain, c.domain) << c.mode;
  }
  EXPECT_EQ(argn(words({"lg", "inject", "--inject-rate", "abc"}), "--inject-rate", 925), 925u);
}

TEST(Options, NoBuiltInPasswordAndLoopbackMetrics) {
  auto s = read_settings(words({"lg", "idle"}), core::env::Source());
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.prom_addr, "127.0.0.1:9500");
  EXPECT_EQ(s.duration, 60u);
  s = read_settings(words({"lg", "idle"}), core::env::Source({{std::string(kPasswordVar), "from-env"}}));
  EXPECT_EQ(s.password, "from-env");
  s = read_settings(words({"lg", "idle", "--password", "given"}),
                    core::env::Source({{std::string(kPasswordVar), "from-env"}}));
  EXPECT_EQ(s.password, "given");
}

TEST(Options, QuotedModeWord) {
  EXPECT_EQ(core::env::debug_quote("INJECT"), "\"INJECT\"");
  EXPECT_EQ(core::env::debug_quote("a\"b\\c\n\x1b"), "\"a\\\"b\\\\c\\n\\u{1b}\"");
}

// ---- source addresses ----

TEST(Util, ParseIpsKeepsWhatParses) {
  auto ips = util::parse_ips("10.0.0.1, ,fe80::1,bad");
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[0].to_string(), "10.0.0.1");
  EXPECT_EQ(ips[1].to_string(), "fe80::1");
  EXPECT_TRUE(util::parse_ips("").empty());
  EXPECT_TRUE(util::parse_ips("[::1],127.0.0.1:25,fe80::1%lo").empty());
  ips = util::parse_ips(" 127.0.0.1 ,127.0.0.1");
  EXPECT_EQ(ips.size(), 2u);
}

TEST(Util, SourceRotationAndLocality) {
  auto ips = util::parse_ips("127.0.0.1,127.0.0.2,127.0.0.3");
  std::vector<std::string> got;
  for (std::uint64_t i = 0; i < 5; ++i) got.push_back(util::source_for(ips, i)->to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.2"}));
  EXPECT_FALSE(util::source_for({}, 3));

  const auto nets = util::local_networks();
  for (auto [text, local] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1", true}, {"127.9.8.7", true}, {"192.0.2.55", false}, {"8.8.8.8", false},
           {"2001:db8::1", false}, {"::ffff:127.0.0.1", true}}) {
    EXPECT_EQ(util::is_local(boost::asio::ip::make_address(text), nets), local) << text;
  }
}

TEST(Util, ConnectFromASourceAddress) {
  Peer peer([](Conn& c) { c.send("hello\r\n"); });
  net::Runtime rt(2);
  auto got = rt.block_on([](std::string addr) -> boost::asio::awaitable<std::string> {
    auto s = co_await util::connect(addr, boost::asio::ip::make_address("127.0.0.2"));
    if (!s) co_return "error: " + s.error();
    auto local = s->local_endpoint().address().to_string();
    util::LineReader r(*s);
    auto line = co_await r.read_line();
    co_return local + " " + line.value_or("?");
  }(peer.addr()));
  EXPECT_EQ(got, "127.0.0.2 hello\r\n");
  // An IPv6 source towards an IPv4 server fails (and would be counted).
  auto bad = rt.block_on([](std::string addr) -> boost::asio::awaitable<bool> {
    auto s = co_await util::connect(addr, boost::asio::ip::make_address("::1"));
    co_return s.has_value();
  }(peer.addr()));
  EXPECT_FALSE(bad);
}

// ---- pacing ----

TEST(RateLimiter, PermitsPerTickAndCeiling) {
  for (auto [rate, per] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {1, 1}, {5, 1}, {9, 1}, {10, 1}, {925, 92}, {1000, 100}}) {
    EXPECT_EQ(util::RateLimiter(rate).per_tick(), per) << rate;
  }
  // Unused permits pile up to at most rate - 1 + per_tick.
  util::RateLimiter l(925);
  for (int i = 0; i < 50; ++i) l.tick();
  EXPECT_EQ(l.available(), 1012u);
  util::RateLimiter five(5);
  for (int i = 0; i < 50; ++i) five.tick();
  EXPECT_EQ(five.available(), 5u);
}

TEST(RateLimiter, PacesAMode) {
  net::Runtime rt(2);
  // Rate 50: five permits a tick; over ~1.05 s about 55-60 are handed out.
  auto taken = rt.block_on([]() -> boost::asio::awaitable<int> {
    auto end = Clock::now() + 1050ms;
    auto l = util::rate_limiter(co_await boost::asio::this_coro::executor, 50, end);
    auto count = std::make_shared<std::atomic<int>>(0);
    util::TaskGroup g(co_await boost::asio::this_coro::executor);
    for (int t = 0; t < 4; ++t) {
      g.spawn(util::until(end, [](std::shared_ptr<util::RateLimiter> l, auto count) -> boost::asio::awaitable<void> {
        for (;;) {
          co_await util::pace(l);
          count->fetch_add(1);
        }
      }(l, count)));
    }
    co_await g.wait();
    co_return count->load();
  }());
  EXPECT_GE(taken, 50);
  EXPECT_LE(taken, 60);
}

// ---- metrics ----

TEST(Metrics, HistogramBucketsAndSum) {
  Histogram h;
  h.record(250ms);
  h.record(12s);
  h.record(1500ms);
  std::string out;
  h.render(out, "x");
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"0.1\"} 0\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"0.25\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"2.5\"} 2\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"10\"} 2\n"));
  EXPECT_THAT(out, HasSubstr("x_bucket{le=\"+Inf\"} 3\n"));
  EXPECT_THAT(out, HasSubstr("x_sum 13.75\n"));
  EXPECT_THAT(out, HasSubstr("x_count 3\n"));
  EXPECT_EQ(h.sum_us(), 13750000u);

  Histogram one;
  one.record(1500ms);
  out.clear();
  one.render(out, "y");
  EXPECT_THAT(out, HasSubstr("y_sum 1.5\n"));
  auto p50 = one.quantile(0.5);
  ASSERT_TRUE(p50);
  EXPECT_GT(*p50, 1.0);
  EXPECT_LE(*p50, 2.5);
  EXPECT_FALSE(Histogram().quantile(0.5));
}

TEST(Metrics, EmptyRenderAndFloats) {
  Metrics m;
  const std::string text = m.render();
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto lf = text.find('\n', at);
    std::string_view line(text.data() + at, lf - at);
    at = lf + 1;
    ++lines;
    if (line.starts_with("#")) continue;
    EXPECT_TRUE(line.ends_with(" 0")) << line;
  }
  EXPECT_GT(lines, 60u);
  EXPECT_THAT(text, HasSubstr("# TYPE loadgen_smtp_injected_total counter\nloadgen_smtp_injected_total 0\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE loadgen_imap_idle_active gauge\n"));
  EXPECT_LT(text.find("loadgen_smtp_errors_total"), text.find("loadgen_delivery_latency_seconds"));
  EXPECT_LT(text.find("loadgen_jmap_latency_seconds"), text.find("loadgen_imap_idle_active"));
  for (auto [x, s] : std::vector<std::pair<double, std::string>>{
           {0.001, "0.001"}, {0.0025, "0.0025"}, {1, "1"}, {10, "10"}, {0, "0"}, {1.5, "1.5"}, {1e20, "100000000000000000000"}}) {
    EXPECT_EQ(format_float(x), s);
  }
}

TEST(Metrics, PushClockTimesTheOldestWaitingMessage) {
  PushClock p(2);
  const auto t0 = Clock::now();
  p.sent(1, t0);
  p.sent(1, t0 + 5ms);  // the first is still waiting: kept
  auto d = p.arrived(1, t0 + 20ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 20ms);
  EXPECT_FALSE(p.arrived(1, t0 + 30ms));
  p.sent(0, t0);
  p.refused(0, t0);
  EXPECT_FALSE(p.arrived(0, t0 + 1ms));
  p.sent(5, t0);  // beyond the idle sessions' accounts
  EXPECT_FALSE(p.arrived(5, t0 + 1ms));
}

// ---- SMTP ----

TEST(Smtp, MessageText) {
  // Every connection draws its own sequence: no two send the same message.
  std::set<std::uint64_t> firsts;
  for (std::uint64_t j = 0; j < 64; ++j) firsts.insert(smtp::Generator::for_task(j).next());
  EXPECT_EQ(firsts.size(), 64u);
  auto g0 = smtp::Generator::for_task(0);
  EXPECT_EQ(g0.next(), smtp::Generator(0xABCD1235ULL).next());

  auto g = smtp::Generator::for_task(3);
  const std::string head = smtp::body(17, g, 0);
  EXPECT_TRUE(head.starts_with(
      "From: loadgen@loadgen.test\r\nTo: user17@lg\r\nSubject: inject 17\r\nMessage-ID: <"));
  EXPECT_TRUE(head.ends_with(".0000000000000000@lg>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"));

  // Two runs never send the same bytes: the run number is in every
  // Message-ID and changes every task's sequence; within a run, tasks
  // still draw different sequences.
  std::set<std::uint64_t> runs;
  for (int i = 0; i < 16; ++i) runs.insert(smtp::new_run_number());
  EXPECT_EQ(runs.size(), 16u);
  for (std::uint64_t r : runs) EXPECT_EQ(r & 1, 0u);
  const std::uint64_t run_a = *runs.begin(), run_b = *runs.rbegin();
  std::set<std::string> texts;
  for (std::uint64_t run : {run_a, run_b}) {
    for (std::uint64_t j = 0; j < 4; ++j) {
      auto gen = smtp::Generator::for_task(j, run);
      const std::string text = smtp::body(5, gen, 300, run);
      EXPECT_THAT(text, HasSubstr(fmt::format(".{:016x}@lg>\r\n", run)));
      texts.insert(text);
    }
  }
  EXPECT_EQ(texts.size(), 8u);
  auto again = smtp::Generator::for_task(2, run_a);
  auto same = smtp::Generator::for_task(2, run_a);
  EXPECT_EQ(smtp::body(5, again, 300, run_a), smtp::body(5, same, 300, run_a));

  for (std::uint64_t size : {8192u, 100u, 1000u, 65536u}) {
    auto text = smtp::body(1, g, size);
    EXPECT_GE(text.size(), size);
    EXPECT_LE(text.size(), std::max<std::size_t>(size, head.size()) + 18);
    EXPECT_EQ(text.find("\n."), std::string::npos);
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) EXPECT_EQ(text[at - 1], '\r');
  }
}

TEST(Smtp, ReplyCodes) {
  struct Case {
    std::string wire;
    std::optional<std::uint16_t> code;  // none: the read fails
  };
  const std::vector<Case> cases = {
      {"250 ok\r\n", 250},
      {"250-a\r\n250-b\r\n250 c\r\n", 250},
      {"250\r\n251 x\r\n", 251},  // nothing after the code: a continuation
      {"+25 plus\r\n", 25},
      {"ab1 x\r\n", 0},
      {"354", 354},      // three bytes, then the end of the stream
      {"250-x\r\n\n", 250},  // a line shorter than three bytes ends the reply
      {"", std::nullopt},
      {"\xff\xfe\r\n", std::nullopt},
  };
  net::Runtime rt(2);
  for (const auto& c : cases) {
    Peer peer([&](Conn& conn) { conn.send(c.wire); });
    auto got = rt.block_on([](std::string addr) -> boost::asio::awaitable<std::expected<std::uint16_t, Error>> {
      auto s = co_await util::connect(addr, std::nullopt);
      if (!s) co_return std::unexpected(s.error());
      util::LineReader r(*s);
      co_return co_await smtp::read_code(r);
    }(peer.addr()));
    if (c.code) {
      ASSERT_TRUE(got) << c.wire << ": " << got.error();
      EXPECT_EQ(*got, *c.code) << c.wire;
    } else {
      EXPECT_FALSE(got) << c.wire;
    }
  }
}

// A scripted SMTP server: `rcpt` and `final` answer each message in turn.
struct SmtpScript {
  std::string greeting = "220 ready";
  std::function<std::string(int)> rcpt = [](int) { return "250 ok"; };
  std::function<std::string(int)> final = [](int) { return "250 queued"; };
  std::atomic<int> messages{0}, rsets{0}, rcpts{0};
  std::mutex mu;
  std::vector<std::string> recipients;
};

void serve_smtp(Conn& c, SmtpScript& s) {
  c.send(s.greeting + "\r\n");
  if (!s.greeting.starts_with("220")) return;
  while (auto l = c.line()) {
    if (l->starts_with("EHLO")) {
      c.send("250-test\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
    } else if (l->starts_with("MAIL FROM:")) {
      c.send("250 ok\r\n");
    } else if (l->starts_with("RCPT TO:")) {
      const int k = s.rcpts.fetch_add(1);
      {
        std::lock_guard lock(s.mu);
        s.recipients.push_back(l->substr(8));
      }
      c.send(s.rcpt(k) + "\r\n");
    } else if (*l == "RSET") {
      s.rsets.fetch_add(1);
      c.send("250 ok\r\n");
    } else if (*l == "DATA") {
      c.send("354 go\r\n");
      if (!c.data()) return;
      c.send(s.final(s.messages.fetch_add(1)) + "\r\n");
    } else {
      c.send("500 what\r\n");
    }
  }
}

TEST(Smtp, RefusalsAreCountedAndTheConnectionGoesOn) {
  SmtpScript script;
  script.rcpt = [](int k) { return k == 1 ? "550 no such user" : "250 ok"; };
  script.final = [](int k) { return k == 2 ? "452 full" : "250 queued"; };
  Peer peer([&](Conn& c) { serve_smtp(c, script); });
  auto cfg = std::make_shared<smtp::Cfg>();
  cfg->addr = peer.addr();
  cfg->domain = "t.example";
  cfg->mailboxes = 3;
  cfg->conns = 1;
  cfg->body_size = 500;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  rt.block_on(smtp::run(cfg, metrics, bound_for(10s, 6)));
  // Six messages started: one refused recipient (then RSET), one 452 after
  // the data, four accepted; all on one connection.
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_EQ(script.rsets.load(), 1);
  EXPECT_EQ(script.messages.load(), 5);
  EXPECT_EQ(metrics->smtp_injected.load(), 4u);
  EXPECT_EQ(metrics->smtp_errors.load(), 2u);
  EXPECT_EQ(metrics->delivery_latency.count(), 4u);
  std::lock_guard lock(script.mu);
  for (const auto& r : script.recipients) EXPECT_THAT(r, ::testing::MatchesRegex("<user[0-2]@t\\.example>"));
}

TEST(Smtp, CountIsSharedByTheConnectionsAndMailboxZero) {
  SmtpScript script;
  Peer peer([&](Conn& c) { serve_smtp(c, script); });
  auto cfg = std::make_shared<smtp::Cfg>();
  cfg->addr = peer.addr();
  cfg->domain = "t.example";
  cfg->mailboxes = 0;
  cfg->conns = 3;
  cfg->body_size = 0;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  rt.block_on(smtp::run(cfg, metrics, bound_for(10s, 20)));
  EXPECT_EQ(script.messages.load(), 20);
  EXPECT_EQ(metrics->smtp_injected.load(), 20u);
  EXPECT_EQ(metrics->smtp_errors.load(), 0u);
  std::lock_guard lock(script.mu);
  for (const auto& r : script.recipients) EXPECT_EQ(r, "<user0@t.example>");
}

TEST(Smtp, RefusedGreetingReconnectsUntilTheEnd) {
  SmtpScript script;
  script.greeting = "554 go away";
  Peer peer([&](Conn& c) { serve_smtp(c, script); });
  auto cfg = std::make_shared<smtp::Cfg>();
  cfg->addr = peer.addr();
  cfg->conns = 1;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  const auto start = Clock::now();
  rt.block_on(smtp::run(cfg, metrics, bound_for(1100ms)));
  EXPECT_LT(Clock::now() - start, 3s);  // the run ended by itself
  // One attempt every 200 ms or so: about six in 1.1 s (fewer on a busy
  // machine). Each refused greeting is one error; an attempt that the end
  // of the run cuts before its greeting was read is not counted.
  EXPECT_GE(metrics->smtp_errors.load(), 3u);
  EXPECT_LE(metrics->smtp_errors.load(), 7u);
  EXPECT_GE(static_cast<std::uint64_t>(peer.accepted()), metrics->smtp_errors.load());
  EXPECT_LE(static_cast<std::uint64_t>(peer.accepted()), metrics->smtp_errors.load() + 1);
}

TEST(Smtp, AStalledServerHoldsTheSessionOnlyUntilTheEnd) {
  Peer peer([](Conn& c) { c.line(); });  // accepts, never greets
  auto cfg = std::make_shared<smtp::Cfg>();
  cfg->addr = peer.addr();
  cfg->conns = 2;
  cfg->rate = 10;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  const auto start = Clock::now();
  rt.block_on(smtp::run(cfg, metrics, bound_for(500ms)));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(metrics->smtp_errors.load(), 0u);  // cut by the end, not failed
}

TEST(Smtp, AtTheEndAMessageInFlightIsAnsweredAndNoNewOneBegins) {
  // The reply to the first message comes well after the end of the run: it
  // is still read and counted, and no further message is begun.
  SmtpScript script;
  script.final = [](int k) {
    if (k == 0) std::this_thread::sleep_for(900ms);
    return std::string("250 queued");
  };
  Peer peer([&](Conn& c) { serve_smtp(c, script); });
  auto cfg = std::make_shared<smtp::Cfg>();
  cfg->addr = peer.addr();
  cfg->domain = "t.example";
  cfg->mailboxes = 2;
  cfg->conns = 1;
  cfg->body_size = 300;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  rt.block_on(smtp::run(cfg, metrics, bound_for(300ms)));
  EXPECT_EQ(script.messages.load(), 1);
  EXPECT_EQ(metrics->smtp_injected.load(), 1u);
  EXPECT_EQ(metrics->delivery_latency.count(), 1u);
  EXPECT_EQ(metrics->smtp_unanswered.load(), 0u);
  EXPECT_EQ(metrics->smtp_errors.load(), 0u);
}

TEST(Smtp, AMessageStillUnansweredAfterTheDrainIsCounted) {
  // The server takes every message's data and never answers it.
  std::atomic<int> data{0};
  Peer peer([&](Conn& c) {
    c.send("220 ready\r\n");
    while (auto l = c.line()) {
      if (l->starts_with("EHLO")) c.send("250 hi\r\n");
      else if (l->starts_with("MAIL") || l->starts_with("RCPT")) c.send("250 ok\r\n");
      else if (*l == "DATA") {
        c.send("354 go\r\n");
        if (!c.data()) return;
        data.fetch_add(1);
      }
    }
  });
  auto cfg = std::make_shared<smtp::Cfg>();
  cfg->addr = peer.addr();
  cfg->domain = "t.example";
  cfg->mailboxes = 1;
  cfg->conns = 2;
  cfg->body_size = 300;
  cfg->drain = 400ms;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  rt.block_on(smtp::run(cfg, metrics, bound_for(200ms)));
  EXPECT_EQ(data.load(), 2);
  EXPECT_EQ(metrics->smtp_unanswered.load(), 2u);
  EXPECT_EQ(metrics->smtp_injected.load(), 0u);
  EXPECT_EQ(metrics->smtp_errors.load(), 0u);
  EXPECT_THAT(metrics->render(), HasSubstr("\nloadgen_smtp_unanswered_total 2\n"));
}

TEST(Smtp, ConnectionsAttemptedAndMade) {
  // A port nothing listens on.
  std::string closed;
  {
    Peer gone([](Conn&) {});
    closed = gone.addr();
  }
  auto cfg = std::make_shared<smtp::Cfg>();
  cfg->addr = closed;
  cfg->conns = 2;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  rt.block_on(smtp::run(cfg, metrics, bound_for(500ms)));
  EXPECT_GE(metrics->smtp_attempts.load(), 2u);
  EXPECT_EQ(metrics->smtp_connected.load(), 0u);
  EXPECT_THAT(metrics->last_connect_error(), HasSubstr("refused"));

  SmtpScript script;
  Peer peer([&](Conn& c) { serve_smtp(c, script); });
  cfg = std::make_shared<smtp::Cfg>(*cfg);
  cfg->addr = peer.addr();
  metrics = Metrics::create();
  rt.block_on(smtp::run(cfg, metrics, bound_for(10s, 4)));
  EXPECT_EQ(metrics->smtp_connected.load(), 2u);
  EXPECT_EQ(metrics->smtp_injected.load(), 4u);
}

// ---- IMAP ----

TEST(Imap, LoginArguments) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"user1@x.example", "user1@x.example"}, {"pw", "pw"}, {"two words", "\"two words\""},
           {"q\"b\\", "\"q\\\"b\\\\\""}, {"", "\"\""}, {"é", "\"é\""}}) {
    EXPECT_EQ(imap::astring(in), out) << in;
  }
  EXPECT_FALSE(imap::astring("a\r\nb LOGOUT"));
  EXPECT_EQ(replies::imap_exists("* 12 EXISTS\r\n"), 12u);
  EXPECT_EQ(replies::imap_exists("* 3 exists\r\n"), 3u);
  EXPECT_FALSE(replies::imap_exists("* 3 RECENT\r\n"));
  EXPECT_FALSE(replies::imap_exists("* OK 3 EXISTS\r\n"));
  using T = replies::Tagged;
  for (auto [line, want] : std::vector<std::pair<std::string, T>>{
           {"a OK logged in\r\n", T::Ok}, {"a  NO bad\r\n", T::Refused}, {"a BAD what\r\n", T::Refused},
           {"* OK ready\r\n", T::Other}, {"a PREAUTH x\r\n", T::Other}, {"aOK\r\n", T::Ok}}) {
    EXPECT_EQ(replies::imap_tagged(line, "a"), want) << line;
  }
}

struct ImapScript {
  std::string login_reply = "a OK logged in";
  std::atomic<int> logins{0}, idles{0}, dones{0};
  std::mutex mu;
  std::vector<std::string> users;
  // Sent once per connection after the IDLE continuation.
  std::vector<std::string> during_idle;
  bool close_after_idle = false;
};

void serve_imap(Conn& c, ImapScript& s) {
  c.send("* OK test IMAP\r\n");
  while (auto l = c.line()) {
    if (l->starts_with("a LOGIN ")) {
      s.logins.fetch_add(1);
      {
        std::lock_guard lock(s.mu);
        s.users.push_back(l->substr(8));
      }
      c.send("* CAPABILITY IMAP4rev1 IDLE\r\n" + s.login_reply + "\r\n");
    } else if (*l == "b SELECT INBOX") {
      c.send("* 3 EXISTS\r\n* FLAGS (\\Seen)\r\nb OK [READ-WRITE] selected\r\n");
    } else if (*l == "c IDLE") {
      const int n = s.idles.fetch_add(1);
      c.send("+ idling\r\n");
      if (n == 0)
        for (const auto& u : s.during_idle) c.send(u);
      if (s.close_after_idle) return;
    } else if (*l == "DONE") {
      s.dones.fetch_add(1);
      c.send("* 9 EXISTS\r\nc OK idle done\r\n");
    } else {
      c.send("* BAD what\r\n");
    }
  }
}

std::shared_ptr<imap::Cfg> imap_cfg(const Peer& peer, std::uint64_t idle, std::uint64_t mailboxes) {
  auto cfg = std::make_shared<imap::Cfg>();
  cfg->addr = peer.addr();
  cfg->domain = "t.example";
  cfg->password = "secret word";
  cfg->mailboxes = mailboxes;
  cfg->idle = idle;
  return cfg;
}

TEST(Imap, SessionsHoldIdleHearExistsAndRenew) {
  ImapScript script;
  script.during_idle = {"* 4 EXISTS\r\n", "* 1 RECENT\r\n"};
  Peer peer([&](Conn& c) { serve_imap(c, script); });
  auto cfg = imap_cfg(peer, 5, 3);
  cfg->ramp = 0;
  cfg->reidle = 400ms;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  auto bound = bound_for(1000ms);
  std::uint64_t active_mid = 0;
  std::thread watch([&] {
    std::this_thread::sleep_for(300ms);
    active_mid = metrics->imap_idle_active.load();
  });
  rt.block_on(imap::run(cfg, metrics, bound));
  watch.join();
  EXPECT_EQ(active_mid, 5u);
  EXPECT_EQ(metrics->imap_idle_active.load(), 0u);  // left at the end
  EXPECT_EQ(metrics->imap_idle_peak.load(), 5u);
  EXPECT_EQ(metrics->imap_idle_errors.load(), 0u);
  // The first IDLE's update, and one per renewal (two renewals in 1 s at 400 ms each).
  EXPECT_EQ(script.dones.load(), 10);
  EXPECT_EQ(script.idles.load(), 15);
  EXPECT_EQ(metrics->imap_idle_exists.load(), 1u + 10u);
  std::lock_guard lock(script.mu);
  std::vector<std::string> users = script.users;
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"user0@t.example \"secret word\"", "user0@t.example \"secret word\"",
                                             "user1@t.example \"secret word\"", "user1@t.example \"secret word\"",
                                             "user2@t.example \"secret word\""}));
}

TEST(Imap, RefusedLoginAndClosedIdleAreRetried) {
  ImapScript refused;
  refused.login_reply = "a NO bad credentials";
  Peer p1([&](Conn& c) { serve_imap(c, refused); });
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  rt.block_on(imap::run(imap_cfg(p1, 1, 1), metrics, bound_for(2500ms)));
  EXPECT_EQ(refused.logins.load(), 2);  // at once and after 2 s
  EXPECT_EQ(metrics->imap_idle_errors.load(), 2u);
  EXPECT_EQ(metrics->imap_idle_peak.load(), 0u);

  ImapScript closing;
  closing.close_after_idle = true;
  Peer p2([&](Conn& c) { serve_imap(c, closing); });
  auto m2 = Metrics::create();
  rt.block_on(imap::run(imap_cfg(p2, 1, 0), m2, bound_for(2500ms)));
  EXPECT_EQ(closing.idles.load(), 2);
  EXPECT_EQ(m2->imap_idle_errors.load(), 2u);
  EXPECT_EQ(m2->imap_idle_active.load(), 0u);
}

TEST(Imap, RampStartsSessionsInSteps) {
  ImapScript script;
  Peer peer([&](Conn& c) { serve_imap(c, script); });
  auto cfg = imap_cfg(peer, 5, 5);
  cfg->ramp = 2;
  auto metrics = Metrics::create();
  net::Runtime rt(2);
  std::vector<std::uint64_t> seen;
  const auto start = Clock::now();
  std::thread watch([&] {
    for (auto at : {500ms, 1500ms, 2500ms}) {
      std::this_thread::sleep_until(start + at);
      seen.push_back(metrics->imap_idle_active.load());
    }
  });
  rt.block_on(imap::run(cfg, metrics, bound_for(2800ms)));
  watch.join();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 4, 5}));
}

// ---- the program ----

struct Ran {
  int status;
  std::string out, err;
};

Ran run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::string cmd;
  for (const auto& e : env) cmd += e + " ";
  cmd += MIRVAK_LOADGEN_BIN_PATH;
  for (const auto& a : args) cmd += " '" + a + "'";
  char out_path[] = "/tmp/loadgen_out_XXXXXX";
  char err_path[] = "/tmp/loadgen_err_XXXXXX";
  ::close(::mkstemp(out_path));
  ::close(::mkstemp(err_path));
  cmd = "env -u " + std::string(kPasswordVar) + " " + cmd + " >" + out_path + " 2>" + err_path;
  const int raw = std::system(cmd.c_str());
  auto slurp = [](const char* p) {
    std::string s;
    if (FILE* f = std::fopen(p, "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    ::unlink(p);
    return s;
  };
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out_path), slurp(err_path)};
}

TEST(Jmap, HostStatusAndBody) {
  EXPECT_EQ(jmap::server_host("http://127.0.0.1:8080/"), "127.0.0.1:8080");
  EXPECT_EQ(jmap::server_host("https://127.0.0.1:8443"), "127.0.0.1:8443");
  EXPECT_EQ(jmap::status_of("HTTP/1.1 200 OK\r\n"), 200u);
  EXPECT_EQ(jmap::status_of("HTTP/1.1 200 \r\n"), 200u);
  EXPECT_EQ(jmap::status_of("HTTP/1.1 401 Unauthorized\r\n"), 401u);
  EXPECT_EQ(jmap::status_of("HTTP/1.1 200\r\nX: y"), 0u);
  EXPECT_EQ(jmap::status_of(""), 0u);
  EXPECT_FALSE(jmap::method_failed(R"({"methodResponses":[["Email/query",{}, "c0"]]})"));
  EXPECT_TRUE(jmap::method_failed(R"({"methodResponses":[["error",{"type":"accountNotFound"},"c0"]]})"));
  EXPECT_TRUE(jmap::method_failed("not json"));
  EXPECT_EQ(jmap::request_body(7, "d.example"),
            R"({"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"],"methodCalls":[["Email/query",)"
            R"({"accountId":"user7@d.example","limit":20},"c0"]]})");
}

TEST(Program, ModesAndRefusals) {
  auto r = run_program({"INJECT", "--prom-addr", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("loadgen mode=INJECT mailboxes=1000000 domain=mirvak-load.test\n"));
  EXPECT_THAT(r.err, HasSubstr("unknown mode \"INJECT\" (want: all | inject | idle | jmap)\n"));
  EXPECT_EQ(r.out, "");

  // The jmap mode logs in as the test accounts: no password, no run.
  r = run_program({"jmap", "--prom-addr", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("no password: give --password or set MIRVAK_LOADGEN_PASSWORD"));

  // No password anywhere: the idle mode refuses before it starts.
  r = run_program({"idle", "--prom-addr", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("no password: give --password or set MIRVAK_LOADGEN_PASSWORD"));

  // A given password is never shown; a run with nothing to start ends at once.
  r = run_program({"idle", "--idle", "0", "--password", "hush-hush-77", "--prom-addr", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("hush-hush-77")));
  r = run_program({"idle", "--idle", "0", "--prom-addr", "127.0.0.1:0"}, {"MIRVAK_LOADGEN_PASSWORD=from-env-42"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("from-env-42")));

  r = run_program({"inject", "--source-ips", "127.0.0.1,192.0.2.77", "--prom-addr", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("source address 192.0.2.77 is not an address of this machine"));
}

TEST(Program, HelpAndUnknownOptions) {
  for (const char* help : {"--help", "-h"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{help}, {"inject", help}, {"--duration", "5", help}}) {
      auto r = run_program(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.rfind("usage: mirvak-loadgen [all | inject | idle | jmap] [--option value ...]\n", 0), 0u)
          << r.out;
      EXPECT_THAT(r.out, HasSubstr("--inject-rate N"));
      EXPECT_EQ(r.err, "");  // no banner, no metrics endpoint, no load
    }
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"inject", "--inject-rat", "5"}, "mirvak-loadgen: unknown option \"--inject-rat\"\n\nusage: "},
      {{"--mailboxes", "5", "inject"}, "mirvak-loadgen: unknown option \"inject\"\n"},
      {{"idle", "--idle"}, "mirvak-loadgen: --idle needs a value\n"},
      {{"inject", "--duration=5"}, "mirvak-loadgen: unknown option \"--duration=5\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run_program(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("loadgen mode=")));
    EXPECT_EQ(r.out, "");
  }
}

TEST(Program, NoConnectionAtAllFailsTheRun) {
  std::string closed;
  {
    Peer gone([](Conn&) {});
    closed = gone.addr();
  }
  auto r = run_program({"inject", "--smtp", closed, "--inject-conns", "2", "--duration", "1", "--prom-addr",
                        "127.0.0.1:0"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("inject: no connection could be made to " + closed + " (Connection refused)\n"));
  r = run_program({"idle", "--imap", closed, "--idle", "2", "--duration", "1", "--prom-addr", "127.0.0.1:0"},
                  {"MIRVAK_LOADGEN_PASSWORD=whatever-1"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("idle: no connection could be made to " + closed));
}

TEST(Program, RunEndsByItselfAndABusyMetricsPortLeavesTheLoadRunning) {
  SmtpScript script;
  Peer peer([&](Conn& c) { serve_smtp(c, script); });
  // Hold a port so the program's endpoint cannot bind it.
  Peer busy([](Conn&) {});
  const auto busy_port = busy.addr();
  const auto start = Clock::now();
  auto r = run_program({"inject", "--smtp", peer.addr(), "--inject-conns", "2", "--inject-rate", "0",
                        "--duration", "1", "--prom-addr", busy_port, "--source-ips", "127.0.0.1"});
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("metrics endpoint failed: "));
  EXPECT_THAT(r.err, ::testing::MatchesRegex("(.|\n)*inject: [1-9][0-9]* messages in 1\\.[0-9]s (.|\n)*"));
  EXPECT_GT(script.messages.load(), 0);
}

}  // namespace
