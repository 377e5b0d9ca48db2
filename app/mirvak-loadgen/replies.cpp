#include "replies.hpp"

namespace mirvak::loadgen::replies {

std::uint16_t smtp_code(std::string_view line) {
  if (line.size() < 3) return 0;
  std::string_view digits = line.substr(0, 3);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint16_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = static_cast<std::uint16_t>(v * 10 + (c - '0'));
  }
  return v;
}

bool smtp_continues(std::string_view line) { return line.size() > 3 && line[3] != ' '; }

Tagged imap_tagged(std::string_view line, std::string_view tag) {
  if (!line.starts_with(tag)) return Tagged::Other;
  std::string_view rest = line.substr(tag.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.starts_with("OK")) return Tagged::Ok;
  if (rest.starts_with("NO") || rest.starts_with("BAD")) return Tagged::Refused;
  return Tagged::Other;
}

std::optional<std::uint64_t> imap_exists(std::string_view line) {
  if (!line.starts_with("* ")) return std::nullopt;
  line.remove_prefix(2);
  std::uint64_t n = 0;
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
    if (digits >= 19) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(line[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  line.remove_prefix(digits);
  if (!line.starts_with(" ")) return std::nullopt;
  line = trim(line);
  static constexpr std::string_view kWord = "EXISTS";
  if (line.size() != kWord.size()) return std::nullopt;
  for (std::size_t i = 0; i < kWord.size(); ++i)
    if ((line[i] & ~0x20) != kWord[i]) return std::nullopt;
  return n;
}

}  // namespace mirvak::loadgen::replies
