/*
 * Models HTTP messages: an ordered header list, a request whose body is pulled through a reader,
 * and ready-made responses. A body enters through set_body_reader, which set_body also uses;
 * read_chunk then pulls pieces under body_limit, and read_body joins them and turns errors into
 * 413 or 400 responses. Two header functions settle how a body is framed: one refuses bad transfer
 * codings, the other folds repeated lengths into one. Lookups on headers and on the target hand
 * out views, so these last only as long as the strings they point into stay unchanged.
 */
#include "http/message.hpp"
#include "http/framing.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>

namespace mirvak::http {

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Drops each field whose name matches in any case, then appends the new one, so a replaced field
// moves to the end of the list.
void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

// The first match in insertion order wins. The view points into the stored field and dangles once
// that field is changed or removed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

std::string ConnectionInfo::peer() const {
  if (peer_address.find(':') != std::string::npos) return fmt::format("[{}]:{}", peer_address, peer_port);
  return fmt::format("{}:{}", peer_address, peer_port);
}

// Returns 0 when the transfer codings are acceptable, otherwise the status to refuse with.
// "chunked" gives 0, "gzip, chunked" gives 501, and "chunked, gzip" or "chunked, chunked" gives
// 400.
unsigned framing_refusal(const Headers& headers, Version version) {
  const auto fields = headers.get_all("transfer-encoding");
  if (fields.empty()) return 0;
  // HTTP/1.0 does not define transfer codings, and a length beside one leaves two competing
  // answers to where the body ends.
  if (version == Version::Http10 || headers.contains("content-length")) return 400;
  // The codings of every field in order, empty list elements dropped.
  std::vector<std::string_view> codings;
  for (std::string_view value : fields) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      // Without a further comma the rest becomes empty, which ends the inner loop after this last
      // item.
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  // Only a final chunked coding marks the end of a request body. A field holding nothing but
  // commas and blanks lands here too.
  if (codings.empty() || !iequals(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (iequals(codings[i], "chunked")) return 400;
  // More than one coding here means a well-formed list with another coding ahead of chunked, hence
  // 501 and not 400.
  return codings.size() == 1 ? 0 : 501;
}

// Folds repeated lengths into one field at the place, and with the name spelling, of the first.
// The old values are not compared here: the caller supplies the length to keep. With fewer than
// two such fields the headers stay untouched.
void merge_content_lengths(Headers& headers, std::uint64_t length) {
  std::size_t count = 0;
  for (const auto& [name, value] : headers)
    if (iequals(name, "content-length")) ++count;
  if (count < 2) return;
  Headers merged;
  bool placed = false;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-length")) {
      merged.add(name, value);
    } else if (!placed) {
      merged.add(name, std::to_string(length));
      placed = true;
    }
  }
  headers = std::move(merged);
}

// Counts only the 400 cases; a 501 still has a clear end of body. Passing HTTP/1.1 keeps the
// version from causing a refusal by itself.
bool ambiguous_body_length(const Headers& headers) { return framing_refusal(headers, Version::Http11) == 400; }

std::string_view Request::path() const noexcept {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Splits at the first question mark only, so "/a?b?c" yields "b?c". A target without one and a
// target ending in one both yield an empty view.
std::string_view Request::query() const noexcept {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// Clears the buffered copy, the byte count and the done flag along with the swap, so that
// read_chunk applies its length check to the new reader afresh.
void Request::set_body_reader(std::shared_ptr<BodyReader> reader) {
  body_ = std::move(reader);
  buffered_.reset();
  body_read_ = 0;
  body_done_ = false;
}

namespace {
// Serves a string as a body: "hello" read with max 2 gives "he", "ll", "o", then an empty piece,
// which read_chunk takes as the end.
class MemoryBody final : public BodyReader {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t max) override {
    // pos_ never passes the size, and substr at exactly the size returns an empty string instead
    // of throwing.
    std::string piece = data_.substr(pos_, max);
    pos_ += piece.size();
    co_return piece;
  }
  std::optional<std::uint64_t> announced_length() const override { return data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};
}  // namespace

void Request::set_body(std::string body) { set_body_reader(std::make_shared<MemoryBody>(std::move(body))); }

// Yields the next piece, nullopt at the end of the body, or an error. Without a reader the body
// counts as already finished.
boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> Request::read_chunk(
    std::size_t max) {
  if (body_done_ || !body_) {
    body_done_ = true;
    co_return std::optional<std::string>{};
  }
  // Holds until the first bytes arrive, so an announced length over the limit is refused before
  // anything is read.
  if (body_read_ == 0) {
    if (auto n = body_->announced_length(); n && *n > body_limit)
      co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    if (body_limit != static_cast<std::size_t>(-1)) body_->limit(body_limit);
  }
  // Ask for one byte beyond the limit so that an over-long body shows.
  const std::size_t remaining = body_limit - body_read_;
  // With a limit of 10 and 10 bytes read, one more byte is requested: an empty answer means the
  // body fits, a byte means it is too large. The floor of 1 keeps a max of 0 from producing an
  // empty read that would look like the end.
  const std::size_t want = std::max<std::size_t>(1, remaining >= max ? max : remaining + 1);
  auto got = co_await body_->read(want);
  if (!got) co_return std::unexpected(std::move(got).error());
  if (got->empty()) {
    body_done_ = true;
    co_return std::optional<std::string>{};
  }
  body_read_ += got->size();
  if (body_read_ > body_limit)
    co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
  co_return std::optional<std::string>(std::move(*got));
}

// Collects what is left of the body and keeps a copy, so later calls return the same text without
// touching the reader. A failure stores nothing.
boost::asio::awaitable<std::expected<std::string, Response>> Request::read_body() {
  if (buffered_) co_return *buffered_;
  // Grown as the bytes arrive: an announced length reserves nothing.
  std::string all;
  for (;;) {
    auto piece = co_await read_chunk(256u << 10);
    if (!piece) {
      const auto& e = piece.error();
      if (e.kind == BodyError::Kind::TooLarge)
        co_return std::unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
      co_return std::unexpected(Response::text(400, "Failed to buffer the request body: " + e.message));
    }
    if (!*piece) break;
    all += **piece;
  }
  buffered_ = all;
  co_return all;
}

Response Response::empty(unsigned status) { return Response(status); }

// nullopt means carry on, whether there is no principal or it admitted the pair; a response means
// refuse with it.
std::optional<Response> admit_principal(ConnectionPrincipal* principal, const std::string& tenant,
                                        const std::string& account) {
  if (!principal) return std::nullopt;
  const auto refusal = principal->admit(tenant, account);
  if (!refusal) return std::nullopt;
  Response r = Response::text(503, *refusal == ConnectionPrincipal::Refusal::account
                                       ? "too many connections for this account, try later"
                                       : "too many connections for your organization, try later");
  r.headers.set("retry-after", "5");
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r(status);
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  Response r(status);
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// The first piece becomes the body and the others follow in order in body_more, moved and not
// joined. An empty list leaves the body empty.
Response Response::json(unsigned status, std::vector<std::string> pieces) {
  Response r(status);
  r.headers.add("content-type", "application/json");
  if (!pieces.empty()) {
    r.body = std::move(pieces.front());
    r.body_more.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  }
  return r;
}

boost::asio::awaitable<std::optional<FilePiece>> BodySource::next_file_piece() {
  throw std::logic_error("this body source has no file pieces");
  // Never reached, but co_return makes this function a coroutine, so the exception surfaces when
  // the result is awaited and not at the call.
  co_return std::nullopt;
}

Response Response::streamed(unsigned status, std::string content_type, std::shared_ptr<BodySource> source) {
  Response r(status);
  r.headers.add("content-type", std::move(content_type));
  r.stream = std::move(source);
  return r;
}

// Uses fixed English names, so the text does not depend on the locale. The cache is per thread and
// needs no lock.
std::string http_date() {
  // Formatted once a second per thread.
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // Testing for inequality also refreshes the text when the clock is set back.
  if (now != cached_at) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    // tm_year counts from 1900, so 124 prints as 2024; tm_mon and tm_wday start at 0 and index the
    // tables directly.
    cached = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_at = now;
  }
  return cached;
}

std::string problem_json(unsigned status, std::string_view title, std::string_view detail) {
  core::JsonWriter w;
  w.begin_object();
  w.member("detail", detail);
  w.member("status", status);
  w.member("title", title);
  // about:blank says the problem has no meaning beyond its status code.
  w.member("type", "about:blank");
  w.end_object();
  return w.take();
}

Response Response::problem(unsigned status, std::string_view title, std::string_view detail) {
  Response r(status);
  r.headers.add("content-type", "application/problem+json");
  r.body = problem_json(status, title, detail);
  return r;
}

// Returns views of string literals, which stay valid for the whole run. A status not listed, such
// as 418, gives "Unknown".
std::string_view reason_phrase(unsigned status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

}  // namespace mirvak::http
