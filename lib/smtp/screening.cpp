/*
 * Copies the header section line by line, leaving out the matching fields, and appends everything
 * from the blank line on unchanged. One flag, `dropping`, carries the decision made at a field's
 * first line over to its continuation lines. The result is returned only if something was removed,
 * so a caller can keep using its own message otherwise.
 */
#include "smtp/screening.hpp"

#include "core/text.hpp"

namespace mirvak::smtp {

namespace {

using core::iequals;
using core::istarts_with;
}  // namespace

std::optional<std::string> strip_own_authentication_results(std::string_view message, std::string_view hostname) {
  static constexpr std::string_view kName = "authentication-results";
  std::string out;
  bool removed = false;
  bool dropping = false;  // inside a removed field (its continuation lines go too)
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t eol = message.find('\n', pos);
    // Just past the line feed, or the end of the message, so a last line without one is still
    // handled.
    const std::size_t next = eol == std::string_view::npos ? message.size() : eol + 1;
    std::string_view line = message.substr(pos, next - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.empty()) {  // the blank line: the body follows unchanged
      if (!removed) return std::nullopt;
      out.append(message.substr(pos));
      return out;
    }
    const bool continuation = bare.front() == ' ' || bare.front() == '\t';
    if (!continuation) {
      dropping = false;
      if (istarts_with(bare, kName)) {
        std::string_view rest = bare.substr(kName.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == ':') {
          // The service id: the first token of the value, which may be
          // folded onto the next line, up to ";" or white space.
          std::string value(rest.substr(1));
          std::size_t look = next;
          // Reads ahead only to find the id; `pos` stays, and the main loop visits these lines
          // again to drop or copy them.
          while (look < message.size() && (message[look] == ' ' || message[look] == '\t')) {
            std::size_t e2 = message.find('\n', look);
            const std::size_t n2 = e2 == std::string_view::npos ? message.size() : e2 + 1;
            value.append(message.substr(look, n2 - look));
            look = n2;
          }
          std::size_t s = value.find_first_not_of(" \t\r\n");
          std::string_view id;
          if (s != std::string::npos) {
            // "mx.test; spf=pass" and "mx.test(note)" both give mx.test.
            std::size_t e = value.find_first_of("; \t\r\n(", s);
            id = std::string_view(value).substr(s, e == std::string::npos ? std::string::npos : e - s);
          }
          if (iequals(id, hostname)) {
            dropping = true;
            removed = true;
          }
        }
      }
    }
    if (!dropping) out.append(line);
    pos = next;
  }
  if (!removed) return std::nullopt;
  return out;
}

}  // namespace mirvak::smtp
