// HTTP/2 over TLS chosen by ALPN, driven by curl --http2.
#include "http/extract.hpp"
#include "http/h2.hpp"
#include "http/server.hpp"
#include "http/testing/harness.hpp"
#include "http/websocket.hpp"
#include "core/metrics.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace mirvak::http {
namespace {

// Requests that reached the slow handler (the shutdown tests wait for one).
std::atomic<int> h2_slow_started{0};

using boost::asio::awaitable;
using testing::run;

struct H2Group {
  std::string address;
  std::string owner;
};
void json_fields(core::JsonFields& f, H2Group& g) {
  f.required("address", g.address);
  f.required("owner", g.owner);
}

class Chunks final : public BodySource {
 public:
  explicit Chunks(std::size_t total) : left_(total) {}
  awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    const std::size_t n = std::min<std::size_t>(left_, 100000);
    left_ -= n;
    co_return std::string(n, 'd');
  }

 private:
  std::size_t left_;
};

// One piece, then a failure: a body that cannot be completed.
class CutShort final : public BodySource {
 public:
  awaitable<std::optional<std::string>> next() override {
    if (sent_) throw std::runtime_error("the rest could not be read");
    sent_ = true;
    co_return std::string(50000, 'c');
  }

 private:
  bool sent_ = false;
};

Router h2_app() {
  Router r;
  r.get("/who", [](Request& req) -> awaitable<Response> {
    co_return Response::text(200, std::string(req.version == Version::Http2 ? "h2 " : "h1 ") + req.connection->alpn +
                                      " host=" + std::string(req.headers.get("host").value_or("")));
  });
  r.post("/groups", [](Request& req) -> awaitable<Response> {
    auto g = co_await json<H2Group>(req);
    if (!g) co_return std::move(g).error();
    co_return Response::json(201, "{\"owner\":\"" + g->owner + "\"}");
  });
  r.post("/count", [](Request& req) -> awaitable<Response> {
    std::size_t total = 0;
    for (;;) {
      auto piece = co_await req.read_chunk();
      if (!piece) co_return Response::text(400, piece.error().message);
      if (!*piece) break;
      total += (*piece)->size();
    }
    co_return Response::text(200, std::to_string(total));
  }, {.body_limit = 64u << 20});
  r.post("/small", [](Request& req) -> awaitable<Response> {
    auto b = co_await req.read_body();
    if (!b) co_return std::move(b).error();
    co_return Response::text(200, *b);
  }, {.body_limit = 10});
  r.get("/download", [](Request&) -> awaitable<Response> {
    co_return Response::streamed(200, "application/octet-stream", std::make_shared<Chunks>(8u << 20));
  });
  r.get("/cut", [](Request&) -> awaitable<Response> {
    co_return Response::streamed(200, "application/json", std::make_shared<CutShort>());
  });
  r.get("/pieces", [](Request&) -> awaitable<Response> {
    co_return Response::json(200, std::vector<std::string>{"[1,", std::string(100000, ' '), "2]"});
  });
  r.get("/slow", [](Request&) -> awaitable<Response> {
    ++h2_slow_started;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return Response::text(200, "slow done");
  });
  r.get("/ws", [](Request& req) -> awaitable<Response> {
    auto up = WebSocketUpgrade::from_request(req);
    if (!up) co_return std::move(up).error();
    co_return Response(500);
  });
  return r;
}

