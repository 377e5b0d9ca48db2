// A parsed Sieve script: the command and test trees, the parser that builds
// them from script text (one error line on failure), and the checks of
// mailbox names, addresses, script names and flag lists shared with
// evaluation.
//
// Scripts come from users (ManageSieve, the admin and mail-rules APIs), so
// the parser bounds everything it does: script size, nesting depth of
// commands and tests, and the number of flags in a list.
//
// lib/sieve: the Sieve parser and evaluator. It may include core/ and mime/
// only.
#pragma once

#include "sieve/vars.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::sieve {

class MessageCtx;

// Largest script text parse accepts.
inline constexpr std::size_t kMaxScriptBytes = 1 << 20;
// Deepest command or test nesting.
inline constexpr int kMaxNesting = 64;
// Most flags in one list.
inline constexpr std::size_t kMaxFlags = 64;

enum class Comparator : std::uint8_t { Octet, AsciiCasemap, AsciiNumeric };
enum class MatchType : std::uint8_t { Is, Contains, Matches, Value, Count };
enum class RelOp : std::uint8_t { Gt, Ge, Lt, Le, Eq, Ne };
enum class AddressPart : std::uint8_t { All, LocalPart, Domain, User, Detail };
enum class EnvelopePart : std::uint8_t { From, To };

struct MatchArgs {
  Comparator comparator = Comparator::AsciiCasemap;
  MatchType match_type = MatchType::Is;
  RelOp relation = RelOp::Eq;  // meaningful with Value and Count only
  AddressPart address_part = AddressPart::All;
  bool operator==(const MatchArgs&) const = default;
};

struct BodyTransform {
  enum class Kind : std::uint8_t { Raw, Text, Content };
  Kind kind = Kind::Text;
  std::vector<std::string> content_types;  // Content only
  bool operator==(const BodyTransform&) const = default;
};

struct ZoneSpec {
  enum class Kind : std::uint8_t { Offset, Original, Local };
  Kind kind = Kind::Local;
  std::int64_t offset = 0;  // seconds east of UTC, Offset only
  bool operator==(const ZoneSpec&) const = default;
};

enum class DatePart : std::uint8_t {
  Year, Month, Day, Date, Julian, Hour, Minute, Second, Time, Iso8601, Std11, Zone, Weekday
};
// The date part named by text (ASCII case-insensitive), or the error line.
std::expected<DatePart, std::string> parse_date_part(std::string_view text);

struct Test {
  enum class Kind : std::uint8_t {
    True, False, Header, Address, Envelope, Exists, Date, CurrentDate, Body, HasFlag,
    StringTest, SizeOver, SizeUnder, Not, AnyOf, AllOf
  };
  Kind kind = Kind::True;
  MatchArgs match;
  std::vector<std::string> names;      // Header names, Address headers, Exists names, as written
  std::string header;                  // Date: the header name
  std::vector<EnvelopePart> parts;     // Envelope
  std::vector<vars::Template> sources; // StringTest
  std::vector<vars::Template> keys;
  ZoneSpec zone;                       // Date, CurrentDate
  DatePart date_part = DatePart::Year; // Date, CurrentDate
  BodyTransform transform;             // Body
  std::uint64_t limit = 0;             // SizeOver, SizeUnder
  std::vector<Test> tests;             // Not (one), AnyOf, AllOf
};

struct Vacation {
  std::string reason;  // as written, at most 8192 bytes
  std::uint32_t days = 7;
  std::optional<std::string> subject;
  std::optional<std::string> from;  // the address of :from
  std::vector<std::string> addresses;
  std::string from_phrase;  // the display name written before :from's address, if any

  // Why no automatic reply may answer this message (a bounce, another
  // automaton, list traffic), or nothing when it may.
  static std::optional<std::string_view> suppressed(const MessageCtx& msg);
  // True when a To or Cc field names the recipient's address or one of the
  // extra own addresses.
  bool addressed_to_me(const MessageCtx& msg, std::string_view address) const;
  bool operator==(const Vacation&) const = default;
};

enum class FlagOp : std::uint8_t { SetFlag, AddFlag, RemoveFlag };

struct Branch;

struct Action {
  enum class Kind : std::uint8_t {
    FileInto, Keep, Flags, Redirect, Set, Vacation, Discard, Stop, If, Include, Return, Global,
    Require
  };
  Kind kind = Kind::Keep;
  std::optional<std::vector<std::string>> file_flags;  // FileInto, Keep: ":flags"
  FlagOp op = FlagOp::SetFlag;                         // Flags
  std::vector<std::string> flags;                      // Flags
  vars::Template target;  // FileInto mailbox, Redirect address, Include name, Set value
  std::string name;       // Set: variable name, lower-cased
  std::vector<vars::Modifier> modifiers;  // Set, in written order
  sieve::Vacation vacation;               // Vacation
  std::vector<Branch> branches;           // If: the if branch, then each elsif
  std::vector<Action> else_actions;       // If
  bool global = false, once = false, optional = false;  // Include
  std::vector<std::string> names;         // Global, lower-cased
};

struct Branch {
  Test test;
  std::vector<Action> actions;
};

struct IncludeRef {
  std::string name;
  bool global = false;
  bool optional = false;
  bool operator==(const IncludeRef&) const = default;
};

struct Script {
  std::vector<Action> actions;
  bool uses_match_vars = false;

  // Every include named by a literal, depth first in script order.
  std::vector<IncludeRef> includes() const;
  // True when evaluation reads the decoded body text (a body test that is not :raw).
  bool needs_body_text() const;
};

// The script, or the one line that says why it does not parse.
std::expected<Script, std::string> parse(std::string_view text);

// Why a script does not parse, and the script line (from 1) where the
// parser stopped: the line of the offending character for lexical errors,
// else the line of the last token read.
struct ParseError {
  std::string message;
  std::size_t line = 1;
};
std::expected<Script, ParseError> parse_located(std::string_view text);

// The capabilities require accepts and the system advertises, in order.
const std::vector<std::string_view>& capabilities();

// Checks of names and addresses, at parse time on literals and at run time
// on expanded templates.
std::expected<void, std::string> validate_mailbox(std::string_view mailbox);
std::expected<void, std::string> validate_redirect_address(std::string_view address);
// A vacation :from: an address, or a display name and the address in angle
// brackets ("Alice <alice@example.org>", as RFC 5230 allows). The name holds
// no control character and no angle bracket; errors name ":from".
struct VacationFrom {
  std::string phrase;  // trimmed, without surrounding double quotes; may be empty
  std::string address;
};
std::expected<VacationFrom, std::string> parse_vacation_from(std::string_view text);
std::expected<void, std::string> validate_script_name(std::string_view name);
using vars::vars_name_ok;

// Flag lists: the words of every string, each once, in first-seen order.
std::vector<std::string> split_flag_keys(const std::vector<std::string>& list);
// The same, refusing words IMAP cannot carry and lists above 64 words.
std::expected<std::vector<std::string>, std::string> split_flag_list(
    const std::vector<std::string>& list);

// Display forms used in error lines: a string in double quotes and a
// character in single quotes, escaped.
std::string display_string(std::string_view s);
std::string display_char(char32_t c);

}  // namespace mirvak::sieve
