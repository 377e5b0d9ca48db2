// Background work the mail path hands off after a copy is stored (full-text
// indexing, classification), and the at-rest adapters the SMTP server and the
// assist service consult.
//
// Background work runs on a HookPool: at most `max_running` tasks at once and
// at most `max_queued` waiting; work offered beyond that is dropped with a
// warning (the copy stays stored, only its indexing or label is missing), so
// a burst of mail can neither exhaust memory nor starve the sessions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "smtp/sinks.hpp"
#include "store/store.hpp"

namespace mirvak::msa {

class HookPool : public std::enable_shared_from_this<HookPool> {
 public:
  using Task = std::function<boost::asio::awaitable<void>()>;
  static std::shared_ptr<HookPool> create(boost::asio::any_io_executor executor, std::size_t max_running,
                                          std::size_t max_queued);
  // Runs the task now, queues it, or drops it (false) when the queue is full.
  bool offer(std::string name, Task task);
  std::size_t running() const;
  std::size_t queued() const;
  std::uint64_t dropped() const;

 private:
  HookPool(boost::asio::any_io_executor executor, std::size_t max_running, std::size_t max_queued);
  void start(std::string name, Task task);
  void finished();

  boost::asio::any_io_executor executor_;
  const std::size_t max_running_, max_queued_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::uint64_t dropped_ = 0;
  std::deque<std::pair<std::string, Task>> queue_;
};

// The text body search sees of a message: the values of To, Cc, From, Sender,
// Subject and Reply-To (each followed by a space, in header order), then the
// first 65536 bytes of the raw body, as UTF-8 with replacement.
std::string searchable_text(std::string_view message);

// Full-text indexing of stored copies, on the pool. The analyser turns text
// into terms (the search component's tokenizer).
class FtsHook : public smtp::FtsSink {
 public:
  using Analyser = std::function<std::set<std::string>(std::string_view)>;
  FtsHook(store::Store store, std::shared_ptr<HookPool> pool, Analyser analyse)
      : store_(std::move(store)), pool_(std::move(pool)), analyse_(std::move(analyse)) {}
  void index(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
             std::shared_ptr<const std::string> message) override;

 private:
  store::Store store_;
  std::shared_ptr<HookPool> pool_;
  Analyser analyse_;
};

// What the at-rest policy says of one mailbox.
struct AtRestResolution {
  std::uint8_t mode = 0;        // 0: stored in the clear
  bool has_active_key = false;  // the key ring holds an active key
};

class AtRestPolicy {
 public:
  virtual ~AtRestPolicy() = default;
  virtual boost::asio::awaitable<std::expected<AtRestResolution, std::string>> resolve(std::string tenant,
                                                                                      std::string account) = 0;
};

// Refuses at RCPT a recipient whose mail must be encrypted but cannot be.
class P11RcptGate : public smtp::AtRestGate {
 public:
  explicit P11RcptGate(std::shared_ptr<AtRestPolicy> policy) : policy_(std::move(policy)) {}
  boost::asio::awaitable<std::expected<void, smtp::AtRestRefusal>> check(std::string tenant,
                                                                        std::string account) override;

 private:
  std::shared_ptr<AtRestPolicy> policy_;
};

// Whether a mailbox's bodies are encrypted; a failure counts as encrypted.
class P11AtRestStatus {
 public:
  explicit P11AtRestStatus(std::shared_ptr<AtRestPolicy> policy) : policy_(std::move(policy)) {}
  boost::asio::awaitable<bool> encrypted(std::string tenant, std::string account);

 private:
  std::shared_ptr<AtRestPolicy> policy_;
};

}  // namespace mirvak::msa
