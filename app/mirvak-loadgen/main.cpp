// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// mirvak-loadgen: puts a running mirvakd under load from outside.
//
//   MIRVAK_LOADGEN_PASSWORD=... mirvak-loadgen all --mailboxes 1000 --duration 30
//
// Modes: "inject" (SMTP connections delivering generated messages to random
// test accounts, paced by --inject-rate), "idle" (IMAP sessions holding the
// test accounts' INBOX in IDLE), "jmap" (authenticated JMAP requests as the
// test accounts, paced by --jmap-rate), "all" (all three).
// Account n is user<n>@<domain> as mirvak-seed creates it; this program
// creates nothing and speaks to the server only over the network.
//
// Trusts: its command line and environment. The accounts' password comes
// from --password or MIRVAK_LOADGEN_PASSWORD (there is no built-in one) and
// is never printed. Refuses source addresses that are not this machine's.
// Every run ends by itself after --duration seconds (default 60), and an
// inject run also once --count messages have been sent. Its counters and
// latency histograms are served in the Prometheus text format on
// --prom-addr (default 127.0.0.1:9500, loopback only unless told otherwise).
//
// Every message carries a random number of the run, so a second run never
// resends the bytes of the first (which a server would store only once). At
// the end of the run no new message is begun; those in flight get up to
// smtp::kDrain for their replies, and the ones still unanswered are counted.
//
// Output goes to standard error only (--help prints the usage on standard
// output): the start-up lines, the metrics endpoint's line, and a closing
// summary. Failures of connections and sessions are counted in the metrics,
// never printed. Exit status 0 when the run ends, 1 when a mode could not
// make a single connection, 2 for an unknown mode, option or a refused
// setting.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/env_check.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "imap.hpp"
#include "jmap.hpp"
#include "metrics.hpp"
#include "net/runtime.hpp"
#include "net/spawn.hpp"
#include "options.hpp"
#include "smtp.hpp"
#include "util.hpp"

namespace asio = boost::asio;
using namespace mirvak;
using namespace mirvak::loadgen;

