// Configuration from environment variables.
//
// mirvakd reads no configuration file: every setting is a MIRVAK_... variable
// read once at start-up. This header gives the pieces to do that as data:
//
//   * `Source`: where the variables come from: a snapshot of the process
//     environment in production, a plain map in tests.
//   * `get` and `env_or`: the two basic reads. A value that is not valid
//     UTF-8 counts as unset; a variable set to the empty text is set here
//     (the programs remove the settings set empty from their environment at
//     the start, env_check.hpp's unset_blank_settings, so that they read as
//     unset there).
//   * Pure parsers for the value kinds: numbers, host:port addresses, lists.
//   * `Var`: one declared variable (name, kind, default, accepted words,
//     what to do with a value that is not accepted, help). A program lists its
//     variables in one table and calls `read` once; the resulting `Config`
//     holds typed values plus the warnings and errors to report.
//
// Rules every declaration follows (overridable per variable):
//   * An unset variable takes the default text, parsed by the same rules; a
//     variable without a default stays unset.
//   * A value that is not accepted (unknown word, number that does not parse)
//     leaves the variable at its safe value: `fallback` when declared, else
//     the default. Depending on `on_bad` this is silent, a warning naming the
//     variable and the accepted words, or an error that ends start-up.
//
// Example table:
//
//   constexpr env::Word kTraceWords[] = {
//       {"off", 0}, {"on", 1}, {"private", 1}, {"full", 2}};
//   constexpr env::Var kVars[] = {
//       {.name = "MIRVAK_SMTP_ADDR", .kind = env::Kind::address,
//        .default_text = "127.0.0.1:2525", .help = "inbound SMTP listener"},
//       {.name = "MIRVAK_SUBMISSION_TRACE", .kind = env::Kind::word,
//        .default_text = "off", .help = "trace header on submitted mail",
//        .words = kTraceWords,
//        .message = "MIRVAK_SUBMISSION_TRACE is not one of off|private|full; "
//                   "no submission trace header will be written"},
//   };
//   env::Config cfg = env::read(env::Source::process(), kVars);
//   env::log_issues(cfg, "mirvakd");          // warnings at WARN level
//   if (auto* e = cfg.first_error()) return fail(e->message);
//   auto trace = cfg.mode<TraceMode>("MIRVAK_SUBMISSION_TRACE");
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::core::env {

// ---------------------------------------------------------------------------
// Source

// An immutable set of variables. Cheap to copy (shared snapshot).
class Source {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Source();  // no variables at all
  explicit Source(Map vars);
  Source(std::initializer_list<std::pair<const std::string, std::string>> vars);

  // A snapshot of the process environment, taken now.
  static Source process();

  // The bytes of a variable as set (possibly not UTF-8), or nullopt.
  std::optional<std::string_view> raw(std::string_view name) const;
  // The names of the variables set that begin with `prefix`, in byte order.
  std::vector<std::string> names(std::string_view prefix = {}) const;

 private:
  std::shared_ptr<const Map> vars_;
};

// The value when the variable is set and valid UTF-8 (the empty text
// included); nullopt otherwise.
std::optional<std::string> get(const Source& env, std::string_view name);

// The value when set and valid UTF-8 (the empty text included), else a copy
// of `fallback`. Never fails.
std::string env_or(const Source& env, std::string_view name, std::string_view fallback);

// ---------------------------------------------------------------------------
// Pure parsers

// Decimal integers: ASCII digits only, no blanks, at most one leading "+"
// (when `plus`), and for signed numbers one leading "-"; the value must fit in
// `bits` (8, 16, 32 or 64). Error texts:
//   "cannot parse integer from empty string", "invalid digit found in string",
//   "number too large to fit in target type",
//   "number too small to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, unsigned bits = 64,
                                                         bool plus = true);
std::expected<std::int64_t, std::string> parse_signed(std::string_view text, unsigned bits = 64,
                                                      bool plus = true);
// parse_unsigned for 64 bits with an optional "+", without the error text.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// A host and port. `host` is kept without brackets.
struct HostPort {
  enum class Family : std::uint8_t { name, ipv4, ipv6 };
  std::string host;
  std::uint16_t port = 0;
  Family family = Family::name;

