// The filter of a CalDAV calendar-query or a CardDAV addressbook-query as a
// tree (comp-filter, prop-filter, param-filter, text-match, time-range,
// is-not-defined), and the builder that checks the filter grammar, the
// collations and match types that can be evaluated, and the size limits
// while the elements are fed to it in document order. Pure: no input or
// output. Evaluation against stored objects is davd/filter.hpp.
//
// Limits: 128 elements inside one filter, 16 filter elements open at once,
// 1024 bytes of text in one text-match. Anything refused ends the request
// with one DavXmlError: an unsupported element or match type, an
// unsupported collation (both answered with a precondition), or a limit
// (answered 400).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dav/xml.hpp"

namespace mirvak::dav {

inline constexpr std::size_t kMaxFilterElements = 128;
inline constexpr std::size_t kMaxFilterDepth = 16;

enum class Collation { Octet, AsciiCasemap, UnicodeCasemap };
enum class MatchType { Contains, Equals, StartsWith, EndsWith };

// "i;octet", "i;ascii-casemap", "i;unicode-casemap" (surrounding white
// space ignored, ASCII case ignored); none for anything else.
std::optional<Collation> parse_collation(std::string_view text);
// "contains", "equals", "starts-with", "ends-with" (same reading).
std::optional<MatchType> parse_match_type(std::string_view text);
// A test attribute: "anyof" true, "allof" false, absent or other: the default.
bool test_of(std::optional<std::string_view> value, bool default_value);

struct TextMatch {
  std::string text;  // as the request carried it, at most 1024 bytes
  bool negate = false;
  Collation collation = Collation::AsciiCasemap;
  MatchType match_type = MatchType::Contains;
  friend bool operator==(const TextMatch&, const TextMatch&) = default;
};

// Raw attribute values; read when the filter is evaluated (an unreadable
// or absent bound is open).
struct TimeRange {
  std::optional<std::string> start;
  std::optional<std::string> end;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct ParamFilter {
  std::string name;                     // as written; empty when absent
  std::optional<TextMatch> text_match;  // a later one replaces an earlier one
  bool is_not_defined = false;
  friend bool operator==(const ParamFilter&, const ParamFilter&) = default;
};

struct PropFilter {
  std::string name;
  std::vector<TextMatch> text_matches;  // document order
  std::vector<ParamFilter> params;      // document order
  std::optional<TimeRange> time_range;
  bool is_not_defined = false;
  bool anyof = false;  // how text-matches and param-filters combine
  friend bool operator==(const PropFilter&, const PropFilter&) = default;
};

struct CompFilter {
  std::string name;
  std::vector<PropFilter> props;
  std::vector<CompFilter> comps;
  std::optional<TimeRange> time_range;
  bool is_not_defined = false;
  // Whether this comp-filter can exclude anything: a bare VCALENDAR or
  // VCARD comp-filter cannot.
  bool constrains() const;
  friend bool operator==(const CompFilter&, const CompFilter&) = default;
};

struct Filter {
  std::vector<CompFilter> comps;  // CalDAV: the top-level comp-filters
  std::vector<PropFilter> props;  // CardDAV: the top-level prop-filters
  bool carddav = false;           // the filter is matched as a CardDAV one
  bool anyof = false;             // CardDAV test: true anyof, false allof
  // Whether the filter can exclude any object; when not, every object
  // matches and none needs reading.
  bool is_narrowing() const;
  friend bool operator==(const Filter&, const Filter&) = default;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The attributes a filter element may carry, found by local name (the part
// after the last ':', ASCII case ignored) among the first 64; first wins.
struct ElemAttrs {
  std::optional<std::string> name, test, collation, negate_condition, match_type, start, end;
  static ElemAttrs read(const Attributes& attributes);
};

// Fed in document order: begin at the filter element, open and close for
// every element inside it, text for the character data of a text-match.
class FilterBuilder {
 public:
  void begin(std::string_view ns, const Attributes& attributes);
  std::optional<DavXmlError> open(std::string_view ns, std::string_view local, const Attributes& attributes);
  std::optional<DavXmlError> close();
  // Character data inside the filter: appended to the innermost open
  // text-match (ignored elsewhere); past 1024 bytes it is refused.
  std::optional<DavXmlError> text(std::string_view chunk);
  // The filter; frames still open are dropped. `address_book`: the request
  // was an addressbook-query, so the filter is matched as a CardDAV one
  // whatever namespace its filter element was written in.
  Filter finish(bool address_book) &&;

 private:
  struct Leaf {};
  using Frame = std::variant<CompFilter, PropFilter, ParamFilter, TextMatch, Leaf>;
  Filter filter_;
  std::vector<Frame> frames_;
  std::size_t elements_ = 0;
};

// The filter of a parsed query body (the tree dav/xml.hpp keeps), built in
// document order; the first refusal is the result.
std::expected<Filter, DavXmlError> build_filter(const RawFilter& raw);

}  // namespace mirvak::dav