namespace {

void say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string ms(std::optional<double> seconds) {
  return seconds ? fmt::format("{:.2f}", *seconds * 1000) : std::string("-");
}

// The closing lines: what each mode reached over the run.
std::string summary(const Metrics& m, bool inject, bool idle, bool jmap, double seconds, std::uint64_t sessions) {
  std::string out;
  if (jmap) {
    out += fmt::format("jmap: {} requests answered, {} errors, latency ms p50 {} p90 {} p99 {}\n",
                       m.jmap_requests.load(), m.jmap_errors.load(), ms(m.jmap_latency.quantile(0.5)),
                       ms(m.jmap_latency.quantile(0.9)), ms(m.jmap_latency.quantile(0.99)));
  }
  if (inject) {
    const double rate = seconds > 0 ? static_cast<double>(m.smtp_injected.load()) / seconds : 0;
    out += fmt::format(
        "inject: {} messages in {:.1f}s ({:.1f}/s), {} errors, {} unanswered, latency ms p50 {} p90 {} p99 {}\n",
        m.smtp_injected.load(), seconds, rate, m.smtp_errors.load(), m.smtp_unanswered.load(),
        ms(m.delivery_latency.quantile(0.5)), ms(m.delivery_latency.quantile(0.9)),
        ms(m.delivery_latency.quantile(0.99)));
  }
  if (idle) {
    out += fmt::format("idle: {} of {} sessions held at most, {} errors, {} EXISTS heard", m.imap_idle_peak.load(),
                       sessions, m.imap_idle_errors.load(), m.imap_idle_exists.load());
    if (m.push)
      out += fmt::format(", push latency ms p50 {} p90 {} p99 {} ({} timed)", ms(m.push_latency.quantile(0.5)),
                         ms(m.push_latency.quantile(0.9)), ms(m.push_latency.quantile(0.99)),
                         m.push_latency.count());
    out += "\n";
  }
  return out;
}

asio::awaitable<int> frame(std::vector<std::string_view> args, core::env::Source env) {
  const auto executor = co_await asio::this_coro::executor;
  Settings s = read_settings(args, env);
  const bool inject = s.mode == "inject" || s.mode == "all";
  const bool idle = s.mode == "idle" || s.mode == "all";
  const bool jmap_mode = s.mode == "jmap" || s.mode == "all";

  const auto sources = util::parse_ips(s.source_ips);
  if (!sources.empty()) {
    const auto networks = util::local_networks();
    for (const auto& a : sources) {
      if (!util::is_local(a, networks)) {
        say(fmt::format("source address {} is not an address of this machine\n", a.to_string()));
        co_return 2;
      }
    }
  }
  if ((idle || jmap_mode) && s.password.empty()) {
    say(fmt::format("no password: give --password or set {}\n", kPasswordVar));
    co_return 2;
  }

  auto metrics = Metrics::create();
  net::spawn(executor, metrics::serve(s.prom_addr, metrics), "loadgen metrics endpoint");
  say(fmt::format("loadgen mode={} mailboxes={} domain={}\n", s.mode, s.mailboxes, s.domain));
  if (!inject && !idle && !jmap_mode) {
    say(fmt::format("unknown mode {} (want: all | inject | idle | jmap)\n", core::env::debug_quote(s.mode)));
    co_return 2;
  }

  const auto start = Clock::now();
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
  auto bound = std::make_shared<Bound>();
  bound->end = start + std::chrono::seconds(std::min(s.duration, kLongest));
  bound->messages = s.count;

  auto smtp_cfg = std::make_shared<smtp::Cfg>();
  if (inject) {
    smtp_cfg->addr = std::string(arg(args, "--smtp").value_or("127.0.0.1:25"));
    smtp_cfg->domain = s.domain;
    smtp_cfg->source_ips = sources;
    smtp_cfg->mailboxes = s.mailboxes;
    smtp_cfg->rate = argn(args, "--inject-rate", 925);
    smtp_cfg->conns = argn(args, "--inject-conns", 128);
    smtp_cfg->body_size = argn(args, "--body-size", 8192);
    smtp_cfg->run = smtp::new_run_number();
  }
  auto imap_cfg = std::make_shared<imap::Cfg>();
  if (idle) {
    imap_cfg->addr = std::string(arg(args, "--imap").value_or("127.0.0.1:143"));
    imap_cfg->domain = s.domain;
    imap_cfg->password = s.password;
    imap_cfg->source_ips = sources;
    imap_cfg->mailboxes = s.mailboxes;
    imap_cfg->idle = argn(args, "--idle", 100000);
    imap_cfg->ramp = argn(args, "--ramp", 2000);
    if (auto p = imap::astring(s.password); !p) {
      say("the password cannot be sent in an IMAP LOGIN (it holds a line break or NUL)\n");
      co_return 2;
    }
  }
  // A run that injects into the accounts it holds in IDLE times each
  // message from its end of data to the EXISTS it causes.
  if (inject && idle && imap_cfg->idle > 0 && smtp_cfg->conns > 0)
    metrics->push = std::make_unique<PushClock>(
        std::min(imap_cfg->idle, s.mailboxes == 0 ? std::uint64_t{1} : s.mailboxes));

  auto jmap_cfg = std::make_shared<jmap::Cfg>();
  if (jmap_mode) {
    jmap_cfg->url = std::string(arg(args, "--jmap").value_or("http://127.0.0.1:8080"));
    jmap_cfg->domain = s.domain;
    jmap_cfg->password = s.password;
    jmap_cfg->mailboxes = s.mailboxes;
    jmap_cfg->rate = argn(args, "--jmap-rate", 100);
    jmap_cfg->conns = argn(args, "--jmap-conns", 8);
  }

  util::TaskGroup modes(executor);
  if (inject) modes.spawn(smtp::run(smtp_cfg, metrics, bound));
  if (idle) modes.spawn(imap::run(imap_cfg, metrics, bound));
  if (jmap_mode) modes.spawn(jmap::run(jmap_cfg, metrics, bound));
  co_await modes.wait();

  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  say(summary(*metrics, inject, idle, jmap_mode, seconds, imap_cfg->idle));
  // A mode that tried and never got a connection measured nothing.
  int status = 0;
  auto unreachable = [&](std::string_view mode, std::uint64_t attempts, std::uint64_t connected,
                         const std::string& addr) {
    if (attempts == 0 || connected != 0) return;
    const std::string why = metrics->last_connect_error();
    say(fmt::format("{}: no connection could be made to {}{}\n", mode, addr, why.empty() ? "" : " (" + why + ")"));
    status = 1;
  };
  if (inject) unreachable("inject", metrics->smtp_attempts.load(), metrics->smtp_connected.load(), smtp_cfg->addr);
  if (idle) unreachable("idle", metrics->imap_attempts.load(), metrics->imap_connected.load(), imap_cfg->addr);
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A setting set to the empty text is unset.
  core::env::unset_blank_settings();
  const core::env::Source env = core::env::Source::process();
  core::log::Options log_options;
  log_options.filter = *core::log::Filter::parse("warn");
  log_options.colour = false;
  core::log::install(log_options);
  // Unknown MIRVAK_ names are warned about; a value of this program's own
  // settings that does not parse ends it.
  if (auto refused = core::env::startup_check(env, core::env::kLoadgen, "mirvak_loadgen")) {
    std::fprintf(stderr, "Error: %s\n", refused->c_str());
    return 1;
  }

  std::vector<std::string_view> args(argv, argv + argc);
  const CommandLine line = check_command_line(args);
  if (line.kind == CommandLine::Kind::Help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (line.kind == CommandLine::Kind::Version) {
    std::printf("mirvak-loadgen %.*s\n", static_cast<int>(core::version().size()), core::version().data());
    return 0;
  }
  if (line.kind == CommandLine::Kind::Refused) {
    say(fmt::format("mirvak-loadgen: {}\n\n{}", line.error, usage()));
    return 2;
  }
  int status = 0;
  try {
    net::Runtime runtime;
    status = runtime.block_on(frame(std::move(args), env));
    // Ends the metrics endpoint and anything else still running.
    runtime.stop();
  } catch (const std::exception& e) {
    say(fmt::format("loadgen failed: {}\n", e.what()));
    status = 1;
  }
  core::log::flush();
  return status;
}
