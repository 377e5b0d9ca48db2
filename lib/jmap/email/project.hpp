// Email/get's projection of one stored message into a JMAP Email object.
#pragma once

#include "mime/message.hpp"
#include "store/mailboxes/message_rows.hpp"

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {
class JsonWriter;
}

namespace mirvak::jmap::email {

enum class Form : std::uint8_t { Raw, Text, Addresses, GroupedAddresses, MessageIds, Date, URLs };

// One requested property: the text as requested (the output member's key)
// and, for a "header:" property, the field name, the form and "all".
struct Property {
  std::string text;
  bool header = false;
  std::string field;
  Form form = Form::Raw;
  bool all = false;
};

// A "header:{name}[:as{Form}][:all]" property text parsed; none when it is
// not one (no name, a name with characters outside visible ASCII or ":", an
// unknown, repeated or second form, a repeated ":all").
std::optional<Property> header_property(std::string_view text);

struct FetchOptions {
  bool text_values = false;
  bool html_values = false;
  bool all_values = false;
  std::size_t max_value_bytes = 1048576;
};

// The resolved list (always starting with "id"), or the first unknown text.
std::expected<std::vector<Property>, std::string> resolve_properties(
    const std::optional<std::vector<std::string>>& requested);
std::expected<std::vector<std::string>, std::string> resolve_body_properties(
    const std::optional<std::vector<std::string>>& requested);
// Whether any property needs the stored octets.
bool needs_body(const std::vector<Property>& properties);

// The parsed message, or none after a contained parser failure (counted and
// logged). `raw` must outlive the result.
std::optional<mime::Message> parse_contained(std::string_view raw);

struct SummaryView;  // summary_view.hpp

// One Email object. `mailbox` is the Mailbox id of the mailbox it is in
// (empty when not asked for). `raw` and `parsed` are absent when the octets
// were not fetched or could not be read. With `view` (summary_view.hpp) the
// Subject, address fields and Date come from it instead of the parsed message.
boost::json::value build(const store::MessageRow& row, std::string_view id, std::string_view mailbox,
                         const std::optional<std::string>& raw, const mime::Message* parsed,
                         const std::vector<Property>& properties, const FetchOptions& options,
                         const std::vector<std::string>& body_properties, const SummaryView* view = nullptr,
                         boost::json::storage_ptr sp = {});

// "bodyValues" as build gives it (members in name order at every depth),
// written on into `w`; {} without a parsed message.
void write_body_values(core::JsonWriter& w, const mime::Message* parsed, const FetchOptions& options);
// A message whose "bodyValues" by these options are those of its one text
// part read in place (mime::text_leaf): that part; none when the message has
// to be parsed for them.
std::optional<mime::TextLeaf> text_leaf_values(std::string_view raw, const FetchOptions& options);
// The same "bodyValues" as write_body_values gives for the parsed message.
void write_body_values(core::JsonWriter& w, const mime::TextLeaf& leaf, const FetchOptions& options);

// Every run of White_Space made one space, none at either end.
std::string unfold(std::string_view text);
// The bytes of a raw header value as UTF-8 (invalid sequences as U+FFFD),
// trailing CR and LF removed.
std::string raw_header_value(std::string_view value);
// The value of one header field in one form.
boost::json::value one_header(std::string_view raw_value, Form form);

// The searchable text of a message: its text body parts, then its HTML body
// parts without markup, each followed by a space; at most 262144 bytes.
std::string preview_full(const mime::Message& message);

}  // namespace mirvak::jmap::email
