// HTTP/2 frames through the server's own connection (http/h2.cpp): its
// nghttp2 session, callbacks, stream tasks, flow-controlled request bodies
// and responses, over bytes in memory instead of the TLS stream.
//
// Input: two option bytes (the size of each read the server gets; the
// limits: concurrent streams, header list size and field count), then
// frames, each a record [kind, flags, stream, length (2 octets), payload]:
// a raw frame of any type with the payload as given, a HEADERS frame whose
// payload is a field list ("name:value" lines, encoded with HPACK by the
// harness, split into HEADERS and CONTINUATION when flags ask), or a DATA
// frame. The client preface comes first. The server's handlers read the
// body, hold a view of a request field across the read and answer with a
// body in memory or streamed in pieces.
//
// Properties: a handler runs only for a request with a method and a path,
// at most http2_max_streams of them at once (besides those whose stream was
// reset), with no more fields than max_header_count, field bytes within
// max_header_bytes, lower-case names without ":" and values without CR, LF
// or NUL; the request's fields do not change while its handler runs; the
// body a handler reads stays within the route's limit (413 beyond it); the
// server's bytes are well-formed frames whose header blocks decode, every
// response starting with a three-digit :status on a stream the client
// opened; every connection ends (no task is left running).
#include "fuzz_check.hpp"
#include "http/dispatch.hpp"
#include "http/h2.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace mirvak;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kBodyLimit = 3000;

// The client's bytes, in reads of `step` octets; then the end of the stream,
// after the tasks ready to run have had their turn.
class MemTransport final : public http::H2Transport {
 public:
  MemTransport(std::string in, std::size_t step) : in_(std::move(in)), step_(step) {}
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (closed_) co_return std::pair{asio::error::make_error_code(asio::error::operation_aborted), std::size_t{0}};
    if (pos_ < in_.size()) {
      const std::size_t n = std::min({step_, in_.size() - pos_, buf.size()});
      std::memcpy(buf.data(), in_.data() + pos_, n);
      pos_ += n;
      co_return std::pair{boost::system::error_code{}, n};
    }
    for (int i = 0; i < 64 && !closed_; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::pair{asio::error::make_error_code(asio::error::eof), std::size_t{0}};
  }
  asio::awaitable<boost::system::error_code> write(asio::const_buffer data) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (closed_) co_return asio::error::make_error_code(asio::error::operation_aborted);
    out.append(static_cast<const char*>(data.data()), data.size());
    co_return boost::system::error_code{};
  }
  void close() noexcept override { closed_ = true; }

  std::string out;

 private:
  std::string in_;
  std::size_t step_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

class Pieces final : public http::BodySource {
 public:
  Pieces(std::size_t count, std::size_t size) : left_(count), size_(size) {}
  asio::awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::string(size_, 'p');
  }

 private:
  std::size_t left_, size_;
};

struct Limits {
  std::uint32_t max_streams;
  std::size_t max_header_bytes;
  std::size_t max_header_count;
};

// Handlers alive, by number: their cancellation state (reset streams are cancelled).
std::map<int, asio::cancellation_state> g_running;
int g_next = 0;
const Limits* g_limits = nullptr;

bool lower_token(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if ((c >= 'A' && c <= 'Z') || c == ':' || static_cast<unsigned char>(c) <= 32) return false;
  return true;
}

asio::awaitable<http::Response> handle(http::Request& req) {
  const auto& lim = *g_limits;
  auto cs = co_await asio::this_coro::cancellation_state;
  std::size_t live = 1;
  for (auto& [id, other] : g_running)
    if (other.cancelled() == asio::cancellation_type::none) ++live;
  FUZZ_CHECK(live <= lim.max_streams);
  const int me = g_next++;
  g_running.emplace(me, cs);
  struct Leave {
    int me;
    ~Leave() { g_running.erase(me); }
  } leave{me};
  FUZZ_CHECK(!req.method.empty() && !req.target.empty());
  FUZZ_CHECK(req.version == http::Version::Http2);
  FUZZ_CHECK(req.headers.size() <= lim.max_header_count);
  std::size_t bytes = 0;
  for (const auto& [n, v] : req.headers) {
    bytes += n.size() + v.size() + 32;
    FUZZ_CHECK(lower_token(n));
    FUZZ_CHECK(http::safe_header_value(v));
  }
  FUZZ_CHECK(bytes <= lim.max_header_bytes);
  const std::size_t count = req.headers.size();
  std::optional<std::string_view> held = req.headers.get("content-type");
  if (!held && count > 0) held = req.headers.begin()->second;
  const std::string copy(held.value_or(""));

  req.body_limit = kBodyLimit;
  auto body = co_await req.read_body();
  // The fields are the request's: nothing a later frame brings changes them.
  if (held) FUZZ_CHECK(*held == copy);
  FUZZ_CHECK(req.headers.size() == count);
  if (!body) {
    FUZZ_CHECK(body.error().status == 413 || body.error().status == 400);
    co_return std::move(body).error();
  }
  FUZZ_CHECK(body->size() <= kBodyLimit);

  const auto path = req.path();
  if (path.starts_with("/s")) {
    const std::size_t n = path.size() > 2 ? static_cast<unsigned char>(path[2] - '0') % 8 : 1;
    co_return http::Response::streamed(200, "text/plain", std::make_shared<Pieces>(n, 7000));
  }
  if (path.starts_with("/big")) co_return http::Response::text(200, std::string(70000, 'b'));
  co_return http::Response::text(200, std::to_string(body->size()) + " " + copy);
}

