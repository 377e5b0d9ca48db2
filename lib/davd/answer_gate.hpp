// A per-account cap on the large answers (a PROPFIND listing or a REPORT
// over many objects) built at one time: each is held whole in memory until
// it is sent, so one account asking for many at once would otherwise take
// memory in proportion to how many it asks for.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirvak::davd {

// An answer over at least this many objects (or hrefs) counts as large.
inline constexpr std::size_t kLargeAnswerObjects = 1000;
// Large answers one account may have in the making at once; one more is
// answered 503 with Retry-After.
inline constexpr std::size_t kLargeAnswersPerAccount = 2;
inline constexpr int kLargeAnswerRetrySecs = 2;

class AnswerGate {
  struct Held {
    std::mutex lock;
    std::unordered_map<std::string, std::size_t> by_account;
  };

 public:
  // While a Pass lives, it holds one of its account's places (also past the
  // gate's own end).
  class Pass {
   public:
    Pass(std::shared_ptr<Held> held, std::string account) : held_(std::move(held)), account_(std::move(account)) {}
    Pass(Pass&& o) noexcept = default;
    Pass& operator=(Pass&& o) noexcept {
      if (this != &o) {
        release();
        held_ = std::move(o.held_);
        account_ = std::move(o.account_);
      }
      return *this;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }

   private:
    void release() noexcept {
      if (!held_) return;
      std::lock_guard<std::mutex> g(held_->lock);
      auto it = held_->by_account.find(account_);
      if (it != held_->by_account.end() && --it->second == 0) held_->by_account.erase(it);
      held_.reset();
    }

    std::shared_ptr<Held> held_;
    std::string account_;
  };

  explicit AnswerGate(std::size_t per_account = kLargeAnswersPerAccount)
      : held_(std::make_shared<Held>()), per_account_(per_account) {}

  // A place for one large answer of the account (its address, compared as
  // given), or none while it already holds all of its places.
  std::optional<Pass> enter(std::string_view account) const {
    std::lock_guard<std::mutex> g(held_->lock);
    auto& n = held_->by_account[std::string(account)];
    if (n >= per_account_) return std::nullopt;
    ++n;
    return std::optional<Pass>(std::in_place, held_, std::string(account));
  }

 private:
  std::shared_ptr<Held> held_;
  std::size_t per_account_;
};

}  // namespace mirvak::davd
