/*
 * Turns leveled, targeted events into single text lines and sends them to stdout and to in-memory
 * captures. A filter spec is parsed into per-target thresholds; emit checks an event against the
 * current filter and, separately, against the registered captures, and formats it only if one of
 * them wants it. Text from callers is escaped on the way, so a message or value cannot start a new
 * line. Settings live in one process-wide state: writers lock its mutex, while readers load
 * atomics and follow a pointer to a filter that stays in place once published. Levels compare by
 * verbosity, trace lowest and off highest.
 */
#include "core/log.hpp"

#include "core/env.hpp"
#include "core/msgtext.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace mirvak::core::log {

// ---------------------------------------------------------------------------
// Levels

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  // Reached only when the value is none of the enumerators, such as one cast from an integer.
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  // Digits count up with verbosity, the reverse of the enum order: "5" gives trace and "1" gives
  // error.
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
      {"5", Level::trace},     {"4", Level::debug},     {"3", Level::info},
      {"2", Level::warn},      {"1", Level::error},     {"0", Level::off},
  };
  for (const auto& [w, l] : kWords)
    if (iequals(text, w)) return l;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Filter

Filter::Filter() : default_(Level::info), directives_{{"", Level::info}}, max_(Level::info) {}

namespace {
// The empty target is refused because directives_ uses "" to mark the default level, so "=debug"
// is an error and not another way to set the default.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

// Reads a comma-separated list in which each item is a level, a target or target=level.
// "info,net=debug" gives default info, one target entry for net, and max_ debug. The first bad
// item ends parsing with an error and no partial filter is returned.
std::expected<Filter, std::string> Filter::parse(std::string_view spec) {
  Filter f;
  // A default-constructed Filter already carries info; both members are emptied so that a spec
  // without a bare level leaves unmatched targets off.
  f.default_.reset();
  f.directives_.clear();
  std::vector<Directive> targets;
  std::size_t start = 0;
  // The <= lets the last item through: with no comma left, comma becomes spec.size() and start
  // ends one past it, which stops the loop. Blank items, as in "a,,b", are skipped.
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view d = trim(spec.substr(start, comma - start), kBlankOrLineEnd);
    start = comma + 1;
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // The level reading is tried first, so a bare "debug" sets the default and cannot name a
      // target. If several bare levels appear, the last one wins.
      if (auto l = parse_level(d)) {
        f.default_ = *l;
        continue;
      }
      if (!valid_target(d)) return std::unexpected("not a level or a target: \"" + std::string(d) + "\"");
      // A target named without a level gets everything, hence trace.
      targets.push_back({std::string(d), Level::trace});
      continue;
    }
    std::string_view target = trim(d.substr(0, eq), kBlankOrLineEnd);
    std::string_view level = trim(d.substr(eq + 1), kBlankOrLineEnd);
    if (!valid_target(target)) return std::unexpected("not a target: \"" + std::string(target) + "\"");
    auto l = parse_level(level);
    if (!l) return std::unexpected("not a level: \"" + std::string(level) + "\"");
    targets.push_back({std::string(target), *l});
  }
  // Later directives for the same target replace earlier ones.
  std::vector<Directive> unique;
  // Walking backwards keeps the last mention of a target: "a=info,b=warn,a=debug" leaves a=debug
  // and b=warn.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // Longest target first, because level_for stops at the first prefix that matches. With
  // "net=warn,net::http=debug", the target "net::http::client" must meet the longer entry before
  // "net".
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.targets_ = std::move(unique);
  f.directives_ = f.targets_;
  if (f.default_) f.directives_.push_back({"", *f.default_});
  // max_ is the most verbose level any directive allows, which lets enabled refuse an event
  // without scanning targets. With no directives it stays off and nothing passes.
  Level max = Level::off;
  for (const Directive& d : f.directives_)
    if (d.level < max) max = d.level;
  f.max_ = max;
  return f;
}

// Falls back to the default info filter when the value is missing, blank, malformed or holds no
// directives (such as ","). Parse errors are dropped here; call parse directly to see them.
Filter Filter::from_env_value(std::optional<std::string_view> value) {
  if (!value || trim(*value, kBlankOrLineEnd).empty()) return Filter();
  auto f = parse(*value);
  if (!f || f->directives_.empty()) return Filter();
  return std::move(*f);
}

