// The server driven by real clients over loopback: curl and python3.
#include "http/extract.hpp"
#include "http/server.hpp"
#include "http/sse.hpp"
#include "http/testing/harness.hpp"
#include "http/websocket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <thread>

namespace mirvak::http {
namespace {

// Requests that reached the slow handler (the shutdown tests wait for one).
std::atomic<int> server_slow_started{0};

using boost::asio::awaitable;
using testing::python;
using testing::run;
using testing::TestServer;

// Waits by suspending the calling coroutine on a timer tied to that coroutine's own executor, so a
// handler that sleeps holds no thread. The timer lives in the coroutine's frame and goes with it.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// The body of POST /groups. Both fields are required, so a body with the address alone is refused
// with 422 and the name of the absent field.
struct ServerGroup {
  std::string address;
  std::string owner;
};
// The names given here are the JSON keys and also what the error text quotes, so renaming one
// changes the answer the 422 test compares.
void json_fields(core::JsonFields& f, ServerGroup& g) {
  f.required("address", g.address);
  f.required("owner", g.owner);
}

// A body of `total` bytes made in pieces, never held whole.
class Counting final : public BodySource {
 public:
  explicit Counting(std::size_t total) : left_(total) {}
  // Hands out at most 64 KiB a call and an empty optional once nothing is left; 5 MiB comes out as
  // 80 pieces. The count is lowered before the letter is chosen, so the letter follows from what
  // remains: after the first piece of 5 MiB, 5177344 bytes remain, 16 modulo 26, and the piece is
  // filled with 'q'.
  awaitable<std::optional<std::string>> next() override {
    if (left_ == 0) co_return std::nullopt;
    const std::size_t n = std::min<std::size_t>(left_, 64u << 10);
    left_ -= n;
    co_return std::string(n, static_cast<char>('a' + (left_ % 26)));
  }

 private:
  std::size_t left_;
};

// A file's bytes as pieces of it (sendfile on a plain connection), the
// source failing at piece `fail_at` when one is given.
class FileRanges final : public BodySource {
 public:
  // A file that does not open leaves the descriptor at -1 and the size at 0, which makes an empty
  // body instead of an exception. Finding the size moves the file offset to the end; that does no
  // harm because next() reads with pread at explicit offsets.
  FileRanges(const std::string& path, std::optional<std::size_t> fail_at)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), fail_at_(fail_at) {
    size_ = fd_ >= 0 ? static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END)) : 0;
  }
  // The source owns the descriptor, while the pieces it hands out carry only its bare number. The
  // source must therefore stay alive until the last piece has been sent.
  ~FileRanges() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // The size of the whole file, also for a source that is going to fail. The handler announces it
  // as Content-Length, which is what lets a client notice a body that was cut.
  std::uint64_t size() const { return size_; }
  bool file_pieces() const override { return true; }
  // Walks the file in ranges of at most 1 MiB without reading a byte of it. A file of 5 MiB and 7
  // bytes gives five full ranges, then one of 7 bytes at offset 5242880, then the empty optional.
  awaitable<std::optional<FilePiece>> next_file_piece() override {
    // Tested before the counter moves, so the index counts from zero: with 3, pieces 0, 1 and 2 go
    // out and the fourth call throws. It also comes before the end-of-file test, so a file of
    // exactly three pieces fails too instead of ending normally.
    if (fail_at_ && pieces_ == *fail_at_) throw std::runtime_error("the file failed its check");
    ++pieces_;
    if (at_ >= size_) co_return std::nullopt;
    // The minimum is taken in 64 bits and only then narrowed; at 1 MiB at most, the result fits
    // size_t whatever the size of the file.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at_, 1u << 20));
    FilePiece piece{fd_, at_, n};
    at_ += n;
    co_return piece;
  }
  // The same body as bytes in memory. It takes its ranges from next_file_piece(), so the position
  // and the failure count are shared, and a reader that used both calls would neither repeat nor
  // skip a range.
  awaitable<std::optional<std::string>> next() override {
    auto piece = co_await next_file_piece();
    if (!piece) co_return std::nullopt;
    std::string bytes(piece->length, '\0');
    // Anything but the full length is an error: the range was measured against the size already
    // announced, and passing on fewer bytes would shift everything after them.
    if (::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(piece->offset)) !=
        static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("short read");
    co_return bytes;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  // Offset of the next byte to hand out. It grows by the length of each range and stops at size_,
  // which is the end condition.
  std::uint64_t at_ = 0;
  std::size_t pieces_ = 0;
  // Zero-based index of the piece that throws in place of being delivered; without a value the
  // source runs to the end of the file.
  std::optional<std::size_t> fail_at_;
};

// The one place that names the file: the test writes and removes it, and the handlers open it anew
// for each request, so it has to exist before the first request is sent.
std::string ranges_file() { return (std::filesystem::temp_directory_path() / "mirvak-http-ranges.bin").string(); }

