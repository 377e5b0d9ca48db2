// The hygiene engine: a content check of complete messages (the EICAR test
// signature and a small header heuristic), per-sender-domain reputation in
// the store, and greylisting of first contact from an address and domain
// without reputation.
//
// lib/hygiene: content hygiene, reputation, greylisting, blocklists and the
// per-address limits. It may include core/, net/, kv/ and store/.
#pragma once

#include "kv/database.hpp"
#include "store/write/txn_part.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::hygiene {

enum class Verdict : std::uint8_t { Pass, Greylist };

// The text after the last at sign, ASCII-lower-cased; empty when none.
std::string sender_domain(std::string_view address);
std::uint64_t now_secs();

std::optional<std::string> virus_signature(std::string_view raw);
std::uint32_t heuristic_score(std::string_view raw, std::string_view sender);

// The greylist key of a client address text and sender domain.
std::string greylist_key(std::string_view client_ip, std::string_view domain);

// One outcome report as writes that commit with the message's delivery
// (store::batch::TxnPart): the update of the sender domain's reputation
// record that record_outcome makes, in the delivery's own transaction, so
// the message costs one commit instead of two. `counted` tells whether a
// committed transaction carried it; when not (the copy was stored
// earlier, or not through a transaction that takes parts), the caller
// reports the outcome with record_outcome instead.
class OutcomePart final : public store::batch::TxnPart {
 public:
  OutcomePart(std::string domain, bool accepted) : domain_(std::move(domain)), accepted_(accepted) {}
  boost::asio::awaitable<std::expected<void, store::StoreError>> apply(kv::Transaction& tr) const override;
  void committed() const override { counted_.store(true, std::memory_order_release); }
  bool counted() const { return counted_.load(std::memory_order_acquire); }

 private:
  std::string domain_;
  bool accepted_;
  mutable std::atomic<bool> counted_{false};
};

class Hygiene {
 public:
  Hygiene(kv::Database db, std::uint64_t greylist_delay_secs, std::uint64_t trusted_after, bool greylist);

  std::optional<std::string> scan(std::string_view raw, std::string_view sender) const;
  // Adds the report to the domain's reputation record and returns once it is
  // committed (or its failure logged). Reports made while another report's
  // transaction runs wait and are then stored together, in one transaction:
  // the records of busy sender domains are not rewritten once per message
  // by competing transactions.
  boost::asio::awaitable<void> record_outcome(std::string sender, bool accepted) const;
  // The same report, handed to the writer without waiting for its commit
  // (the writer runs on `executor` when none runs yet). For the accepted
  // outcome of a message, whose reply must not wait for a second commit
  // after its copies are stored.
  void report_outcome(const boost::asio::any_io_executor& executor, std::string_view sender, bool accepted) const;
  // Returns once every report handed over before the call is committed (or
  // its failure logged).
  boost::asio::awaitable<void> settle() const;
  // The same report as a part of the delivery's transaction (OutcomePart);
  // null when the sender's domain is not tracked.
  std::shared_ptr<const OutcomePart> outcome_part(std::string_view sender, bool accepted) const;
  boost::asio::awaitable<Verdict> connection_check(std::string client_ip, std::string sender) const;
  boost::asio::awaitable<kv::Result<Verdict>> check_grey(std::string key, std::uint64_t now, std::uint64_t delay) const;
  // Removes greylist records first seen more than max_age_secs before now, at
  // most `batch` of them per call; gives how many were removed.
  boost::asio::awaitable<kv::Result<std::size_t>> prune_greylist(std::uint64_t now, std::uint64_t max_age_secs,
                                                                 std::size_t batch = 1000) const;

  // One step of the walk over every greylist record: examines, in key
  // order and in one transaction, at most `rows` records after the key
  // `after` (from the first record when empty), and removes those first seen
  // more than max_age_secs before now and those too short to hold a time.
  // `next` is the last key examined when a full page was read (the walk
  // goes on from there), none when the family is done.
  struct PrunePage {
    std::size_t examined = 0;
    std::size_t removed = 0;
    std::optional<std::string> next;
  };
  boost::asio::awaitable<kv::Result<PrunePage>> prune_greylist_page(std::string after, std::uint64_t now,
                                                                    std::uint64_t max_age_secs,
                                                                    std::size_t rows = 1000) const;

  bool greylisting() const { return greylist_; }
  std::uint64_t greylist_delay_secs() const { return delay_; }
  std::uint64_t trusted_after() const { return trusted_after_; }

 private:
  kv::Database db_;
  std::uint64_t delay_;
  std::uint64_t trusted_after_;
  bool greylist_;

 public:
  // The queue of reports waiting for the writer (engine.cpp).
  struct Reports;

 private:
  std::shared_ptr<Reports> reports_;
};

// A greylist record older than this is removed by the prune loop: the pair
// is greylisted again on its next contact, unless its sender domain has
// earned its reputation by then.
inline constexpr std::uint64_t kGreylistMaxAgeSecs = 35 * 86400;
// Pause between two prune passes.
inline constexpr std::chrono::seconds kGreylistPruneInterval{3600};

// The periodic removal of old greylist records: a pass over the whole family
// (page by page, a transaction each) at once and then after every
// `interval`, removing records older than `max_age_secs`. Logs the records
// removed by a pass, and a failed pass, which the next interval retries.
// Runs until the runtime stops.
boost::asio::awaitable<void> run_greylist_prune(std::shared_ptr<const Hygiene> hygiene, std::chrono::seconds interval,
                                                std::uint64_t max_age_secs);

}  // namespace mirvak::hygiene