TEST(Http2, SameHandlersOverH2) {
  auto pki = testing::make_pki("h2");
  testing::TestServer s(h2_app());
  auto tls = TlsConfig::from_files(pki.server_cert, pki.server_key);
  ASSERT_TRUE(tls) << tls.error();
  auto bound = s.server().listen_tls("127.0.0.1:0", *tls);
  ASSERT_TRUE(bound);
  const std::string base = "https://localhost:" + std::to_string(bound->port);
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-s", "--http2", "--cacert", pki.ca_cert};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).out;
  };
  EXPECT_EQ(curl({"-w", " %{http_version}", base + "/who"}), "h2 h2 host=localhost:" + std::to_string(bound->port) + " 2");
  // Several requests multiplexed on one connection.
  const auto parallel = curl({"--parallel", "--no-progress-meter", base + "/who", base + "/who", base + "/who"});
  std::size_t answers = 0;
  for (auto at = parallel.find("h2 h2 host="); at != std::string::npos; at = parallel.find("h2 h2 host=", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u) << parallel;
  EXPECT_EQ(curl({"-w", " %{http_code}", "-H", "content-type: application/json", "--data-binary",
                  R"({"address":"a","owner":"o"})", base + "/groups"}),
            R"({"owner":"o"} 201)");
  EXPECT_EQ(curl({"-w", " %{http_code}", "-H", "content-type: application/json", "--data-binary", R"({"address":"a"})",
                  base + "/groups"}),
            "Failed to deserialize the JSON body into the target type: missing field `owner` at line 1 column 15 422");
  EXPECT_EQ(curl({"-w", " %{http_code}", "--data-binary", "12345678901", base + "/small"}),
            "Failed to buffer the request body: length limit exceeded 413");
  EXPECT_EQ(curl({"-w", "%{http_code}", "-X", "DELETE", "-o", "/dev/null", base + "/who"}), "405");
  EXPECT_EQ(curl({"-w", "%{http_code}", "-o", "/dev/null", base + "/nothing"}), "404");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", base + "/download"}), "200 8388608");
  // A body in pieces, over HTTP/2 and over HTTP/1.1 with TLS.
  for (const char* version : {"--http2", "--http1.1"}) {
    const std::string got = curl({version, "-w", " %{http_code} %{size_download}", base + "/pieces"});
    EXPECT_EQ(got, "[1," + std::string(100000, ' ') + "2] 200 100005") << version;
  }
  // A streamed body whose source fails after bytes went out never reads as
  // complete: the stream is reset (HTTP/2), the connection closed before
  // the last chunk (HTTP/1.1), and curl says the transfer failed.
  for (const char* version : {"--http2", "--http1.1"}) {
    const auto cut = run({"curl", "-s", version, "--cacert", pki.ca_cert, "-o", "/dev/null", base + "/cut"});
    EXPECT_NE(cut.exit_code, 0) << version;
  }
  EXPECT_EQ(curl({"-w", " %{http_code}", base + "/ws"}),
            "WebSocket request couldn't be upgraded since no upgrade state was present 426");
  const std::string blob = (pki.dir / "upload.bin").string();
  {
    std::ofstream f(blob, std::ios::binary);
    f << std::string(20u << 20, 'u');
  }
  EXPECT_EQ(curl({"--data-binary", "@" + blob, base + "/count"}), std::to_string(20u << 20));
  // A handler that answers without reading a large body: the connection goes on.
  EXPECT_EQ(curl({"-w", "%{http_code} ", "-o", "/dev/null", "--data-binary", "@" + blob, base + "/who", "--next",
                  "--http2", "--cacert", pki.ca_cert, "-w", " %{http_code} %{num_connects}", base + "/who"}),
            "405 h2 h2 host=localhost:" + std::to_string(bound->port) + " 200 0");
  // A client without ALPN h2 on the same listener gets HTTP/1.1.
  EXPECT_EQ(run({"curl", "-s", "--http1.1", "--cacert", pki.ca_cert, base + "/who"}).out,
            "h1 http/1.1 host=localhost:" + std::to_string(bound->port));
  // HTTP/1.1 bodies over TLS, with a length and chunked, come whole.
  for (const char* framing : {"x-framing: length", "transfer-encoding: chunked"})
    EXPECT_EQ(run({"curl", "-s", "--http1.1", "--cacert", pki.ca_cert, "-H", framing, "--data-binary", "@" + blob,
                   base + "/count"})
                  .out,
              std::to_string(20u << 20))
        << framing;
  std::filesystem::remove_all(pki.dir);
}

