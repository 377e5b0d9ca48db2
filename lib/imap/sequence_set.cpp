/*
 * Turns the text of a set into number ranges, tests numbers against them, and writes UID lists and
 * permanent flags as text. parse_seq_set splits at commas and colons and has side_value read each
 * end; in_set then scans the ranges one by one, as they come in no particular order.
 */
#include "imap/sequence_set.hpp"

#include "core/unicode.hpp"

namespace mirvak::imap {

namespace {

// One side of a range: "*", or an optional "+" and decimal digits.
std::optional<std::uint64_t> side_value(std::string_view s, std::uint64_t highest) {
  if (s == "*") return highest;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so v never wraps: with v at 1844674407370955161 a last digit 5
    // still fits, giving 18446744073709551615, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<SeqSet> parse_seq_set(std::string_view text, std::uint64_t highest) {
  SeqSet out;
  // Without this early return "*" would become 0 and "1:*" would be refused below.
  if (highest == 0) return out;
  for (;;) {
    auto comma = text.find(',');
    std::string_view piece = core::trim_white_space(text.substr(0, comma));
    auto colon = piece.find(':');
    std::string_view left = piece.substr(0, colon);
    // A lone number serves as both ends. Only the first colon splits, so in "1:2:3" the right side
    // is "2:3", which side_value refuses.
    std::string_view right = colon == std::string_view::npos ? piece : piece.substr(colon + 1);
    auto a = side_value(left, highest);
    auto b = side_value(right, highest);
    if (!a || !b) return std::nullopt;
    std::uint64_t low = std::min(*a, *b), high = std::max(*a, *b);
    if (low == 0) return std::nullopt;
    if (high > highest) high = highest;
    out.emplace_back(low, high);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool in_set(const SeqSet& ranges, std::uint64_t n) {
  for (const auto& [low, high] : ranges)
    if (low <= n && n <= high) return true;
  return false;
}

std::string uid_set_string(const std::vector<std::uint64_t>& uids) {
  std::string out;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(uids[i]);
  }
  return out;
}

std::string permanent_flags(store::Rights rights, bool writable) {
  if (!writable) return {};
  using R = store::Rights;
  std::string out;
  auto add = [&](std::string_view name) {
    if (!out.empty()) out += ' ';
    out += name;
  };
  if (rights.has(R::kSeen)) add("\\Seen");
  if (rights.has(R::kWrite)) {
    add("\\Answered");
    add("\\Flagged");
    add("\\Draft");
  }
  if (rights.has(R::kDeleteMsg)) add("\\Deleted");
  // Tested apart from the block above so that "\\*" stays last, after "\\Deleted".
  if (rights.has(R::kWrite)) add("\\*");
  return out;
}

}  // namespace mirvak::imap
