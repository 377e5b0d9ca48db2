#include "milter/metrics.hpp"

#include <fmt/format.h>

namespace mirvak::milter::metrics {

std::string render() {
  struct Row {
    const std::atomic<std::uint64_t>& counter;
    const char* name;
    const char* help;
  };
  const Row rows[] = {
      {FILTER_ACCEPTED, "mirvak_filter_accepted_total", "Messages an external filter allowed through"},
      {FILTER_REFUSED, "mirvak_filter_refused_total", "Messages refused on an external filter's verdict"},
      {FILTER_QUARANTINED, "mirvak_filter_quarantined_total", "Messages an external filter asked to hold out of the inbox"},
      {FILTER_UNAVAILABLE, "mirvak_filter_unavailable_total", "Messages an external filter gave no verdict about (alert on this)"},
      {FILTER_UNHONOURED, "mirvak_filter_unhonoured_total", "Filter actions requested that this server does not offer"},
  };
  std::string out;
  for (const auto& r : rows)
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} counter\n{0} {2}\n", r.name, r.help,
                       r.counter.load(std::memory_order_relaxed));
  return out;
}

}  // namespace mirvak::milter::metrics
