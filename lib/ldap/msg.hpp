// LDAP protocol messages: the four requests the client sends (simple bind,
// search, unbind, StartTLS), the parser of the responses it reads, and the
// search-filter language of the configuration with its "%u" placeholder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ldap/ber.hpp"

namespace mirvak::ldap {

struct LdapResult {
  std::int64_t code = 0;
  std::string matched_dn;
  std::string diagnostic;
  friend bool operator==(const LdapResult&, const LdapResult&) = default;
};

struct Entry {
  std::string dn;
  // Attribute types lower-cased in ASCII, values raw, both in the order received.
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;

  // The first value of the first attribute named `name` (any case), when it
  // is UTF-8.
  std::optional<std::string> first(std::string_view name) const;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// At most this many attributes per entry and values per attribute are kept.
inline constexpr std::size_t kMaxAttrs = 256;
inline constexpr std::size_t kMaxValues = 256;

struct Response {
  enum class Kind { Bind, SearchEntry, SearchDone, Extended, SearchReference, Other };
  Kind kind = Kind::Other;
  LdapResult result;       // Bind, SearchDone, Extended
  Entry entry;             // SearchEntry
  std::uint8_t tag = 0;    // Other
  // Structured debug rendering, e.g. Bind(LdapResult { code: 49, ... }).
  std::string debug() const;
};

struct Message {
  std::int64_t id = 0;
  Response response;
};

// A value in a filter: literal bytes or the login-name placeholder.
struct Value {
  bool placeholder = false;
  std::string literal;
  static Value lit(std::string s) { return Value{false, std::move(s)}; }
  static Value ph() { return Value{true, {}}; }
  friend bool operator==(const Value&, const Value&) = default;
};


struct Filter {
  enum class Kind { And, Or, Not, Equality, Present, Substrings };
  Kind kind = Kind::Present;
  std::vector<Filter> members;  // And, Or (one or more), Not (exactly one)
  std::string attr;             // lower-cased
  Value value;                  // Equality
  std::optional<Value> initial; // Substrings
  std::vector<Value> any;
  std::optional<Value> final_;

  // Appends the BER form; placeholders are written as `subst`, raw.
  void encode(Writer& w, std::string_view subst) const;
  bool has_placeholder() const;
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct FilterParseError {
  std::string text;
  const std::string& message() const { return text; }
};

std::expected<Filter, FilterParseError> parse_filter(std::string_view text);

std::string bind_request(std::int64_t id, std::string_view dn, std::string_view password);
std::string search_request(std::int64_t id, std::string_view base, std::int64_t scope,
                           const Filter& filter, std::string_view subst,
                           const std::vector<std::string>& attrs, std::int64_t size_limit,
                           std::int64_t time_limit);
std::string unbind_request(std::int64_t id);
std::string starttls_request(std::int64_t id);

// The bytes of exactly one LDAPMessage.
std::expected<Message, BerError> parse_response(std::string_view bytes);

}  // namespace mirvak::ldap
