// The reader of DAV request bodies (PROPFIND, PROPPATCH, MKCOL, MKCALENDAR
// and the REPORT kinds): one streaming pass over the body with expat, no
// tree built, within fixed limits, giving one typed request or one error
// whose message the caller sends back.
//
// Refused: a DOCTYPE (so no entity is ever declared or expanded), undefined
// entities and bad character references, bodies over 1 MiB, more than 64
// open elements, 100,000 elements, 64 attributes on one element or 50,000
// hrefs, and anything that is not well-formed XML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::dav {

inline constexpr std::string_view kNsDav = "DAV:";
inline constexpr std::string_view kNsCalDav = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kNsCardDav = "urn:ietf:params:xml:ns:carddav";

inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::size_t kMaxTimezoneBytes = 65536;
inline constexpr std::size_t kMaxTextMatchBytes = 1024;
inline constexpr std::size_t kMaxAttributes = 64;
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxElements = 100000;
inline constexpr std::size_t kMaxHrefs = 50000;

struct PropName {
  std::string ns;
  std::string name;
  static PropName make(std::string_view ns, std::string_view name) {
    return PropName{std::string(ns), std::string(name)};
  }
  // "{ns}name": the dead-property key.
  std::string key() const { return "{" + ns + "}" + name; }
  friend bool operator==(const PropName&, const PropName&) = default;
};

struct PropRequest {
  enum class Kind { AllProp, NamesOnly, Prop };
  Kind kind = Kind::AllProp;
  // Prop: the names asked for; AllProp: the names of DAV:include.
  std::vector<PropName> names;
  bool wants(std::string_view ns, std::string_view name) const;
  friend bool operator==(const PropRequest&, const PropRequest&) = default;
};

// A query filter as it streamed past: the filter element and every element
// inside it with its attributes, and the text of each text-match. The query
// code turns it into its filter model.
struct FilterNode {
  std::string ns;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // text-match only
  std::vector<FilterNode> children;
  friend bool operator==(const FilterNode&, const FilterNode&) = default;
};

struct RawFilter {
  bool address_book = false;
  FilterNode root;
  friend bool operator==(const RawFilter&, const RawFilter&) = default;
};

struct Propfind {
  PropRequest props;
};
struct SyncCollection {
  std::optional<std::uint64_t> limit;
  PropRequest props;
  std::optional<std::string> sync_token;
};
struct Multiget {
  PropRequest props;
  std::vector<std::string> hrefs;
};
struct MakeCollection {
  std::vector<std::string> components;
  std::optional<std::string> display_name;
};
struct PropertyUpdate {
  std::vector<std::pair<PropName, std::string>> set;
  std::vector<PropName> remove;
};
struct Query {
  std::optional<std::uint64_t> limit;
  PropRequest props;
  RawFilter filter;
  std::optional<std::string> timezone;
};
struct FreeBusyQuery {
  std::string start;
  std::string end;
};

using DavRequest =
    std::variant<Propfind, SyncCollection, Multiget, MakeCollection, PropertyUpdate, Query, FreeBusyQuery>;

struct DavXmlError {
  enum class Kind {
    Doctype,
    EntityReference,
    SizeLimit,
    NestingLimit,
    ElementLimit,
    HrefLimit,
    Syntax,
    UnsupportedRoot,
    UnsupportedFilterElement,
    UnsupportedCollation,
    FilterLimit,
    IncompleteFreeBusy,
    EmptyBody,
  };
  Kind kind;
  std::string message;  // the display text, sent to the client
};

std::variant<DavRequest, DavXmlError> parse_request(std::string_view body);

}  // namespace mirvak::dav
