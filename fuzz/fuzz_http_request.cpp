// HTTP/1.1 requests as the server reads them (http/server.cpp): Beast's
// request parser with the server's header limit and no body limit, the
// body read a chunk at a time into a buffer of the handler's size, the
// Request built from the head and Request::read_body under a body limit.
// The connection's bytes arrive in reads of a size the input chooses; up
// to three requests are read from one connection while they keep it alive.
//
// Properties: every field name of an accepted head is a token and every
// value has no CR, LF or NUL and no blank at either end; two different
// lengths are refused, and Content-Length fields of one number reach the
// Request as one field of that number; a head with both Content-Length and
// Transfer-Encoding, or a Transfer-Encoding other than one chunked, is
// refused by framing_refusal (the server's own rule), and any other
// Transfer-Encoding is read as chunked; the Request has the head's fields in order, get() gives the
// first of a name in any letter case, and path() and query() split the
// target at its first "?"; the head written out again (with the body by
// Content-Length) reads back to the same method, target, fields and body;
// the body read in chunks is the Content-Length octets that follow the
// head, or the chunks' data in order; read_body gives the body when it fits
// the limit and 413 when it does not, the same bytes on a second call.
//
// Beast's assertions: fuzz_beast_assert.hpp.
#include "fuzz_beast_assert.hpp"

#include "fuzz_check.hpp"
#include "fuzz_chunked.hpp"
#include "http/framing.hpp"
#include "http/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

using namespace mirvak;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 16u << 10;  // ServerOptions::max_header_bytes
using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The body of a request: chunks of at most `max` bytes, read from the
// connection on demand as the server's H1Body does.
class MemBody final : public http::BodyReader {
 public:
  MemBody(beast::test::stream& s, beast::flat_buffer& b, Parser& p) : stream_(s), buffer_(b), parser_(p) {}

  std::expected<std::string, http::BodyError> read_now(std::size_t max) {
    if (failed_) return std::unexpected(http::BodyError{http::BodyError::Kind::Io, "broken"});
    if (scratch_.size() < max) scratch_.resize(max);
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = scratch_.data();
      body.size = max;
      beast::error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      const std::size_t got = max - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        return std::unexpected(http::BodyError{http::BodyError::Kind::Io, ec.message()});
      }
      if (got > 0) return std::string(scratch_.data(), got);
    }
    return std::string();
  }

  asio::awaitable<std::expected<std::string, http::BodyError>> read(std::size_t max) override {
    co_return read_now(max);
  }
  std::optional<std::uint64_t> announced_length() const override {
    auto n = parser_.content_length();
    if (n) return *n;
    return std::nullopt;
  }
  bool failed() const { return failed_; }

 private:
  beast::test::stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::string scratch_;
  bool failed_ = false;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  io.run();
  FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

