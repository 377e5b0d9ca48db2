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
