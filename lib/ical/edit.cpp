#include "ical/edit.hpp"

#include <vector>

#include "ical/imip.hpp"

namespace mirvak::ical::edit {

namespace {

// The first colon outside double quotes, or npos.
std::size_t unquoted_colon(std::string_view line) {
  bool q = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      q = !q;
    else if (line[i] == ':' && !q)
      return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> set_partstat(std::string_view calendar, std::string_view address, itip::PartStat status) {
  const std::string addr = ascii_lower(trim(address));
  // Unfold: cut at LF, one CR before it removed, empty pieces dropped.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < calendar.size()) {
    std::size_t end = calendar.find('\n', pos);
    if (end == std::string_view::npos) end = calendar.size();
    std::string_view piece = calendar.substr(pos, end - pos);
    pos = end + 1;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.empty()) continue;
    if ((piece[0] == ' ' || piece[0] == '\t') && !lines.empty())
      lines.back().append(piece.substr(1));
    else
      lines.emplace_back(piece);
  }
  bool any = false;
  const std::string status_text = std::string("PARTSTAT=") + itip::to_string(status);
  for (auto& line : lines) {
    const std::size_t colon = unquoted_colon(line);
    if (colon == std::string_view::npos) continue;
    const std::string_view head = std::string_view(line).substr(0, colon);
    const std::string_view value = std::string_view(line).substr(colon + 1);
    const std::size_t semi = head.find(';');
    const std::string_view name = head.substr(0, semi);
    if (!iequals(name, "ATTENDEE")) continue;
    const auto email = itip::mailto_address(value);
    if (!email || *email != addr) continue;
    std::string rebuilt(name);
    bool replaced = false;
    if (semi != std::string_view::npos) {
      for (std::string_view piece : split_unquoted(head.substr(semi + 1), ';')) {
        rebuilt.push_back(';');
        const std::string_view key = piece.substr(0, piece.find('='));
        if (iequals(key, "PARTSTAT")) {
          rebuilt += status_text;
          replaced = true;
        } else {
          rebuilt.append(piece);
        }
      }
    }
    if (!replaced) {
      rebuilt.push_back(';');
      rebuilt += status_text;
    }
    rebuilt.push_back(':');
    rebuilt.append(value);
    line = std::move(rebuilt);
    any = true;
  }
  if (!any) return std::nullopt;
  std::string joined;
  joined.reserve(calendar.size() + 32);
  for (const auto& l : lines) {
    joined += l;
    joined += "\r\n";
  }
  return imip::fold(joined);
}

}  // namespace mirvak::ical::edit
