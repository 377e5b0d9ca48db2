// The typed Email/query: a filter tree of conditions under AND/OR/NOT
// operators (at most 33 levels deep) and a list of sort comparators, parsed
// from the JSON arguments with the JMAP method errors for what the server
// does not support.
#pragma once

#include "store/store.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::jmap::query {

struct Cond {
  std::optional<std::string> in_mailbox;
  std::optional<std::vector<std::string>> in_mailbox_other_than;
  std::optional<std::int64_t> before, after;
  std::optional<std::uint64_t> min_size, max_size;
  std::optional<std::string> has_keyword, not_keyword;
  std::optional<bool> has_attachment;
  std::optional<std::string> text, from, to, cc, bcc, subject, body;
  std::optional<std::pair<std::string, std::optional<std::string>>> header;
};

enum class FilterOp { And, Or, Not };

struct Filter {
  // An operator node when `cond` is empty.
  FilterOp op = FilterOp::And;
  std::vector<Filter> conditions;
  std::unique_ptr<Cond> cond;
};

enum class SortProperty { ReceivedAt, Size, Subject, From, To, SentAt, HasKeyword, Relevance };

struct Comparator {
  std::optional<std::string> keyword;
  bool is_ascending = true;
  SortProperty property = SortProperty::ReceivedAt;
};

inline constexpr unsigned kMaxFilterDepth = 33;

std::expected<Filter, boost::json::value> parse_filter(const boost::json::value& value, unsigned depth);
// `sort` may be null (absent).
std::expected<std::vector<Comparator>, boost::json::value> parse_sort(const boost::json::value* sort);
// Whether deciding the filter reads message bodies (text, body, hasAttachment).
bool filter_reads_body(const Filter& filter);

boost::json::value invalid_args(std::string description);
boost::json::value unsupported_filter(std::string description);
// Logs the store error; the serverFail method error.
boost::json::value storage_error(store::StoreError error);

}  // namespace mirvak::jmap::query
