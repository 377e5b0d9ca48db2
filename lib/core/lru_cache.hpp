// LruCache: values under text keys in memory, bounded by a byte budget over
// all entries; the entries used longest ago go first.
//
//   struct Size { std::size_t operator()(const std::string& key, const Held& v) const; };
//   core::LruCache<Held, Size> cache(64 << 20);
//   cache.put(key, held);                          // replaces, then evicts
//   auto hit = cache.find(key, [&](const Held& v) -> std::optional<Ids> {
//     if (v.state != state) return std::nullopt;   // a miss: not marked used
//     return v.ids;
//   });
//
// `Size` gives what an entry costs, in bytes, from its key and value; it is
// asked when the entry is put or changed, and the cost is kept with it. The
// cache is safe to use from several threads at once: every operation takes
// its one mutex, under which the size function and the functions given to
// find, update and modify run (so they must be short and must not use the
// cache). Values are handed out as copies: hold shared pointers, so that an
// eviction never pulls data from under a reader.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace mirvak::core {

template <class V, class Size>
class LruCache {
 public:
  // At most `max_bytes` held; 0 holds nothing.
  explicit LruCache(std::size_t max_bytes, Size size = Size{}) : max_bytes_(max_bytes), size_(std::move(size)) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::size_t max_bytes() const noexcept { return max_bytes_; }

  // What `read` gives of the value under `key` (read: const V& -> a
  // std::optional or a pointer). A hit, which makes the entry the one used
  // last, only when there is a value and `read` gives something; an empty
  // answer otherwise.
  template <class Read>
  auto find(const std::string& key, Read read) -> std::invoke_result_t<Read&, const V&> {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return {};
    auto out = read(std::as_const(it->second.value));
    if (out) lru_.splice(lru_.begin(), lru_, it->second.used);
    return out;
  }

  // A copy of the value under `key`, which becomes the one used last.
  std::optional<V> get(const std::string& key) {
    return find(key, [](const V& v) { return std::optional<V>(v); });
  }

  // Keeps `value` under `key` in place of any earlier one; then drops the
  // entries used longest ago until the budget holds. A value whose size
  // alone passes the budget is not kept (and the earlier one is gone too):
  // it would only push every other out.
  void put(std::string key, V value) {
    if (max_bytes_ == 0) return;
    const std::size_t bytes = size_(std::as_const(key), std::as_const(value));
    std::lock_guard lock(mu_);
    erase_locked(key);
    if (bytes > max_bytes_) return;
    lru_.push_front(key);
    held_.emplace(std::move(key), Held{std::move(value), bytes, lru_.begin()});
    bytes_ += bytes;
    evict_locked();
  }

  // Changes the value under `key` (a default V when there is none) with
  // `change` (V& -> void), makes it the one used last and counts its size
  // anew; then drops the entries used longest ago until the budget holds,
  // this one too when it alone passes it. Nothing when the budget is 0.
  template <class Change>
  void update(const std::string& key, Change change) {
    if (max_bytes_ == 0) return;
    std::lock_guard lock(mu_);
    auto [it, fresh] = held_.try_emplace(key);
    Held& h = it->second;
    if (fresh) {
      lru_.push_front(key);
      h.used = lru_.begin();
    } else {
      lru_.splice(lru_.begin(), lru_, h.used);
    }
    change(h.value);
    recount_locked(key, h);
    evict_locked();
  }

  // Changes the value under `key`, when there is one, with `change` (V& ->
  // void), without making it the one used last; counts its size anew and
  // drops entries as update does. False when there is no value.
  template <class Change>
  bool modify(const std::string& key, Change change) {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return false;
    change(it->second.value);
    recount_locked(key, it->second);
    evict_locked();
    return true;
  }

  // Drops the value under `key`; false when there was none.
  bool erase(const std::string& key) {
    std::lock_guard lock(mu_);
    return erase_locked(key);
  }

  // Bytes held (by the sizes counted) and entries held.
  std::size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::size_t entries() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  struct Held {
    V value{};
    std::size_t bytes = 0;
    std::list<std::string>::iterator used;
  };

  void recount_locked(const std::string& key, Held& h) {
    const std::size_t bytes = size_(key, std::as_const(h.value));
    bytes_ = bytes_ - h.bytes + bytes;
    h.bytes = bytes;
  }

  bool erase_locked(const std::string& key) {
    auto it = held_.find(key);
    if (it == held_.end()) return false;
    bytes_ -= it->second.bytes;
    lru_.erase(it->second.used);
    held_.erase(it);
    return true;
  }

  void evict_locked() {
    while (bytes_ > max_bytes_ && !lru_.empty()) {
      auto it = held_.find(lru_.back());
      bytes_ -= it->second.bytes;
      held_.erase(it);
      lru_.pop_back();
    }
  }

  const std::size_t max_bytes_;
  Size size_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Held> held_;
  std::list<std::string> lru_;  // front: used last
  std::size_t bytes_ = 0;
};

}  // namespace mirvak::core