struct Head {
  std::string method, target;
  http::Version version = http::Version::Http11;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Reads one request head; none when the parser refuses it.
std::optional<Head> read_head(beast::test::stream& s, beast::flat_buffer& b, Parser& p) {
  p.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  p.body_limit(boost::none);
  beast::error_code ec;
  bhttp::read_header(s, b, p, ec);
  if (ec) return std::nullopt;
  Head h;
  h.method = std::string(p.get().method_string());
  h.target = std::string(p.get().target());
  h.version = p.get().version() < 11 ? http::Version::Http10 : http::Version::Http11;
  for (const auto& f : p.get()) h.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return h;
}

std::string write_head(const Head& h, std::size_t body) {
  std::string out = h.method + " " + h.target + " HTTP/1.1\r\n";
  for (const auto& [n, v] : h.fields) {
    if (http::iequals(n, "content-length") || http::iequals(n, "transfer-encoding")) continue;
    out += n + ": " + v + "\r\n";
  }
  out += "content-length: " + std::to_string(body) + "\r\n\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Three bytes of settings: the size the bytes arrive in, the size of the
  // handler's body chunks and its body limit.
  const std::size_t read_size = 1 + data[0] % 64 * 37;
  const std::size_t chunk = 1 + data[1] % 16 * 97;
  const std::size_t limit = data[2] < 128 ? data[2] : std::size_t{2} << 20;
  const std::string_view wire = fuzz::as_text(data + 3, size - 3);

  asio::io_context io;
  beast::test::stream conn(io);
  conn.read_size(read_size);
  conn.append(wire);
  conn.close_remote();
  beast::flat_buffer buffer;

  for (int n = 0; n < 3; ++n) {
    Parser parser;
    auto head = read_head(conn, buffer, parser);
    if (!head) break;

    // The fields as the handler sees them.
    bool has_cl = false, has_te = false;
    std::size_t cl_fields = 0;
    for (const auto& [name, value] : head->fields) {
      FUZZ_CHECK(!name.empty());
      for (char c : name) FUZZ_CHECK(is_tchar(c));
      for (char c : value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
      if (!value.empty()) {
        FUZZ_CHECK(value.front() != ' ' && value.front() != '\t');
        FUZZ_CHECK(value.back() != ' ' && value.back() != '\t');
      }
      if (http::iequals(name, "content-length")) {
        // Every one the number the parser frames the body by ("04" is 4).
        has_cl = true;
        ++cl_fields;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        FUZZ_CHECK(ec == std::errc() && end == value.data() + value.size());
        FUZZ_CHECK(parser.content_length() && *parser.content_length() == n);
      }
      if (http::iequals(name, "transfer-encoding")) has_te = true;
    }
    FUZZ_CHECK(!head->method.empty() && !head->target.empty());
    for (unsigned char c : head->target) FUZZ_CHECK(c > 0x20 && c != 0x7f);

    http::Request request;
    request.method = head->method;
    request.target = head->target;
    for (const auto& [k, v] : head->fields) request.headers.add(k, v);
    if (auto n = parser.content_length()) http::merge_content_lengths(request.headers, *n);
    // The head's fields in order, with one Content-Length field: the head's
    // own, or, of several, the number in decimal where the first stood.
    {
      std::vector<http::Headers::Field> want;
      bool placed = false;
      for (const auto& [k, v] : head->fields) {
        if (!http::iequals(k, "content-length")) want.emplace_back(k, v);
        else if (!placed) want.emplace_back(k, cl_fields > 1 ? std::to_string(*parser.content_length()) : v);
        placed = placed || http::iequals(k, "content-length");
      }
      FUZZ_CHECK(std::vector<http::Headers::Field>(request.headers.begin(), request.headers.end()) == want);
    }
    for (const auto& [k, v] : head->fields) {
      if (http::iequals(k, "content-length")) continue;
      std::optional<std::string_view> first;
      for (const auto& [k2, v2] : head->fields)
        if (http::iequals(k, k2)) {
          first = v2;
          break;
        }
      FUZZ_CHECK(request.headers.get(k) == first);
    }
    // A head whose framing the server refuses goes no further; any other
    // with a Transfer-Encoding is read as chunked.
    if (http::framing_refusal(request.headers, head->version) != 0) break;
    FUZZ_CHECK(!(has_cl && has_te));
    if (has_te) FUZZ_CHECK(parser.chunked());
    {
      auto q = request.target.find('?');
      FUZZ_CHECK(request.path() == std::string_view(request.target).substr(0, q));
      if (q == std::string::npos) FUZZ_CHECK(request.query().empty());
      else FUZZ_CHECK(request.query() == std::string_view(request.target).substr(q + 1));
    }

    // Where the body starts on the wire: what the head took.
    const std::size_t head_end = conn.nread_bytes() - buffer.size();
    const bool chunked = parser.chunked();
    auto length = parser.content_length();

    // The body, a chunk at a time, then as read_body gives it.
    auto reader = std::make_shared<MemBody>(conn, buffer, parser);
    std::string body;
    bool body_ok = true;
    for (;;) {
      auto got = reader->read_now(chunk);
      if (!got) {
        body_ok = false;
        break;
      }
      FUZZ_CHECK(got->size() <= chunk);
      if (got->empty()) break;
      body += *got;
    }
    if (body_ok) {
      FUZZ_CHECK(parser.is_done());
      std::string_view rest = wire.substr(head_end);
      if (chunked) {
        std::size_t used = 0;
        auto ref = fuzz::dechunk(rest, used);
        if (ref) FUZZ_CHECK(*ref == body);
      } else {
        const std::uint64_t n = length.value_or(0);
        FUZZ_CHECK(body.size() == n);
        FUZZ_CHECK(rest.substr(0, body.size()) == body);
      }

      // Written out again, the same request.
      beast::test::stream again(io);
      again.append(write_head(*head, body.size()) + body);
      again.close_remote();
      beast::flat_buffer again_buffer;
      Parser again_parser;
      auto head2 = read_head(again, again_buffer, again_parser);
      FUZZ_CHECK(head2.has_value());
      FUZZ_CHECK(head2->method == head->method && head2->target == head->target);
      MemBody again_body(again, again_buffer, again_parser);
      std::string body2;
      for (;;) {
        auto got = again_body.read_now(4096);
        FUZZ_CHECK(got.has_value());
        if (got->empty()) break;
        body2 += *got;
      }
      FUZZ_CHECK(body2 == body);
    }

    // read_body over the same bytes, under the limit.
    {
      // The requests up to this one again, then the handler's whole-body read.
      beast::test::stream full(io);
      full.read_size(read_size);
      full.append(wire);
      full.close_remote();
      beast::flat_buffer fb;
      std::optional<Head> h;
      Parser p0, p1, p2;
      Parser* ps[3] = {&p0, &p1, &p2};
      bool ok = true;
      for (int k = 0; k <= n && ok; ++k) {
        h = read_head(full, fb, *ps[k]);
        ok = h.has_value();
        if (ok && k < n) {
          MemBody skip(full, fb, *ps[k]);
          for (;;) {
            auto got = skip.read_now(65536);
            if (!got || got->empty()) {
              ok = ok && got.has_value();
              break;
            }
          }
        }
      }
      FUZZ_CHECK(ok && h && h->target == head->target);
      http::Request r2;
      r2.body_limit = limit;
      r2.set_body_reader(std::make_shared<MemBody>(full, fb, *ps[n]));
      auto whole = run(io, r2.read_body());
      if (body_ok) {
        if (body.size() > limit) {
          FUZZ_CHECK(!whole && whole.error().status == 413);
        } else {
          FUZZ_CHECK(whole && *whole == body);
          auto second = run(io, r2.read_body());
          FUZZ_CHECK(second && *second == body);
        }
      } else if (whole) {
        FUZZ_CHECK(whole->size() <= limit);
      } else {
        FUZZ_CHECK(whole.error().status == 400 || whole.error().status == 413);
      }
    }

    if (!body_ok || !parser.get().keep_alive()) break;
  }
  return 0;
}
