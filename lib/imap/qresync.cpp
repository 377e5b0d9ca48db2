/*
 * Turns the text after a mailbox name into the values a client resumes from. The text is
 * upper-cased, the list after QRESYNC is cut into two to four tokens, and these are then checked
 * by position.
 */
#include "imap/qresync.hpp"

#include <string>
#include <vector>

#include "imap/parse.hpp"

namespace mirvak::imap {

std::optional<QresyncParams> parse_qresync_select(std::string_view params, bool& present) {
  present = false;
  std::string u = ascii_upper(params);
  auto at = u.find("QRESYNC");
  if (at == std::string::npos) return std::nullopt;
  present = true;
  auto open = u.find('(', at);
  if (open == std::string::npos) return std::nullopt;
  // The list up to its matching parenthesis, cut into tokens at depth 0.
  std::vector<std::string> tokens;
  std::string cur;
  int depth = 0;
  bool closed = false;
  for (std::size_t i = open + 1; i < u.size() && !closed; ++i) {
    char ch = u[i];
    if (ch == '(') ++depth;
    if (ch == ')') {
      if (depth == 0) {
        closed = true;
        break;
      }
      --depth;
    }
    if ((ch == ' ' || ch == '\t') && depth == 0) {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next token.
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  if (!closed || tokens.size() < 2 || tokens.size() > 4) return std::nullopt;
  auto number = [](const std::string& t) -> std::optional<std::uint64_t> {
    if (t.empty() || t.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return std::nullopt;
      auto d = static_cast<std::uint64_t>(ch - '0');
      // Tests before multiplying, so v * 10 + d cannot wrap; 20 digits can still exceed 64 bits.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  QresyncParams out;
  auto validity = number(tokens[0]);
  auto modseq = number(tokens[1]);
  if (!validity || *validity == 0 || *validity > UINT32_MAX || !modseq || *modseq == 0) return std::nullopt;
  out.uidvalidity = *validity;
  out.modseq = *modseq;
  // A nested list is one token that keeps its parentheses. In third place it leaves known_uids
  // absent; otherwise the token must parse as a UID set.
  if (tokens.size() >= 3 && tokens[2].front() != '(') {
    auto known = parse_seq_set(tokens[2], UINT64_MAX);
    if (!known) return std::nullopt;
    out.known_uids = std::move(*known);
  }
  return out;
}

}  // namespace mirvak::imap
