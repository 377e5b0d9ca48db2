// Outbound sender caps: messages per clock hour and recipients per UTC day
// per account, counted in the store with atomic adds so that every instance
// sees the same numbers.
#pragma once

#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::hygiene {

struct CapCheck {
  std::uint64_t msgs = 0;     // accepted submissions this hour
  std::uint64_t rcpts = 0;    // recipients today
  std::uint64_t refused = 0;  // refusals this hour
  bool over_msgs = false;
  bool over_rcpts = false;
  // check_and_count: the submission was counted ("msgs" and "rcpts" when it
  // passes, "refused" when it does not) in the transaction that read the
  // counters.
  bool counted = false;
  bool passes() const { return !over_msgs && !over_rcpts; }
};

class OutboundLimits {
 public:
  OutboundLimits(kv::Database db, std::uint64_t msgs_per_hour, std::uint64_t rcpts_per_day, bool auto_lock);

  boost::asio::awaitable<kv::Result<void>> bump(std::string tenant, std::string account, std::string kind,
                                                std::uint64_t window, std::uint64_t n) const;
  boost::asio::awaitable<void> record(std::string tenant, std::string account, std::uint64_t recipients) const;
  // No decision when the counters cannot be read (the caller then accepts).
  boost::asio::awaitable<std::optional<CapCheck>> check_with_caps(std::string tenant, std::string account,
                                                                  std::uint64_t msgs_cap, std::uint64_t rcpts_cap,
                                                                  std::uint64_t recipients) const;
  // The same at a given Unix time.
  boost::asio::awaitable<std::optional<CapCheck>> check_at(std::string tenant, std::string account,
                                                           std::uint64_t msgs_cap, std::uint64_t rcpts_cap,
                                                           std::uint64_t recipients, std::uint64_t now) const;

  // The check and the count in one transaction, so that submissions of one
  // sender checked at the same moment cannot together pass a cap: at `now`,
  // read the three counters (clearing the windows two back, as the check
  // does) and either add 1 to "msgs" and `recipients` to "rcpts" when the
  // submission passes, or add 1 to "refused" when it does not. Concurrent
  // calls conflict on the counters they read and run again. No decision
  // (and nothing counted) when the store cannot be read.
  boost::asio::awaitable<std::optional<CapCheck>> check_and_count_at(std::string tenant, std::string account,
                                                                     std::uint64_t msgs_cap, std::uint64_t rcpts_cap,
                                                                     std::uint64_t recipients, std::uint64_t now) const;
  // Gives back what check_and_count_at counted for a passing submission at
  // `now` that then failed (1 message, `recipients` recipients); a failure
  // is logged and leaves the counts as they were.
  boost::asio::awaitable<void> uncount_at(std::string tenant, std::string account, std::uint64_t recipients,
                                          std::uint64_t now) const;

  std::uint64_t msgs_per_hour() const { return msgs_per_hour_; }
  std::uint64_t rcpts_per_day() const { return rcpts_per_day_; }
  bool auto_lock() const { return auto_lock_; }

 private:
  kv::Database db_;
  std::uint64_t msgs_per_hour_, rcpts_per_day_;
  bool auto_lock_;
};

}  // namespace mirvak::hygiene