TEST(Http2, SlowBodyMeetsItsDeadline) {
  auto pki = testing::make_pki("h2slow");
  ServerOptions o;
  o.body_deadline = std::chrono::seconds(1);
  o.body_min_rate = 1000;  // each byte earns a millisecond
  testing::TestServer s(h2_app(), o);
  auto tls = TlsConfig::from_files(pki.server_cert, pki.server_key);
  ASSERT_TRUE(tls) << tls.error();
  auto bound = s.server().listen_tls("127.0.0.1:0", *tls);
  ASSERT_TRUE(bound);
  // curl streams its standard input as the body, as fast as a byte every 50 ms comes.
  auto got = testing::python(R"(
import subprocess, sys, time
curl = subprocess.Popen(["curl", "-s", "--http2", "--cacert", sys.argv[1], "-T", "-", "-X", "POST",
                         "-w", " %{http_code} %{http_version}", sys.argv[2]],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
sent = 0
while curl.poll() is None and sent < 200:
    try:
        curl.stdin.write(b"x"); curl.stdin.flush()
    except BrokenPipeError:
        break
    sent += 1
    time.sleep(0.05)
try:
    curl.stdin.close()
except BrokenPipeError:
    pass
print(curl.stdout.read().decode(), sent < 200)
)", {pki.ca_cert, "https://localhost:" + std::to_string(bound->port) + "/count"});
  EXPECT_EQ(got.out, "the body arrived too slowly 400 2 True\n");
  std::filesystem::remove_all(pki.dir);
}

TEST(Http2, GracefulShutdownFinishesOpenStreams) {
  auto pki = testing::make_pki("h2stop");
  auto s = std::make_unique<testing::TestServer>(h2_app());
  auto tls = TlsConfig::from_files(pki.server_cert, pki.server_key);
  ASSERT_TRUE(tls) << tls.error();
  auto bound = s->server().listen_tls("127.0.0.1:0", *tls);
  ASSERT_TRUE(bound);
  const std::string url = "https://localhost:" + std::to_string(bound->port) + "/slow";
  const int before = h2_slow_started;
  std::string out;
  std::thread client([&] {
    out = run({"curl", "-s", "--http2", "--cacert", pki.ca_cert, "-w", " %{http_code} %{http_version}", url}).out;
  });
  while (h2_slow_started == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s->runtime().block_on(s->server().shutdown(std::chrono::seconds(3)));
  client.join();
  EXPECT_EQ(out, "slow done 200 2");
  EXPECT_EQ(s->server().connections(), 0u);
  std::filesystem::remove_all(pki.dir);
}


// ---- the connection over bytes in memory -----------------------------------

// The client's bytes at once, then the end of the stream once the tasks
// ready to run have had their turn; the server's bytes collected.
class MemTransport final : public H2Transport {
 public:
  explicit MemTransport(std::string in) : in_(std::move(in)) {}
  awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer buf) override {
    for (int i = 0; i < (sent_ ? 64 : 1); ++i)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (closed_ || sent_ >= in_.size())
      co_return std::pair{make_error_code(boost::asio::error::eof), std::size_t{0}};
    const std::size_t n = std::min(buf.size(), in_.size() - sent_);
    std::memcpy(buf.data(), in_.data() + sent_, n);
    sent_ += n;
    co_return std::pair{boost::system::error_code{}, n};
  }
  awaitable<boost::system::error_code> write(boost::asio::const_buffer data) override {
    out.append(static_cast<const char*>(data.data()), data.size());
    co_return boost::system::error_code{};
  }
  void close() noexcept override { closed_ = true; }
  std::string out;

 private:
  std::string in_;
  std::size_t sent_ = 0;
  bool closed_ = false;
};

void frame(std::string& out, std::string_view payload, std::uint8_t type, std::uint8_t flags, std::uint32_t sid) {
  const std::size_t n = payload.size();
  const char head[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                        static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(sid >> 24),
                        static_cast<char>(sid >> 16), static_cast<char>(sid >> 8), static_cast<char>(sid)};
  out.append(head, 9);
  out.append(payload);
}

std::string header_block(nghttp2_hd_deflater* d, std::vector<std::pair<std::string, std::string>> fields) {
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields)
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                             n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  std::string block(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  const auto n =
      nghttp2_hd_deflate_hd(d, reinterpret_cast<std::uint8_t*>(block.data()), block.size(), nva.data(), nva.size());
  block.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return block;
}

// A POST on stream 1: its header block, a body piece, then trailers that end it.
std::string post_with_trailers() {
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_deflate_new(&d, 4096);
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  frame(out, "", NGHTTP2_SETTINGS, 0, 0);
  frame(out,
        header_block(d, {{":method", "POST"}, {":path", "/hold"}, {":scheme", "https"}, {":authority", "a"},
                         {"content-type", "text/plain"}}),
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1);
  frame(out, "abc", NGHTTP2_DATA, 0, 1);
  frame(out, header_block(d, {{"x-t1", "1"}, {"x-t2", "2"}, {"x-t3", "3"}, {"x-t4", "4"}, {"x-t5", "5"}}),
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1);
  nghttp2_hd_deflate_del(d);
  return out;
}

// The fields a handler sees are the request's header block: trailers that
// arrive while it reads the body neither join them nor move them (a view
// of a field taken before the read stays valid). When the connection has
// ended, nothing of its streams is left: a stream whose handler read the
// body held itself through its body reader before.
TEST(Http2, RequestFieldsHoldAndStreamsEndWithTheConnection) {
  std::size_t fields_before = 0, fields_after = 0;
  std::string held_after, body;
  Router r;
  r.post("/hold", [&](Request& req) -> awaitable<Response> {
    fields_before = req.headers.size();
    auto held = req.headers.get("content-type");
    auto got = co_await req.read_body();
    fields_after = req.headers.size();
    held_after = std::string(held.value_or(""));
    body = got ? *got : "failed";
    co_return Response::text(200, "ok");
  });
  ServerOptions options;
  MemTransport transport(post_with_trailers());
  boost::asio::io_context io;
  ConnControl ctl;
  auto info = std::make_shared<ConnectionInfo>();
  std::weak_ptr<ConnectionInfo> watch = info;
  bool ended = false;
  boost::asio::co_spawn(io, serve_http2(r, options, transport, ctl, std::move(info)),
                        [&](std::exception_ptr e) { ended = !e; });
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(fields_before, 2u);  // host (from :authority) and content-type
  EXPECT_EQ(fields_after, 2u);
  EXPECT_EQ(held_after, "text/plain");
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(transport.out.find("ok"), std::string::npos);
}


// A connection is one principal's at a time: the tenant's place is taken
// once, moved with the account, refused past the share (nothing held
// then), and given back when the connection ends.
TEST(ServerPrincipal, TakesOnePlaceOfItsTenantUntilReleased) {
  auto cap = core::KeyedCap::make(2);
  int first_times = 0;
  ServerPrincipal one(cap, [&] { ++first_times; }), two(cap), three(cap), op(cap);
  EXPECT_EQ(one.admit("t", "a"), std::nullopt);
  EXPECT_EQ(one.admit("t", "a"), std::nullopt);
  EXPECT_EQ(one.admit("t", "b"), std::nullopt);  // another account of the connection: its place moves
  EXPECT_EQ(cap->held("t"), 1u);
  EXPECT_EQ(first_times, 1);
  EXPECT_TRUE(one.authenticated());
  EXPECT_EQ(two.admit("t", "c"), std::nullopt);
  EXPECT_EQ(three.admit("t", "d"), ServerPrincipal::Refusal::tenant);  // the tenant's two places are held
  EXPECT_FALSE(three.authenticated());
  EXPECT_EQ(three.refusals(), 1u);
  EXPECT_EQ(cap->held("t"), 2u);
  EXPECT_EQ(three.admit("u", "e"), std::nullopt);  // another tenant
  EXPECT_EQ(op.admit("", ""), std::nullopt);       // an operator: authenticated, under no tenant
  EXPECT_TRUE(op.authenticated());
  EXPECT_EQ(cap->held(""), 0u);
  one.release();
  EXPECT_EQ(cap->held("t"), 1u);
  EXPECT_EQ(one.admit("t", "a"), std::nullopt);  // a task that outlived the connection holds nothing
  EXPECT_EQ(cap->held("t"), 1u);
  EXPECT_EQ(three.admit("t", "d"), std::nullopt);
  EXPECT_EQ(cap->held("t"), 2u);
  EXPECT_EQ(cap->held("u"), 0u);  // it left its other tenant's place
}

// An account's cap stops one account before its tenant's share, and the
// tenant's other accounts still get in; past the share the refusal is the
// tenant's.
TEST(ServerPrincipal, AnAccountsCapLeavesItsTenantRoom) {
  auto tenants = core::KeyedCap::make(3);
  auto accounts = core::KeyedCap::make(2);
  ServerPrincipal a1(tenants, {}, accounts), a2(tenants, {}, accounts), a3(tenants, {}, accounts),
      b1(tenants, {}, accounts), c1(tenants, {}, accounts);
  EXPECT_EQ(a1.admit("t", "a"), std::nullopt);
  EXPECT_EQ(a2.admit("t", "a"), std::nullopt);
  EXPECT_EQ(a3.admit("t", "a"), ServerPrincipal::Refusal::account);
  EXPECT_EQ(accounts->held(std::string("t") + '\0' + "a"), 2u);
  EXPECT_EQ(b1.admit("t", "b"), std::nullopt);
  EXPECT_EQ(c1.admit("t", "c"), ServerPrincipal::Refusal::tenant);
  EXPECT_EQ(accounts->held(std::string("t") + '\0' + "c"), 0u);  // nothing kept of a refusal
  auto top = accounts->most_held(std::string("t") + '\0');
  ASSERT_TRUE(top);
  EXPECT_EQ(top->first, std::string("t") + '\0' + "a");
  EXPECT_EQ(top->second, 2u);
  a1.release();
  EXPECT_EQ(a3.admit("t", "a"), std::nullopt);
}

// Over HTTP/2 a request past its tenant's share is answered 503 and the
// connection takes no new stream (GOAWAY) once those running are answered.
TEST(Http2, ARequestPastItsTenantsShareDrainsTheConnection) {
  Router r;
  r.get("/mine", [](Request& req) -> awaitable<Response> {
    if (auto refused = admit_principal(req, "t", "a")) co_return std::move(*refused);
    co_return Response::text(200, "mine");
  });
  auto cap = core::KeyedCap::make(1);
  auto other = cap->try_take("t");  // another connection holds the tenant's place
  ASSERT_TRUE(other);
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_deflate_new(&d, 4096);
  std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  frame(in, "", NGHTTP2_SETTINGS, 0, 0);
  frame(in, header_block(d, {{":method", "GET"}, {":path", "/mine"}, {":scheme", "https"}, {":authority", "a"}}),
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1);
  nghttp2_hd_deflate_del(d);
  ServerOptions options;
  MemTransport transport(in);
  boost::asio::io_context io;
  ConnControl ctl;
  ctl.principal = std::make_shared<ServerPrincipal>(cap);
  bool ended = false;
  boost::asio::co_spawn(io, serve_http2(r, options, transport, ctl, std::make_shared<ConnectionInfo>()),
                        [&](std::exception_ptr e) { ended = !e; });
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_NE(transport.out.find("too many connections for your organization, try later"), std::string::npos);
  std::vector<int> types;
  for (std::size_t at = 0; at + 9 <= transport.out.size();) {
    const auto* h = reinterpret_cast<const unsigned char*>(transport.out.data() + at);
    types.push_back(h[3]);
    at += 9 + ((std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2]);
  }
  EXPECT_NE(std::find(types.begin(), types.end(), NGHTTP2_GOAWAY), types.end());
  EXPECT_FALSE(ctl.authenticated());
  EXPECT_EQ(cap->held("t"), 1u);
}

// A client that sends its request at once and then takes what the server
// writes at 16 KiB each `delay` (nothing while `delay` is none), its read
// side open until the connection closes.
class PacedTransport final : public H2Transport {
 public:
  PacedTransport(std::string in, std::optional<std::chrono::milliseconds> delay)
      : in_(std::move(in)), delay_(delay) {}
  awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer buf) override {
    if (!sent_) {
      sent_ = true;
      const std::size_t n = std::min(buf.size(), in_.size());
      std::memcpy(buf.data(), in_.data(), n);
      co_return std::pair{boost::system::error_code{}, n};
    }
    co_await wait_closed(std::nullopt);
    co_return std::pair{make_error_code(boost::asio::error::eof), std::size_t{0}};
  }
  awaitable<boost::system::error_code> write(boost::asio::const_buffer data) override {
    // 16 KiB taken each `delay`, a write given back once it is all taken.
    std::optional<std::chrono::milliseconds> wait;
    if (delay_) wait = *delay_ * static_cast<int>((data.size() + 16383) / 16384);
    co_await wait_closed(wait);
    if (closed_) co_return make_error_code(boost::asio::error::broken_pipe);
    out.append(static_cast<const char*>(data.data()), data.size());
    co_return boost::system::error_code{};
  }
  void close() noexcept override { closed_ = true; }
  std::string out;

 private:
  // Until closed, or `most` has passed.
  awaitable<void> wait_closed(std::optional<std::chrono::milliseconds> most) {
    const auto until = std::chrono::steady_clock::now() + most.value_or(std::chrono::hours(1));
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      t.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                     until - std::chrono::steady_clock::now()));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
  std::string in_;
  std::optional<std::chrono::milliseconds> delay_;
  bool sent_ = false;
  bool closed_ = false;
};

