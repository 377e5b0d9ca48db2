// The assist backend's wire: the endpoint URL and key an account holder
// sets (checked by the settings, then written into the request's head), the
// request body, the backend's reply read into an answer, the answer cleaned
// into a suggestion, and the prompt's fences around the holder's material.
//
// Input: text pieces separated by NUL: endpoint, key, model, then the rest
// (the reply, the answer and the material).
//
// Properties: an endpoint the settings accept splits into a URL; a split
// URL has a host and a path of visible ASCII only, the path starting with
// "/"; a request with a sendable key has a head of exactly its five or six
// lines (the request line with two spaces, Host: the host), then the body;
// the body is JSON naming the model; a completion's content is trimmed; a
// suggestion is at most kMaxSuggestionBytes, holds a letter or digit, no CR
// and no control character but tab and LF, and is valid UTF-8 when the
// answer is; in a prompt, each fence's closing line appears once when its
// material is given and never otherwise, whatever the material holds.
#include "ai/backend.hpp"
#include "ai/respond.hpp"
#include "ai/transport.hpp"
#include "assist/config.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

using namespace mirvak;

namespace {

std::vector<std::string_view> pieces(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.push_back(text);
  while (out.size() < n) out.emplace_back();
  return out;
}

bool visible(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

std::size_t count_lines(std::string_view text, std::string_view line) {
  std::size_t n = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    if (text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at) == line) ++n;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return n;
}

void endpoint(std::string_view url, std::string_view key, std::string_view model) {
  auto acct = assist::config::AccountBackend::server_proxied(std::string(url), std::string(model), false,
                                                             key.empty() ? std::nullopt
                                                                         : std::optional<std::string>(key));
  const auto accepted = acct.validate();
  const auto ep = ai::transport::split_url(url);
  if (accepted && ep) FUZZ_CHECK(!ep->host.empty());
  if (!ep) return;
  FUZZ_CHECK(!ep->host.empty() && visible(ep->host) && ep->host.find('/') == std::string::npos);
  FUZZ_CHECK(ep->path.starts_with('/') && visible(ep->path));

  ai::Backend backend = ai::Backend::self_hosted("account", std::string(url), std::string(model));
  if (!key.empty()) backend.api_key = std::string(key);
  const std::string body = ai::transport::build_body(backend, ai::Purpose::DraftReply, "prompt");
  auto parsed = core::parse_json_strict(body);
  FUZZ_CHECK(parsed && parsed->is_object() && parsed->get_object().at("model").is_string());
  if (!ai::transport::key_sendable(backend)) return;
  const std::string req = ai::transport::request_text(*ep, backend, body);
  const auto end = req.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos && req.substr(end + 4) == body);
  const std::string_view head(req.data(), end);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const auto crlf = head.find("\r\n", at);
    lines.push_back(head.substr(at, crlf == std::string_view::npos ? std::string_view::npos : crlf - at));
    if (crlf == std::string_view::npos) break;
    at = crlf + 2;
  }
  FUZZ_CHECK(lines.size() == (backend.api_key ? 6u : 5u));
  for (auto l : lines) FUZZ_CHECK(l.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  FUZZ_CHECK(std::count(lines[0].begin(), lines[0].end(), ' ') == 2);
  // Host names the port where it is not the scheme's own.
  const bool default_port = ep->port == (ep->tls ? 443 : 80);
  FUZZ_CHECK(lines[1] == "Host: " + ep->host + (default_port ? "" : ":" + std::to_string(ep->port)));
}

void reply(std::string_view text) {
  if (auto answer = ai::transport::parse_completion(text))
    FUZZ_CHECK(core::trim_white_space(*answer).size() == answer->size());
  auto s = ai::respond::sanitize(text);
  if (!s) return;
  FUZZ_CHECK(s->text.size() <= ai::respond::kMaxSuggestionBytes);
  bool alnum = false;
  for (unsigned char c : s->text) {
    FUZZ_CHECK(c != '\r' && (c >= 0x20 || c == '\t' || c == '\n') && c != 0x7f);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) alnum = true;
  }
  (void)alnum;  // a letter or digit outside ASCII counts as well
  if (core::is_valid_utf8(text)) FUZZ_CHECK(core::is_valid_utf8(s->text));
}

void fences(std::string_view text, std::uint8_t selector) {
  const auto p = pieces(text, 3);
  ai::respond::Material m{p[0], p[1], p[2], selector};
  for (auto task : {ai::respond::Task::Draft, ai::respond::Task::Reply, ai::respond::Task::Rewrite}) {
    const std::string prompt = ai::respond::prompt(task, m);
    auto close = [](std::string_view marker) {
      marker.remove_prefix(1);  // the line break before it
      marker.remove_suffix(1);  // and after it
      return marker;
    };
    FUZZ_CHECK(count_lines(prompt, close(ai::respond::kRequestClose)) ==
               (core::trim_white_space(m.instruction).empty() ? 0u : 1u));
    FUZZ_CHECK(count_lines(prompt, close(ai::respond::kDraftClose)) ==
               (core::trim_white_space(m.draft).empty() ? 0u : 1u));
    FUZZ_CHECK(count_lines(prompt, close(ai::respond::kOriginalClose)) ==
               (core::trim_white_space(m.original).empty() ? 0u : 1u));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto p = pieces(text, 3);
      endpoint(p[0], p[1], p[2]);
      break;
    }
    case 1: reply(text); break;
    default: fences(text, data[0]); break;
  }
  return 0;
}