http::Router make_router() {
  http::Router r;
  r.fallback(handle);
  return r;
}

void frame_header(std::string& out, std::size_t len, std::uint8_t type, std::uint8_t flags, std::uint32_t sid) {
  out.push_back(static_cast<char>((len >> 16) & 0xff));
  out.push_back(static_cast<char>((len >> 8) & 0xff));
  out.push_back(static_cast<char>(len & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>((sid >> 24) & 0x7f));
  out.push_back(static_cast<char>((sid >> 16) & 0xff));
  out.push_back(static_cast<char>((sid >> 8) & 0xff));
  out.push_back(static_cast<char>(sid & 0xff));
}

// The client's bytes from the records; `opened` gets the stream ids of its HEADERS frames.
std::string client_bytes(std::string_view in, std::set<std::uint32_t>& opened) {
  std::string out(kPreface);
  frame_header(out, 0, NGHTTP2_SETTINGS, 0, 0);
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  while (in.size() >= 5) {
    const auto kind = static_cast<std::uint8_t>(in[0]);
    const auto flags = static_cast<std::uint8_t>(in[1]);
    const auto sid_byte = static_cast<std::uint8_t>(in[2]);
    std::size_t len = (static_cast<std::size_t>(static_cast<std::uint8_t>(in[3])) << 8) |
                      static_cast<std::uint8_t>(in[4]);
    in.remove_prefix(5);
    len = std::min(len, in.size());
    const std::string_view payload = in.substr(0, len);
    in.remove_prefix(len);
    switch (kind % 3) {
      case 0: {  // any frame, as given
        const std::uint32_t sid = sid_byte & 0x7f;
        frame_header(out, payload.size(), static_cast<std::uint8_t>((kind / 3) % 10), flags, sid);
        out.append(payload);
        break;
      }
      case 1: {  // HEADERS: "name:value" lines
        const std::uint32_t sid = 2u * (sid_byte & 0x3f) + 1;
        std::vector<std::string> names, values;
        std::size_t at = 0;
        while (at < payload.size()) {
          auto end = payload.find('\n', at);
          if (end == std::string_view::npos) end = payload.size();
          auto line = payload.substr(at, end - at);
          at = end + 1;
          auto colon = line.find(':', 1);
          if (colon == std::string_view::npos) colon = line.size();
          names.emplace_back(line.substr(0, colon));
          values.emplace_back(colon < line.size() ? line.substr(colon + 1) : std::string_view{});
        }
        std::vector<nghttp2_nv> nva;
        for (std::size_t i = 0; i < names.size(); ++i)
          nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                                   reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(),
                                   values[i].size(), NGHTTP2_NV_FLAG_NONE});
        std::string block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
        const auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                             nva.data(), nva.size());
        if (n < 0) break;
        block.resize(static_cast<std::size_t>(n));
        const std::uint8_t end_stream = flags & NGHTTP2_FLAG_END_STREAM;
        if ((flags & 0x40) && block.size() > 1) {
          const std::size_t half = block.size() / 2;
          frame_header(out, half, NGHTTP2_HEADERS, end_stream, sid);
          out.append(block, 0, half);
          frame_header(out, block.size() - half, NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, sid);
          out.append(block, half);
        } else {
          frame_header(out, block.size(), NGHTTP2_HEADERS, end_stream | NGHTTP2_FLAG_END_HEADERS, sid);
          out.append(block);
        }
        opened.insert(sid);
        break;
      }
      default: {  // DATA
        const std::uint32_t sid = 2u * (sid_byte & 0x3f) + 1;
        frame_header(out, payload.size(), NGHTTP2_DATA, flags & NGHTTP2_FLAG_END_STREAM, sid);
        out.append(payload);
        break;
      }
    }
  }
  nghttp2_hd_deflate_del(deflater);
  return out;
}

