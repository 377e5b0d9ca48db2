/*
 * Defines the process-wide metrics and writes them out in the Prometheus text format. The lists of
 * metrics are macros that take another macro for each entry, so the definitions, the name lookup
 * and the rendering all expand from the same lists. Histogram::observe updates relaxed atomics
 * without a lock, and render turns its separate buckets into running totals. The page ends with
 * gauges read at that moment from the proc directory and the allocator; a source that gives no
 * value leaves its lines out.
 */
#include "core/metrics.hpp"

#include "core/allocator.hpp"

#include <dirent.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

namespace mirvak::core::metrics {

// constinit demands constant initialization, so a metric is ready before any dynamic initializer
// runs and may be counted from one.
#define MIRVAK_METRICS_DEFINE_COUNTER(id, name, help) constinit Counter id;
#define MIRVAK_METRICS_DEFINE_GAUGE(id, name, help) constinit Gauge id;
#define MIRVAK_METRICS_DEFINE_HISTOGRAM(id, name) constinit Histogram id;
// The first list mixes counters and gauges and so takes a macro for each kind; the other two lists
// hold one kind and take one macro.
MIRVAK_METRICS_FIRST_LIST(MIRVAK_METRICS_DEFINE_COUNTER, MIRVAK_METRICS_DEFINE_GAUGE)
MIRVAK_METRICS_GAUGES(MIRVAK_METRICS_DEFINE_GAUGE)
MIRVAK_METRICS_HISTOGRAMS(MIRVAK_METRICS_DEFINE_HISTOGRAM)
#undef MIRVAK_METRICS_DEFINE_COUNTER
#undef MIRVAK_METRICS_DEFINE_GAUGE
#undef MIRVAK_METRICS_DEFINE_HISTOGRAM

namespace {

void append_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest decimal (no exponent) that reads back as the same double:
// 0.001, 0.0025, 1, 7.5, 30.
void append_decimal(std::string& out, double v) {
  char buf[400];  // enough for any double in fixed notation
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The HELP and TYPE lines come before the sample, as the format expects. `help` is written as
// given, without escaping, so it must be a single line.
void append_scalar(std::string& out, std::string_view name, std::string_view help,
                   std::string_view type, std::uint64_t value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  append_u64(out, value);
  out += '\n';
}

// Adds without wrapping: a sum that would pass the largest value stays there.
void saturating_add(std::atomic<std::uint64_t>& cell, std::uint64_t n) noexcept {
  std::uint64_t cur = cell.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    // Comparing with max - n avoids the overflow that testing cur + n would cause. When another
    // thread changes the cell first, the exchange reloads `cur`, and the new sum is worked out
    // again from that value.
    next = cur > std::numeric_limits<std::uint64_t>::max() - n
               ? std::numeric_limits<std::uint64_t>::max()
               : cur + n;
  } while (!cell.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

}  // namespace

// Puts the value in the first bucket whose bound is not below it, or in the overflow bucket when
// there is none. A value equal to a bound belongs to that bound's bucket, which is what "le"
// states. Each value raises one bucket only; render does the adding up.
void Histogram::observe(double seconds) noexcept {
  std::size_t index = kOverflow;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {  // false for NaN: overflow
      index = i;
      break;
    }
  }
  buckets_[index].fetch_add(1, std::memory_order_relaxed);

  const double micros = seconds * 1e6;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values, infinity
  // included, fill the sum to its maximum instead.
  if (micros >= 18446744073709551616.0) {  // 2^64
    saturating_add(sum_micros_, std::numeric_limits<std::uint64_t>::max());
  } else if (micros >= 1.0) {  // negative, NaN and sub-microsecond add nothing
    // The cast drops the fraction: 2.5 microseconds add 2.
    saturating_add(sum_micros_, static_cast<std::uint64_t>(micros));
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::render(std::string_view name, std::string& out) const {
  out += "# TYPE ";
  out += name;
  out += " histogram\n";
  // The format wants each bucket to include all smaller ones. Stored counts of 2, 1 and 0 are
  // written as 2, 3 and 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += bucket(i);
    out += name;
    out += "_bucket{le=\"";
    append_decimal(out, kBounds[i]);
    out += "\"} ";
    append_u64(out, cumulative);
    out += '\n';
  }
  cumulative += bucket(kOverflow);
  out += name;
  out += "_bucket{le=\"+Inf\"} ";
  append_u64(out, cumulative);
  out += '\n';
  out += name;
  out += "_sum ";
  // The sum is kept in whole microseconds and written in seconds: 1500000 becomes 1.5.
  append_decimal(out, static_cast<double>(sum_micros()) / 1e6);
  out += '\n';
  out += name;
  out += "_count ";
  append_u64(out, count());
  out += '\n';
}

void render_counter(std::string& out, std::string_view name, std::string_view help,
                    std::uint64_t value) {
  append_scalar(out, name, help, "counter", value);
}

void render_gauge(std::string& out, std::string_view name, std::string_view help,
                  std::uint64_t value) {
  append_scalar(out, name, help, "gauge", value);
}

// Compares the address with that of each counter in the list, one test after another. A pointer
// that matches none, null included, gives an empty view.
std::string_view counter_name(const Counter* counter) noexcept {
#define MIRVAK_METRICS_NAME_COUNTER(id, name, help) \
  if (counter == &id) return name;
// Expands to nothing: the list also passes its gauges, whose addresses cannot be compared with a
// Counter pointer.
#define MIRVAK_METRICS_NAME_LEVEL(id, name, help)
  MIRVAK_METRICS_FIRST_LIST(MIRVAK_METRICS_NAME_COUNTER, MIRVAK_METRICS_NAME_LEVEL)
#undef MIRVAK_METRICS_NAME_COUNTER
#undef MIRVAK_METRICS_NAME_LEVEL
  return {};
}

std::string render() {
  std::string out;
  // Room set aside up front to spare repeated growth; a longer page still grows the string.
  out.reserve(64 * 1024);
#define MIRVAK_METRICS_RENDER_COUNTER(id, name, help) render_counter(out, name, help, id.value());
#define MIRVAK_METRICS_RENDER_GAUGE(id, name, help) render_gauge(out, name, help, id.value());
#define MIRVAK_METRICS_RENDER_HISTOGRAM(id, name) id.render(name, out);
  MIRVAK_METRICS_FIRST_LIST(MIRVAK_METRICS_RENDER_COUNTER, MIRVAK_METRICS_RENDER_GAUGE)
  MIRVAK_METRICS_GAUGES(MIRVAK_METRICS_RENDER_GAUGE)
  MIRVAK_METRICS_HISTOGRAMS(MIRVAK_METRICS_RENDER_HISTOGRAM)
#undef MIRVAK_METRICS_RENDER_COUNTER
#undef MIRVAK_METRICS_RENDER_GAUGE
#undef MIRVAK_METRICS_RENDER_HISTOGRAM
  process_metrics::render(out);
  // Without allocator statistics both gauges are left out, so a reader does not mistake "unknown"
  // for zero.
  if (const auto held = allocator::stats()) {
    process_metrics::gauge(out, "mirvak_allocator_allocated_bytes", "Bytes the allocator has handed out and not had back.",
                           held->allocated);
    process_metrics::gauge(out, "mirvak_allocator_resident_bytes",
                           "Bytes of physical memory the allocator holds, freed pages not yet returned included.",
                           held->resident);
  }
  return out;
}

}  // namespace mirvak::core::metrics

namespace mirvak::core::process_metrics {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the stream to its end without asking for a size first, because files under /proc commonly
// report a size of zero.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Entries of a directory, "." and ".." excluded; none when it cannot be opened.
std::optional<std::uint64_t> count_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

// Kibibytes to bytes, staying at the largest value instead of wrapping.
std::uint64_t kib_to_bytes(std::uint64_t kib) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The division comes first, as the product could already have wrapped by the time it was
  // compared.
  return kib > max / 1024 ? max : kib * 1024;
}

}  // namespace

void gauge(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  metrics::render_gauge(out, name, help, value);
}

// Finds the first line that starts with `label` and reads its second word as a number. "VmRSS:
// 1234 kB" gives 1234; the unit is not looked at, so scaling is left to the caller. The search
// ends at that line: a missing or malformed number there gives none, even if a later line would
// match too.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view label) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(label)) continue;

