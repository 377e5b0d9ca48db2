// The JSContact Card (RFC 9553) a stored vCard shows JMAP clients: built
// from the vCard text (a pure function of it, which the readers keep per
// entity tag) and never written back. Pure
// functions; the output is bounded whatever the input (texts of at most
// 8192 bytes, at most 64 entries per map, inline media data never copied).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::ical {
struct Component;
}

namespace mirvak::jmap::jscontact {

// The card of the first VCARD of the stored bytes (invalid UTF-8 replaced
// by U+FFFD first); none when the text does not parse as vCard.
std::optional<boost::json::object> vcard_to_jscontact(std::string_view data);
// The card of one parsed VCARD.
boost::json::object project(const ical::Component& vcard);
// Every string of the card (collect_strings), for the "text" filter.
std::string searchable(const boost::json::object& card);
// The text of one filterable card property ("name", "name/given",
// "email", ...); none for other names or when the card lacks the data.
std::optional<std::string> field_text(const boost::json::object& card, std::string_view name);

// The pieces of a structured value between unescaped separators; a
// backslash and the character after it stay in the piece as written.
std::vector<std::string> split_on(std::string_view text, char sep);

}  // namespace mirvak::jmap::jscontact
