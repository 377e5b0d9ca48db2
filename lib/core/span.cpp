#include "core/span.hpp"

#include "core/crypto.hpp"

#include <chrono>
#include <cstring>

namespace mirvak::core::trace {

namespace detail {
std::atomic<SpanExporter*> g_exporter{nullptr};
}

namespace {

// The thread's current span: its context, and which Span object it is (an
// identity only, never followed, so a span ended elsewhere cannot dangle).
thread_local SpanContext t_current{};
thread_local const void* t_owner = nullptr;

std::uint64_t now_unix_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

template <std::size_t N>
void random_id(std::array<std::uint8_t, N>& out) {
  // An all-zero id is invalid; draw again in that (unlikely) case.
  do {
    const std::string bytes = random_bytes(N);
    std::memcpy(out.data(), bytes.data(), N);
  } while (out == std::array<std::uint8_t, N>{});
}

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (auto b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

bool SpanContext::valid() const noexcept {
  return trace_id != std::array<std::uint8_t, 16>{} && span_id != std::array<std::uint8_t, 8>{};
}

void install_exporter(SpanExporter* exporter) noexcept { detail::g_exporter.store(exporter, std::memory_order_release); }

Span::Span(std::string_view name) {
  if (!enabled()) return;
  const SpanContext parent = t_current;
  start(name, &parent);
}

Span::Span(std::string_view name, const SpanContext& parent) {
  if (!enabled()) return;
  start(name, &parent);
  // A span with an explicit parent may live across suspensions: it never
  // becomes the thread's current span.
  t_current = outer_;
  t_owner = outer_owner_;
  current_ = false;
}

void Span::start(std::string_view name, const SpanContext* parent) {
  data_ = std::make_unique<SpanData>();
  data_->name = std::string(name);
  data_->start_unix_ns = now_unix_ns();
  if (parent && parent->valid()) {
    data_->context.trace_id = parent->trace_id;
    data_->parent_span_id = parent->span_id;
  } else {
    random_id(data_->context.trace_id);
  }
  random_id(data_->context.span_id);
  outer_ = t_current;
  outer_owner_ = t_owner;
  t_current = data_->context;
  t_owner = this;
  current_ = true;
}

Span::Span(Span&& other) noexcept : data_(std::move(other.data_)) {
  // A moved span is no longer the thread's current one: it may travel.
  if (other.current_ && t_owner == &other) {
    t_current = other.outer_;
    t_owner = other.outer_owner_;
  }
  other.current_ = false;
}

Span::~Span() { end(); }

SpanContext Span::context() const noexcept { return data_ ? data_->context : SpanContext{}; }

Span& Span::fail(std::string_view message) {
  if (data_) {
    data_->error = true;
    data_->error_message = std::string(message);
  }
  return *this;
}

void Span::add(std::string_view key, std::string_view value) {
  SpanAttribute a;
  a.key = std::string(key);
  a.kind = SpanAttribute::Kind::text;
  a.text = std::string(value);
  data_->attributes.push_back(std::move(a));
}

void Span::add(std::string_view key, bool value) {
  SpanAttribute a;
  a.key = std::string(key);
  a.kind = SpanAttribute::Kind::boolean;
  a.boolean = value;
  data_->attributes.push_back(std::move(a));
}

void Span::add(std::string_view key, std::int64_t value) {
  SpanAttribute a;
  a.key = std::string(key);
  a.kind = SpanAttribute::Kind::integer;
  a.integer = value;
  data_->attributes.push_back(std::move(a));
}

void Span::end() {
  if (current_) {
    // Spans end in reverse order on one thread; if not, unlink only this one.
    if (t_owner == this) {
      t_current = outer_;
      t_owner = outer_owner_;
    }
    current_ = false;
  }
  if (!data_) return;
  data_->end_unix_ns = now_unix_ns();
  if (auto* exporter = detail::g_exporter.load(std::memory_order_acquire)) exporter->submit(std::move(*data_));
  data_.reset();
}

std::string hex(const std::array<std::uint8_t, 16>& id) { return hex_of(id); }
std::string hex(const std::array<std::uint8_t, 8>& id) { return hex_of(id); }

}  // namespace mirvak::core::trace
