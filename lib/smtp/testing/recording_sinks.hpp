// Sinks for tests: record every message handed to them and answer with a
// configurable refusal.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "smtp/sinks.hpp"

namespace mirvak::smtp::testing {

// One recorded call, owning copies of its arguments. The methods below fill it by position, so the
// order of the fields matters. A field the called method has no value for stays empty, such as
// `account` for relayed mail.
struct SinkCall {
  std::string next_hop, account, sender;
  std::vector<std::string> rcpts;
  std::string message;
  // Set for mail the server made or passed on for an account or group.
  std::optional<SentFor> sent_for = std::nullopt;
};

// Serves as both sinks at once, so a test sees submitted and relayed mail in a single sequence, in
// the order recorded.
class RecordingSink : public SubmitSink, public RelaySink {
 public:
  // A failure text makes every later call fail with it; none: succeed.
  std::optional<std::string> fail;

  // The coroutine body runs only when awaited, so the viewed text must live until then; after that
  // the record has its own copies.
  boost::asio::awaitable<std::expected<std::string, std::string>> submit(
      std::string_view account, std::string_view sender, const std::vector<std::string>& rcpts,
      std::string_view message) override {
    co_return record({"", std::string(account), std::string(sender), rcpts, std::string(message)});
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> submit_via(
      std::string_view next_hop, std::string_view account, std::string_view sender,
      const std::vector<std::string>& rcpts, std::string_view message) override {
    co_return record({std::string(next_hop), std::string(account), std::string(sender), rcpts, std::string(message)});
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> submit_for(
      const SentFor& who, std::optional<std::string_view> next_hop, std::string_view sender,
      const std::vector<std::string>& rcpts, std::string_view message) override {
    // A missing next hop is recorded as an empty string, and the sender's identity goes to
    // `sent_for` instead of `account`.
    co_return record({next_hop ? std::string(*next_hop) : std::string(), "", std::string(sender), rcpts,
                      std::string(message), who});
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> relay(
      std::string_view next_hop, std::string_view sender, const std::vector<std::string>& rcpts,
      std::string_view message) override {
    co_return record({std::string(next_hop), "", std::string(sender), rcpts, std::string(message)});
  }

  // Returns a copy taken under the lock, so later calls cannot disturb a test reading it.
  std::vector<SinkCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Stores the call before looking at `fail`, so refused calls are recorded and numbered too:
  // after two refusals, the next success returns "q3".
  std::expected<std::string, std::string> record(SinkCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (fail) return std::unexpected(*fail);
    return "q" + std::to_string(calls_.size());
  }
  mutable std::mutex mu_;
  std::vector<SinkCall> calls_;
};

}  // namespace mirvak::smtp::testing
