// Trace spans: named, timed units of work with fields and a parent.
//
//   trace::Span startup("mirvakd.startup");
//   {
//     trace::Span open("store.open", startup.context());
//     open.field("dir", dir);
//   }                                    // ended and handed to the exporter
//
// A span's parent is given explicitly (a SpanContext, cheap to copy into a
// coroutine's frame; an empty one makes a root), or taken from the span
// current on this thread: a Span made without a parent becomes a child of
// the innermost live span made the same way on the same thread, and is then
// the current one itself. That is for synchronous code only. In a coroutine
// that suspends while a span is live (it may resume on another thread, and
// other tasks run on this one meanwhile) give every span its parent
// explicitly: such spans never become the thread's current span.
//
// Without an installed exporter a span costs one relaxed atomic load: it
// records nothing, `field` converts nothing, and `context()` is invalid.
// The exporter receives each finished span on the thread that ended it and
// must not block (it queues and exports in batches on its own thread).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace mirvak::core::trace {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  bool valid() const noexcept;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

struct SpanAttribute {
  std::string key;
  enum class Kind : std::uint8_t { text, integer, boolean } kind = Kind::text;
  std::string text;
  std::int64_t integer = 0;
  bool boolean = false;
};

// A finished span as the exporter receives it.
struct SpanData {
  SpanContext context;
  std::array<std::uint8_t, 8> parent_span_id{};  // all zero: a root span
  std::string name;
  std::uint64_t start_unix_ns = 0;
  std::uint64_t end_unix_ns = 0;
  std::vector<SpanAttribute> attributes;
  bool error = false;
  std::string error_message;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Takes one finished span; never blocks (a full queue drops it).
  virtual void submit(SpanData span) noexcept = 0;
};

namespace detail {
extern std::atomic<SpanExporter*> g_exporter;
}

// Installs the process's exporter (once, before spans are made); the
// exporter must outlive every span. nullptr switches recording off again.
void install_exporter(SpanExporter* exporter) noexcept;
inline bool enabled() noexcept { return detail::g_exporter.load(std::memory_order_relaxed) != nullptr; }

class Span {
 public:
  // A child of the innermost live span of this thread, or a root.
  explicit Span(std::string_view name);
  // A child of `parent` (a root when the parent is invalid); never the
  // thread's current span.
  Span(std::string_view name, const SpanContext& parent);
  ~Span();
  Span(Span&& other) noexcept;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool recording() const noexcept { return data_ != nullptr; }
  // Invalid when not recording.
  SpanContext context() const noexcept;

  template <class T>
  Span& field(std::string_view key, const T& value) {
    if (data_) add(key, value);
    return *this;
  }
  // Marks the span failed with a message.
  Span& fail(std::string_view message);
  // Ends the span now (the destructor does it otherwise).
  void end();

 private:
  void start(std::string_view name, const SpanContext* parent);
  void add(std::string_view key, std::string_view value);
  void add(std::string_view key, const std::string& value) { add(key, std::string_view(value)); }
  void add(std::string_view key, const char* value) { add(key, std::string_view(value)); }
  void add(std::string_view key, bool value);
  void add(std::string_view key, std::int64_t value);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  void add(std::string_view key, T value) {
    add(key, static_cast<std::int64_t>(value));
  }
  template <class T>
    requires(!std::is_integral_v<T> && !std::is_convertible_v<const T&, std::string_view>)
  void add(std::string_view key, const T& value) {
    add(key, std::string_view(fmt::format("{}", value)));
  }

  std::unique_ptr<SpanData> data_;
  SpanContext outer_{};              // the thread's previous current span
  const void* outer_owner_ = nullptr;
  bool current_ = false;   // this span is the thread's current one
};

// Lower-case hexadecimal of an id.
std::string hex(const std::array<std::uint8_t, 16>& id);
std::string hex(const std::array<std::uint8_t, 8>& id);

}  // namespace mirvak::core::trace
