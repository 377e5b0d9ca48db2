// Text and JSON helpers shared by the contact and calendar projections and
// the groupware filters: clipping of taken-over texts, the strict decimal
// readers of vCard and iCalendar numbers, the string walk behind the
// searchable texts, and the member order of built objects. Pure functions.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::jmap::groupware {

// The most bytes a text taken from a stored object keeps.
inline constexpr std::size_t kMaxText = 8192;

// White_Space trimmed at both ends, then cut to at most kMaxText bytes at a
// character boundary.
std::string clip(std::string_view s);
// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut(std::string_view s, std::size_t max);

// An optional "+" and one or more ASCII digits, nothing else, at most
// 18446744073709551615.
std::optional<std::uint64_t> read_unsigned(std::string_view s);
// An optional "+" or "-" and one or more ASCII digits, within 64 signed bits.
std::optional<std::int64_t> read_signed(std::string_view s);

// Appends every string inside `v`, each followed by one space: arrays in
// order, objects by ascending member name, the value of every "@type"
// member skipped; member names, numbers, booleans and null add nothing.
void collect_strings(const boost::json::value& v, std::string& out);

// An object's members as (name, JSON text of the value) in ascending byte
// order of their names, each value written by sorted_json.
using MemberTexts = std::vector<std::pair<std::string, std::string>>;
MemberTexts member_texts(const boost::json::object& o);

// A copy of `o` whose members, and those of every object inside it, stand
// in ascending byte order of their names.
boost::json::object sorted(const boost::json::object& o);

}  // namespace mirvak::jmap::groupware
