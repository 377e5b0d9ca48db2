#include "options.hpp"

#include <fmt/format.h>

#include "body.hpp"
#include "core/env.hpp"

namespace mirvak::seed {

namespace {

using core::env::parse_u64;

}  // namespace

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
  return parse_u64(*v).value_or(fallback);
}

std::uint64_t Settings::message_size() const {
  const std::uint64_t divisor = msgs_per_mailbox == 0 ? 1 : msgs_per_mailbox;
  const std::uint64_t q = bytes_per_mailbox / divisor;
  return q < 257 ? 256 : q;
}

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
  s.bytes_per_mailbox =
      argn(args, "--bytes-per-mailbox", s.profile == "nvme_2tb" ? 600'000 : 1'300'000);
  s.domain = std::string(arg(args, "--domain").value_or(kTestDomain));
  if (auto t = arg(args, "--tenant")) s.tenant = std::string(*t);
  if (auto p = arg(args, "--password")) s.password = std::string(*p);
  else if (auto e = core::env::get(env, kPasswordVar)) s.password = std::move(*e);
  s.concurrency = argn(args, "--concurrency", s.concurrency);
  if (auto f = arg(args, "--sieve-file")) s.sieve_file = std::string(*f);
  return s;
}

std::uint64_t inline_threshold(std::optional<std::string_view> value) {
  constexpr std::uint64_t kDefault = 65536;
  if (!value || value->empty()) return kDefault;
  if (*value == "off") return 0;
  return parse_u64(*value).value_or(kDefault);
}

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