Level Filter::level_for(std::string_view target) const noexcept {
  // Relies on the longest-first order set by parse. The match is a plain text prefix, so "net"
  // also covers "network".
  for (const Directive& d : targets_)
    if (target.starts_with(d.target)) return d.level;
  return default_.value_or(Level::off);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Off is a threshold, not a level an event can have. Without this check it would compare as
  // higher than all the others.
  if (level == Level::off) return false;
  if (level < max_) return false;
  Level threshold = level_for(target);
  return threshold != Level::off && level >= threshold;
}

// Writes the default first, then the targets, in a form parse accepts, such as "info,net=debug". A
// filter with neither gives an empty string, which from_env_value would read as the info default.
std::string Filter::to_string() const {
  std::string out;
  auto lower = [](Level l) {
    std::string s(level_name(l));
    // Plain arithmetic works because level_name returns only the capitals A to Z.
    for (char& c : s) c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  if (default_) out += lower(*default_);
  for (const Directive& d : targets_) {
    if (!out.empty()) out += ',';
    out += d.target + "=" + lower(d.level);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Escaping

namespace {

enum class Esc { message, quoted };

// Characters that could break a line, move the cursor, or reorder what a
// terminal shows.
bool must_escape(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

void escape_into(std::string& out, std::string_view s, Esc mode) {
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Decoded d = decode_utf8_one(s.substr(i));
    if (!d.valid) {
      for (std::size_t k = 0; k < d.length; ++k)
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i + k]));
      i += d.length;
      continue;
    }
    const std::uint32_t cp = d.code_point;
    const std::size_t len = d.length;
    if (mode == Esc::quoted && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (must_escape(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

// Tells whether a value can stand without quotes and still be split from its neighbours. An empty
// value cannot, since key= would look cut off. Testing the raw byte first is enough for the ASCII
// separators because i sits at the start of a code point.
bool plain_value(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '"' || c == '=' || c == '\\') return false;
    Utf8Decoded d = decode_utf8_one(s.substr(i));
    if (!d.valid || must_escape(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

void append_key(std::string& out, std::string_view key) {
  if (key.empty()) {
    out += '_';
    return;
  }
  // Works on bytes, so a two-byte UTF-8 letter becomes two underscores. The result has no space or
  // '=', which keeps key=value splittable.
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    out += ok ? c : '_';
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) { escape_into(out, text, Esc::message); }

// For example, abc is written as is, a b becomes "a b", and an empty text becomes "".
void append_value(std::string& out, std::string_view text) {
  if (plain_value(text)) {
    out.append(text);
    return;
  }
  out += '"';
  escape_into(out, text, Esc::quoted);
  out += '"';
}

// ---------------------------------------------------------------------------
// Fields

std::string Field::text() const {
  // Gives the raw value without quotes or escapes, as Capture::record stores it; render_value is
  // the form for log lines.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else return fmt::format("{}", v);
      },
      value_);
}

void Field::render_value(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) append_value(out, v);
        else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
        else fmt::format_to(std::back_inserter(out), "{}", v);
      },
      value_);
}

// ---------------------------------------------------------------------------
// Formatting

namespace {
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    case Level::off: return "";
  }
  return "";
}

// Cuts a build path down to its source-tree part: "/home/x/lib/core/log.cpp" becomes
// "lib/core/log.cpp". Roots are tried in the listed order, and the last occurrence of the first
// one found wins. The result is a view into file.
std::string_view short_path(std::string_view file) {
  for (std::string_view root : {"/lib/", "/app/", "/bench/", "/test/"}) {
    auto p = file.rfind(root);
    if (p != std::string_view::npos) return file.substr(p + 1);
  }
  return file;
}
}  // namespace

// Builds one line without a newline or timestamp, for example " INFO net: started port=80". The
// logger's pattern adds the time.
std::string format_event(const Event& ev, bool colour, bool location) {
  std::string out;
  out.reserve(64 + ev.message.size() + ev.fields.size() * 24);
  std::string_view name = level_name(ev.level);
  if (colour) out += level_colour(ev.level);
  // Right-aligns the name in five columns, so INFO gets one space. The min keeps the unsigned
  // subtraction from wrapping.
  out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  out += name;
  if (colour) {
    out += kReset;
    out += ' ';
    out += kDim;
    append_escaped(out, ev.target);
    out += ':';
    out += kReset;
  } else {
    out += ' ';
    append_escaped(out, ev.target);
    out += ':';
  }
  out += ' ';
  append_escaped(out, ev.message);
  for (const Field& f : ev.fields) {
    out += ' ';
    if (colour) out += kItalic;
    append_key(out, f.key());
    if (colour) out += kReset;
    out += '=';
    f.render_value(out);
  }
  if (location && ev.location.file_name() && *ev.location.file_name()) {
    if (colour) out += kDim;
    fmt::format_to(std::back_inserter(out), " at {}:{}", short_path(ev.location.file_name()), ev.location.line());
    if (colour) out += kReset;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Process-wide state

namespace detail {
// The lowest level that the filter or any capture wants, published by State::recompute. The
// starting value matches a default Filter with no captures, so it already holds before state()
// first runs.
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::info)};
}  // namespace detail

namespace {

struct State {
  std::mutex mu;                      // guards filters, captures, and level recomputation
  // A deque because push_back leaves existing elements where they are, so a pointer loaded by a
  // reader stays valid. The cost is that each set_filter call adds an entry that is not released.
  std::deque<Filter> filters{Filter()};  // every filter ever installed (readers may hold old ones)
  // Must be declared after filters, whose first element it points to.
  std::atomic<const Filter*> filter{&filters.front()};
  std::atomic<bool> colour{false};
  std::atomic<bool> location{false};
  std::vector<Capture*> captures;
  // Lowest min_level among the captures, or off when there are none; lets emit skip the mutex when
  // no capture could want the event.
  std::atomic<std::uint8_t> capture_min{static_cast<std::uint8_t>(Level::off)};
  std::shared_ptr<spdlog::logger> logger;

  State() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    logger = std::make_shared<spdlog::logger>("mirvak", std::move(sink));
    // Only time and text are printed, since format_event has already written the level and target.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    // Filtering is done before the logger is called, so it must let all levels through. Flushing
    // from trace up pushes each line out at once.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
  }

  // Caller holds mu.
  void recompute() {
    // With the filter at info and one capture at debug, capture_min and g_min_level both become
    // debug, while the filter still keeps debug events off stdout.
    std::uint8_t cap = static_cast<std::uint8_t>(Level::off);
    for (const Capture* c : captures) cap = std::min(cap, static_cast<std::uint8_t>(c->min_level()));
    capture_min.store(cap, std::memory_order_release);
    auto fmax = static_cast<std::uint8_t>(filter.load(std::memory_order_acquire)->max_level());
    detail::g_min_level.store(std::min(cap, fmax), std::memory_order_release);
  }
};

State& state() {
  static State* s = new State();  // never destroyed: logging works during static destruction
  return *s;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

}  // namespace

namespace detail {
bool enabled_slow(Level level, std::string_view target) noexcept {
  State& s = state();
  // Captures take events from all targets, so the level alone decides. The off test matters when
  // there are no captures: capture_min is then off, and off >= off would be true.
  if (static_cast<std::uint8_t>(level) >= s.capture_min.load(std::memory_order_acquire) && level != Level::off)
    return true;
  return s.filter.load(std::memory_order_acquire)->enabled(level, target);
}
}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          std::source_location location) noexcept {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()), location);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          std::source_location location) noexcept {
  if (level == Level::off) return;
  // Building the state, formatting and copying can all throw, and an exception leaving a noexcept
  // function would end the process.
  try {
    State& s = state();
    const bool out = s.filter.load(std::memory_order_acquire)->enabled(level, target);
    const bool cap = static_cast<std::uint8_t>(level) >= s.capture_min.load(std::memory_order_acquire);
    if (!out && !cap) return;
    Event ev{level, target, message, fields, location};
    if (out) {
      std::string line = format_event(ev, s.colour.load(std::memory_order_relaxed),
                                      s.location.load(std::memory_order_relaxed));
      // The string_view overload logs the line as plain text, so braces in a message are not taken
      // as format placeholders.
      s.logger->log(spdlog::source_loc{location.file_name(), static_cast<int>(location.line()),
                                       location.function_name()},
                    to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    }
    if (cap) {
      // Captures get a line without colour or location, so their text does not depend on the
      // terminal or the installed options.
      std::string plain = format_event(ev, false, false);
      // Held while recording so that no capture can be destroyed midway. Locks are taken in the
      // order State::mu, then Capture::mu_. Code run from record must not log to a capture or
      // change the filter, as mu is not recursive.
      std::lock_guard lock(s.mu);
      // capture_min is only the lowest threshold, so each capture is checked again: with captures
      // at debug and warn, an info event reaches just the first.
      for (Capture* c : s.captures)
        if (level >= c->min_level()) c->record(ev, plain);
    }
  } catch (...) {
    // Logging never takes the caller down.
  }
}

// ---------------------------------------------------------------------------
// Set-up

Options options_from_env(const env::Source& env, bool stdout_is_terminal) {
  Options o;
  auto spec = env::get(env, "MIRVAK_LOG");
  o.filter = Filter::from_env_value(spec ? std::optional<std::string_view>(*spec) : std::nullopt);
  auto no_colour = env::get(env, "NO_COLOR");
  // NO_COLOR counts only when set to a non-empty value; colour also needs a terminal.
  o.colour = stdout_is_terminal && !(no_colour && !no_colour->empty());
  return o;
}

void install(const env::Source& env) {
  install(options_from_env(env, ::isatty(STDOUT_FILENO) == 1));
  // Address redaction is process-wide and not part of Options, so the overload taking Options
  // leaves it unchanged.
  auto mode = env::get(env, "MIRVAK_LOG_ADDRESSES");
  logsafe::set_redacted(logsafe::redacted_from(mode ? std::optional<std::string_view>(*mode) : std::nullopt));
}

void install(const Options& options) {
  State& s = state();
  s.colour.store(options.colour, std::memory_order_relaxed);
  s.location.store(options.show_location, std::memory_order_relaxed);
  set_filter(options.filter);
}

void set_filter(Filter filter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The order matters: the filter must be in the deque before its address is published, and
  // published before recompute reads its max_level.
  s.filters.push_back(std::move(filter));
  s.filter.store(&s.filters.back(), std::memory_order_release);
  s.recompute();
}

Options current_options() {
  State& s = state();
  Options o;
  // Copied without the mutex, because a published filter is neither changed nor removed. The three
  // loads are separate, so an install running at the same time can give a mix of old and new
  // settings.
  o.filter = *s.filter.load(std::memory_order_acquire);
  o.colour = s.colour.load(std::memory_order_relaxed);
  o.show_location = s.location.load(std::memory_order_relaxed);
  return o;
}

void flush() noexcept {
  try {
    state().logger->flush();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Capture

const std::string* Captured::field(std::string_view key) const {
  // With duplicate keys the first one wins. The pointer refers into this Captured and lasts no
  // longer than its fields do.
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

Capture::Capture(Level min_level) : min_level_(min_level) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Stores the object's own address, so a capture has to stay at one place until its destructor
  // removes it.
  s.captures.push_back(this);
  s.recompute();
}

Capture::~Capture() {
  State& s = state();
  // Waits for an emit that is recording into this capture; once the entry is erased, later events
  // cannot reach it.
  std::lock_guard lock(s.mu);
  std::erase(s.captures, this);
  s.recompute();
}

// Copies the event's contents, since its views belong to the caller and may be gone after emit
// returns. Messages and field values are kept raw; only line holds the escaped form. The copy is
// made before taking mu_, which keeps readers waiting only for the push.
void Capture::record(const Event& ev, const std::string& line) {
  Captured c;
  c.level = ev.level;
  c.target = std::string(ev.target);
  c.message = std::string(ev.message);
  for (const Field& f : ev.fields) c.fields.emplace_back(std::string(f.key()), f.text());
  c.line = line;
  // Building a std::string from a null pointer is undefined, so a null name becomes an empty
  // string.
  c.file = ev.location.file_name() ? ev.location.file_name() : "";
  c.line_number = ev.location.line();
  c.function = ev.location.function_name() ? ev.location.function_name() : "";
  std::lock_guard lock(mu_);
  events_.push_back(std::move(c));
}

std::vector<Captured> Capture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Compares the whole raw message, not the escaped line, and returns copies in recording order.
std::vector<Captured> Capture::find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Captured> out;
  for (const Captured& c : events_)
    if (c.message == message) out.push_back(c);
  return out;
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const Captured& c) { return c.message == message; }));
}

std::string Capture::text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const Captured& c : events_) {
    // Separators go between lines, with none at the end. Captured lines hold no raw newline, so
    // each event takes exactly one line.
    if (!out.empty()) out += '\n';
    out += c.line;
  }
  return out;
}

void Capture::clear() {
  // Drops the stored events only; the capture stays registered and keeps recording.
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace mirvak::core::log
