/*
 * Entries sit in one list ordered by last use, and each mailbox's map points into that list by
 * UID. One mutex guards list, maps and byte count together. A hit in get() reorders the list, so
 * reads take the same exclusive lock as put().
 */
#include "imap/texts_cache.hpp"

namespace mirvak::imap {

std::vector<TextsCache::Texts> TextsCache::get(const std::string& mailbox, const std::vector<std::uint64_t>& uids) {
  std::vector<Texts> out(uids.size());
  if (max_bytes_ == 0 || uids.empty()) return out;
  std::lock_guard lock(mu_);
  auto box = mailboxes_.find(mailbox);
  if (box == mailboxes_.end()) return out;
  const auto& by_uid = box->second->by_uid;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    auto it = by_uid.find(uids[i]);
    if (it == by_uid.end()) continue;
    out[i] = it->second->texts;
    // Relinks the node without copying it, so the iterator kept in by_uid stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  return out;
}

void TextsCache::put(const std::string& mailbox, std::vector<std::pair<std::uint64_t, Texts>> entries) {
  if (max_bytes_ == 0 || entries.empty()) return;
  std::lock_guard lock(mu_);
  auto& box = mailboxes_[mailbox];
  if (!box) {
    box = std::make_unique<Mailbox>();
    box->name = mailbox;
  }
  // Entries keep this raw pointer; it survives a rehash of mailboxes_ because the map owns each
  // Mailbox through a unique_ptr.
  Mailbox* m = box.get();
  for (auto& [uid, texts] : entries) {
    if (!texts) continue;
    const std::size_t bytes = texts->size() + kEntryOverhead;
    // Admitting it would evict everything else and still not fit: with a budget of 1000, 840 bytes
    // of text fit (840 + 160), 841 do not.
    if (bytes > max_bytes_) continue;
    if (auto it = m->by_uid.find(uid); it != m->by_uid.end()) {
      // In place, so that the mailbox is never left without entries here.
      bytes_ = bytes_ - it->second->bytes + bytes;
      it->second->texts = std::move(texts);
      it->second->bytes = bytes;
      lru_.splice(lru_.begin(), lru_, it->second);
      continue;
    }
    lru_.push_front(Entry{m, uid, std::move(texts), bytes});
    m->by_uid.emplace(uid, lru_.begin());
    bytes_ += bytes;
  }
  // The mailbox just written stays while its own entries go: the one used
  // longest ago is always at the back.
  while (bytes_ > max_bytes_ && !lru_.empty()) erase_locked(std::prev(lru_.end()));
}

// The caller holds mu_. The mailbox pointer is copied first because the entry is gone by the time
// the emptied mailbox is dropped.
void TextsCache::erase_locked(Order::iterator it) {
  Mailbox* m = it->mailbox;
  bytes_ -= it->bytes;
  m->by_uid.erase(it->uid);
  lru_.erase(it);
  if (m->by_uid.empty()) mailboxes_.erase(m->name);
}

std::size_t TextsCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t TextsCache::entries() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace mirvak::imap
