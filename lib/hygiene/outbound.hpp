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

  std::uint64_t msgs_per_hour() const { return msgs_per_hour_; }
  std::uint64_t rcpts_per_day() const { return rcpts_per_day_; }
  bool auto_lock() const { return auto_lock_; }

 private:
  kv::Database db_;
  std::uint64_t msgs_per_hour_, rcpts_per_day_;
  bool auto_lock_;
};

}  // namespace mirvak::hygiene
