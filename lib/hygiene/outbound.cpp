/*
 * Counts what each account sends and compares the counts with caps the caller passes in. A counter
 * is an 8-byte little-endian number in the store, keyed by tenant, account, kind ("msgs", "rcpts"
 * or "refused") and window number, so a new hour or day starts from an absent key that reads as
 * zero. Callers either check first and call record afterwards, or use check_and_count_at, which
 * does both in one transaction and can be undone with uncount_at. Store failures are logged and
 * give no decision, so they never refuse a message.
 */
#include "hygiene/outbound.hpp"

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "hygiene/engine.hpp"
#include "store/keys/keyspace.hpp"

#include <limits>

namespace mirvak::hygiene {

namespace {

// An absent key and a value that is not exactly 8 bytes both read as 0, so a window nobody has
// written to needs no setup.
std::uint64_t counter(const std::optional<std::string>& v) {
  if (!v || v->size() != 8) return 0;
  return core::get_le64(*v).value_or(0);
}

// Tests a against max - b, which cannot underflow, before adding. With a = 2^64 - 1 and b = 1 the
// result stays at 2^64 - 1; a plain sum would wrap to 0 and slip under any cap.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The methods that build keys test tenant and account with this first and return early on a NUL
// byte, so no counter key is made from such a name.
bool key_safe(std::string_view s) { return s.find('\0') == std::string_view::npos; }

}  // namespace

OutboundLimits::OutboundLimits(kv::Database db, std::uint64_t msgs_per_hour, std::uint64_t rcpts_per_day, bool auto_lock)
    : db_(std::move(db)), msgs_per_hour_(msgs_per_hour), rcpts_per_day_(rcpts_per_day), auto_lock_(auto_lock) {}

boost::asio::awaitable<kv::Result<void>> OutboundLimits::bump(std::string tenant, std::string account, std::string kind,
                                                              std::uint64_t window, std::uint64_t n) const {
  // Reported as success with nothing written, so record logs no warning for such a name.
  if (!key_safe(tenant) || !key_safe(account)) co_return kv::Result<void>{};
  std::string key = store::Keyspace::outbound_counter(tenant, account, kind, window);
  // The transaction may run again after a conflict, so the lambda holds only store operations. Its
  // reference captures stay valid because this coroutine's frame lives until the awaited run ends.
  co_return co_await db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.atomic_add(key, core::le64(n));
    co_return kv::Result<void>{};
  });
}

boost::asio::awaitable<void> OutboundLimits::record(std::string tenant, std::string account,
                                                    std::uint64_t recipients) const {
  // One clock reading serves both counters, so the hour and the day belong to the same instant.
  // The two bumps are separate transactions: one can fail and be logged while the other still
  // counts.
  std::uint64_t now = now_secs();
  auto m = co_await bump(tenant, account, "msgs", now / 3600, 1);
  if (!m) MIRVAK_WARN("mirvak_hygiene", "outbound msg counter write failed", {"account", account}, {"error", kv::to_string(m.error())});
  auto r = co_await bump(tenant, account, "rcpts", now / 86400, recipients);
  if (!r) MIRVAK_WARN("mirvak_hygiene", "outbound rcpt counter write failed", {"account", account}, {"error", kv::to_string(r.error())});
}

boost::asio::awaitable<std::optional<CapCheck>> OutboundLimits::check_with_caps(std::string tenant, std::string account,
                                                                                std::uint64_t msgs_cap,
                                                                                std::uint64_t rcpts_cap,
                                                                                std::uint64_t recipients) const {
  co_return co_await check_at(std::move(tenant), std::move(account), msgs_cap, rcpts_cap, recipients, now_secs());
}

boost::asio::awaitable<std::optional<CapCheck>> OutboundLimits::check_at(std::string tenant, std::string account,
                                                                         std::uint64_t msgs_cap, std::uint64_t rcpts_cap,
                                                                         std::uint64_t recipients, std::uint64_t now) const {
  if (!key_safe(tenant) || !key_safe(account)) co_return std::nullopt;
  // Windows are whole divisions of Unix time: 1800000000 gives hour 500000 and day 20833.
  std::uint64_t hour = now / 3600, day = now / 86400;
  using K = store::Keyspace;
  auto got = co_await db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<CapCheck>> {
    // Created inside the lambda, so a repeated attempt starts from zeroed fields.
    CapCheck c;
    auto m = co_await tr.get(K::outbound_counter(tenant, account, "msgs", hour));
    c.msgs = counter(MIRVAK_CO_TRY(std::move(m)));
    auto r = co_await tr.get(K::outbound_counter(tenant, account, "rcpts", day));
    c.rcpts = counter(MIRVAK_CO_TRY(std::move(r)));
    auto f = co_await tr.get(K::outbound_counter(tenant, account, "refused", hour));
    c.refused = counter(MIRVAK_CO_TRY(std::move(f)));
    // The numbers are unsigned, so hour - 2 would wrap to a huge window for hours 0 and 1. The
    // previous window is left in place.
    if (hour >= 2) {
      tr.clear(K::outbound_counter(tenant, account, "msgs", hour - 2));
      tr.clear(K::outbound_counter(tenant, account, "refused", hour - 2));
    }
    if (day >= 2) tr.clear(K::outbound_counter(tenant, account, "rcpts", day - 2));
    co_return c;
  });
  if (!got) {
    MIRVAK_WARN("mirvak_hygiene", "outbound limits unreadable; failing open", {"account", account},
                {"error", kv::to_string(got.error())});
    co_return std::nullopt;
  }
  CapCheck c = *got;
  // A cap of 0 means no cap. The message being checked is included: 9 counted under a cap of 10
  // passes (10 > 10 is false), under a cap of 9 it is over.
  c.over_msgs = msgs_cap != 0 && sat_add(c.msgs, 1) > msgs_cap;
  // With 95 recipients counted and a cap of 100, 5 more pass and 6 more do not.
  c.over_rcpts = rcpts_cap != 0 && sat_add(c.rcpts, recipients) > rcpts_cap;
  co_return c;
}

