// Server-wide shares of scarce resources, counted without locks:
//
//   ConnCap   the connections one protocol may hold open at once; a slot is
//             taken at accept and given back when the connection ends.
//   ByteBudget bytes of message bodies held in memory over all sessions; a
//             hold is taken before a body is loaded and given back with it.
//   AccountByteShares one account's part of a ByteBudget, and its tenant's.
//   KeyedCap  the connections or sessions one principal (a client address,
//             an account, a tenant) may hold at once under one protocol.
//   LoginCaps the places a session takes when it logs in: its account's,
//             its tenant's share of the protocol's cap, its address's.
//
// A ConnCap keeps part of itself for connections about to log in: taken
// there, a connection has only a short time to do so, so that connections
// without credentials cannot hold all of it.
//
// Every share of a cap shrinks as the cap fills, so that one more principal
// still gets in when every principal holds its share at once: connections
// not logged in hold at most their part of what logged-in sessions leave
// free, and a principal under a KeyedCap that shares a ConnCap (a tenant's
// logged-in sessions) no more than what is still free of that cap; a
// tenant's bytes under a ByteBudget no more than what is still free of it.
// A principal that holds nothing is never refused for its share.
//
// All answer at once (no queue): a caller that gets nothing refuses with
// its protocol's temporary failure, and notes the refusal in its limit's
// RefusalNote (a counter, and a log line at most every ten seconds).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/metrics.hpp"

namespace mirvak::core {

class ConnCap;

// One connection's place under a ConnCap; given back when destroyed. It
// counts as not logged in until logged_in() is called.
class ConnSlot {
 public:
  ConnSlot() = default;
  ConnSlot(ConnSlot&& o) noexcept
      : cap_(std::move(o.cap_)), pending_(std::exchange(o.pending_, false)), reserve_(std::exchange(o.reserve_, false)) {}
  ConnSlot& operator=(ConnSlot&& o) noexcept {
    if (this != &o) {
      release();
      cap_ = std::move(o.cap_);
      pending_ = std::exchange(o.pending_, false);
      reserve_ = std::exchange(o.reserve_, false);
    }
    return *this;
  }
  ~ConnSlot() { release(); }
  // The connection has logged in: it no longer counts against the part of
  // the cap that connections not logged in may hold.
  void logged_in();
  // Whether it was taken from the part kept for logins (the connections
  // not logged in held the rest): it must log in soon, or be closed.
  bool in_reserve() const { return reserve_; }
  void release();