// Builds a fresh router on every call, so each test has its own routes. What the tests still share
// is the counter of slow requests and the ranges file on disk.
Router server_app() {
  Router r;
  for (auto [path, fail_at] : {std::pair{"/file", std::optional<std::size_t>()},
                               std::pair{"/file-cut", std::optional<std::size_t>(3)}}) {
    // The failing index is captured by value because the loop variable is gone by the time a
    // request comes. The source is made inside the handler, since its position and piece count
    // belong to a single answer.
    r.get(path, [fail_at](Request&) -> awaitable<Response> {
      auto source = std::make_shared<FileRanges>(ranges_file(), fail_at);
      Response answer = Response::streamed(200, "application/octet-stream", source);
      // A streamed answer carries no length by itself, as /download shows by going out chunked.
      // Setting it here makes a source that fails part-way visible as a transfer that ends too
      // early.
      answer.headers.set("Content-Length", std::to_string(source->size()));
      co_return answer;
    });
  }
  // A JSON array given as four pieces, one of them empty, which must neither end nor damage the
  // body. The loop yields 100000 digits with a comma each, 200000 bytes; with "[" and "10]" the
  // body is 200004 bytes and the array has 100001 elements.
  r.get("/pieces", [](Request&) -> awaitable<Response> {
    std::string middle;
    for (int i = 0; i < 100000; ++i) middle += std::to_string(i % 10) + ",";
    co_return Response::json(200, std::vector<std::string>{"[", std::move(middle), "", "10]"});
  });
  r.get("/hello", [](Request& req) -> awaitable<Response> {
    co_return Response::text(200, "hello " + req.connection->peer_address);
  });
  // The extractor yields either the parsed value or a finished refusal (415, 400 or 422 in the
  // tests below), which the handler returns as it is.
  r.post("/groups", [](Request& req) -> awaitable<Response> {
    auto g = co_await json<ServerGroup>(req);
    if (!g) co_return std::move(g).error();
    co_return Response::json(201, core::to_json(std::map<std::string, std::string>{{"address", g->address}}));
  });
  r.get("/slow", [](Request&) -> awaitable<Response> {
    // Counted before the sleep, so a test that sees the counter move knows that a request is
    // inside the handler and has most of its 400 ms still ahead.
    ++server_slow_started;
    co_await sleep_for(std::chrono::milliseconds(400));
    co_return Response::text(200, "slow done");
  });
  // Sets no Content-Length, so the server has to choose a framing by the client's HTTP version.
  // The 5 MiB are made as they are sent.
  r.get("/download", [](Request&) -> awaitable<Response> {
    co_return Response::streamed(200, "application/octet-stream", std::make_shared<Counting>(5u << 20));
  });
  r.post(
      "/upload",
      [](Request& req) -> awaitable<Response> {
        std::size_t total = 0, pieces = 0;
        for (;;) {
          // Each read has three outcomes, tested in this order: an error (over the limit or a
          // failed read), an empty optional for the end of the body, or a piece. Only the size of
          // a piece is kept, so a 20 MiB upload is not gathered in memory.
          auto piece = co_await req.read_chunk();
          if (!piece) co_return Response::text(413, "too large: " + piece.error().message);
          if (!*piece) break;
          total += (*piece)->size();
          ++pieces;
        }
        co_return Response::text(200, std::to_string(total));
      },
      {.body_limit = 32u << 20});
  // Reads the body whole under a limit of 1000 bytes: exactly 1000 are accepted and 1001 are
  // refused with 413. Several tests below depend on this boundary.
  r.post("/small", [](Request& req) -> awaitable<Response> {
    auto body = co_await req.read_body();
    if (!body) co_return std::move(body).error();
    co_return Response::text(200, std::to_string(body->size()));
  }, {.body_limit = 1000});
  return r;
}

TEST(Server, CurlKeepAliveAndJsonRefusals) {
  TestServer s(server_app());
  // Three requests, one connection.
  auto got = run({"curl", "-s", "-w", " %{http_code} %{num_connects}\\n", s.url("/hello"), s.url("/hello"),
                  s.url("/missing")});
  // The last number on each line is how many connections curl opened for that transfer. One, then
  // zero twice, shows that all three requests shared a connection and that a 404 does not end it.
  EXPECT_EQ(got.out, "hello 127.0.0.1 200 1\nhello 127.0.0.1 200 0\n 404 0\n");

  auto created = run({"curl", "-s", "-w", " %{http_code} %{content_type}", "-H", "content-type: application/json",
                      "--data-binary", R"({"address":"a@x","owner":"o"})", s.url("/groups")});
  EXPECT_EQ(created.out, R"({"address":"a@x"} 201 application/json)");
  auto refused = run({"curl", "-s", "-w", " %{http_code}", "-H", "content-type: text/plain", "--data-binary", "{}",
                      s.url("/groups")});
  EXPECT_EQ(refused.out, "Expected request with `Content-Type: application/json` 415");
  // Three refusals by the same route: a field left out, JSON that breaks off, and a method the
  // path does not have. Of the broken JSON only the text before the first colon is compared, so
  // the parser's own detail may change.
  auto wrong = python(R"(
import requests, sys
r = requests.post(sys.argv[1], json={"address": "a@x"})
print(r.status_code, r.headers["content-type"], r.text)
import email.utils, time
assert abs(email.utils.parsedate_to_datetime(r.headers["date"]).timestamp() - time.time()) < 5
r = requests.post(sys.argv[1], data=b'{"address":', headers={"content-type": "application/json"})
print(r.status_code, r.text.split(":")[0])
r = requests.put(sys.argv[1], json={})
print(r.status_code, r.headers["allow"], repr(r.text))
)", {s.url("/groups")});
  // Column 18 follows from how the Python client writes JSON, with a space after the colon:
  // {"address": "a@x"} is 18 characters, and the absent field is noticed at the closing brace.
  EXPECT_EQ(wrong.out,
            "422 text/plain; charset=utf-8 Failed to deserialize the JSON body into the target type: missing field "
            "`owner` at line 1 column 18\n"
            "400 Failed to parse the request body as JSON\n"
            "405 POST ''\n");
}

TEST(Server, PipelinedRequestsAnswerInOrder) {
  // Four requests go out in a single write. The first takes 400 ms, so the second would overtake
  // it if answers were sent as they became ready. The last two touch, "abcGET", so the server must
  // take exactly the three body bytes that were announced. The final "Connection: close" is what
  // ends the client's read loop.
  TestServer s(server_app());
  auto got = python(R"(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
          b"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
data = b""
while True:
    chunk = c.recv(65536)
    if not chunk: break
    data += chunk
text = data.decode()
print(text.count("HTTP/1.1 200 OK"), text.index("slow done") < text.index("hello 127"), "\r\n\r\n3" in text,
      "connection: close" in text)
)", {std::to_string(s.port())});
  // Four answers with 200, the slow one ahead of the first hello, and a body "3", the length that
  // /small read.
  EXPECT_EQ(got.out, "4 True True True\n");
}

TEST(Server, LimitsRefuseOversizedRequests) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  o.max_header_count = 20;
  TestServer s(server_app(), o);
  // A single field of 5000 bytes exceeds the 4096 allowed for the request line and fields
  // together, while the number of fields stays small.
  auto big_header = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                         "x-big: " + std::string(5000, 'a'), s.url("/hello")});
  EXPECT_EQ(big_header.out, "431");
  std::vector<std::string> many{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
  // The reverse case: 25 short fields stay far below 4096 bytes but exceed the 20 allowed, so it
  // is the count that refuses them.
  for (int i = 0; i < 25; ++i) {
    many.push_back("-H");
    many.push_back("x-h" + std::to_string(i) + ": v");
  }
  many.push_back(s.url("/hello"));
  EXPECT_EQ(run(many).out, "431");
  auto body = run({"curl", "-s", "-w", " %{http_code}", "--data-binary", std::string(1001, 'b'), s.url("/small")});
  EXPECT_EQ(body.out, "Failed to buffer the request body: length limit exceeded 413");
  // Chunked, without a length announced.
  auto chunked = run({"curl", "-s", "-w", " %{http_code}", "-H", "transfer-encoding: chunked", "--data-binary",
                      std::string(1500, 'b'), s.url("/small")});
  // The same answer as for an announced length, although here the excess shows only while the
  // chunks are being read.
  EXPECT_EQ(chunked.out, "Failed to buffer the request body: length limit exceeded 413");
  // The blank line completes the header section, so this is a request that does not parse and
  // earns a 400. A header section that is not completed in time is instead cut off without an
  // answer.
  auto garbage = python(R"(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.sendall(b"NOT HTTP AT ALL\r\n\r\n")
print(c.recv(1000).decode().split("\r\n")[0])
)", {std::to_string(s.port())});
  EXPECT_EQ(garbage.out, "HTTP/1.1 400 Bad Request\n");
}

