// The shared state behind an OutboundQueue handle.
#pragma once

#include <mutex>
#include <string>

#include "queue/queue.hpp"

namespace mirvak::queue {

struct OutboundQueue::Impl {
  kv::Database db;
  std::string host = "localhost";
  std::shared_ptr<SenderAccounts> accounts;
  // Where the next notification pass starts reading, so that records which
  // cannot be delivered now never keep the ones behind them waiting.
  mutable std::mutex cursor_mutex;
  mutable std::string dsn_cursor;
};

}  // namespace mirvak::queue
