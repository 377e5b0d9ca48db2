#include "options.hpp"

#include <fmt/format.h>

namespace mirvak::loadgen {

std::optional<std::string_view> arg(std::span<const std::string_view> args, std::string_view name) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] != name) continue;
    if (k + 1 < args.size()) return args[k + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t argn(std::span<const std::string_view> args, std::string_view name, std::uint64_t fallback) {
  const auto v = arg(args, name);
  if (!v) return fallback;
  return core::env::parse_u64(*v).value_or(fallback);
}

namespace {

constexpr std::string_view kOptions[] = {
    "--mailboxes", "--domain", "--password", "--source-ips", "--prom-addr", "--duration", "--count",
    "--smtp",      "--inject-rate", "--inject-conns", "--body-size", "--imap", "--idle", "--ramp",
    "--jmap",      "--jmap-rate", "--jmap-conns",
};

bool known(std::string_view word) {
  for (auto o : kOptions)
    if (o == word) return true;
  return false;
}

}  // namespace

std::string usage() {
  return fmt::format(
      "usage: mirvak-loadgen [all | inject | idle | jmap] [--option value ...]\n"
      "\n"
      "Puts a running mirvakd under load over the network: SMTP injection (inject), IMAP\n"
      "sessions held in IDLE (idle), or both (all, the default). Account n is user<n>@<domain>,\n"
      "as mirvak-seed creates them. Every run ends by itself after --duration seconds.\n"
      "\n"
      "  --mailboxes N      number of test accounts (1000000)\n"
      "  --domain D         domain of the test accounts ({})\n"
      "  --password P       the accounts' password (idle; else ${})\n"
      "  --duration S       seconds the run lasts (60)\n"
      "  --count N          inject: stop after N messages (0: no count)\n"
      "  --source-ips LIST  comma-separated local addresses to connect from\n"
      "  --prom-addr A      metrics endpoint host:port (127.0.0.1:9500)\n"
      "  --smtp A           inject: SMTP server host:port (127.0.0.1:25)\n"
      "  --inject-rate N    inject: messages per second, 0 unpaced (925)\n"
      "  --inject-conns N   inject: SMTP connections (128)\n"
      "  --body-size N      inject: message size in bytes (8192)\n"
      "  --imap A           idle: IMAP server host:port (127.0.0.1:143)\n"
      "  --idle N           idle: IMAP sessions (100000)\n"
      "  --ramp N           idle: sessions started per second, 0 all at once (2000)\n"
      "  --help             this text\n"
      "  --version          the version\n"
      "\n"
      "Exit status: 0 when the run ends, 1 when a mode could not connect at all, 2 for a\n"
      "refused command line or setting.\n",
      kTestDomain, kPasswordVar);
}

CommandLine check_command_line(std::span<const std::string_view> args) {
  for (std::size_t k = 1; k < args.size(); ++k)
    if (args[k] == "--help" || args[k] == "-h") return {CommandLine::Kind::Help, {}};
  for (std::size_t k = 1; k < args.size(); ++k)
    if (args[k] == "--version" || args[k] == "-V") return {CommandLine::Kind::Version, {}};
  // The mode word, when there is one, is not an option.
  std::size_t first = 1;
  if (args.size() >= 2 && !(args[1].size() >= 2 && args[1].starts_with("--"))) first = 2;
  for (std::size_t k = first; k < args.size(); ++k) {
    if (known(args[k])) {
      if (k + 1 == args.size()) return {CommandLine::Kind::Refused, fmt::format("{} needs a value", args[k])};
      continue;
    }
    if (k > first && known(args[k - 1])) continue;  // a value
    return {CommandLine::Kind::Refused, fmt::format("unknown option {}", core::env::debug_quote(args[k]))};
  }
  return {};
}

std::string mode_word(std::span<const std::string_view> args) {
  if (args.size() < 2) return "all";
  const std::string_view first = args[1];
  if (first.size() >= 2 && first.starts_with("--")) return "all";
  return std::string(first);
}

Settings read_settings(std::span<const std::string_view> args, const core::env::Source& env) {
  Settings s;
  s.mode = mode_word(args);
  s.mailboxes = argn(args, "--mailboxes", s.mailboxes);
  s.domain = std::string(arg(args, "--domain").value_or(kTestDomain));
  if (auto p = arg(args, "--password")) s.password = std::string(*p);
  else if (auto e = core::env::get(env, kPasswordVar)) s.password = std::move(*e);
  s.source_ips = std::string(arg(args, "--source-ips").value_or(""));
  if (auto p = arg(args, "--prom-addr")) s.prom_addr = std::string(*p);
  s.duration = argn(args, "--duration", s.duration);
  s.count = argn(args, "--count", s.count);
  return s;
}

}  // namespace mirvak::loadgen
