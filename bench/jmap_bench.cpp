// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The JMAP surface of the real mirvakd: seeds a store with mirvak-seed,
// starts mirvakd on it with loopback listeners, then measures
//   - requests/s of POST /jmap with Core/echo and of GET /jmap/session, with
//     wrk over 16 keep-alive connections;
//   - push latency: the time from a delivered message's end of data (SMTP) to
//     the "state" event carrying the new state on each of the event-source
//     subscribers of that account, p50/p99 over every subscriber and delivery,
//     beside the IMAP IDLE wake-up latency ("* n EXISTS") of the same
//     deliveries, one IDLE session per account; the SMTP reply latency of the
//     same deliveries (end of data to the 250 that follows the commit) is
//     printed beside them.
// Deliveries go one at a time, round robin over the accounts; the next starts
// when every subscriber of the account has seen the last one (or after 5 s).
//
// Environment: MIRVAK_BENCH_SECONDS (wrk run, default 5), MIRVAK_BENCH_SUBSCRIBERS
// (default 1000), MIRVAK_BENCH_ACCOUNTS (default 10), MIRVAK_BENCH_DELIVERIES
// (default 100), MIRVAK_BENCH_CLIENT_THREADS (default 2).
#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "daemon.hpp"

namespace {

using namespace mirvak::bench;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Measures request rates and push latency against a freshly seeded daemon. The listener addresses
// come from the daemon's log; wrk then runs as a child process, and after it the event-source and
// IDLE clients run as coroutines on a few threads. Each client writes only to its own Seen, which
// main polls: it notes the old values, delivers one message with blocking calls, and waits for the
// values to change. Clients should be ready before the first delivery, so main waits for them, up
// to a limit.
tcp::endpoint endpoint_of(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// What one client saw last: the newest state (or EXISTS count) and when.
struct Seen {
  // -1 means nothing recorded yet. Main only tests whether the value changed, not whether it grew.
  std::atomic<long long> value{-1};
  std::atomic<long long> at_ns{0};
  void record(long long v) {
    // The time goes in before the value, so a poller that sees the new value finds the time that
    // belongs to it or a later one. In the other order it could pair a new value with an old time.
    at_ns.store(Clock::now().time_since_epoch().count());
    value.store(v);
  }
};

// One event-source subscriber: reads the stream and records every state.
asio::awaitable<void> subscriber(tcp::endpoint ep, std::string auth, Seen& seen, std::atomic<int>& ready) {
  tcp::socket s(co_await asio::this_coro::executor);
  // A failed connect throws out of the coroutine, and the detached spawn drops the exception. Such
  // a client never adds to ready.
  co_await s.async_connect(ep, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  const std::string req = "GET /jmap/eventsource HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic " + auth + "\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  std::string buf;
  char chunk[4096];
  bool first = true;
  for (;;) {
    // as_tuple hands the error back as a value, so a closed stream ends the coroutine quietly.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buf.append(chunk, n);
    for (;;) {
      // Looks for the key in the raw bytes, passing over HTTP headers and event framing without
      // parsing them.
      auto at = buf.find("\"Email\":\"");
      if (at == std::string::npos) break;
      auto start = at + 9;
      auto end = buf.find('"', start);
      // The state is cut off at the end of this read. The text stays in buf until more arrives: 12
      // followed by 34 and a quote must be recorded as 1234, not as 12.
      if (end == std::string::npos) break;
      seen.record(std::atoll(buf.c_str() + start));
      buf.erase(0, end);
      // Ready is counted once, at the first state received rather than at connect, so main has a
      // baseline to compare with.
      if (first) {
        first = false;
        ready.fetch_add(1);
      }
    }
    // Bounds the buffer when the stream carries other data. The last 64 bytes stay so that a key
    // split between two reads is still found.
    if (buf.size() > 8192) buf.erase(0, buf.size() - 64);
  }
}

// One IMAP IDLE session: records every EXISTS count.
asio::awaitable<void> idler(tcp::endpoint ep, std::string user, std::string password, Seen& seen,
                            std::atomic<int>& ready) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(ep, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  asio::streambuf in;
  // A read may bring in more than one line; the surplus stays in the shared streambuf for the next
  // call. The returned line still ends in a carriage return, which the prefix tests ignore.
  auto line = [&]() -> asio::awaitable<std::string> {
    co_await asio::async_read_until(s, in, "\r\n", asio::use_awaitable);
    std::istream is(&in);
    std::string l;
    std::getline(is, l);
    co_return l;
  };
  auto until_tagged = [&](std::string tag) -> asio::awaitable<void> {
    for (;;) {
      auto l = co_await line();
      if (l.starts_with(tag + " ")) co_return;
    }
  };
  (void)co_await line();  // greeting
  // The three commands go out in one write, and their replies are then read in order.
  std::string cmd = "a LOGIN \"" + user + "\" \"" + password + "\"\r\nb SELECT INBOX\r\nc IDLE\r\n";
  co_await asio::async_write(s, asio::buffer(cmd), asio::use_awaitable);
  co_await until_tagged("a");
  // The EXISTS that answers SELECT is consumed here unrecorded, so the value stays -1 until IDLE
  // reports a count.
  co_await until_tagged("b");
  for (;;) {
    auto l = co_await line();
    // The continuation line shows that IDLE has begun; only from here can a delivery wake this
    // session.
    if (l.starts_with("+")) {
      ready.fetch_add(1);
      continue;
    }
    auto exists = l.find(" EXISTS");
    if (l.starts_with("* ") && exists != std::string::npos) seen.record(std::atoll(l.c_str() + 2));
  }
}

// One message over SMTP; the times its end of data went out and its reply
// (the delivery committed) came back.
std::pair<Clock::time_point, Clock::time_point> deliver(const tcp::endpoint& ep, const std::string& to, int n) {
  // The context is never run, as all calls on this socket block. Each message has its own
  // connection, opened before the clock starts.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(ep);
  s.set_option(tcp::no_delay(true));
  asio::streambuf in;
  // Reads to the last line of a reply: 250-SIZE has a dash in fourth place and continues, 250 OK
  // ends it.
  auto reply = [&] {
    for (;;) {
      asio::read_until(s, in, "\r\n");
      std::istream is(&in);
      std::string l;
      std::getline(is, l);
      if (l.size() < 4 || l[3] != '-') return l;
    }
  };
  auto say = [&](const std::string& text) {
    asio::write(s, asio::buffer(text));
    return reply();
  };
  reply();
  say("EHLO bench.client\r\n");
  say("MAIL FROM:<sender@remote.example>\r\n");
  say("RCPT TO:<" + to + ">\r\n");
  say("DATA\r\n");
  std::string msg = "From: sender@remote.example\r\nTo: " + to + "\r\nSubject: push " + std::to_string(n) +
                    "\r\n\r\nbody\r\n";
  // The text goes out without its closing dot, so t0 can be taken just before the dot that ends
  // the data.
  asio::write(s, asio::buffer(msg));
  const auto t0 = Clock::now();
  say(".\r\n");
  const auto t1 = Clock::now();
  say("QUIT\r\n");
  return {t0, t1};
}

// Takes the sample nearest the rank and sorts the caller's vector in place. For 100 samples, p
// 0.99 gives 0.99 * 99 + 0.5 = 98.51, hence index 98. An empty vector gives 0.
double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  const std::string seconds = env_or("MIRVAK_BENCH_SECONDS", "5");
  const int subscribers = std::stoi(env_or("MIRVAK_BENCH_SUBSCRIBERS", "1000"));
  const int accounts = std::stoi(env_or("MIRVAK_BENCH_ACCOUNTS", "10"));
  const int deliveries = std::stoi(env_or("MIRVAK_BENCH_DELIVERIES", "100"));
  const int client_threads = std::stoi(env_or("MIRVAK_BENCH_CLIENT_THREADS", "2"));
  const std::string password = "jmap-bench-pw";
  const std::string domain = "bench.example";
  auto address = [&](int i) { return "user" + std::to_string(i) + "@" + domain; };

  char tmpl[] = "/tmp/mirvak_jmap_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string data = dir + "/data";
  if (run(MIRVAK_SEED_BIN,
          {"--tenant", "Bench", "--domain", domain, "--mailboxes", std::to_string(accounts), "--msgs-per-mailbox", "0",
           "--bytes-per-mailbox", "0", "--concurrency", "4"},
          {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, dir + "/seed.log", kInherit) != 0) {
    std::fprintf(stderr, "seeding failed:\n%s", slurp(dir + "/seed.log").c_str());
    return 1;
  }
  const pid_t pid = spawn(MIRVAKD_BIN, {},
                          free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_LOG=warn,mirvakd=info", "NO_COLOR=1"}),
                          dir + "/mirvakd.log", kWithErr);
  // The daemon is stopped before its data directory is removed.
  auto stop_all = [&] {
    stop(pid, std::chrono::seconds(10));
    std::system(("rm -rf " + dir).c_str());
  };
  const std::string log = wait_for_log(dir + "/mirvakd.log", "mirvakd up");
  // The matches point into log, which must therefore outlive their last use, where the endpoints
  // are built further down.
  std::smatch smtp_m, imap_m, jmap_m;
  if (!std::regex_search(log, smtp_m, std::regex("smtp_addr=(\\S+)")) ||
      !std::regex_search(log, imap_m, std::regex("imap_addr=(\\S+)")) ||
      !std::regex_search(log, jmap_m, std::regex("jmap_addr=(\\S+)"))) {
    std::fprintf(stderr, "mirvakd did not start:\n%s", log.c_str());
    stop_all();
    return 1;
  }
  const std::string jmap = jmap_m[1];
  const std::string auth0 = mirvak::core::base64_encode(address(0) + ":" + password);

  // ---- Request rates ---------------------------------------------------------------
  std::ofstream(dir + "/echo.lua") << "wrk.method = \"POST\"\n"
                                      "wrk.body = '{\"using\":[\"urn:ietf:params:jmap:core\"],"
                                      "\"methodCalls\":[[\"Core/echo\",{\"hello\":true},\"c1\"]]}'\n"
                                      "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
  std::printf("jmap bench: wrk, 16 keep-alive connections, %s s each\n", seconds.c_str());
  std::fflush(stdout);
  std::smatch m;
  const std::string wrk = "wrk -t4 -c16 -d" + seconds + "s -H 'Authorization: Basic " + auth0 + "' ";
  const std::string echo = capture(wrk + "-s " + dir + "/echo.lua http://" + jmap + "/jmap 2>&1");
  const std::string session = capture(wrk + "http://" + jmap + "/jmap/session 2>&1");
  // Without a rate line, for example when wrk can't be run, the start of its output is shown
  // instead; 2>&1 above puts its error text there.
  auto rate = [&](const std::string& out) {
    std::smatch r;
    if (std::regex_search(out, r, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return r[1].str();
    return std::string("? (" + out.substr(0, 200) + ")");
  };
  // wrk prints this line only when there were such responses, so no match means 0.
  auto non2xx = [&](const std::string& out) {
    std::smatch r;
    return std::regex_search(out, r, std::regex(R"(Non-2xx or 3xx responses: (\d+))")) ? r[1].str() : std::string("0");
  };
  std::printf("  Core/echo      %s requests/s (non-2xx: %s)\n", rate(echo).c_str(), non2xx(echo).c_str());
  std::printf("  session fetch  %s requests/s (non-2xx: %s)\n", rate(session).c_str(), non2xx(session).c_str());
  std::fflush(stdout);

  // ---- Push latency ----------------------------------------------------------------
  asio::io_context io;
  // Keeps run() from returning if the clients have all ended; the threads then leave only at
  // io.stop().
  auto guard = asio::make_work_guard(io);
  // The coroutines hold references to these objects, so each has its own allocation, which stays
  // put while the vector grows.
  std::vector<std::unique_ptr<Seen>> subs_seen, idle_seen;
  std::atomic<int> subs_ready{0}, idle_ready{0};
  const auto jmap_ep = endpoint_of(jmap), imap_ep = endpoint_of(imap_m[1]), smtp_ep = endpoint_of(smtp_m[1]);
  for (int i = 0; i < subscribers; ++i) {
    subs_seen.push_back(std::make_unique<Seen>());
    // Subscribers are dealt out in turn: with 10 accounts, account 3 gets numbers 3, 13, 23 and so
    // on. The loops below step by accounts to visit them.
    asio::co_spawn(io, subscriber(jmap_ep, mirvak::core::base64_encode(address(i % accounts) + ":" + password), *subs_seen.back(), subs_ready),
                   asio::detached);
  }
  for (int a = 0; a < accounts; ++a) {
    idle_seen.push_back(std::make_unique<Seen>());
    asio::co_spawn(io, idler(imap_ep, address(a), password, *idle_seen.back(), idle_ready), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < client_threads; ++t) threads.emplace_back([&] { io.run(); });
  const auto wait_ready = Clock::now() + std::chrono::seconds(60);
  while ((subs_ready.load() < subscribers || idle_ready.load() < accounts) && Clock::now() < wait_ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("push: %d/%d event-source subscribers over %d accounts, %d/%d IDLE sessions, %d deliveries\n",
              subs_ready.load(), subscribers, accounts, idle_ready.load(), accounts, deliveries);
  std::fflush(stdout);

  std::vector<double> push_ms, idle_ms, reply_ms;
  int missed = 0, idle_missed = 0;
  for (int n = 0; n < deliveries; ++n) {
    const int a = n % accounts;
    // The baseline must be read before the delivery, since a push can arrive before deliver()
    // returns. Entry k belongs to subscriber a + k * accounts.
    std::vector<long long> before;
    for (int i = a; i < subscribers; i += accounts) before.push_back(subs_seen[i]->value.load());
    const long long idle_before = idle_seen[a]->value.load();
    const auto [t0, t1] = deliver(smtp_ep, address(a), n);
    reply_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    const auto t0_ns = t0.time_since_epoch().count();
    // The 5 seconds run from the return of deliver(), not from the end of data.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      bool all = idle_seen[a]->value.load() != idle_before;
      std::size_t k = 0;
      for (int i = a; i < subscribers && all; i += accounts, ++k) all = subs_seen[i]->value.load() != before[k];
      if (all || Clock::now() > deadline) break;
      // The polling step does not blur the latencies, because the clients stamp the arrival
      // themselves.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::size_t k = 0;
    for (int i = a; i < subscribers; i += accounts, ++k) {
      // A client that saw nothing new adds to the missed count and gives no sample, so the
      // percentiles cover only pushes that arrived.
      if (subs_seen[i]->value.load() == before[k]) ++missed;
      else push_ms.push_back((subs_seen[i]->at_ns.load() - t0_ns) / 1e6);
    }
    if (idle_seen[a]->value.load() == idle_before) ++idle_missed;
    else idle_ms.push_back((idle_seen[a]->at_ns.load() - t0_ns) / 1e6);
  }
  // Sorted before printing because back() is read as the maximum in the same call as pct(), and
  // the order in which arguments are evaluated is unspecified.
  std::sort(push_ms.begin(), push_ms.end());
  std::sort(idle_ms.begin(), idle_ms.end());
  std::sort(reply_ms.begin(), reply_ms.end());
  std::printf("  event source  p50 %.1f ms  p99 %.1f ms  max %.1f ms  (%zu samples, %d missed)\n", pct(push_ms, 0.5),
              pct(push_ms, 0.99), push_ms.empty() ? 0.0 : push_ms.back(), push_ms.size(), missed);
  std::printf("  IMAP IDLE     p50 %.1f ms  p99 %.1f ms  max %.1f ms  (%zu samples, %d missed)\n", pct(idle_ms, 0.5),
              pct(idle_ms, 0.99), idle_ms.empty() ? 0.0 : idle_ms.back(), idle_ms.size(), idle_missed);
  std::printf("  (SMTP end of data to its 250 reply, the delivery committed: p50 %.1f ms  p99 %.1f ms; latencies above\n"
              "   count from the end of data, so they include it)\n",
              pct(reply_ms, 0.5), pct(reply_ms, 0.99));
  std::fflush(stdout);
  // The clients loop without an end of their own, so the context is stopped to let the threads
  // return, and they are joined before the daemon goes down.
  io.stop();
  for (auto& t : threads) t.join();
  stop_all();
  return 0;
}