boost::asio::awaitable<std::optional<CapCheck>> OutboundLimits::check_and_count_at(
    std::string tenant, std::string account, std::uint64_t msgs_cap, std::uint64_t rcpts_cap,
    std::uint64_t recipients, std::uint64_t now) const {
  if (!key_safe(tenant) || !key_safe(account)) co_return std::nullopt;
  const std::uint64_t hour = now / 3600, day = now / 86400;
  using K = store::Keyspace;
  // Keys are built once from the caller's `now`, so a retried transaction keeps to the same
  // windows even if the clock has moved on.
  const std::string msgs_key = K::outbound_counter(tenant, account, "msgs", hour);
  const std::string rcpts_key = K::outbound_counter(tenant, account, "rcpts", day);
  const std::string refused_key = K::outbound_counter(tenant, account, "refused", hour);
  auto got = co_await db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<CapCheck>> {
    // Plain (not snapshot) reads: another submission's count committed after
    // this read makes this transaction conflict and run again on the new
    // numbers.
    CapCheck c;
    auto m = co_await tr.get(msgs_key);
    c.msgs = counter(MIRVAK_CO_TRY(std::move(m)));
    auto r = co_await tr.get(rcpts_key);
    c.rcpts = counter(MIRVAK_CO_TRY(std::move(r)));
    auto f = co_await tr.get(refused_key);
    c.refused = counter(MIRVAK_CO_TRY(std::move(f)));
    if (hour >= 2) {
      tr.clear(K::outbound_counter(tenant, account, "msgs", hour - 2));
      tr.clear(K::outbound_counter(tenant, account, "refused", hour - 2));
    }
    if (day >= 2) tr.clear(K::outbound_counter(tenant, account, "rcpts", day - 2));
    // Decided inside the transaction because the verdict picks which counters to add to. The msgs,
    // rcpts and refused values returned are those read before this submission was added.
    c.over_msgs = msgs_cap != 0 && sat_add(c.msgs, 1) > msgs_cap;
    c.over_rcpts = rcpts_cap != 0 && sat_add(c.rcpts, recipients) > rcpts_cap;
    if (c.passes()) {
      tr.atomic_add(msgs_key, core::le64(1));
      tr.atomic_add(rcpts_key, core::le64(recipients));
    } else {
      // A refusal leaves "msgs" and "rcpts" alone, so repeated refused attempts do not use up the
      // caps.
      tr.atomic_add(refused_key, core::le64(1));
    }
    c.counted = true;
    co_return c;
  });
  if (!got) {
    MIRVAK_WARN("mirvak_hygiene", "outbound limits unreadable; failing open", {"account", account},
                {"error", kv::to_string(got.error())});
    co_return std::nullopt;
  }
  co_return *got;
}

// `recipients` and `now` must be the values given to check_and_count_at; another `now` could take
// the amount from a different window. "refused" is not touched, so this fits passing submissions
// only.
boost::asio::awaitable<void> OutboundLimits::uncount_at(std::string tenant, std::string account,
                                                        std::uint64_t recipients, std::uint64_t now) const {
  if (!key_safe(tenant) || !key_safe(account)) co_return;
  // The atomic add wraps modulo 2^64: adding the two's complement subtracts.
  const std::string msgs_key = store::Keyspace::outbound_counter(tenant, account, "msgs", now / 3600);
  const std::string rcpts_key = store::Keyspace::outbound_counter(tenant, account, "rcpts", now / 86400);
  auto undone = co_await db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    // All bits set is 2^64 - 1, which acts as -1.
    tr.atomic_add(msgs_key, core::le64(~std::uint64_t{0}));
    // For 5 recipients this adds 2^64 - 5, turning a count of 15 into 10; for 0 it adds 0.
    tr.atomic_add(rcpts_key, core::le64(~recipients + 1));
    co_return kv::Result<void>{};
  });
  if (!undone)
    MIRVAK_WARN("mirvak_hygiene", "outbound counters of a failed submission not given back; they over-count",
                {"account", account}, {"error", kv::to_string(undone.error())});
}

}  // namespace mirvak::hygiene