 private:
  friend class ConnCap;
  ConnSlot(std::shared_ptr<ConnCap> cap, bool reserve) : cap_(std::move(cap)), pending_(true), reserve_(reserve) {}
  std::shared_ptr<ConnCap> cap_;
  bool pending_ = false;
  bool reserve_ = false;
};

class ConnCap : public std::enable_shared_from_this<ConnCap> {
 public:
  // `max` 0: no cap (still counted). `gauge`: where the count is shown.
  static std::shared_ptr<ConnCap> make(std::uint64_t max, metrics::Gauge* gauge = nullptr) {
    return std::shared_ptr<ConnCap>(new ConnCap(max, gauge));
  }
  // Keeps `n` of the places for connections about to log in (set before
  // use): once the connections not logged in hold max - n, a new one is
  // taken from the rest, in_reserve(), and its server gives it only a short
  // time to log in, so that connections without credentials cannot hold
  // the whole cap.
  void keep_for_logins(std::uint64_t n) { kept_ = max_ == 0 ? 0 : std::min(n, max_); }
  // A slot, or none when `max` connections are open. The part kept for
  // logins is kept of what logged-in sessions leave free: with none logged
  // in, the connections not logged in hold max - n before a new one is in
  // the reserve; with L logged in, (max - L) less the same fraction of it.
  std::optional<ConnSlot> try_take() {
    std::uint64_t n = open_.load(std::memory_order_relaxed);
    do {
      if (max_ != 0 && n >= max_) return std::nullopt;
    } while (!open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    const std::uint64_t p = pending_.fetch_add(1, std::memory_order_relaxed);
    if (gauge_) gauge_->set(n + 1);
    return ConnSlot(shared_from_this(), kept_ != 0 && p >= pending_room(n > p ? n - p : 0));
  }
  // What connections not logged in may hold before a new one is taken from
  // the reserve, with `logged_in` sessions logged in.
  std::uint64_t pending_room(std::uint64_t logged_in) const {
    if (kept_ == 0) return max_;
    const std::uint64_t free = logged_in < max_ ? max_ - logged_in : 0;
    return free - free * kept_ / max_;
  }
  std::uint64_t open() const { return open_.load(std::memory_order_relaxed); }
  // What is not open, 0 when full (or no cap: then the most there is).
  std::uint64_t free() const {
    if (max_ == 0) return UINT64_MAX;
    const std::uint64_t n = open();
    return n < max_ ? max_ - n : 0;
  }
  std::uint64_t not_logged_in() const { return pending_.load(std::memory_order_relaxed); }
  std::uint64_t logged_in() const {
    const std::uint64_t p = not_logged_in(), n = open();
    return n > p ? n - p : 0;
  }
  std::uint64_t max() const { return max_; }
  std::uint64_t kept_for_logins() const { return kept_; }

 private:
  friend class ConnSlot;
  ConnCap(std::uint64_t max, metrics::Gauge* gauge) : max_(max), gauge_(gauge) {}
  void give_back(bool pending) {
    if (pending) pending_.fetch_sub(1, std::memory_order_relaxed);
    const std::uint64_t n = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (gauge_) gauge_->set(n);
  }
  void log_in() { pending_.fetch_sub(1, std::memory_order_relaxed); }
  std::uint64_t max_;
  std::uint64_t kept_ = 0;
  metrics::Gauge* gauge_;
  std::atomic<std::uint64_t> open_{0};
  std::atomic<std::uint64_t> pending_{0};
};

inline void ConnSlot::logged_in() {
  if (cap_ && pending_) {
    cap_->log_in();
    pending_ = false;
  }
}

inline void ConnSlot::release() {
  if (cap_) {
    cap_->give_back(std::exchange(pending_, false));
    cap_.reset();
  }
}

class ByteBudget;

// A message body being accepted or stored is counted this many times its
// size: besides the body itself, the copies its delivery makes (the parsed
// structure, the stored form) for as long as it runs.
inline constexpr std::uint64_t kBodyCopies = 3;

// Bytes held under a ByteBudget; given back when destroyed.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(BudgetHold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BudgetHold() { release(); }
  std::uint64_t bytes() const { return bytes_; }
  void release();

 private:
  friend class ByteBudget;
  BudgetHold(std::shared_ptr<ByteBudget> b, std::uint64_t n) : budget_(std::move(b)), bytes_(n) {}
  std::shared_ptr<ByteBudget> budget_;
  std::uint64_t bytes_ = 0;
};

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  static std::shared_ptr<ByteBudget> make(std::uint64_t limit, metrics::Gauge* gauge = nullptr) {
    return std::shared_ptr<ByteBudget>(new ByteBudget(limit, gauge));
  }
  // A hold of `n` bytes, or none when fewer are left.
  std::optional<BudgetHold> try_take(std::uint64_t n) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    if (gauge_) gauge_->set(used + n);
    return BudgetHold(shared_from_this(), n);
  }
  // `n` bytes more into `hold` (an empty hold, or one of this budget),
  // or false, `hold` unchanged, when fewer are left.
  bool try_add(BudgetHold& hold, std::uint64_t n) {
    if (hold.budget_ && hold.budget_.get() != this) return false;
    auto more = try_take(n);
    if (!more) return false;
    hold.budget_ = std::move(more->budget_);
    hold.bytes_ += std::exchange(more->bytes_, 0);
    return true;
  }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  friend class BudgetHold;
  ByteBudget(std::uint64_t limit, metrics::Gauge* gauge) : limit_(limit), gauge_(gauge) {}
  void give_back(std::uint64_t n) {
    const std::uint64_t left = used_.fetch_sub(n, std::memory_order_relaxed) - n;
    if (gauge_) gauge_->set(left);
  }
  std::uint64_t limit_;
  metrics::Gauge* gauge_;
  std::atomic<std::uint64_t> used_{0};
};

