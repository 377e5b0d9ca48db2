// StateCache: results of reads of a mailbox (its UID list, a piece of its
// message records), kept for as long as the account's change counter (its
// email state, which every append, flag change, copy, move and expunge
// raises) stays where it was.
//
// The rule that makes an entry exact: the caller reads the counter first
// and the records after it, and files them under the counter it read. The
// records then are at least that new; a later caller who reads the same
// counter knows nothing was committed since, so they are exactly what a read
// would give it now. A newer counter misses (and the next read replaces the
// entry). Fifty clients syncing one unchanged mailbox, again and again, read
// its records once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace mirvak::imap {

template <class Value>
class StateCache {
 public:
  // At most `capacity` entries; the least recently used go first.
  explicit StateCache(std::size_t capacity) : capacity_(capacity) {}

  // The value filed under `key` at counter `state`, if any.
  std::optional<Value> find(const std::string& key, std::uint64_t state) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (it->second->state != state) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Files `value`, read after the counter was seen at `state`. An entry of
  // a newer counter is kept: a caller that read an older one must not put
  // back what it read.
  void store(const std::string& key, std::uint64_t state, Value value) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      if (it->second->state > state) return;
      it->second->state = state;
      it->second->value = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Entry{key, state, std::move(value)});
    index_.emplace(key, order_.begin());
    while (order_.size() > capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string key;
    std::uint64_t state;
    Value value;
  };
  std::mutex mutex_;
  std::size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

// PieceTexts: texts made from a shared value (a piece of message records)
// and a few numbers (the first message number, the items written), held
// while that value lives: an entry is found only for the very object it was
// made from, so a value read again (a newer counter) misses.
template <class Source>
class PieceTexts {
 public:
  explicit PieceTexts(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const std::string> find(const std::shared_ptr<const Source>& source, std::uint64_t first,
                                          std::uint32_t what) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != first || it->what != what) continue;
      auto held = it->source.lock();
      if (held && held == source) {
        auto text = it->text;
        entries_.splice(entries_.begin(), entries_, it);
        return text;
      }
    }
    return nullptr;
  }

  void store(const std::shared_ptr<const Source>& source, std::uint64_t first, std::uint32_t what,
             std::shared_ptr<const std::string> text) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    // Entries whose value is gone are dropped first.
    entries_.remove_if([](const Entry& e) { return e.source.expired(); });
    entries_.push_front(Entry{source, first, what, std::move(text)});
    while (entries_.size() > capacity_) entries_.pop_back();
  }

 private:
  struct Entry {
    std::weak_ptr<const Source> source;
    std::uint64_t first;
    std::uint32_t what;
    std::shared_ptr<const std::string> text;
  };
  std::mutex mutex_;
  std::size_t capacity_;
  std::list<Entry> entries_;
};

}  // namespace mirvak::imap
