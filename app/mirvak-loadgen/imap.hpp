// Idle mode: IMAP sessions started in steps, each logged into a test
// account with its INBOX selected and held in IDLE, the IDLE renewed on a
// fixed period, failed sessions reconnected.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "metrics.hpp"
#include "util.hpp"

namespace mirvak::loadgen::imap {

struct Cfg {
  std::string addr;
  std::string domain;
  std::string password;  // never printed
  std::vector<Address> source_ips;
  std::uint64_t mailboxes = 0;
  std::uint64_t idle = 0;
  std::uint64_t ramp = 0;
  // How long one IDLE lasts before DONE and a new IDLE (fixed; tests shorten it).
  std::chrono::milliseconds reidle{std::chrono::seconds(1200)};
};

// The LOGIN argument for `text`: the text itself when it is an atom,
// otherwise a quoted string with its quotes and backslashes escaped. None
// for text that cannot be sent on one command line (CR, LF, NUL).
std::optional<std::string> astring(std::string_view text);

// Reads lines until one begins with `prefix`.
boost::asio::awaitable<std::expected<void, Error>> line_starting(util::LineReader& reader, std::string_view prefix);
// Reads lines until the completion of `tag`: OK succeeds, NO and BAD fail
// with "imap TAG: LINE"; other lines are skipped.
boost::asio::awaitable<std::expected<void, Error>> tagged_ok(util::LineReader& reader, std::string_view tag);

// One connection's life, from connect to its first failure.
boost::asio::awaitable<std::expected<void, Error>> hold(const Cfg& cfg, Metrics& metrics, std::optional<Address> source,
                                                        std::uint64_t account);

// Starts `idle` session tasks, `ramp` more each second (all at once for 0),
// and returns when every one has ended at the end of the run.
boost::asio::awaitable<void> run(std::shared_ptr<const Cfg> cfg, std::shared_ptr<Metrics> metrics,
                                 std::shared_ptr<Bound> bound);

}  // namespace mirvak::loadgen::imap
