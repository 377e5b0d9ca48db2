/*
 * Decides from a name's failure counter whether its passwords are to be refused for now. The
 * caller supplies the counter and the time and stores what next() returns, so the decisions depend
 * on nothing but these and the limits. Times are in seconds.
 */
#include "auth/name_ceiling.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"

namespace mirvak::auth {

namespace {

constexpr std::string_view kLog = "mirvak_admin::provision";

// An unset, blank or unreadable value gives the fallback, so a typo in the maximum leaves the
// ceiling on.
std::uint64_t number_or(const core::env::Source& env, std::string_view name, std::uint64_t fallback) {
  auto v = core::env::get(env, name);
  if (!v) return fallback;
  std::string_view t = core::trim(*v);
  if (t.empty()) return fallback;
  return core::env::parse_u64(t).value_or(fallback);
}

}  // namespace

std::shared_ptr<NameCeiling> NameCeiling::from_env(const core::env::Source& env) {
  Limits limits;
  const std::uint64_t max = number_or(env, "MIRVAK_AUTH_NAME_FAIL_MAX", limits.max_failures);
  if (max == 0) {
    MIRVAK_WARN(kLog,
                "the per-name ceiling on failed passwords is OFF (MIRVAK_AUTH_NAME_FAIL_MAX=0): guessing spread over "
                "many networks is bounded only per network");
    return nullptr;
  }
  // Clamped before narrowing: 4294967296 would otherwise become 0, and over() would then hold with
  // no failures.
  limits.max_failures = max > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(max);
  const std::uint64_t window = number_or(env, "MIRVAK_AUTH_NAME_FAIL_WINDOW_SECS", limits.window_secs);
  if (window != 0) limits.window_secs = window;
  const std::uint64_t names = number_or(env, "MIRVAK_AUTH_NAME_FAIL_NAMES", limits.max_names);
  if (names != 0) limits.max_names = static_cast<std::size_t>(std::min<std::uint64_t>(names, 1u << 24));
  return std::make_shared<NameCeiling>(limits);
}

bool NameCeiling::over(const authfail::Counter& c, std::uint64_t now) const {
  // The min keeps a window start ahead of `now` from wrapping the unsigned subtraction; the age is
  // then 0.
  return c.count >= limits_.max_failures && now - std::min(now, c.window_start) < limits_.window_secs;
}

bool NameCeiling::recent(const authfail::Counter& c, std::uint64_t now) const {
  return c.count > 0 && now - std::min(now, c.window_start) < limits_.window_secs;
}

authfail::Counter NameCeiling::next(const authfail::Counter& previous, std::uint64_t now) const {
  authfail::Counter c = previous;
  // The window is fixed from its first failure and does not slide: with 3600 s and a start at
  // 1000, a failure at 4599 still adds, one at 4600 starts again at 1.
  if (c.window_start == 0 || now - std::min(now, c.window_start) >= limits_.window_secs) {
    c.window_start = now;
    c.count = 0;
  }
  if (c.count < UINT32_MAX) ++c.count;
  c.last_failure = now;
  c.locked_until = c.count >= limits_.max_failures ? c.window_start + limits_.window_secs : 0;
  return c;
}

}  // namespace mirvak::auth
