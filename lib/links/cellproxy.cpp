// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/cellproxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "core/awaitable_ops.hpp"
#include "core/unicode.hpp"
#include "hygiene/limits.hpp"

namespace mirvak::links {

namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;

namespace {

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Debug quoting of a status line: quotes, backslashes and non-printable
// characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

ForeignError upstream(std::string reason) { return ForeignError{ForeignError::Kind::Upstream, std::move(reason)}; }

}  // namespace

std::string ForeignError::to_string() const {
  switch (kind) {
    case Kind::Unroutable: return "owning cell is unroutable";
    case Kind::Upstream: return "upstream: " + reason;
    case Kind::TooLarge: return "upstream body over the proxy limit";
  }
  return "upstream: " + reason;
}

std::string build_request(std::string_view host, std::string_view cell, std::string_view token,
                          const std::optional<std::string>& password, std::string_view client) {
  const std::string path = "/d/" + percent_encode(cell) + "/" + percent_encode(token);
  std::string common = fmt::format(
      "Host: {}\r\nConnection: close\r\nUser-Agent: mirvak-cell-download-proxy\r\nAccept: */*\r\n", host);
  if (!client.empty() && hygiene::IpKey::parse(client)) common += fmt::format("X-Forwarded-For: {}\r\n", client);
  if (!password) return "GET " + path + " HTTP/1.1\r\n" + common + "\r\n";
  const std::string body = "password=" + percent_encode(*password);
  return "POST " + path + " HTTP/1.1\r\n" + common +
         fmt::format("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n", body.size()) +
         body;
}

std::expected<ForeignResponse, ForeignError> parse_response(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected(upstream("no header terminator"));
  const std::string head = core::decode_utf8_lossy(raw.substr(0, end));
  std::string_view body = raw.substr(end + 4);
  if (body.size() > kMaxForeignBody) return std::unexpected(ForeignError{ForeignError::Kind::TooLarge, {}});
  std::vector<std::string_view> lines;
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
  }
  if (lines.empty()) return std::unexpected(upstream("empty response"));
  ForeignResponse out;
  {
    std::string_view first = lines.front();
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < first.size();) {
      while (i < first.size() && (first[i] == ' ' || first[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < first.size() && first[j] != ' ' && first[j] != '\t') ++j;
      if (j > i) words.push_back(first.substr(i, j - i));
      i = j;
    }
    bool ok = words.size() >= 2;
    std::uint32_t status = 0;
    if (ok) {
      std::string_view w = words[1];
      if (w.starts_with('+')) w.remove_prefix(1);
      ok = !w.empty() && w.size() <= 5;
      for (char c : w) {
        if (c < '0' || c > '9') ok = false;
        else status = status * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (status > 65535) ok = false;
    }
    if (!ok) return std::unexpected(upstream("unparseable status line " + quoted(first)));
    out.status = static_cast<std::uint16_t>(status);
  }
  std::optional<std::string_view> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = trim(lines[i].substr(colon + 1));
    bool control = false;
    for (unsigned char c : value)
      if (c < 0x20 || c == 0x7f) control = true;
    if (control) continue;
    std::string name(trim(lines[i].substr(0, colon)));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "content-type") out.content_type = std::string(value);
    else if (name == "content-disposition") out.content_disposition = std::string(value);
    else if (name == "content-length") length = value;
  }
  // The owning cell ends a body it cannot vouch for (a blob that fails its
  // digest) by closing the connection early: a body of another length than
  // announced is no answer to pass on.
  if (length && !length->empty() && length->size() <= 19 &&
      length->find_first_not_of("0123456789") == std::string_view::npos) {
    const std::uint64_t announced = std::stoull(std::string(*length));
    if (announced != body.size())
      return std::unexpected(upstream(body.size() < announced ? "body shorter than its Content-Length"
                                                              : "body longer than its Content-Length"));
  }
  out.body = std::string(body);
  return out;
}

asio::awaitable<std::optional<std::string>> RegistryEndpoints::download_endpoint(std::string cell) const {
  auto record = co_await registry_.get_cell(std::move(cell));
  if (!record || !*record) co_return std::nullopt;
  co_return (*record)->endpoint(cells::CellService::Download);
}

asio::awaitable<std::expected<ForeignResponse, ForeignError>> DownloadProxy::fetch(
    std::string cell, std::string token, std::optional<std::string> password, std::string client) const {
  auto endpoint = co_await endpoints_->download_endpoint(cell);
  if (!endpoint) co_return std::unexpected(ForeignError{ForeignError::Kind::Unroutable, {}});
  const std::string request = build_request(host_, cell, token, password, client);

  // One deadline over the connection, the handshake and the exchange.
  auto exchange = [&]() -> asio::awaitable<std::expected<std::string, ForeignError>> {
    auto stream = co_await dialer_.connect(*endpoint, kDefaultDownloadPort);
    if (!stream) co_return std::unexpected(upstream(stream.error()));
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(upstream(ec.message()));
    std::string answer;
    char buf[16384];
    for (;;) {
      auto [rec, got] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      answer.append(buf, got);
      if (answer.size() > kMaxForeignAnswer) co_return std::unexpected(ForeignError{ForeignError::Kind::TooLarge, {}});
      if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) break;
      if (rec) co_return std::unexpected(upstream(rec.message()));
    }
    co_return answer;
  };
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, exchange_timeout_);
  auto result = co_await (exchange() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return std::unexpected(upstream("the owning cell did not answer in time"));
  auto& answer = std::get<0>(result);
  if (!answer) co_return std::unexpected(answer.error());
  co_return parse_response(*answer);
}

}  // namespace mirvak::links
