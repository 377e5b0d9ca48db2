/*
 * Turns the command line and environment into the settings of a run and formats the lines the run
 * prints. check_command_line has to come first: it is the step that refuses bad words, while
 * read_settings reports nothing and falls back to defaults. Both work on the same word list, and
 * the sizes are computed from the settings on demand.
 */
#include "options.hpp"

#include <fmt/format.h>

#include "body.hpp"
#include "core/env.hpp"

namespace mirvak::seed {

namespace {

using core::env::parse_u64;

// A new option needs an entry here as well as a line in read_settings; without the entry it is
// refused as unknown. --help and --version are absent because they take no value.
constexpr std::string_view kOptions[] = {
    "--mailboxes", "--start-index", "--msgs-per-mailbox", "--profile",     "--bytes-per-mailbox",
    "--domain",    "--tenant",      "--password",         "--concurrency", "--sieve-file",
    "--ids-file",    "--summaries",
};

bool known(std::string_view word) {
  for (auto o : kOptions)
    if (o == word) return true;
  return false;
}

}  // namespace

// Only the domain and the password variable are filled in. The other defaults are literal text and
// must be changed together with Settings and read_settings.
std::string usage() {
  return fmt::format(
      "usage: mirvak-seed [--option value ...]\n"
      "\n"
      "Fills the store in MIRVAK_DATA_DIR (./var/data) directly, while mirvakd is stopped:\n"
      "one tenant, the accounts user<N>@<domain> for N from --start-index, all with one\n"
      "password, and generated messages in each INBOX. Accounts that exist are kept (their\n"
      "password is not changed); their messages are appended again.\n"
      "\n"
      "  --mailboxes N          accounts to create (1000000)\n"
      "  --start-index N        number of the first account (0)\n"
      "  --msgs-per-mailbox N   messages appended to each account (20)\n"
      "  --bytes-per-mailbox N  volume of mail per account (1300000; 600000 for --profile nvme_2tb)\n"
      "  --profile NAME         only chooses the default of --bytes-per-mailbox (nvme_8tb)\n"
      "  --domain D             domain of the accounts ({})\n"
      "  --tenant NAME          tenant that owns the accounts (LoadTest)\n"
      "  --password P           the accounts' password, at least 8 characters (else ${})\n"
      "  --concurrency N        accounts worked on at once (512)\n"
      "  --sieve-file PATH      a Sieve script made every account's active script\n"
      "  --ids-file PATH        writes the ids of the tenant, the domain and the accounts as JSON\n"
      "  --summaries on|off     writes each message's summary record as delivery does (on)\n"
      "  --help                 this text\n"
      "  --version              the version\n"
      "\n"
      "Exit status: 0 when the run completes, 1 when the set-up fails or a password was\n"
      "refused, 2 for a refused command line.\n",
      kTestDomain, kPasswordVar);
}

CommandLine check_command_line(std::span<const std::string_view> args) {
  // Help is looked for in a pass of its own, so it wins over --version and over any refusal, even
  // where -h stands as a value.
  for (std::size_t k = 1; k < args.size(); ++k)
    if (args[k] == "--help" || args[k] == "-h") return {CommandLine::Kind::Help, {}};
  for (std::size_t k = 1; k < args.size(); ++k)
    if (args[k] == "--version" || args[k] == "-V") return {CommandLine::Kind::Version, {}};
  for (std::size_t k = 1; k < args.size(); ++k) {
    // Names are tested before values, so a name in last place is refused even when it follows
    // another name.
    if (known(args[k])) {
      if (k + 1 == args.size()) return {CommandLine::Kind::Refused, fmt::format("{} needs a value", args[k])};
      continue;
    }
    if (k > 1 && known(args[k - 1])) continue;  // a value
    return {CommandLine::Kind::Refused, fmt::format("unknown option {}", core::env::debug_quote(args[k]))};
  }
  return {};
}

// The result is a view into the caller's words, so read_settings copies the texts it keeps. Values
// are scanned like names: "--tenant --domain x" gives the tenant "--domain" and the domain "x".
std::optional<std::string_view> arg(std::span<const std::string_view> args, std::string_view name) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] != name) continue;
    if (k + 1 < args.size()) return args[k + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t argn(std::span<const std::string_view> args, std::string_view name,
                   std::uint64_t fallback) {
  const auto v = arg(args, name);
  if (!v) return fallback;
  // "--mailboxes 10k" does not parse and silently gives the fallback, not 10.
  return parse_u64(*v).value_or(fallback);
}

// The defaults give 1300000 / 20 = 65000 bytes; 5000 / 20 = 250 is raised to 256.
std::uint64_t Settings::message_size() const {
  const std::uint64_t divisor = msgs_per_mailbox == 0 ? 1 : msgs_per_mailbox;
  const std::uint64_t q = bytes_per_mailbox / divisor;
  return q < 257 ? 256 : q;
}

// The defaults give 20 x 65000 x 1000000 = 1.3e12 bytes, shown as 1300.0 GB. The figure serves the
// start line and does not steer the run.
double Settings::volume_gb() const {
  const std::uint64_t bytes = msgs_per_mailbox * message_size() * mailboxes;  // wraps
  return static_cast<double>(bytes) / 1e9;
}

std::string Settings::start_line() const {
  return fmt::format(
      "seed: {} mailboxes (from {}) \u00d7 {} msgs \u00d7 ~{}B = ~{:.1f} GB blobs, tenant={} "
      "domain={} conc={}\n",
      mailboxes, start_index, msgs_per_mailbox, message_size(), volume_gb(), tenant, domain,
      concurrency);
}

Settings read_settings(std::span<const std::string_view> args, const core::env::Source& env) {
  Settings s;
  s.mailboxes = argn(args, "--mailboxes", s.mailboxes);
  s.start_index = argn(args, "--start-index", s.start_index);
  s.msgs_per_mailbox = argn(args, "--msgs-per-mailbox", s.msgs_per_mailbox);
  if (auto p = arg(args, "--profile")) s.profile = std::string(*p);
  // The profile must be read before this line, since it picks the fallback. An unknown profile
  // name gets 1300000.
  s.bytes_per_mailbox =
      argn(args, "--bytes-per-mailbox", s.profile == "nvme_2tb" ? 600'000 : 1'300'000);
  // Kept as typed, and shown so in the start line; setup_and_run trims and lower-cases it before
  // use.
  s.domain = std::string(arg(args, "--domain").value_or(kTestDomain));
  if (auto t = arg(args, "--tenant")) s.tenant = std::string(*t);
  // An empty --password still counts as given: the variable is not consulted, and main then stops
  // for want of a password.
  if (auto p = arg(args, "--password")) s.password = std::string(*p);
  else if (auto e = core::env::get(env, kPasswordVar)) s.password = std::move(*e);
  s.concurrency = argn(args, "--concurrency", s.concurrency);
  if (auto f = arg(args, "--sieve-file")) s.sieve_file = std::string(*f);
  if (auto f = arg(args, "--ids-file")) s.ids_file = std::string(*f);
  if (auto v = arg(args, "--summaries")) s.summaries = *v != "off";
  return s;
}

std::uint64_t inline_threshold(std::optional<std::string_view> value) {
  constexpr std::uint64_t kDefault = 65536;
  if (!value || value->empty()) return kDefault;
  // "0" has the same result as "off", while "64k" does not parse and gives 65536.
  if (*value == "off") return 0;
  return parse_u64(*value).value_or(kDefault);
}

// The caller works out the rate in whole numbers, so 47 messages in ten seconds show as 4 msg/s.
std::string progress_line(std::uint64_t accounts, std::uint64_t delivered, std::uint64_t errors,
                          std::uint64_t rate, double seconds) {
  return fmt::format("  \u2026 accounts={} delivered={} errors={} ({} msg/s, {:.0f}s)\n", accounts,
                     delivered, errors, rate, seconds);
}

std::string closing_line(std::uint64_t accounts, std::uint64_t delivered, std::uint64_t errors,
                         double seconds) {
  return fmt::format("done: {} accounts, {} messages, {} errors in {:.0f}s\n", accounts, delivered,
                     errors, seconds);
}

}  // namespace mirvak::seed