// A body whose length two hops could read differently is refused before any
// handler runs: what follows it is never taken for a request of its own.
TEST(Server, AmbiguousBodyLengthIsRefused) {
  // In each request the header is followed by "0", a blank line and then a GET for /hello. Read as
  // chunked, the body would end at the zero and the GET would be served as a second request.
  // Reading up to the close and finding one status line and no "hello" shows that nothing behind
  // the refused header was interpreted.
  TestServer s(server_app());
  auto got = python(R"(
import socket, sys
heads = [
    b"Transfer-Encoding: gzip\r\nContent-Length: 4\r\n",
    b"Transfer-Encoding: chunked, gzip\r\n",
    b"Transfer-Encoding: chunkedx\r\n",
    b"Transfer-Encoding: gzip\r\n",
    b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
]
for h in heads:
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
    c.sendall(b"POST /small HTTP/1.1\r\nHost: x\r\n" + h + b"\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    got = b""
    while True:
        data = c.recv(4096)
        if not data:
            break
        got += data
    c.close()
    print(got.decode().split("\r\n")[0], got.count(b"HTTP/1.1 "), b"hello" in got)
)", {std::to_string(s.port())});
  EXPECT_EQ(got.out,
            "HTTP/1.1 400 Bad Request 1 False\n"
            "HTTP/1.1 400 Bad Request 1 False\n"
            "HTTP/1.1 400 Bad Request 1 False\n"
            "HTTP/1.1 400 Bad Request 1 False\n"
            // A coding in front of chunked (two fields make one list): not
            // implemented, and the connection closed.
            "HTTP/1.1 501 Not Implemented 1 False\n");
}

TEST(Server, StalledClientTimesOutWhileOthersAreServed) {
  // Both limits are lowered from 10 and 30 seconds to half a second, so the two stalled clients
  // are cut well within the 5 seconds that the script waits on each socket.
  ServerOptions o;
  o.header_timeout = std::chrono::milliseconds(500);
  o.body_timeout = std::chrono::milliseconds(500);
  TestServer s(server_app(), o);
  auto got = python(R"(
import socket, sys, time, subprocess
port = int(sys.argv[1])
stalled = socket.create_connection(("127.0.0.1", port))
stalled.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n")          # never finishes its header
body = socket.create_connection(("127.0.0.1", port))
body.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")  # body stalls
start = time.monotonic()
served = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/hello" % port], capture_output=True).stdout.decode()
print(served)
stalled.settimeout(5)
print(repr(stalled.recv(100)), time.monotonic() - start < 3)
body.settimeout(5)
print(repr(body.recv(1000)))
)", {std::to_string(s.port())});
  // Both stalled clients read an empty result, a close without any answer. For the body this holds
  // although the upload handler returns a 413 text when its read fails: that text does not reach
  // the client.
  EXPECT_EQ(got.out, "hello 127.0.0.1\nb'' True\nb''\n");
}

TEST(Server, IdleConnectionsCloseAndConnectionsAreCapped) {
  // The first client is kept alive after its answer and the second has sent nothing, yet both hold
  // a place, so the third meets the cap of 2. By the time the clock starts, about 100 ms of the
  // first client's 300 ms idle time are gone, which is why the lower bound is only 0.1 seconds.
  ServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(300);
  o.max_connections = 2;
  TestServer s(server_app(), o);
  auto got = python(R"(
import socket, sys, time
port = int(sys.argv[1])
a = socket.create_connection(("127.0.0.1", port))
a.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
print(a.recv(1000).decode().split("\r\n")[0])
b = socket.create_connection(("127.0.0.1", port))
time.sleep(0.1)
c = socket.create_connection(("127.0.0.1", port))     # a third: refused at once
c.settimeout(2)
print(repr(c.recv(100).split(b"\r\n")[0]))
start = time.monotonic()
a.settimeout(3)
print(repr(a.recv(100)), 0.1 < time.monotonic() - start < 2)  # kept-alive, then idle: closed
)", {std::to_string(s.port())});
  EXPECT_EQ(got.out, "HTTP/1.1 200 OK\nb'HTTP/1.1 503 Service Unavailable'\nb'' True\n");
}

TEST(ServerOptions, FromEnvironmentKeepsTheDefaultForWhatDoesNotRead) {
  struct Case {
    core::env::Source env;
    std::chrono::milliseconds header, deadline;
    std::uint64_t rate;
    std::size_t warnings;
  };
  using std::chrono::seconds;
  // The values sit on the edges of the ranges: 0 is below the header minimum of 1, 86401 is one
  // above the deadline's maximum, and 4294967296 is one above the rate's. A leading plus reads, a
  // leading space does not. A rate of 0 is a valid setting and gives no warning, unlike "fast",
  // which falls back to 16384.
  const std::vector<Case> cases = {
      {{}, seconds(10), seconds(30), 16384, 0},
      {{{"MIRVAK_HTTP_HEADER_TIMEOUT_SECS", "3"}, {"MIRVAK_HTTP_BODY_DEADLINE_SECS", "+5"},
        {"MIRVAK_HTTP_BODY_MIN_RATE", "0"}},
       seconds(3), seconds(5), 0, 0},
      {{{"MIRVAK_HTTP_HEADER_TIMEOUT_SECS", "0"}, {"MIRVAK_HTTP_BODY_DEADLINE_SECS", "86401"},
        {"MIRVAK_HTTP_BODY_MIN_RATE", "fast"}},
       seconds(10), seconds(30), 16384, 3},
      {{{"MIRVAK_HTTP_HEADER_TIMEOUT_SECS", " 3"}, {"MIRVAK_HTTP_BODY_MIN_RATE", "4294967296"}},
       seconds(10), seconds(30), 16384, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    // Each refused value adds one warning and leaves the other settings alone, so the number of
    // warnings equals the number of bad values in the case.
    const auto o = ServerOptions::from_env(c.env, &warnings);
    EXPECT_EQ(o.header_timeout, c.header);
    EXPECT_EQ(o.body_deadline, c.deadline);
    EXPECT_EQ(o.body_min_rate, c.rate);
    EXPECT_EQ(warnings.size(), c.warnings);
  }
}

TEST(Server, RefusesBodyFramingItCannotTrust) {
  TestServer s(server_app());
  // Each request on a connection of its own: the status line the server
  // answers, and whether it then closed the connection.
  struct Case {
    std::string head_and_body;
    std::string status_line;
    // Whether the connection must end after the answer. Once the framing is refused, the server
    // cannot tell where the next request would start, so keeping the connection would mean
    // guessing.
    bool closed;
  };
  const std::string post = "POST /small HTTP/1.1\r\nHost: x\r\n";
  // Chunk sizes are hexadecimal. 10000000000000000 is 2 to the power 64 and does not fit 64 bits,
  // hence 400, while 7fffffffffffffff fits and is merely too large, hence 413. 3e9 is 1001, one
  // past the route's limit, and 3e8 is exactly 1000 and passes. The prefix in 0x10 is not a
  // hexadecimal digit, so that size is malformed.
  const std::vector<Case> cases = {
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 501 Not Implemented", true},
      {post + "Transfer-Encoding: gzip\r\n\r\nabcde", "HTTP/1.1 400 Bad Request", true},
      {post + "Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"POST /small HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {post + "Transfer-Encoding: chunked\r\n\r\n0x10\r\n0123456789abcdef\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       true},
      {post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc", "HTTP/1.1 400 Bad Request", true},
      // A chunk larger than the route takes is refused before its bytes come.
      {post + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc", "HTTP/1.1 413 Payload Too Large", true},
      {post + "Transfer-Encoding: chunked\r\n\r\n3e9\r\n", "HTTP/1.1 413 Payload Too Large", true},
      // Sound framings for comparison: letter case and an extension; a body of exactly the limit.
      {post + "Transfer-Encoding: Chunked\r\n\r\n5;x=y\r\nabcde\r\n0\r\n\r\n", "HTTP/1.1 200 OK", false},
      {post + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') + "\r\n0\r\n\r\n", "HTTP/1.1 200 OK",
       false},
  };
  // Reads until the header section of the answer is complete, then listens for another half
  // second: an empty read means the server closed, a time-out means it kept the connection.
  // Latin-1 turns each character of the argument into one byte, so the request goes out as
  // written.
  std::string script = R"(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.settimeout(5)
c.sendall(sys.argv[2].encode("latin-1"))
data = b""
closed = False
while b"\r\n\r\n" not in data:
    chunk = c.recv(65536)
    if not chunk: break
    data += chunk
c.settimeout(0.5)
try:
    closed = c.recv(65536) == b""
except socket.timeout:
    pass
print(data.split(b"\r\n")[0].decode(), closed)
)";
  for (const auto& c : cases) {
    auto got = python(script, {std::to_string(s.port()), c.head_and_body});
    // The failure message shows the first 120 characters of the request, enough to identify the
    // case without printing the thousand-byte body.
    EXPECT_EQ(got.out, c.status_line + (c.closed ? " True\n" : " False\n")) << c.head_and_body.substr(0, 120);
  }
}

TEST(Server, SlowClientsAreCutAtTheirDeadlineWhileOthersAreServed) {
  ServerOptions o;
  o.header_timeout = std::chrono::seconds(1);
  o.body_deadline = std::chrono::seconds(1);
  // At 50 ms a byte, a second brings about 20 bytes and earns some 20 ms, so the body is cut
  // shortly after its first second, though all 900 bytes would take 45 seconds. The header section
  // is 341 bytes, about 17 seconds at this pace, against a limit of 1 second.
  o.body_min_rate = 1000;  // each byte earns a millisecond
  TestServer s(server_app(), o);
  // A byte every 50 ms never stalls long enough for a between-pieces
  // time-out, yet the header section and the body each have a deadline.
  auto got = python(R"(
import socket, subprocess, sys, time
port = int(sys.argv[1])
def drip(prefix, payload):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(prefix)
    c.setblocking(False)
    sent = 0
    for b in payload:
        try:
            c.send(bytes([b]))
        except OSError:
            break
        sent += 1
        time.sleep(0.05)
        try:
            if c.recv(100) == b"":
                break
        except BlockingIOError:
            pass
        except OSError:
            break
    return sent < len(payload)
print(drip(b"", b"GET /hello HTTP/1.1\r\nHost: x\r\n" + b"x-pad: " + b"a" * 300 + b"\r\n\r\n"))
print(drip(b"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n", b"b" * 900))
print(subprocess.run(["curl", "-s", "http://127.0.0.1:%d/hello" % port], capture_output=True).stdout.decode())
print(subprocess.run(["curl", "-s", "--data-binary", "b" * 900, "http://127.0.0.1:%d/small" % port],
                     capture_output=True).stdout.decode())
)", {std::to_string(s.port())});
  // The two True lines mean that the client was cut before it had sent everything. The last line
  // is the same 900 bytes sent at once and accepted, so it was the pace that was refused and not
  // the size.
  EXPECT_EQ(got.out, "True\nTrue\nhello 127.0.0.1\n900\n");
}

TEST(Server, BodyAlreadyArrivedIsReadWithoutWaitingForMore) {
  // Both limits are 20 seconds while the script demands an answer within 10. A server that waited
  // for further bytes after the body had arrived would run into a limit and show up as too slow.
  ServerOptions o;
  o.body_timeout = std::chrono::seconds(20);
  o.body_deadline = std::chrono::seconds(20);
  Router r;
  // The handler starts late: the whole body is in the socket by then.
  r.post("/late", [](Request& req) -> awaitable<Response> {
    co_await sleep_for(std::chrono::milliseconds(300));
    auto body = co_await req.read_body();
    if (!body) co_return std::move(body).error();
    co_return Response::text(200, std::to_string(body->size()));
  }, {.body_limit = 8u << 20});
  TestServer s(std::move(r), o);
  auto got = python(R"(
import socket, sys, time
for framing in ("length", "chunked"):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    body = b"q" * (3 << 20)
    if framing == "length":
        head = b"POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
        c.sendall(head + body)
    else:
        head = b"POST /late HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        c.sendall(head + b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000]) for i in range(0, len(body), 1000)) + b"0\r\n\r\n")
    start = time.monotonic()
    c.settimeout(30)
    data = b""
    while not data.endswith(b"%d" % len(body)):
        chunk = c.recv(1000)
        if not chunk: break
        data += chunk
    print(framing, data.split(b"\r\n")[0].decode(), data.split(b"\r\n\r\n")[-1].decode(), time.monotonic() - start < 10)
)", {std::to_string(s.port())});
  // 3145728 is 3 MiB. The chunked round sends it as 3145 chunks of 1000 bytes and one of 728, so
  // thousands of small chunks must be read from what is already there, as promptly as one long
  // body.
  EXPECT_EQ(got.out, "length HTTP/1.1 200 OK 3145728 True\nchunked HTTP/1.1 200 OK 3145728 True\n");
}

TEST(Server, RouteCredentialsAreCheckedBeforeTheBody) {
  // Atomic because the handler runs on the server's side while the test reads it at the end. The
  // handler holds a reference, and the server is declared later, so it is destroyed before this
  // counter.
  std::atomic<int> bodies_read{0};
  Router r;
  // The credentials are checked in a step of their own ahead of the handler. A response returned
  // from it is the final answer; an empty optional lets the request through, and the string it
  // inserted is what the handler later gets from the request.
  r.post(
      "/guarded",
      [&bodies_read](Request& req) -> awaitable<Response> {
        auto body = co_await req.read_body();
        if (!body) co_return std::move(body).error();
        ++bodies_read;
        co_return Response::text(200, "got " + std::to_string(body->size()) + " for " + *req.get<std::string>());
      },
      {.authenticate = [](Request& req) -> awaitable<std::optional<Response>> {
        auto key = req.headers.get("x-key");
        // An absent key and a wrong one get the same answer, so the client cannot tell the two
        // apart.
        if (!key || *key != "good") co_return Response::text(401, "who are you");
        req.insert(std::string("good"));
        co_return std::nullopt;
      }});
  TestServer s(std::move(r));
  // The client asks before sending its body and sends it only on "100 Continue".
  const std::string script = R"(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.settimeout(5)
c.sendall(b"POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n" +
          sys.argv[2].encode() + b"\r\n")
first = b""
while b"\r\n\r\n" not in first:
    chunk = c.recv(1)
    if not chunk: break
    first += chunk
print(first.split(b"\r\n")[0].decode())
final = first
if first.startswith(b"HTTP/1.1 100"):
    c.sendall(b"z" * 100000)
    final = b""
while not (final.endswith(b"for good") or final.endswith(b"who are you")):
    chunk = c.recv(65536)
    if not chunk: break
    final += chunk
print(final.split(b"\r\n")[0].decode(), final.split(b"\r\n\r\n", 1)[-1].decode())
)";
  struct Case {
    std::string header;
    std::string out;
  };
  // The first line printed is the first status the client sees, the second is the final answer.
  // For a refusal both are the same 401, with no "100 Continue" before it; only the good key is
  // invited to send its 100000 bytes.
  const std::vector<Case> cases = {
      {"", "HTTP/1.1 401 Unauthorized\nHTTP/1.1 401 Unauthorized who are you\n"},
      {"x-key: bad\r\n", "HTTP/1.1 401 Unauthorized\nHTTP/1.1 401 Unauthorized who are you\n"},
      {"x-key: good\r\n", "HTTP/1.1 100 Continue\nHTTP/1.1 200 OK got 100000 for good\n"},
  };
  for (const auto& c : cases) {
    // A refusal is the first answer: the body is never asked for.
    EXPECT_EQ(python(script, {std::to_string(s.port()), c.header}).out, c.out) << c.header;
  }
  // A client that does not ask first and sends its body slowly is answered
  // at once, not when its body is through; then the connection ends.
  auto eager = python(R"(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.settimeout(5)
c.sendall(b"POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"z" * 10)
data = b""
while True:
    chunk = c.recv(65536)
    if not chunk: break
    data += chunk
print(data.split(b"\r\n")[0].decode(), b"connection: close" in data, data.split(b"\r\n\r\n", 1)[-1].decode())
)", {std::to_string(s.port())});
  // This client has sent 10 of the 100000 bytes it announced. The answer says "connection: close"
  // because the other 99990 could still arrive and would be taken for the next request if the
  // connection were kept.
  EXPECT_EQ(eager.out, "HTTP/1.1 401 Unauthorized True who are you\n");
  // Four requests were made and only the one with the good key reached the count after the body
  // read; the refusals did not enter the handler.
  EXPECT_EQ(bodies_read.load(), 1);
}

TEST(Server, AdmissionRefusesBeyondTheCapUntilAPlaceIsFree) {
  // Two connections per address, as the daemon's per-address limiter would.
  struct Table {
    std::mutex mu;
    std::map<std::string, int> open;
  };
  // Shared by the admission function and by every holder it hands out, so the table lives until
  // the last connection has given its place back, even if that is after this scope ends.
  auto table = std::make_shared<Table>();
  Admission admit = [table](const std::string& peer) -> std::expected<std::shared_ptr<void>, std::string> {
    std::lock_guard lock(table->mu);
    // Looking an address up creates its count at zero, so a new address needs no case of its own.
    // Test and increment happen under one lock; otherwise two connections accepted together could
    // both see 1 and both be let in.
    if (table->open[peer] >= 2) return std::unexpected(std::string("TooManyConnections"));
    ++table->open[peer];
    // A shared pointer built from null with a deleter still owns something: the deleter runs when
    // the last copy goes, and that gives the place back. It keeps its own copy of the address,
    // since the parameter is a reference that ends with the call, and takes the lock because it
    // may run on another thread.
    return std::shared_ptr<void>(nullptr, [table, peer](void*) {
      std::lock_guard lock(table->mu);
      --table->open[peer];
    });
  };
  TestServer s(server_app(), {}, admit);
  auto got = python(R"(
import socket, sys, time
port = int(sys.argv[1])
def ask(c):
    c.settimeout(5)
    c.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk: break
        data += chunk
    return data
a = socket.create_connection(("127.0.0.1", port)); print(ask(a).split(b"\r\n")[0].decode())
b = socket.create_connection(("127.0.0.1", port)); print(ask(b).split(b"\r\n")[0].decode())
c = socket.create_connection(("127.0.0.1", port))
refused = ask(c)
time.sleep(0.1)
refused += c.recv(4096)
print(refused.split(b"\r\n")[0].decode(), refused.split(b"\r\n\r\n")[-1].decode(), c.recv(10) == b"")
# Another address is not counted with this one.
o = socket.socket(); o.bind(("127.0.0.2", 0)); o.connect(("127.0.0.1", port))
print(ask(o).split(b"\r\n")[0].decode())
a.close()
for _ in range(100):     # the server notices the close, then the place is free
    d = socket.create_connection(("127.0.0.1", port))
    line = ask(d).split(b"\r\n")[0].decode()
    if line.startswith("HTTP/1.1 200"): break
    d.close()
    time.sleep(0.05)
print(line)
)", {std::to_string(s.port())});
  EXPECT_EQ(got.out,
            "HTTP/1.1 200 OK\nHTTP/1.1 200 OK\nHTTP/1.1 503 Service Unavailable too many connections, try later True\n"
            "HTTP/1.1 200 OK\nHTTP/1.1 200 OK\n");
}

TEST(Server, StreamsLargeBodiesBothWays) {
  TestServer s(server_app());
  auto down = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", s.url("/download")});
  EXPECT_EQ(down.out, "200 5242880");
  // A HEAD request is answered by the GET route, with its status and without the body.
  auto head = run({"curl", "-s", "-I", "-w", "%{http_code}", s.url("/download")});
  EXPECT_NE(head.out.find("200"), std::string::npos);
  const std::string blob = (std::filesystem::temp_directory_path() / "mirvak-http-upload.bin").string();
  {
    // The inner scope closes the stream, which writes out its buffer, before curl opens the file.
    std::ofstream f(blob, std::ios::binary);
    std::string chunk(1u << 20, 'z');
    for (int i = 0; i < 20; ++i) f << chunk;
  }
  auto up = run({"curl", "-s", "-w", " %{http_code}", "--data-binary", "@" + blob, s.url("/upload")});
  // 20 MiB stay below the route's limit of 32 MiB, and the route answers with the sum of the
  // pieces it read.
  EXPECT_EQ(up.out, std::to_string(20u << 20) + " 200");
  std::filesystem::remove(blob);
}

// A streamed body of unknown length goes out chunked to an HTTP/1.1 client
// and, since an HTTP/1.0 client knows no chunks, as itself up to the close
// of the connection to an HTTP/1.0 one.
TEST(Server, StreamedBodyOfUnknownLengthIsFramedForTheClientsVersion) {
  // The two versions need different ends to the read loop. The 1.1 connection stays open, so the
  // client must stop at the zero chunk or it would wait for its time-out; the 1.0 client reads up
  // to the close, the only mark of the end it has.
  TestServer s(server_app());
  auto got = python(R"(
import socket, sys
for version in ("1.1", "1.0"):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    c.settimeout(10)
    c.sendall(f"GET /download HTTP/{version}\r\nHost: x\r\n\r\n".encode())
    data = b""
    while True:
        chunk = c.recv(1 << 20)
        if not chunk or (version == "1.1" and data.endswith(b"\r\n0\r\n\r\n")): break
        data += chunk
        if version == "1.1" and data.endswith(b"\r\n0\r\n\r\n"): break
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().lower().split("\r\n")
    print(version, lines[0], "transfer-encoding: chunked" in lines, "connection: close" in lines,
          len(body) if version == "1.0" else body.endswith(b"\r\n0\r\n\r\n"))
)", {std::to_string(s.port())});
  // Only the 1.0 answer announces the close and is compared by length, 5242880 bytes, because its
  // body carries no chunk sizes in between.
  EXPECT_EQ(got.out, "1.1 http/1.1 200 ok True False True\n1.0 http/1.1 200 ok False True 5242880\n");
}

// A body in pieces goes out whole, under the length of them all.
TEST(Server, BodyInPiecesGoesOutWhole) {
  // The session fetches the array twice: a length that was off by even one byte would leave the
  // second answer misaligned on the kept connection. The HEAD then reports the same 200004 bytes
  // with no body behind them.
  TestServer s(server_app());
  auto got = python(R"(
import requests, sys
s = requests.Session()
for _ in range(2):
    r = s.get(sys.argv[1])
    body = r.json()
    print(r.status_code, r.headers["content-type"], r.headers["content-length"] == str(len(r.content)), len(body),
          body[:3], body[-2:])
r = s.head(sys.argv[1])
print(r.status_code, r.headers["content-length"], repr(r.content))
)", {s.url("/pieces")});
  EXPECT_EQ(got.out,
            "200 application/json True 100001 [0, 1, 2] [9, 10]\n"
            "200 application/json True 100001 [0, 1, 2] [9, 10]\n"
            "200 200004 b''\n");
}

// A body offered as ranges of a file goes out with sendfile, whole; a
// source that fails part-way cuts the answer short of its Content-Length.
TEST(Server, FileRangesAreSentWholeOrCutShort) {
  const std::string file = ranges_file();
  // Seven bytes beyond 5 MiB make the last range shorter than 1 MiB, so the end of the file is
  // tested as well as the full ranges.
  std::string bytes(5 * (1u << 20) + 7, '\0');
  // Multiplying by 131 and keeping the low byte gives a pattern that repeats every 256 bytes; the
  // exclusive or with i >> 11 alters it every 2 KiB. Byte 0 is 0 and byte 2048 is 1, so data
  // shifted by a few blocks does not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 11));
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // request opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string back = (std::filesystem::temp_directory_path() / "mirvak-http-ranges.back").string();
  TestServer s(server_app());
  auto whole = run({"curl", "-s", "-o", back, "-w", "%{http_code} %{size_download}", s.url("/file")});
  EXPECT_EQ(whole.out, "200 " + std::to_string(bytes.size()));
  std::ifstream in(back, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared as a plain truth value so that a mismatch does not print two strings of 5 MiB.
  EXPECT_TRUE(got == bytes);
  auto cut = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", s.url("/file-cut")});
  EXPECT_EQ(cut.exit_code, 18) << cut.out;  // a partial file
  // Three ranges of 1 MiB left before the fourth failed, 3145728 bytes. The status is still 200
  // because the header section had already gone out when the source threw.
  EXPECT_EQ(cut.out, "200 " + std::to_string(3u << 20));
  std::filesystem::remove(file);
  std::filesystem::remove(back);
}

// Three events numbered from 1, then the end of the stream. The counter is raised after the wait
// and before the event is built, so the number doubles as the event's id.
class Ticks final : public SseSource {
 public:
  awaitable<std::optional<SseEvent>> next() override {
    if (n_ == 3) co_return std::nullopt;
    // The waits are 10, 350 and 10 ms. With a keep-alive of 100 ms, only the long gap before the
    // second event leaves room for keep-alives, about three of them; the test asks for two, to
    // allow for timing.
    co_await sleep_for(std::chrono::milliseconds(n_ == 1 ? 350 : 10));
    ++n_;
    co_return SseEvent{.event = "state", .data = "{\"n\":" + std::to_string(n_) + "}\nsecond line", .id = std::to_string(n_)};
  }

 private:
  int n_ = 0;
};

TEST(Server, ServerSentEventsWithKeepAlive) {
  Router r;
  r.get("/events", [](Request&) -> awaitable<Response> {
    co_return sse(std::make_shared<Ticks>(), {.keep_alive = std::chrono::milliseconds(100)});
  });
  TestServer s(std::move(r));
  auto got = python(R"(
import requests, sys
r = requests.get(sys.argv[1], stream=True)
print(r.headers["content-type"], r.headers["cache-control"])
text = "".join(r.iter_content(chunk_size=None, decode_unicode=True))
print(text.count(":\n\n") >= 2)
print(text.replace(":\n\n", "").split("\n"))
)", {s.url("/events")});
  // A keep-alive is a lone colon and a blank line, removed before the comparison. The newline
  // inside the data becomes a second "data:" line, which a client joins again, and a blank line
  // ends each event.
  EXPECT_EQ(got.out,
            "text/event-stream no-cache\nTrue\n"
            "['event: state', 'data: {\"n\":1}', 'data: second line', 'id: 1', '', "
            "'event: state', 'data: {\"n\":2}', 'data: second line', 'id: 2', '', "
            "'event: state', 'data: {\"n\":3}', 'data: second line', 'id: 3', '', '']\n");
}

// A first event at once, then one after each `gap`; counts itself in
// `alive` while it exists.
class CountedSource final : public SseSource {
 public:
  // Holds a reference to the counter, which must outlive every source. The counters are therefore
  // at namespace level and not in a test, where a source that ends late would write to a variable
  // that is gone.
  CountedSource(std::atomic<int>& alive, std::chrono::milliseconds gap, std::string event)
      : alive_(alive), gap_(gap), event_(std::move(event)) {
    ++alive_;
  }
  // The tests' evidence that a stream was really released: the counter falls when the last owner
  // drops the source, not when the client goes away.
  ~CountedSource() override { --alive_; }
  awaitable<std::optional<SseEvent>> next() override {
    // The increment comes after the comparison, so the first call sees 0 and delivers at once, and
    // each later call waits first. A client thus has something to read immediately, and the source
    // is then found waiting.
    if (n_++ > 0) co_await sleep_for(gap_);
    co_return SseEvent{.event = event_, .data = std::to_string(n_), .id = {}};
  }

 private:
  std::atomic<int>& alive_;
  std::chrono::milliseconds gap_;
  std::string event_;
  int n_ = 0;
};

// Events every 20 ms.
std::atomic<int> waiting_sources{0};

TEST(Server, EventStreamsDroppedByTheirClientsEndTheirSources) {
  Router r;
  r.get("/events", [](Request&) -> awaitable<Response> {
    // An event every 20 ms makes the server write often to a connection whose client has left, so
    // the test does not depend on a long silence coming to an end.
    co_return sse(std::make_shared<CountedSource>(waiting_sources, std::chrono::milliseconds(20), "tick"),
                  {.keep_alive = std::chrono::milliseconds(30)});
  });
  TestServer s(std::move(r));
  // Clients that read the first event and go away while the source waits.
  auto got = python(R"(
import requests, sys
for _ in range(5):
    r = requests.get(sys.argv[1], stream=True)
    lines = r.iter_lines(decode_unicode=True)
    print(next(lines), end=" ")
    r.close()
)", {s.url("/events")});
  EXPECT_EQ(got.out, "event: tick event: tick event: tick event: tick event: tick ");
  // Each stream's task is cancelled once the server finds its client gone,
  // and ends with its source.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The release happens on the server's side some time after the client closes, so the count is
  // polled for up to 20 seconds. The loop ends as soon as it reaches zero, and the check after it
  // reports a source that stayed.
  while (waiting_sources.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waiting_sources.load(), 0);
}

// One event, then nothing for a minute.
std::atomic<int> quiet_sources{0};

TEST(Server, ShutdownEndsOpenEventStreamsAndTheirSources) {
  Router r;
  r.get("/events", [](Request&) -> awaitable<Response> {
    // The next event is a minute away, longer than any wait in this test. If the sources are gone
    // in time, it is because they were cancelled and not because they finished a step.
    co_return sse(std::make_shared<CountedSource>(quiet_sources, std::chrono::minutes(1), "state"));
  });
  TestServer s(std::move(r));
  // Clients that read the first event and then keep their streams open.
  std::thread clients([&] {
    python(R"(
import requests, sys, time
streams = [requests.get(sys.argv[1], stream=True, timeout=30) for _ in range(3)]
for r in streams:
    next(r.iter_lines(decode_unicode=True))
print("open", flush=True)
for r in streams:
    try:
        for _ in r.iter_content(chunk_size=None):
            pass
    except Exception:
        pass
)", {s.url("/events")});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both counts are awaited because a connection is open before its handler has made a source;
  // stopping earlier could miss the case under test, three sources waiting at once.
  while ((s.server().connections() < 3 || quiet_sources.load() < 3) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(s.server().connections(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The forced close at the end of the grace ends each stream at once (not
  // at its next event or keep-alive, seconds away), and the stop waits for
  // them: nothing of a stream is left running once it returns.
  const auto start = std::chrono::steady_clock::now();
  // Drives the shutdown from the test's thread and returns when it completes. The grace is 100 ms
  // and the whole must stay under a second, which leaves 900 ms for the streams to end.
  s.runtime().block_on(s.server().shutdown(std::chrono::milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(s.server().connections(), 0u);
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (quiet_sources.load() > 0 && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(quiet_sources.load(), 0);
  clients.join();
}

TEST(Server, WebSocketEchoFragmentsPingAndClose) {
  Router r;
  // Registered for every method so that a POST also reaches the upgrade check and gets its own 405
  // text, the first refusal tested below.
  r.any("/ws", [](Request& req) -> awaitable<Response> {
    auto up = WebSocketUpgrade::from_request(req);
    if (!up) co_return std::move(up).error();
    // The handler only returns the acceptance; the session function runs afterwards, when the
    // request and the handler's variables may be gone. It therefore captures nothing and takes the
    // socket by value.
    co_return up->accept({.max_message = 1000, .protocols = {"jmap"}}, [](WebSocket ws) -> awaitable<void> {
      for (;;) {
        auto m = co_await ws.receive();
        // A failed receive is how the session learns that the peer closed or that a message was
        // refused, for instance one over 1000 bytes. Nothing is left to answer then, so it just
        // ends.
        if (!m) co_return;
        // Tested before the kind of message, so a binary "bye" would close with 4000 as well.
        // Codes from 4000 to 4999 are left to applications by the WebSocket standard.
        if (m->data == "bye") {
          co_await ws.close(4000, "asked to close");
          co_return;
        }
        if (!m->text) {
          co_await ws.close(1003, "text frames only");
          co_return;
        }
        // The chosen subprotocol is appended to make it visible: "one" comes back as
        // "echo:one:jmap", and with a client that offered none the text ends in a bare colon.
        auto sent = co_await ws.send_text("echo:" + m->data + ":" + ws.protocol());
        if (!sent) co_return;
      }
    });
  });
  TestServer s(std::move(r));
  const std::string url = "ws://127.0.0.1:" + std::to_string(s.port()) + "/ws";
  auto got = python(R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], subprotocols=["chat", "jmap"]) as ws:
        print(ws.subprotocol)
        await ws.send("one")
        print(await ws.recv())
        await ws.send(["fr", "ag", "ment"])          # one message in three frames
        print(await ws.recv())
        pong = await ws.ping(b"p")
        await asyncio.wait_for(pong, 2)
        print("pong")
        await ws.send("bye")
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print(e.rcvd.code, e.rcvd.reason)
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send(b"\x00\x01")
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print(e.rcvd.code, e.rcvd.reason)
    async with websockets.connect(sys.argv[1], max_size=None) as ws:
        await ws.send("x" * 1001)
        try:
            await ws.recv()
        except websockets.ConnectionClosed as e:
            print(e.rcvd.code if e.rcvd else None)
asyncio.run(main())
)", {url});
  // Of "chat" and "jmap" the one on the server's list is chosen. Three frames arrive as the single
  // message "fragment", and the ping is answered though the session has no code for it. The 1001
  // characters exceed the limit by one and close with 1009, message too big.
  EXPECT_EQ(got.out, "jmap\necho:one:jmap\necho:fragment:jmap\npong\n4000 asked to close\n1003 text frames only\n1009\n");

  // Text messages whose UTF-8 is cut short close the connection with 1007,
  // also when the sequence is cut by an empty last frame; the same frames
  // with the sequence completed are echoed.
  auto frames = python(R"(
import socket, struct, sys
def frame(op, payload, fin):
    mask = b"\xff\x2e\x24\x81"
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([(0x80 if fin else 0) | op, 0x80 | len(payload)]) + mask + body
for frames in ([frame(1, b"\xc5", False), frame(0, b"", True)],
               [frame(1, b"ok\xc5", True)],
               [frame(1, b"\xc5", False), frame(0, b"\x81", True)]):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    c.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got: got += c.recv(4096)
    got = got.split(b"\r\n\r\n", 1)[1]
    c.sendall(b"".join(frames))
    while len(got) < 2 or len(got) < 2 + got[1]:
        more = c.recv(4096)
        if not more: break
        got += more
    op = got[0] & 0x0f
    print(op, struct.unpack(">H", got[2:4])[0] if op == 8 else got[2:2 + got[1]].hex())
    c.close()
)", {std::to_string(s.port())});
  // C5 opens a two-byte UTF-8 sequence. It may stand at the end of a frame but not of a message,
  // so the first two cases close (opcode 8) with 1007. In the third, 81 in the next frame
  // completes the character, and the echo is "echo:", C5 81 and the final colon.
  EXPECT_EQ(frames.out, "8 1007\n8 1007\n1 6563686f3ac5813a\n");

  struct Refusal {
    std::vector<std::string> args;
    std::string out;
  };
  // Each case passes the checks before it and fails the next: method, Connection, Upgrade,
  // version, key. The entry "keep-alive, Upgrade" also shows that the word is found within a list
  // and in either letter case.
  const std::vector<Refusal> refusals = {
      {{"-X", "POST"}, "Request method must be `GET` 405"},
      {{}, "Connection header did not include 'upgrade' 400"},
      {{"-H", "connection: Upgrade", "-H", "upgrade: h2c"}, "`Upgrade` header did not include 'websocket' 400"},
      {{"-H", "connection: keep-alive, Upgrade", "-H", "upgrade: websocket", "-H", "sec-websocket-version: 8"},
       "`Sec-WebSocket-Version` header did not include '13' 400"},
      {{"-H", "connection: upgrade", "-H", "upgrade: websocket", "-H", "sec-websocket-version: 13"},
       "`Sec-WebSocket-Key` header missing 400"},
  };
  for (const auto& c : refusals) {
    std::vector<std::string> argv{"curl", "-s", "-w", " %{http_code}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(s.url("/ws"));
    EXPECT_EQ(run(argv).out, c.out);
  }
}

TEST(Server, GracefulShutdownLetsRunningRequestsFinish) {
  auto s = std::make_unique<TestServer>(server_app());
  const auto url = s->url("/slow");
  std::string slow_out;
  // The counter belongs to the whole process and other tests raise it too, so the wait compares
  // with its value before this request and not with zero.
  const int before = server_slow_started;
  std::thread client([&] { slow_out = run({"curl", "-s", "-w", " %{http_code}", url}).out; });
  while (server_slow_started == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The shutdown starts while the request is inside its 400 ms sleep. A grace of 3 seconds is
  // ample, so the request ends by itself and its connection is closed only after the answer.
  s->runtime().block_on(s->server().shutdown(std::chrono::seconds(3)));
  EXPECT_EQ(s->server().connections(), 0u);
  // The output is written by the client's thread, so it may be read only after this join.
  client.join();
  EXPECT_EQ(slow_out, "slow done 200");
  auto after = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url});
  // curl prints 000 when it got no HTTP answer: the listener is gone and the port no longer
  // accepts.
  EXPECT_EQ(after.out, "000");
}

TEST(Server, ShutdownCutsWhatOutlivesTheGrace) {
  Router r;
  r.get("/forever", [](Request&) -> awaitable<Response> {
    co_await sleep_for(std::chrono::seconds(30));
    co_return Response::text(200, "late");
  });
  TestServer s(std::move(r));
  std::string out;
  std::thread client([&] { out = run({"curl", "-s", "-w", "%{http_code}", s.url("/forever")}).out; });
  while (s.server().connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The connection is counted before its request has been read, so this pause gives the request
  // time to reach the handler and be the one that outlives the grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  // The handler would sleep for 30 seconds against a grace of 200 ms. The close must end it, and
  // the 5 second bound below tells that apart from waiting the handler out.
  s.runtime().block_on(s.server().shutdown(std::chrono::milliseconds(200)));
  client.join();
  EXPECT_EQ(out, "000");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mirvak::http