inline void BudgetHold::release() {
  if (budget_) {
    budget_->give_back(bytes_);
    budget_.reset();
    bytes_ = 0;
  }
}

// Each account's bytes under the body budget (its APPEND literals being
// read and stored, answers built in memory), so that one account's sessions
// of every protocol hold at most `max` of it together, and one tenant's
// accounts at most `tenant_max`. The key names the account (its tenant, a
// NUL and the account). A hold that is all its account (or tenant) holds
// is never refused for the share, however large: a request the budget
// alone can take is never refused for want of a share nobody else uses.
class AccountByteShares {
 public:
  explicit AccountByteShares(std::uint64_t max = 0, std::uint64_t tenant_max = 0)
      : max_(max), tenant_max_(tenant_max) {}
  std::uint64_t max() const { return max_; }                // 0: no share (the budget alone)
  std::uint64_t tenant_max() const { return tenant_max_; }  // 0: no tenant share
  enum class Level { account, tenant };  // which share has no room
  // Which share has no room for `n` bytes more of a hold that has `own`
  // of them already, or none when both have. `budget_free`: what is still
  // free of the budget the shares are of; a tenant's share shrinks to it
  // (after the `n` bytes it holds no more than was free before them), so
  // that the tenants holding their shares at once leave room for one more.
  std::optional<Level> room(const std::string& account, std::uint64_t n, std::uint64_t own = 0,
                            std::uint64_t budget_free = UINT64_MAX) const {
    if (max_ == 0 && tenant_max_ == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    return short_of(find(accounts_, account), find(tenants_, tenant_of(account)), n, own, budget_free);
  }
  std::optional<Level> try_add(const std::string& account, std::uint64_t n, std::uint64_t own = 0,
                               std::uint64_t budget_free = UINT64_MAX) {
    if (max_ == 0 && tenant_max_ == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    const std::string tenant = tenant_of(account);
    if (auto full = short_of(find(accounts_, account), find(tenants_, tenant), n, own, budget_free)) return full;
    accounts_[account] += n;
    tenants_[tenant] += n;
    return std::nullopt;
  }
  void give_back(const std::string& account, std::uint64_t n) {
    if ((max_ == 0 && tenant_max_ == 0) || n == 0) return;
    std::lock_guard lock(mu_);
    take_off(accounts_, account, n);
    take_off(tenants_, tenant_of(account), n);
  }
  // What the account and its tenant hold now.
  std::uint64_t held(const std::string& account) const {
    std::lock_guard lock(mu_);
    return find(accounts_, account);
  }
  std::uint64_t tenant_held(const std::string& account) const {
    std::lock_guard lock(mu_);
    return find(tenants_, tenant_of(account));
  }

 private:
  using Map = std::unordered_map<std::string, std::uint64_t>;
  static std::string tenant_of(const std::string& account) { return account.substr(0, account.find('\0')); }
  static std::uint64_t find(const Map& m, const std::string& key) {
    auto at = m.find(key);
    return at == m.end() ? 0 : at->second;
  }
  static void take_off(Map& m, const std::string& key, std::uint64_t n) {
    auto at = m.find(key);
    if (at == m.end()) return;
    at->second -= std::min(at->second, n);
    if (at->second == 0) m.erase(at);
  }
  // A share fits `n` more when they stay within it, or when all it holds
  // is the hold's own bytes.
  static bool fits(std::uint64_t max, std::uint64_t used, std::uint64_t n, std::uint64_t own) {
    return max == 0 || used <= own || (n <= max && used <= max - n);
  }
  std::optional<Level> short_of(std::uint64_t account_used, std::uint64_t tenant_used, std::uint64_t n,
                                std::uint64_t own, std::uint64_t budget_free) const {
    if (!fits(max_, account_used, n, own)) return Level::account;
    if (!fits(tenant_max_, tenant_used, n, own)) return Level::tenant;
    if (tenant_max_ != 0 && tenant_used > own && (n > budget_free || tenant_used > budget_free - n))
      return Level::tenant;
    return std::nullopt;
  }
  std::uint64_t max_, tenant_max_;
  mutable std::mutex mu_;
  Map accounts_, tenants_;
};

// Bytes under a ByteBudget and one account's part of it (AccountByteShares,
// none: the budget alone), as many as have been added; given back when
// released or destroyed.
class ShareHold {
 public:
  // Which had no room: the account's share, the budget, the tenant's share.
  enum class Short { share, budget, tenant };
  ShareHold(std::shared_ptr<ByteBudget> budget, std::shared_ptr<AccountByteShares> shares, std::string key)
      : budget_(std::move(budget)), shares_(std::move(shares)), key_(std::move(key)) {}
  ShareHold(const ShareHold&) = delete;
  ShareHold& operator=(const ShareHold&) = delete;
  ~ShareHold() { release(); }
  const ByteBudget* budget() const { return budget_.get(); }
  const AccountByteShares* shares() const { return shares_.get(); }
  std::uint64_t bytes() const { return shared_; }
  // Whether `n` bytes more would fit now, taking nothing.
  std::optional<Short> room(std::uint64_t n) const {
    if (n > budget_->limit() || budget_->used() > budget_->limit() - n) return Short::budget;
    if (shares_)
      if (auto full = shares_->room(key_, n, shared_, budget_free())) return short_of(*full);
    return std::nullopt;
  }
  // `n` bytes more, or which has no room for them (nothing taken then).
  std::optional<Short> add(std::uint64_t n) {
    if (shares_)
      if (auto full = shares_->try_add(key_, n, shared_, budget_free())) return short_of(*full);
    if (!budget_->try_add(hold_, n)) {
      if (shares_) shares_->give_back(key_, n);
      return Short::budget;
    }
    shared_ += n;
    return std::nullopt;
  }
  void release() {
    hold_.release();
    if (shares_) shares_->give_back(key_, std::exchange(shared_, 0));
    shared_ = 0;
  }

 private:
  std::uint64_t budget_free() const {
    const std::uint64_t used = budget_->used(), limit = budget_->limit();
    return used < limit ? limit - used : 0;
  }
  static Short short_of(AccountByteShares::Level level) {
    return level == AccountByteShares::Level::account ? Short::share : Short::tenant;
  }
  std::shared_ptr<ByteBudget> budget_;
  std::shared_ptr<AccountByteShares> shares_;
  std::string key_;
  BudgetHold hold_;
  std::uint64_t shared_ = 0;
};

class KeyedCap;

// One place of a key under a KeyedCap; given back when destroyed.
class KeyedSlot {
 public:
  KeyedSlot() = default;
  KeyedSlot(KeyedSlot&& o) noexcept : cap_(std::move(o.cap_)), key_(std::move(o.key_)) {}
  KeyedSlot& operator=(KeyedSlot&& o) noexcept {
    if (this != &o) {
      release();
      cap_ = std::move(o.cap_);
      key_ = std::move(o.key_);
    }
    return *this;
  }
  ~KeyedSlot() { release(); }
  void release();

 private:
  friend class KeyedCap;
  KeyedSlot(std::shared_ptr<KeyedCap> cap, std::string key) : cap_(std::move(cap)), key_(std::move(key)) {}
  std::shared_ptr<KeyedCap> cap_;
  std::string key_;
};

class KeyedCap : public std::enable_shared_from_this<KeyedCap> {
 public:
  // `max` places per key; 0: no cap (nothing is counted).
  static std::shared_ptr<KeyedCap> make(std::uint64_t max) { return std::shared_ptr<KeyedCap>(new KeyedCap(max, {})); }
  // A share of `whole` per key (a tenant's of a protocol's connections):
  // `max` places at most, and, as the cap fills, no more than what is
  // still free of it, so that the keys holding all they may at once leave
  // room for one more: a key that holds h places takes one more (for a
  // connection counted under `whole` already) only while h <= free. A key
  // that holds nothing always gets one. `max` 0: no share.
  static std::shared_ptr<KeyedCap> make_share(std::uint64_t max, std::shared_ptr<const ConnCap> whole) {
    return std::shared_ptr<KeyedCap>(new KeyedCap(max, std::move(whole)));
  }
  // A place for `key`, or none when `max` of its places are held (or, for
  // a share, when it holds more than is free of its cap).
  std::optional<KeyedSlot> try_take(std::string key) {
    if (max_ == 0) return KeyedSlot();
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = held_.try_emplace(key, 0);
      if (it->second >= max_ || (whole_ && it->second > whole_->free())) {
        if (it->second == 0) held_.erase(it);
        return std::nullopt;
      }
      ++it->second;
    }
    return KeyedSlot(shared_from_this(), std::move(key));
  }
  std::uint64_t held(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
  }
  // The key beginning with `prefix` that holds the most places, and how
  // many (none: no such key holds any). Looks at every key: for a log line.
  std::optional<std::pair<std::string, std::uint64_t>> most_held(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::optional<std::pair<std::string, std::uint64_t>> top;
    for (const auto& [key, n] : held_)
      if (key.starts_with(prefix) && (!top || n > top->second)) top.emplace(key, n);
    return top;
  }
  std::uint64_t max() const { return max_; }

 private:
  friend class KeyedSlot;
  KeyedCap(std::uint64_t max, std::shared_ptr<const ConnCap> whole) : max_(max), whole_(std::move(whole)) {}
  void give_back(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }
  std::uint64_t max_;
  std::shared_ptr<const ConnCap> whole_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> held_;
};

inline void KeyedSlot::release() {
  if (cap_) {
    cap_->give_back(key_);
    cap_.reset();
  }
}

// The places a session takes when it logs in, beside its connection's:
// one under its account's cap, one under its tenant's share of the
// protocol's server-wide cap, one under its client address's cap of
// logged-in sessions. A cap left empty (or of max 0) is no limit.
struct LoginCaps {
  std::shared_ptr<KeyedCap> per_account, per_tenant, per_address;
};

// What a logged-in session holds under LoginCaps, for as long as it lives.
struct LoginPlaces {
  std::optional<KeyedSlot> account, tenant, address;
};

// Which cap had no place.
enum class LoginFull { account, tenant, address };

// All three places, or none (and which was full).
inline std::variant<LoginPlaces, LoginFull> take_login(const LoginCaps& caps, const std::string& tenant,
                                                       const std::string& account, const std::string& address) {
  LoginPlaces places;
  if (caps.per_account && !(places.account = caps.per_account->try_take(account))) return LoginFull::account;
  if (caps.per_tenant && !(places.tenant = caps.per_tenant->try_take(tenant))) return LoginFull::tenant;
  if (caps.per_address && !address.empty() && !(places.address = caps.per_address->try_take(address)))
    return LoginFull::address;
  return places;
}

// The refusals of one limit: each is counted, and a log line is due at most
// once every `every` (the first refusal's at once), carrying how many were
// refused since the last one, so that a flood of refusals writes a few lines.
// What a line's interval carried is written once the interval has ended
// (flush_overdue, which the daemon calls every second), so that a burst is
// reported whole even when no refusal follows it.
class RefusalNote {
 public:
  explicit RefusalNote(metrics::Counter* counter, std::chrono::seconds every = std::chrono::seconds(10));
  ~RefusalNote();
  RefusalNote(const RefusalNote&) = delete;
  RefusalNote& operator=(const RefusalNote&) = delete;
  // Counts one refusal; the refusals since the last line when a line is due.
  std::optional<std::uint64_t> note() {
    if (counter_) counter_->inc();
    pending_.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = now_ns();
    std::int64_t due = next_ns_.load(std::memory_order_relaxed);
    if (now < due) return std::nullopt;
    if (!next_ns_.compare_exchange_strong(due, now + every_ns_, std::memory_order_relaxed)) return std::nullopt;
    return pending_.exchange(0, std::memory_order_relaxed);
  }
  // The refusals carried by a line's interval that has ended (the next
  // interval starts then), or none.
  std::optional<std::uint64_t> take_overdue();
  // Writes one line ("refusals at a limit since its last line", the limit's
  // counter, the number) for each note whose interval has ended with
  // refusals carried.
  static void flush_overdue();

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  metrics::Counter* counter_;
  std::int64_t every_ns_;
  std::atomic<std::int64_t> next_ns_{0};
  std::atomic<std::uint64_t> pending_{0};
};

}  // namespace mirvak::core