    // Second white-space-separated word.
    std::size_t i = 0;
    auto skip_space = [&] { while (i < line.size() && is_space(line[i])) ++i; };
    auto skip_word = [&] { while (i < line.size() && !is_space(line[i])) ++i; };
    skip_space();
    skip_word();
    skip_space();
    const std::size_t start = i;
    skip_word();
    std::string_view word = line.substr(start, i - start);
    // from_chars does not accept a leading plus sign, so it is taken off here.
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // Refuses a number past 64 bits as well as one with other characters behind it, such as "12x";
    // a minus sign fails too, as the type is unsigned.
    if (ec != std::errc{} || ptr != word.data() + word.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

void render(std::string& out, std::string_view proc_dir) {
  const std::string dir(proc_dir);
  const auto status = read_file(dir + "/status");
  // An unreadable status file ends the whole function, so the descriptor gauge is left out as
  // well. Past this point each gauge stands alone, and a missing field drops just its own lines.
  if (!status) return;
  if (auto kib = kib_field(*status, "VmRSS:")) {
    gauge(out, "process_resident_memory_bytes", "Resident set size in bytes.", kib_to_bytes(*kib));
  }
  if (auto kib = kib_field(*status, "VmSize:")) {
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", kib_to_bytes(*kib));
  }
  // The thread count is a plain number in the same line layout, so kib_field reads it, but it is
  // not multiplied by 1024.
  if (auto threads = kib_field(*status, "Threads:")) {
    gauge(out, "process_threads", "Number of OS threads.", *threads);
  }
  if (auto fds = count_entries(dir + "/fd")) {
    gauge(out, "process_open_fds", "Number of open file descriptors.", *fds);
  }
}

}  // namespace mirvak::core::process_metrics
