// A push bus for tests: records every notice subject offered to it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/store.hpp"

namespace mirvak::store::testing {

class RecordingBus : public PushBus {
 public:
  bool offer(std::string subject) noexcept override {
    std::lock_guard lock(mu_);
    subjects_.push_back(std::move(subject));
    return true;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return subjects_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> subjects_;
};

}  // namespace mirvak::store::testing
