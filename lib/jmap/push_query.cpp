// The query of GET /jmap/eventsource, read (push.hpp).
#include "http/extract.hpp"
#include "jmap/push.hpp"

#include <algorithm>
#include <expected>

namespace mirvak::jmap {

// Turns the stream's query into choices: form_fields takes the four parameters as text, and the
// two readers below then interpret types and ping, an empty value counting as an absent one.
void form_fields(http::FormFields& f, EventSourceParams& p) {
  f.optional("accountId", p.accountId);
  f.optional("types", p.types);
  f.optional("closeafter", p.closeafter);
  f.optional("ping", p.ping);
}

std::vector<std::string_view> eventsource_types(const std::optional<std::string>& types) {
  if (!types || types->empty() || *types == "*") return {kPushTypes.begin(), kPushTypes.end()};
  std::vector<std::string> names;
  std::string_view rest = *types;
  for (;;) {
    // For the last name find gives npos and substr takes all the rest; "a,,b" yields "a", "" and
    // "b", all passed to push_types.
    const auto comma = rest.find(',');
    names.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return push_types(names);
}

std::expected<std::optional<std::uint32_t>, std::string> eventsource_ping(const std::optional<std::string>& ping) {
  if (!ping || ping->empty()) return std::nullopt;
  // Ten digits at most keep stoull from overflowing: 9999999999 fits 64 bits and is cut to 3600
  // before the narrowing cast.
  if (ping->size() > 10 ||
      !std::all_of(ping->begin(), ping->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(std::string("ping must be a number of seconds"));
  const std::uint64_t n = std::stoull(*ping);
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxPingSecs));
}

}  // namespace mirvak::jmap
