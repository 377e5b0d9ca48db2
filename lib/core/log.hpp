// Structured logging: one line per event on standard output.
//
//   MIRVAK_INFO("mirvak_smtp", "smtp ingress listening",
//               {"smtp_addr", addr}, {"verify_rcpt", verify});
//
// prints
//
//   2026-12-16T21:58:03.123456Z  INFO mirvak_smtp: smtp ingress listening smtp_addr=127.0.0.1:2525 verify_rcpt=true
//
// Each event has a level, a target (the emitting component: "mirvakd",
// "mirvak_store", "mirvak_smtp::session", ...), a message, key=value fields
// and its source location. A field value is written bare when it is plain
// (letters, digits, punctuation other than quote, backslash and "="), else in
// double quotes with backslash escapes; control characters, line separators
// and bytes that are not UTF-8 are always escaped, in the message too, so
// text from outside can never start a line of its own or pose as a field.
//
// The level check is cheap: a disabled event costs one relaxed atomic load
// and a compare (plus a short directive scan when per-target directives are
// in force); its fields are not evaluated.
//
// Level filter (MIRVAK_LOG, the usual env-filter syntax): comma-separated
// directives, each "level", "target=level" or "target" (= trace). Levels are
// trace, debug, info, warn, error, off (any case) or 0 (off) to 5 (trace). An
// event is judged by the directive with the longest target that is a prefix
// of its target, else by the bare level; without a bare level, other targets
// are off. Unset, empty or not parsing: "info".
//
// Colour: on when standard output is a terminal and NO_COLOR is unset or
// empty. Mail addresses go into fields wrapped in `logsafe::Addr`
// (core/msgtext.hpp): whole, or pseudonymised when MIRVAK_LOG_ADDRESSES is
// "redacted", as decided once per process (by `install`).
//
// Every function here is safe to call from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace mirvak::core::env {
class Source;
}

namespace mirvak::core::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level) noexcept;
// Level words in any case, or 0 (off) .. 5 (trace).
std::optional<Level> parse_level(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Filter

struct Directive {
  std::string target;  // empty: the bare (default) level
  Level level = Level::info;
  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  Filter();  // "info"
  // Parses a filter expression; an error text names the directive refused.
  static std::expected<Filter, std::string> parse(std::string_view spec);
  // The filter of a MIRVAK_LOG value: unset, without any directive, or not
  // parsing -> "info".
  static Filter from_env_value(std::optional<std::string_view> value);

  // The threshold for a target: events at or above it are enabled (off: none).
  Level level_for(std::string_view target) const noexcept;
  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive enables (off when none).
  Level max_level() const noexcept { return max_; }
  // Target directives, longest target first, then the bare level if any.
  std::span<const Directive> directives() const noexcept { return directives_; }
  std::string to_string() const;

 private:
  std::vector<Directive> targets_;  // longest target first
  std::optional<Level> default_;
  std::vector<Directive> directives_;
  Level max_ = Level::info;
};

// ---------------------------------------------------------------------------
// Fields

class Field {
 public:
  using Value = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool>;

  template <class T>
  Field(std::string_view key, const T& value) : key_(key), value_(convert(value)) {}

  std::string_view key() const noexcept { return key_; }
  const Value& value() const noexcept { return value_; }
  // The value as plain text (not escaped, not quoted).
  std::string text() const;
  // Appends the value as written in a log line (escaped, quoted when needed).
  void render_value(std::string& out) const;

 private:
  template <class T>
  static Value convert(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return v;
    } else if constexpr (std::is_same_v<U, char>) {
      return std::string(1, v);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<U>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_enum_v<U> && !fmt::is_formattable<U>::value) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      return std::string_view(v);
    } else if constexpr (std::is_same_v<U, std::error_code>) {
      return v.message();
    } else if constexpr (requires { v.has_value(); *v; }) {  // optional-like
      if (!v.has_value()) return std::string_view("none");
      return convert(*v);
    } else if constexpr (fmt::is_formattable<U>::value) {
      return fmt::format("{}", v);
    } else if constexpr (requires { { v.message() } -> std::convertible_to<std::string_view>; }) {
      return std::string(v.message());
    } else if constexpr (requires { { v.to_string() } -> std::convertible_to<std::string>; }) {
      return std::string(v.to_string());  // e.g. logsafe::Addr (core/msgtext.hpp)
    } else if constexpr (requires { { to_string(v) } -> std::convertible_to<std::string>; }) {
      return std::string(to_string(v));
    } else {
      static_assert(sizeof(U) == 0, "no log field form for this type");
    }
  }

  std::string_view key_;
  Value value_;
};

