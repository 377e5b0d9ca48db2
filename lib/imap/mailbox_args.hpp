// Arguments of the mailbox commands and the text of their responses: LIST
// (with LIST-EXTENDED selection and RETURN options and LIST-STATUS), the
// LIST pattern matcher, STATUS items and the STATUS response, and CREATE
// with a special-use list. Pure functions without input or output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::imap {

// ---- STATUS ---------------------------------------------------------------

// The STATUS items, in the order that indexes StatusValues.
enum class StatusItem { Messages, Recent, Uidnext, Uidvalidity, Unseen, Highestmodseq, Size, Deleted };

// The item named by the word in any ASCII case; none for any other word.
std::optional<StatusItem> parse_status_item(std::string_view word);
// The item's upper-case name.
std::string_view status_item_name(StatusItem item);

// One counter per item kind; unrequested ones are never shown.
struct StatusValues {
  std::array<std::uint64_t, 8> counters{};
  std::uint64_t& operator[](StatusItem i) { return counters[static_cast<std::size_t>(i)]; }
  std::uint64_t operator[](StatusItem i) const { return counters[static_cast<std::size_t>(i)]; }
};

struct StatusRequest {
  std::string mailbox;            // as the client wrote it, unquoted
  std::vector<StatusItem> items;  // in the client's order, duplicates kept
};
// The STATUS argument text; the error is the text after "BAD ".
std::variant<StatusRequest, std::string> parse_status_request(std::string_view args);

// "* STATUS <name> (<ITEM n> ...)" CRLF; `name` is the wire form, written
// as a quoted string or (8-bit octets) a literal.
std::string status_response(std::string_view name, const std::vector<StatusItem>& items,
                            const StatusValues& values);

// ---- LIST -----------------------------------------------------------------

struct ListRequest {
  std::string reference;
  std::vector<std::string> patterns;  // never empty after a successful parse
  std::optional<std::vector<StatusItem>> status_items;
  bool select_subscribed = false;
  bool recursive_match = false;
  bool return_subscribed = false;
};
// The LIST argument text; the error is the text after "BAD ".
std::variant<ListRequest, std::string> parse_list_command(std::string_view args);

// Whether the whole name matches the whole pattern: "*" matches any run,
// "%" any run without "/", every other character itself. A match that
// would take more than kListMatchStepCap steps counts as no match, so a
// hostile pattern cannot pin a thread.
inline constexpr std::uint64_t kListMatchStepCap = 200000;
bool list_matches(std::string_view pattern, std::string_view name);
// list_matches, and for a name that is "inbox" in any case also the
// upper-cased pattern against it (so "inbox" and "INB*" select INBOX).
bool list_name_matches(std::string_view pattern, std::string_view name);

// ---- CREATE ---------------------------------------------------------------

struct CreateArgs {
  std::string name;
  std::vector<std::string> uses;  // special-use attributes as written
};
// The CREATE argument text; the error is the text after "BAD ".
std::variant<CreateArgs, std::string> parse_create_args(std::string_view args);

// The stored role word of a special-use attribute in any ASCII case
// ("\Sent" -> "sent"); none for attributes without a role.
std::optional<std::string_view> role_for_use_attribute(std::string_view attribute);

// ---- Shared scanning ------------------------------------------------------

// The index of the ")" that closes the "(" at `open`, skipping parentheses
// inside double-quoted strings (where a backslash escapes the next
// character); none when the text ends first.
std::optional<std::size_t> closing_paren(std::string_view text, std::size_t open);

}  // namespace mirvak::imap