bool three_digits(std::string_view v) {
  return v.size() == 3 && v[0] >= '1' && v[0] <= '5' && std::isdigit(static_cast<unsigned char>(v[1])) &&
         std::isdigit(static_cast<unsigned char>(v[2]));
}

// The server's bytes: frames, header blocks that decode, responses on the client's streams.
void check_output(std::string_view out, const std::set<std::uint32_t>& opened) {
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  std::string block;
  std::uint32_t block_sid = 0;
  bool in_block = false;
  bool first_frame = true;
  while (out.size() >= 9) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(out.data());
    const std::size_t len = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    const std::uint8_t type = h[3], flags = h[4];
    const std::uint32_t sid = ((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) |
                              (std::uint32_t{h[7]} << 8) | h[8];
    FUZZ_CHECK(out.size() >= 9 + len);
    auto payload = out.substr(9, len);
    out.remove_prefix(9 + len);
    if (first_frame) FUZZ_CHECK(type == NGHTTP2_SETTINGS && !(flags & NGHTTP2_FLAG_ACK));
    first_frame = false;
    if (in_block) FUZZ_CHECK(type == NGHTTP2_CONTINUATION && sid == block_sid);
    if (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) {
      FUZZ_CHECK(opened.contains(sid));
      if (type == NGHTTP2_HEADERS) {
        block.clear();
        block_sid = sid;
        std::size_t skip = 0;
        if (flags & NGHTTP2_FLAG_PADDED) skip = 1;  // the server sends no padding, no priority
        FUZZ_CHECK(skip == 0 && !(flags & NGHTTP2_FLAG_PRIORITY));
      }
      block.append(payload);
      in_block = !(flags & NGHTTP2_FLAG_END_HEADERS);
      if (!in_block) {
        std::vector<std::pair<std::string, std::string>> fields;
        const auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
          nghttp2_nv nv;
          int inflate_flags = 0;
          const auto rv = nghttp2_hd_inflate_hd2(inflater, &nv, &inflate_flags, p, left, 1);
          FUZZ_CHECK(rv >= 0);
          p += rv;
          left -= static_cast<std::size_t>(rv);
          if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT)
            fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
          if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater);
            break;
          }
          if (rv == 0 && left == 0) break;
        }
        FUZZ_CHECK(!fields.empty() && fields[0].first == ":status" && three_digits(fields[0].second));
        for (std::size_t i = 1; i < fields.size(); ++i) {
          FUZZ_CHECK(lower_token(fields[i].first));
          FUZZ_CHECK(http::safe_header_value(fields[i].second));
        }
      }
    } else if (type == NGHTTP2_DATA) {
      FUZZ_CHECK(opened.contains(sid));
    } else if (type == NGHTTP2_PUSH_PROMISE) {
      FUZZ_CHECK(false);  // the server pushes nothing
    }
  }
  FUZZ_CHECK(out.empty());
  nghttp2_hd_inflate_del(inflater);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const std::size_t steps[] = {9, 100, 1000, 16384, 16384};
  const std::size_t step = steps[data[0] % 5];
  const Limits lim{1u + (data[1] & 0x3u), std::size_t{256} << ((data[1] >> 2) & 0x3u),
                   std::size_t{4} + ((data[1] >> 4) & 0xfu) * 8};
  g_limits = &lim;
  g_running.clear();

  std::set<std::uint32_t> opened;
  MemTransport transport(client_bytes(fuzz::as_text(data + 2, size - 2), opened), step);

  http::ServerOptions options;
  options.http2_max_streams = lim.max_streams;
  options.max_header_bytes = lim.max_header_bytes;
  options.max_header_count = lim.max_header_count;
  static http::Router router = make_router();

  asio::io_context io;
  http::ConnControl ctl;
  ctl.strand = io.get_executor();
  auto info = std::make_shared<http::ConnectionInfo>();
  info->peer_address = "192.0.2.1";
  info->tls = true;
  info->alpn = "h2";
  bool ended = false;
  asio::co_spawn(io, http::serve_http2(router, options, transport, ctl, info), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ended = true;
  });
  io.run();
  FUZZ_CHECK(ended);
  FUZZ_CHECK(g_running.empty());
  check_output(transport.out, opened);
  return 0;
}
