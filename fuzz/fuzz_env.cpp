// Start-up value parsers: the environment helpers of core/env.hpp (numbers,
// host:port addresses, lists, declared variables of every kind), the log
// filter of MIRVAK_LOG, the store's feature-mode words and report months.
//
// Properties: an accepted number fits its width and prints back as the text
// without sign and leading zeros; an accepted address prints as a text that
// parses to the same address, and an IP literal's host holds nothing but the
// literal; list items are trimmed, non-empty and free of commas; a parsed log
// filter prints as a filter that parses back to the same directives; reading a
// declared variable always ends in one of its documented outcomes; a report
// month spans exactly the days whose month it is.
#include "core/env.hpp"
#include "core/log.hpp"
#include "fuzz_check.hpp"
#include "store/records/meter.hpp"
#include "store/modes.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <tuple>
#include <vector>

using namespace mirvak;
using namespace mirvak::core;

namespace {

std::string digits_of(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return std::string(text);
}

void numbers(std::string_view text) {
  for (unsigned bits : {8u, 16u, 32u, 64u}) {
    for (bool plus : {true, false}) {
      if (auto u = env::parse_unsigned(text, bits, plus)) {
        FUZZ_CHECK(bits == 64 || *u < (std::uint64_t{1} << bits));
        FUZZ_CHECK(std::to_string(*u) == digits_of(text));
        FUZZ_CHECK(plus || text.front() != '+');
      }
      if (auto s = env::parse_signed(text, bits, plus)) {
        if (bits < 64) {
          const std::int64_t half = std::int64_t{1} << (bits - 1);
          FUZZ_CHECK(*s >= -half && *s < half);
        }
        const std::string printed = std::to_string(*s);
        FUZZ_CHECK(digits_of(printed) == digits_of(text));
        FUZZ_CHECK((*s < 0) == (text.front() == '-' && digits_of(text) != "0"));
      }
    }
  }
}

void addresses(std::string_view text) {
  auto name_ok = env::parse_host_port(text);
  auto ip_only = env::parse_socket_addr(text);
  if (ip_only) {
    FUZZ_CHECK(ip_only->is_ip());
    FUZZ_CHECK(name_ok.has_value() && *name_ok == *ip_only);
  }
  if (name_ok) {
    const env::HostPort& a = *name_ok;
    FUZZ_CHECK(!a.host.empty());
    const char* allowed = a.family == env::HostPort::Family::ipv4   ? "0123456789."
                          : a.family == env::HostPort::Family::ipv6 ? "0123456789abcdef:."
                                                                    : nullptr;
    if (allowed) FUZZ_CHECK(a.host.find_first_not_of(allowed) == std::string::npos);
    auto again = env::parse_host_port(a.to_string());
    FUZZ_CHECK(again.has_value() && *again == a);
  }
}

void lists(std::string_view text) {
  for (bool lower : {false, true}) {
    for (bool dots : {false, true}) {
      env::ListOptions options{.lower = lower, .strip_trailing_dots = dots};
      for (const std::string& item : env::parse_list(text, options)) {
        FUZZ_CHECK(!item.empty());
        FUZZ_CHECK(item.find(',') == std::string::npos);
        FUZZ_CHECK(env::normalise(item, env::Match::trimmed) == item);
        if (lower) FUZZ_CHECK(env::normalise(item, env::Match::trimmed_lower) == item);
      }
    }
  }
}

constexpr env::Word kModeWords[] = {{"on", 1}, {"index", 2}, {"off", 0}};
constexpr std::string_view kQuiet[] = {"", "no"};

void declared(std::string_view text) {
  using env::Kind;
  static const env::Var vars[] = {
      {.name = "V_TEXT", .kind = Kind::text, .match = env::Match::trimmed, .empty_is_unset = true},
      {.name = "V_WORD", .kind = Kind::word, .default_text = "off", .match = env::Match::trimmed_lower,
       .words = kModeWords, .quiet = kQuiet},
      {.name = "V_NUM", .kind = Kind::number, .default_text = "10", .words = kModeWords,
       .number = {.is_signed = true, .bits = 32}},
      {.name = "V_COUNT", .kind = Kind::number, .default_text = "5", .number = {.bits = 16},
       .on_bad = env::OnBad::fail},
      {.name = "V_ADDR", .kind = Kind::address, .default_text = "127.0.0.1:25",
       .message = "{name} {value:?} {error} {safe}"},
      {.name = "V_IP", .kind = Kind::address, .address = env::AddressSyntax::ip_port},
      {.name = "V_DUR", .kind = Kind::duration, .default_text = "30", .unit = env::Unit::milliseconds,
       .on_bad = env::OnBad::silent},
      {.name = "V_LIST", .kind = Kind::list,
       .list = {.lower = true, .strip_trailing_dots = true, .required = true}},
  };
  env::Source source;
  {
    env::Source::Map map;
    for (const env::Var& v : vars) map.emplace(std::string(v.name), std::string(text));
    source = env::Source(std::move(map));
  }
  env::Config config = env::read(source, vars);
  for (const env::Setting& s : config.settings()) {
    switch (s.outcome) {
      case env::Outcome::ok:
      case env::Outcome::defaulted:
        FUZZ_CHECK(s.has_value());
        break;
      case env::Outcome::unset:
        FUZZ_CHECK(!s.has_value());
        break;
      default:
        break;
    }
    if (s.var->kind != Kind::duration) continue;
    if (auto d = config.duration(s.var->name))
      (void)d->chrono();
  }
  for (const env::Issue& issue : config.issues()) FUZZ_CHECK(!issue.message.empty());
  (void)env::describe(vars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  numbers(text);
  addresses(text);
  lists(text);
  declared(text);
  (void)env::debug_quote(text);

  if (auto filter = log::Filter::parse(text)) {
    // Directives of equal length may come back in another order (they never
    // match the same target, so their order does not matter).
    auto again = log::Filter::parse(filter->to_string());
    FUZZ_CHECK(again.has_value());
    auto sorted = [](std::span<const log::Directive> d) {
      std::vector<log::Directive> v(d.begin(), d.end());
      std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(a.target, a.level) < std::tie(b.target, b.level);
      });
      return v;
    };
    FUZZ_CHECK(sorted(again->directives()) == sorted(filter->directives()));
    FUZZ_CHECK(again->max_level() == filter->max_level());
    (void)filter->enabled(log::Level::info, text);
  }
  (void)log::Filter::from_env_value(text);
  (void)log::parse_level(text);

  // A report month as an API query gives it: "YYYY-MM".
  if (auto range = store::meter::month_range(text)) {
    FUZZ_CHECK(range->first <= range->second && range->second - range->first <= 30);
    FUZZ_CHECK(store::meter::month_of(range->first) == text);
    FUZZ_CHECK(store::meter::month_of(range->second) == text);
    FUZZ_CHECK(store::meter::month_of(range->first - 1) != text);
    FUZZ_CHECK(store::meter::month_of(range->second + 1) != text);
  }

  (void)store::parse_thread_mode(text);
  (void)store::parse_fts_mode(text);
  (void)store::parse_spam_mode(text);
  return 0;
}
