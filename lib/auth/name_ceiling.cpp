#include "auth/name_ceiling.hpp"

#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "core/text.hpp"

namespace mirvak::auth {

namespace {

constexpr std::string_view kLog = "mirvak_admin::provision";

std::uint64_t number_or(const core::env::Source& env, std::string_view name, std::uint64_t fallback) {
  auto v = core::env::get(env, name);
  if (!v) return fallback;
  std::string_view t = core::trim(*v);
  if (t.empty()) return fallback;
  return core::env::parse_u64(t).value_or(fallback);
}

std::string trust_key(std::string_view name, std::string_view network) {
  std::string key(name);
  key.push_back('\0');
  key.append(network);
  return key;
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
  limits.max_failures = max > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(max);
  const std::uint64_t window = number_or(env, "MIRVAK_AUTH_NAME_FAIL_WINDOW_SECS", limits.window_secs);
  if (window != 0) limits.window_secs = window;
  return std::make_shared<NameCeiling>(limits);
}

bool NameCeiling::is_trusted(std::string_view name, std::string_view network, std::uint64_t now) const {
  auto it = trusted_.find(trust_key(name, network));
  return it != trusted_.end() && now - std::min(now, it->second->at) < limits_.trusted_secs;
}

bool NameCeiling::refuses(std::string_view name, std::string_view network, std::uint64_t now) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(std::string(name));
  if (it == counts_.end() || !it->second.over) return false;
  const Count& c = *it->second.it;
  if (now - std::min(now, c.window_start) >= limits_.window_secs) return false;
  return !is_trusted(name, network, now);
}

void NameCeiling::drop_one_count() {
  CountList& from = below_.empty() ? over_ : below_;
  if (from.empty()) return;
  counts_.erase(from.front().name);
  from.pop_front();
}

void NameCeiling::failed(std::string_view name, std::uint64_t now) {
  std::uint32_t reached = 0;
  {
    std::lock_guard lock(mu_);
    auto it = counts_.find(std::string(name));
    if (it == counts_.end()) {
      if (counts_.size() >= limits_.max_names) drop_one_count();
      below_.push_back(Count{std::string(name), now, 0});
      it = counts_.emplace(std::string(name), Where{false, std::prev(below_.end())}).first;
    }
    Where& where = it->second;
    Count& c = *where.it;
    if (now - std::min(now, c.window_start) >= limits_.window_secs) {
      c.window_start = now;
      c.failures = 0;
      if (where.over) {
        below_.splice(below_.end(), over_, where.it);
        where.over = false;
      }
    }
    if (c.failures < UINT32_MAX) ++c.failures;
    CountList& list = where.over ? over_ : below_;
    list.splice(list.end(), list, where.it);  // now the most recent
    if (!where.over && c.failures >= limits_.max_failures) {
      over_.splice(over_.end(), below_, where.it);
      where.over = true;
      reached = c.failures;
    }
  }
  if (reached != 0)
    MIRVAK_WARN(kLog,
                "login name over its ceiling of failed passwords: refused unchecked from networks that have not "
                "logged in to it",
                {"login", core::logsafe::Addr(name)}, {"failures", reached}, {"window_secs", limits_.window_secs});
}

void NameCeiling::succeeded(std::string_view name, std::string_view network, std::uint64_t now) {
  std::lock_guard lock(mu_);
  std::string key = trust_key(name, network);
  if (auto it = trusted_.find(key); it != trusted_.end()) {
    it->second->at = now;
    trust_order_.splice(trust_order_.end(), trust_order_, it->second);
    return;
  }
  if (trusted_.size() >= limits_.max_trusted && !trust_order_.empty()) {
    trusted_.erase(trust_order_.front().key);
    trust_order_.pop_front();
  }
  trust_order_.push_back(Trust{key, now});
  trusted_.emplace(std::move(key), std::prev(trust_order_.end()));
}

std::size_t NameCeiling::counted_names() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

std::size_t NameCeiling::trusted_pairs() const {
  std::lock_guard lock(mu_);
  return trusted_.size();
}

}  // namespace mirvak::auth
