// The at-rest transform as the Store sees it: an interface that the at-rest
// encryption component implements and start-up installs once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::store {

// A message's own identifier and the identifiers it refers to, as the
// threading code extracts them (empty when threading is off).
struct MessageIds {
  std::optional<std::string> message_id;
  std::vector<std::string> parents;
  // message_id (when present), then the parents, each byte-distinct
  // identifier once, in that order; the views borrow from this object.
  std::vector<std::string_view> all() const {
    std::vector<std::string_view> out;
    out.reserve(parents.size() + 1);
    auto add = [&out](std::string_view id) {
      for (std::string_view seen : out)
        if (seen == id) return;
      out.push_back(id);
    };
    if (message_id) add(*message_id);
    for (const std::string& p : parents) add(p);
    return out;
  }
  friend bool operator==(const MessageIds&, const MessageIds&) = default;
};

// A refusal by the transform: its text, and whether it is permanent. It
// displays as the text alone. The write path turns it into a Policy
// StoreError with the same text and permanence.
class AtRestError {
 public:
  static AtRestError temporary(std::string text) { return {std::move(text), false}; }
  static AtRestError permanent_refusal(std::string text) { return {std::move(text), true}; }

  const std::string& text() const { return text_; }
  bool permanent() const { return permanent_; }
  std::string to_string() const { return text_; }

 private:
  AtRestError(std::string text, bool permanent) : text_(std::move(text)), permanent_(permanent) {}
  std::string text_;
  bool permanent_;
};

// Implemented outside the store; shared by reference counting and used from
// any task concurrently.
class AtRest {
 public:
  virtual ~AtRest() = default;

  // The form in which a message is to be stored: nullopt keeps the raw
  // bytes, a value replaces them, an error refuses the message. `raw` must
  // stay valid until the returned awaitable completes.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, AtRestError>> transform(
      std::string tenant, std::string account, std::string_view raw, MessageIds ids) = 0;

  // True when this account's stored bodies are opaque to the server
  // (encrypted to keys it does not hold).
  virtual boost::asio::awaitable<bool> opaque_for(std::string tenant, std::string account) = 0;
};

}  // namespace mirvak::store
