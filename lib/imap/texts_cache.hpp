// TextsCache: the FETCH texts of messages (their texts records: ENVELOPE,
// BODY and BODYSTRUCTURE as sent), held in memory for the whole process, so
// that a FETCH of those items reads nothing of the messages it has seen
// before.
//
// A message's texts are derived from its stored bytes, which never change,
// and the store never hands out a UID twice within a mailbox name (see
// key_cache.hpp), so an entry for (mailbox, UID) stays true for as long as
// that message exists. Whether it still does is the reader's part: FETCH
// answers from an entry only a message found in the mailbox's UID list kept
// under the account state read at the start of the command (the list a
// SELECT or SORT kept); every other message is read from the store, whose
// texts record also says that the message is there. Entries of expunged
// messages are never looked at again and go as the least recently used.
//
// Memory is bounded by a byte budget over all mailboxes (each entry counts
// its record and its bookkeeping); the entries used longest ago go first.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mirvak::imap {

class TextsCache {
 public:
  using Texts = std::shared_ptr<const std::string>;
  // At most `max_bytes` held over all mailboxes; 0 holds nothing.
  explicit TextsCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  TextsCache(const TextsCache&) = delete;
  TextsCache& operator=(const TextsCache&) = delete;

  std::size_t max_bytes() const { return max_bytes_; }
  // The record held for each of `uids` of the mailbox, in their order
  // (nullptr for one not held); each found becomes the one used last.
  std::vector<Texts> get(const std::string& mailbox, const std::vector<std::uint64_t>& uids);
  // Holds these records of the mailbox's messages (in place of any held
  // for the same UID), then drops the entries used longest ago until the
  // budget holds.
  void put(const std::string& mailbox, std::vector<std::pair<std::uint64_t, Texts>> entries);

  // Bytes and entries held, for tests and metrics.
  std::size_t bytes() const;
  std::size_t entries() const;

  // What one entry costs beside its record: the list and map nodes and the
  // record's own allocation.
  static constexpr std::size_t kEntryOverhead = 160;

 private:
  struct Mailbox;
  struct Entry {
    Mailbox* mailbox;
    std::uint64_t uid;
    Texts texts;
    std::size_t bytes;
  };
  using Order = std::list<Entry>;
  struct Mailbox {
    std::string name;
    std::unordered_map<std::uint64_t, Order::iterator> by_uid;
  };
  void erase_locked(Order::iterator it);

  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  Order lru_;  // the one used last first
  std::unordered_map<std::string, std::unique_ptr<Mailbox>> mailboxes_;
  std::size_t bytes_ = 0;
};

}  // namespace mirvak::imap