  bool is_ip() const { return family != Family::name; }
  // "host:port", with brackets around an IPv6 address: "[::1]:25".
  std::string to_string() const;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host:port", "1.2.3.4:port" or "[v6]:port". The port is a decimal number
// from 0 to 65535 (digits only); an IPv6 address must be in
// brackets; a host name is ASCII letters, digits, "-", "_" and ".". Whether a
// name exists is left to resolution. Error text on failure:
// "invalid socket address syntax".
std::expected<HostPort, std::string> parse_host_port(std::string_view text);
// As above, but the host must be an IPv4 or IPv6 literal (no names).
std::expected<HostPort, std::string> parse_socket_addr(std::string_view text);

struct ListOptions {
  bool lower = false;                // ASCII-lower-case each item
  bool strip_trailing_dots = false;  // "example.org." -> "example.org"
  bool required = false;             // an empty list is not accepted
};
// Split at ",", trim white space around each item, drop empty items, keep order.
std::vector<std::string> parse_list(std::string_view text, ListOptions options = {});

// How a text is compared with the accepted words (and read as a number).
enum class Match : std::uint8_t {
  exact,          // byte for byte, case-sensitive, no trimming
  trimmed,        // leading and trailing white space removed
  trimmed_lower,  // trimmed, then ASCII letters lower-cased
};
std::string normalise(std::string_view text, Match match);

// A text written as a quoted, escaped string, as error messages quote what
// they refuse: "abc" -> "\"abc\"", a newline -> "\n", other controls -> \u{..}.
std::string debug_quote(std::string_view text);

// ---------------------------------------------------------------------------
// Declarations

enum class Kind : std::uint8_t {
  text,      // any text, unchanged (after `match`)
  word,      // one of `words`; the value is the word's number (a mode)
  number,    // integer per `number`; `words` may name numbers ("off" -> 0)
  address,   // host:port per `address`
  duration,  // unsigned integer count of `unit`
  list,      // comma-separated per `list`
  path,      // a file system path, unchanged
};

enum class OnBad : std::uint8_t {
  silent,  // use the safe value without a message
  warn,    // use the safe value and report a warning
  fail,    // report an error that ends start-up (the safe value is still set)
};

enum class Unit : std::uint8_t { milliseconds, seconds, days };

enum class AddressSyntax : std::uint8_t {
  host_port,  // names allowed (listeners: names are resolved when binding)
  ip_port,    // IPv4 or IPv6 literal only (e.g. a resolver address)
};

struct NumberSyntax {
  bool is_signed = false;
  std::uint8_t bits = 64;
  bool plus = true;  // one leading "+" allowed
};

struct Word {
  std::string_view text;  // compared after `match` normalisation
  std::int64_t value;     // the mode (word kind) or number (number kind)
};

struct Field {
  std::string_view key;
  std::string_view value;
};

// Word sets that recur among the start-up switches (exact, case-sensitive
// unless the variable says otherwise; the value 1 is on, 0 off).
inline constexpr Word kWordsOn[] = {{"on", 1}};  // only "on" switches it on
inline constexpr Word kWordsOnTrue1[] = {{"1", 1}, {"true", 1}, {"on", 1}};
inline constexpr Word kWordsOff[] = {{"off", 0}};  // only "off" switches it off
inline constexpr Word kWordsOffFalse0[] = {{"0", 0}, {"false", 0}, {"off", 0}};
inline constexpr Word kWordsYesNo[] = {{"1", 1},  {"on", 1},  {"yes", 1}, {"true", 1},
                                       {"0", 0},  {"off", 0}, {"no", 0},  {"false", 0}};
// With `on_bad = OnBad::silent`, the first two read "anything else is off"
// (fallback 0), the next two "anything else is on" (fallback 1).

// One declared variable. Aggregate: declare with designated initialisers, in
// this member order.
struct Var {
  std::string_view name;
  Kind kind = Kind::text;
  // Used when the variable is unset or not UTF-8 (and when empty, with
  // `empty_is_unset`). nullopt: such a variable stays unset. A default that
  // is not an accepted word stands for `fallback` (then required).
  std::optional<std::string_view> default_text = std::nullopt;
  std::string_view help = {};

  Match match = Match::exact;
  // The empty text (after `match`) counts as unset.
  bool empty_is_unset = false;
  std::span<const Word> words = {};
  NumberSyntax number = {};
  Unit unit = Unit::seconds;
  AddressSyntax address = AddressSyntax::host_port;
  ListOptions list = {};

  OnBad on_bad = OnBad::warn;
  // Safe value of a value that is not accepted (mode, number or duration
  // count). nullopt: the default (or unset, without a default).
  std::optional<std::int64_t> fallback = std::nullopt;
  // Texts, compared exactly as read, that give the safe value silently
  // although they are not accepted words (e.g. "" and "off" of a mode whose
  // only accepted words switch something on).
  std::span<const std::string_view> quiet = {};
  // The warning or error text. Empty: a generated text that names the
  // variable and what it accepts. Placeholders: {name}, {value} (the text as
  // read, or normalised with `value_normalised`), {value:?} (quoted),
  // {words}, {error} (the parser's error), {safe} (the value used instead).
  std::string_view message = {};
  // The `value` field of the warning holds the normalised text.
  bool value_normalised = false;
  // Extra fields of the warning.
  std::span<const Field> fields = {};
};

// ---------------------------------------------------------------------------
// Values

struct Mode {
  std::int64_t value = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
};

struct Duration {
  std::uint64_t count = 0;
  Unit unit = Unit::seconds;

