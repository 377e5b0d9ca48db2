/*
 * Splits a raw message into a decoded, unfolded header that it owns and a body that stays a view
 * into the caller's buffer, which must outlive the result.
 */
#include "msa/unfolded.hpp"

#include "core/unicode.hpp"

namespace mirvak::msa {

namespace {

// `from` must not be empty, or the search would match at the same place for ever. Replaced text is
// not searched again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

}  // namespace

UnfoldedMessage unfold_message(std::string_view message) {
  std::string_view head = message, body;
  if (auto p = message.find("\r\n\r\n"); p != std::string_view::npos) {
    head = message.substr(0, p);
    body = message.substr(p + 4);
  } else if (auto q = message.find("\n\n"); q != std::string_view::npos) {
    head = message.substr(0, q);
    body = message.substr(q + 2);
  }
  UnfoldedMessage out{core::decode_utf8_lossy(head), body};
  // For example, "Subject: a\r\n\tb" becomes "Subject: a b".
  replace_all(out.header, "\r\n\t", " ");
  replace_all(out.header, "\r\n ", " ");
  return out;
}

}  // namespace mirvak::msa
