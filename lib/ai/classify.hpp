// Mail classification: an advisory category for a delivered message. The
// model behind the gateway is asked first, within the gateway's budget; when
// it cannot answer, may not be asked, or answers something that is not a
// category, a local keyword heuristic decides. Never fails.
#pragma once

#include "ai/gateway.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::ai::classify {

class Category {
 public:
  enum Value : std::uint8_t { Personal, Transactional, Promotional, Social, Junk };
  constexpr Category(Value v = Personal) : value_(v) {}
  constexpr operator Value() const { return value_; }
  // "personal", "transactional", "promotional", "social", "junk".
  std::string_view name() const;
  // The category a model's answer names by its first word ("spam" is Junk):
  // quotes and backticks around it, a trailing full stop or colon, and
  // capital letters are allowed. Anything else gives nothing.
  static std::optional<Category> parse(std::string_view answer);

 private:
  Value value_;
};

enum class ClassSource { Model, Heuristic };
std::string_view source_name(ClassSource source);  // "model", "heuristic"

struct Classification {
  Category category;
  ClassSource source = ClassSource::Heuristic;
  friend bool operator==(const Classification&, const Classification&) = default;
};

// What the classifier looks at; every view borrowed for the call.
struct MailFeatures {
  std::string_view subject;
  std::string_view from;
  std::string_view body;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // (name, value), in order
  std::uint8_t junk_allowance = 0;  // junk phrases tolerated before Junk
};

// How many of the phrases occur at least once in the haystack (bytes
// compared exactly; plain substrings, not words).
std::size_t count_hits(std::string_view haystack, std::span<const std::string_view> phrases);

// The local keyword heuristic.
Category heuristic(const MailFeatures& features);

// The user message for the model: the message's parts, each cut short,
// between marker lines that say the text between them is data.
std::string prompt(const MailFeatures& features);

// The heuristic category, replaced by the model's when the gateway answers
// with a category.
boost::asio::awaitable<Classification> classify(Gateway& gateway, std::string tenant, std::string account,
                                                std::optional<ExternalConsent> consent, const MailFeatures& features);

}  // namespace mirvak::ai::classify