  // Conversions saturate at the largest unsigned 64-bit value.
  std::uint64_t seconds() const noexcept;       // milliseconds round down
  std::uint64_t milliseconds() const noexcept;
  std::chrono::milliseconds chrono() const noexcept;  // saturates at its max
  friend bool operator==(const Duration&, const Duration&) = default;
};

using Value = std::variant<std::monostate,            // unset
                           std::string,               // text, path
                           Mode,                      // word
                           std::uint64_t,             // unsigned number
                           std::int64_t,              // signed number
                           HostPort,                  // address
                           Duration,                  // duration
                           std::vector<std::string>>; // list

enum class Outcome : std::uint8_t {
  unset,      // not set and no default
  defaulted,  // not set (or empty with empty_is_unset): the default
  ok,         // set and accepted
  quiet,      // not accepted; safe value, no message
  warned,     // not accepted; safe value and a warning
  failed,     // not accepted; an error (start-up should end)
};

// A warning or an error about one variable.
struct Issue {
  std::string name;     // the variable
  std::string message;  // the text to log or to end start-up with
  std::string value;    // the `value` field: the text that was refused
  std::vector<std::pair<std::string, std::string>> fields;  // extra fields
  bool fatal = false;
};

struct Setting {
  const Var* var = nullptr;
  std::optional<std::string> read;  // the text as read (UTF-8), nullopt when unset
  Value value;
  Outcome outcome = Outcome::unset;

  bool has_value() const { return !std::holds_alternative<std::monostate>(value); }
  // What `env_or(name, default)` gives: the text as read, else the default
  // text, else the empty text.
  std::string_view text_or_default() const;
};

// Read one variable. Appends its warning or error (if any) to `issues`.
Setting read_var(const Source& env, const Var& var, std::vector<Issue>* issues = nullptr);

// The typed result of reading a table. Accessors take a declared name; a name
// that is not declared is a programming error and stops the process with a
// message.
class Config {
 public:
  Config() = default;

  const Setting& setting(std::string_view name) const;
  bool contains(std::string_view name) const;  // declared?
  bool has(std::string_view name) const;       // declared and holding a value

  template <class T>
  const T* get(std::string_view name) const {
    return std::get_if<T>(&setting(name).value);
  }

  // Text or path; the empty text when unset.
  std::string_view text(std::string_view name) const;
  std::optional<std::string_view> opt_text(std::string_view name) const;
  // What env_or(name, default) would give.
  std::string_view text_or_default(std::string_view name) const;

  // Word kind: the mode as the caller's enum (`otherwise` when unset).
  template <class E>
  E mode(std::string_view name, E otherwise = E{}) const {
    const Mode* m = get<Mode>(name);
    return m ? static_cast<E>(m->value) : otherwise;
  }
  // Word kind: the mode is not 0.
  bool on(std::string_view name) const;

  std::uint64_t u64(std::string_view name, std::uint64_t otherwise = 0) const;
  std::int64_t i64(std::string_view name, std::int64_t otherwise = 0) const;
  std::optional<std::uint64_t> opt_u64(std::string_view name) const;
  std::optional<std::int64_t> opt_i64(std::string_view name) const;
  const HostPort* address(std::string_view name) const;
  std::optional<Duration> duration(std::string_view name) const;
  std::span<const std::string> list(std::string_view name) const;

  std::span<const Issue> issues() const { return issues_; }
  std::vector<const Issue*> warnings() const;
  std::vector<const Issue*> errors() const;
  const Issue* first_error() const;

  std::span<const Setting> settings() const { return settings_; }

 private:
  friend Config read(const Source&, std::span<const Var>);
  std::vector<Setting> settings_;
  std::map<std::string_view, std::size_t, std::less<>> index_;
  std::vector<Issue> issues_;
};

// Read every variable of `table` in order. Names must be unique, and every
// default must be accepted by its own rules (a table mistake stops the
// process with a message naming the variable).
Config read(const Source& env, std::span<const Var> table);

// Log each issue of `config` at WARN level (errors at ERROR level) under
// `target`, message as the issue's text, with the field `value` and the
// issue's extra fields.
void log_issues(const Config& config, std::string_view target);
void log_issue(const Issue& issue, std::string_view target);

// One block of text per variable: name, kind, default, accepted words, help.
std::string describe(std::span<const Var> table);

}  // namespace mirvak::core::env