// ---------------------------------------------------------------------------
// Events

struct Event {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::source_location location;
};

// The event as written after the time stamp: "<LEVEL> <target>: <message>
// k=v ...", the level right-aligned in five columns. With `colour`, ANSI
// colours; with `location`, " at file:line" appended.
std::string format_event(const Event& event, bool colour = false, bool location = false);

// Appends `text` with control characters, line separators and invalid UTF-8
// escaped (the form used for messages).
void append_escaped(std::string& out, std::string_view text);
// Appends a field value: bare when plain, else quoted and escaped.
void append_value(std::string& out, std::string_view text);

namespace detail {
// Most verbose level any output (the filter or a capture) wants.
extern std::atomic<std::uint8_t> g_min_level;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// Would an event of this level and target go anywhere?
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) < detail::g_min_level.load(std::memory_order_relaxed))
    return false;
  return detail::enabled_slow(level, target);
}

// Writes the event to every output that wants it. Never throws.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields,
          std::source_location location = std::source_location::current()) noexcept;
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          std::source_location location = std::source_location::current()) noexcept;

// ---------------------------------------------------------------------------
// Set-up

struct Options {
  Filter filter;              // default "info"
  bool colour = false;        // ANSI colours
  bool show_location = false; // append " at file:line" to each line
};

// The options the environment asks for: MIRVAK_LOG (filter), NO_COLOR
// (colour off when set and not empty; colour needs `stdout_is_terminal`).
Options options_from_env(const env::Source& env, bool stdout_is_terminal);

// Installs logging for the process from the environment: the options above
// (with the terminal test on standard output) and the address redaction
// switch from MIRVAK_LOG_ADDRESSES (logsafe::set_redacted). Call once at
// start-up, before other threads log.
void install(const env::Source& env);
// Installs explicit options (the address mode is left as it is).
void install(const Options& options);
// Replaces the filter only.
void set_filter(Filter filter);
Options current_options();

// Flushes standard output.
void flush() noexcept;

// ---------------------------------------------------------------------------
// Capture for tests: while a Capture lives, it records every event at or
// above its level (whatever the filter says), from every thread.

struct Captured {
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // key, plain text
  std::string line;  // as formatted on stdout, without time stamp and colour
  std::string file;
  std::uint32_t line_number = 0;
  std::string function;

  // The plain text of a field, or nullptr.
  const std::string* field(std::string_view key) const;
};

class Capture {
 public:
  explicit Capture(Level min_level = Level::trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Captured> events() const;
  // Events whose message equals `message`.
  std::vector<Captured> find(std::string_view message) const;
  bool contains(std::string_view message) const { return count(message) > 0; }
  std::size_t count(std::string_view message) const;
  // All captured lines joined by "\n".
  std::string text() const;
  void clear();

  Level min_level() const noexcept { return min_level_; }
  void record(const Event& event, const std::string& line);  // used by emit

 private:
  Level min_level_;
  mutable std::mutex mu_;
  std::vector<Captured> events_;
};

}  // namespace mirvak::core::log

#define MIRVAK_LOG(level, target, message, ...)                                              \
  do {                                                                                       \
    if (::mirvak::core::log::enabled((level), (target)))                                     \
      ::mirvak::core::log::emit((level), (target), (message), {__VA_ARGS__},                 \
                                ::std::source_location::current());                          \
  } while (0)

#define MIRVAK_TRACE(target, message, ...) \
  MIRVAK_LOG(::mirvak::core::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define MIRVAK_DEBUG(target, message, ...) \
  MIRVAK_LOG(::mirvak::core::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define MIRVAK_INFO(target, message, ...) \
  MIRVAK_LOG(::mirvak::core::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define MIRVAK_WARN(target, message, ...) \
  MIRVAK_LOG(::mirvak::core::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define MIRVAK_ERROR(target, message, ...) \
  MIRVAK_LOG(::mirvak::core::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
