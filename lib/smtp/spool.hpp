// Where a message body goes while the session reads it. The first
// `memory_max` bytes stay in the session's memory; a longer body is written
// on to a spool file of its own (created in a private directory with
// O_EXCL|O_NOFOLLOW and unlinked at once, so nothing of it outlives the
// session, nor a crash) and is loaded back whole only when its transaction
// is accepted, under the server-wide budget of body bytes in memory. A
// session that holds its body open without ending it holds no more than
// `memory_max` of memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/admission.hpp"

namespace mirvak::net {
class BlockingPool;
}

namespace mirvak::smtp {

struct SpoolConfig {
  // The spool directory (0700, the service's own); empty: bodies stay in
  // memory, only the budget applies.
  std::string dir;
  // Bytes of one body kept in memory before it goes to the spool file, and
  // the largest body loaded without the budget.
  std::size_t memory_max = 1 << 20;
  // Bytes of bodies in memory over all sessions; none: no limit.
  std::shared_ptr<core::ByteBudget> budget;
  // Bytes of bodies in spool files over all sessions; none: no limit. A
  // body that would pass it is read to its end and dropped, and its
  // transaction refused with a temporary failure.
  std::shared_ptr<core::ByteBudget> disk_budget;
  // How long a body waits for room in the budget before its transaction is
  // refused with a temporary failure.
  std::chrono::milliseconds budget_wait{std::chrono::seconds(60)};
  // Where the file work runs (none: on the calling thread).
  net::BlockingPool* pool = nullptr;
  // True while the store that takes these bodies refuses writes near a full
  // disk (none: never). The spool lies on the store's file system: meanwhile
  // nothing is written to it (a transaction for the store is refused before
  // its data, and a body that outgrows memory while the store refuses is
  // read to its end and dropped, answered as on a full spool disk).
  std::function<bool()> store_refusing;
};

// Opens (creating it 0700 when missing) the spool directory `dir`: it must
// be a directory owned by this user with no access for others (a symbolic
// link is refused). The error text says why not.
std::expected<void, std::string> prepare_spool_dir(const std::string& dir);

class BodySpool {
 public:
  explicit BodySpool(std::shared_ptr<const SpoolConfig> config) : config_(std::move(config)) {}
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool();

  // Whether `held` bytes gathered in memory are to be written out now.
  bool should_spill(std::size_t held) const { return config_ && !config_->dir.empty() && held >= config_->memory_max; }
  // Writes `bytes` to the end of the spool file (opened on first use),
  // under the spool's budget on disk. False once that failed (the body is
  // then lost and its file closed: the transaction is refused with a
  // temporary failure).
  boost::asio::awaitable<bool> spill(std::string bytes);
  std::uint64_t spooled() const { return spooled_; }
  bool failed() const { return failure_ != Failure::None; }
  // Drops what was spooled (the file is closed).
  void clear();

  // Unavailable: no room in a budget, or the spool failed; NoSpace: the
  // spool's disk is full.
  enum class LoadError { Unavailable, NoSpace };
  struct Loaded {
    std::string message;
    core::BudgetHold hold;  // the body's bytes under the budget, while it is in memory
  };
  // The whole body: the spooled bytes and then `tail`, in one string with
  // `headroom` bytes of spare capacity (for fields put in front of it
  // without a second copy; less where the budget cannot hold that much
  // beside the body), taken from the budget (core::kBodyCopies
  // times its size) when it is larger than `memory_max`. Unavailable: no room in the budget within its wait, or
  // the spool could not be read back.
  boost::asio::awaitable<std::expected<Loaded, LoadError>> load(std::string tail, std::size_t headroom);

 private:
  enum class Failure { None, Failed, NoSpace };
  void close_file();
  std::shared_ptr<const SpoolConfig> config_;
  int fd_ = -1;
  std::uint64_t spooled_ = 0;
  core::BudgetHold disk_;  // the spooled bytes under the spool's budget
  Failure failure_ = Failure::None;
};

}  // namespace mirvak::smtp