// The octets of DATA frames on stream 1 in the server's bytes, and whether
// one of them ended the stream.
std::pair<std::size_t, bool> data_of_stream_1(const std::string& out) {
  std::size_t at = 0, data = 0;
  bool ended = false;
  // The server's preface is a SETTINGS frame like the others.
  while (at + 9 <= out.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(out.data() + at);
    const std::size_t n = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    const std::uint32_t sid = ((h[5] & 0x7fu) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
    if (h[3] == NGHTTP2_DATA && sid == 1) {
      data += n;
      ended = ended || (h[4] & NGHTTP2_FLAG_END_STREAM);
    }
    at += 9 + n;
  }
  return {data, ended};
}

// An answer taken slowly but steadily goes out whole, however long it takes
// in all, since each piece the client takes moves the write time-out on; a
// client that takes nothing for the write time-out is cut off, and counted.
TEST(Http2, TheWriteTimeOutCountsFromTheLastProgress) {
  constexpr std::size_t kBody = 200000;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> delay;
    bool whole;
  };
  const Case cases[] = {
      {"a 16 KiB piece every 150 ms, 2 s in all", std::chrono::milliseconds(150), true},
      {"nothing taken", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Router r;
    r.get("/big", [](Request&) -> awaitable<Response> { co_return Response::text(200, std::string(kBody, 'x')); });
    nghttp2_hd_deflater* d = nullptr;
    nghttp2_hd_deflate_new(&d, 4096);
    std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // Windows large enough for the whole body: only the client's pace holds it back.
    const char window[6] = {0, 4, 0, 0x40, 0, 0};  // SETTINGS_INITIAL_WINDOW_SIZE 4 MiB
    frame(in, std::string_view(window, 6), NGHTTP2_SETTINGS, 0, 0);
    const char more[4] = {0, 0x40, 0, 0};  // the connection's window 4 MiB more
    frame(in, std::string_view(more, 4), NGHTTP2_WINDOW_UPDATE, 0, 0);
    frame(in, header_block(d, {{":method", "GET"}, {":path", "/big"}, {":scheme", "https"}, {":authority", "a"}}),
          NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1);
    nghttp2_hd_deflate_del(d);
    ServerOptions options;
    options.write_timeout = std::chrono::milliseconds(500);
    options.idle_timeout = std::chrono::milliseconds(300);
    PacedTransport transport(in, c.delay);
    boost::asio::io_context io;
    ConnControl ctl;
    const auto cut_before = core::metrics::HTTP_SEND_STALLED.value();
    const auto began = std::chrono::steady_clock::now();
    boost::asio::co_spawn(io, serve_http2(r, options, transport, ctl, std::make_shared<ConnectionInfo>()),
                          boost::asio::detached);
    io.run();
    const auto took = std::chrono::steady_clock::now() - began;
    const auto [data, ended] = data_of_stream_1(transport.out);
    if (c.whole) {
      EXPECT_EQ(data, kBody) << c.name;
      EXPECT_TRUE(ended) << c.name;
      EXPECT_GT(took, std::chrono::seconds(1)) << c.name;
      EXPECT_EQ(core::metrics::HTTP_SEND_STALLED.value(), cut_before) << c.name;
    } else {
      EXPECT_LT(data, kBody) << c.name;
      EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
      EXPECT_EQ(core::metrics::HTTP_SEND_STALLED.value(), cut_before + 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace mirvak::http
