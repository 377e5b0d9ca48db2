// The path grammar of the DAV tree under "/dav" and the hrefs the server
// writes. Pure functions.
//
//   /dav                                       the root
//   /dav/principals/ACCOUNT                    a principal
//   /dav/calendars/ACCOUNT[/COLLECTION[/OBJECT.ics]]
//   /dav/addressbooks/ACCOUNT[/COLLECTION[/OBJECT.vcf]]
//
// Every segment is percent-decoded; a segment that decodes to nothing, "."
// or "..", or holds "/", "\" or NUL is refused, so a decoded path names
// exactly the resource its segments say.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/dav/dav.hpp"

namespace mirvak::dav {

using store::dav::DavKind;

inline constexpr std::size_t kMaxPathBytes = 4096;

// "calendars" / "addressbooks".
std::string_view kind_segment(DavKind kind);
// ".ics" / ".vcf".
std::string_view kind_suffix(DavKind kind);

struct DavUrl {
  enum class Type { Root, PrincipalPath, Home, Collection, Object };
  Type type = Type::Root;
  DavKind kind = DavKind::Calendar;  // Home, Collection, Object
  std::string account;               // all but Root
  std::string collection;            // Collection, Object
  std::string segment;               // Object: the last segment, decoded
  std::string name;                  // Object: the segment less the kind's suffix
  friend bool operator==(const DavUrl&, const DavUrl&) = default;
};

struct PathError {
  enum class Kind { NotDav, UnsafeSegment, TooLong, Unknown };
  Kind kind = Kind::Unknown;
  std::string segment;  // UnsafeSegment: the decoded text
  friend bool operator==(const PathError&, const PathError&) = default;
};

std::variant<DavUrl, PathError> parse_path(std::string_view path);
// The decoded segment, or UnsafeSegment.
std::variant<std::string, PathError> safe_segment(std::string_view raw);
// "%XX" with two hex digits becomes its byte; any other "%" stays; invalid
// UTF-8 in the result becomes U+FFFD. Never fails.
std::string percent_decode(std::string_view raw);
// Keeps letters, digits and - . _ ~ ! $ & ' ( ) * + , : ; = @; every other
// byte is %XX in upper-case hex.
std::string percent_encode(std::string_view text);
// "/dav/<kind>/<account>/<collection>/<name><suffix>", each part encoded.
std::string object_href(DavKind kind, std::string_view account, std::string_view collection,
                        std::string_view name);
// "/dav/<kind>/<account>/<collection>/".
std::string collection_href(DavKind kind, std::string_view account, std::string_view collection);
// "/dav/principals/<account>/".
std::string principal_href(std::string_view account);
// Whether a stored name can be written as a path segment.
bool is_dav_addressable(std::string_view name);

}  // namespace mirvak::dav
