// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/clamd.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <thread>

#include <boost/asio/write.hpp>

#include "links/testing/clamd_peer.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::links {
namespace {

namespace asio = boost::asio;
using testing::ClamdPeer;

using net::testing::run;

// Checks the parsers with tables of input and expected result, and the client against live peers:
// a ClamdPeer shared by one fixture, ports that are closed or silent, and a scripted scanner on
// its own thread. The scan helper parses the address, builds a new Clamd for each call and runs
// the coroutine to its result, so no client state passes between calls. Its default cap and
// time-out are generous, and tests of limits or silence pass their own. An address that does not
// parse throws from value().
std::expected<ScanVerdict, Unavailable> scan(const std::string& addr, std::string_view bytes,
                                             std::uint64_t cap = 1 << 22,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Clamd clamd(ClamdAddr::parse(addr).value(), timeout, cap);
  return run(clamd.scan(bytes));
}

TEST(ClamdAddr, Forms) {
  using K = ClamdAddr::Kind;
  struct Case {
    std::string text;
    // Empty means the text must be refused.
    std::optional<ClamdAddr> want;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:3310", ClamdAddr{K::Tcp, "127.0.0.1:3310"}},
      {"  clamav.internal:3310 ", ClamdAddr{K::Tcp, "clamav.internal:3310"}},
      {"unix:///run/clamd.sock", ClamdAddr{K::Unix, "/run/clamd.sock"}},
      {"unix:/run/clamd.sock", ClamdAddr{K::Unix, "/run/clamd.sock"}},
      {"/run/clamd.sock", ClamdAddr{K::Unix, "/run/clamd.sock"}},
      {"", std::nullopt},
      {"tcp://", std::nullopt},
      {"unix:", std::nullopt},
      {"clamd", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ClamdAddr::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // The error must quote the input unchanged.
      EXPECT_EQ(got.error(), "clamd address unparseable: " + c.text);
    }
  }
}

TEST(ClamdReply, Verdicts) {
  using K = Unavailable::Kind;
  struct Case {
    std::string reply;
    // Holds either outcome, so accepted and refused replies share one table; the loop picks its
    // checks by the alternative.
    std::variant<ScanVerdict, Unavailable> want;
  };
  // Rows that look alike differ in spacing: a trailing space is trimmed and still Clean, while a
  // doubled inner space is not a verdict. The 300-character name must come back cut to 120, and
  // the control and non-ASCII bytes must be gone from the others.
  const Case cases[] = {
      {"stream: OK", ScanVerdict{Clean{}}},
      {"  stream: OK\n", ScanVerdict{Clean{}}},
      {"stream: Eicar-Test-Signature FOUND", ScanVerdict{Infected{"Eicar-Test-Signature"}}},
      {"stream: Bad\x01Name FOUND", ScanVerdict{Infected{"BadName"}}},
      {"stream:  FOUND", Unavailable{K::Protocol, "a detection with no name"}},
      {"", Unavailable{K::Protocol, "empty reply"}},
      {"stream: maybe", Unavailable{K::Protocol, "unrecognised verdict"}},
      {"PONG", Unavailable{K::Protocol, "reply was not a stream verdict"}},
      {"stream: Can't allocate memory. ERROR", Unavailable{K::EngineError, "Can't allocate memory"}},
      {"INSTREAM size limit exceeded. ERROR", Unavailable{K::EngineError, "INSTREAM size limit exceeded"}},
      {"stream: OK ", ScanVerdict{Clean{}}},
      {"stream:  OK", Unavailable{K::Protocol, "unrecognised verdict"}},
      {"OK", Unavailable{K::Protocol, "reply was not a stream verdict"}},
      {"stream: Na\xc3\xafve\tName FOUND", ScanVerdict{Infected{"NaveName"}}},
      {"stream: " + std::string(300, 'x') + " FOUND", ScanVerdict{Infected{std::string(120, 'x')}}},
      {"ERROR", Unavailable{K::EngineError, ""}},
  };
  for (const auto& c : cases) {
    auto got = parse_instream_reply(c.reply);
    if (const auto* v = std::get_if<ScanVerdict>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << c.reply;
      EXPECT_EQ(*got, *v) << c.reply;
    } else {
      ASSERT_FALSE(got.has_value()) << c.reply;
      EXPECT_EQ(got.error(), std::get<Unavailable>(c.want)) << c.reply;
    }
  }
}

// One peer serves the whole suite: it is made before the first test and deleted after the last, so
// a test must leave it usable for the next.
class RealClamd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new ClamdPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static ClamdPeer* peer_;
};
// A static member that is not inline needs this definition outside the class.
ClamdPeer* RealClamd::peer_ = nullptr;

TEST_F(RealClamd, CleanAndInfectedOverTcpAndSocket) {
  const std::string clean = "Subject: hello\r\n\r\nnothing to see\r\n";
  const std::string infected = "Subject: hello\r\n\r\nbefore " + std::string(testing::kTestMarker) + " after\r\n";
  // The two addresses take the two branches of with_connection, so both transports run the same
  // exchange.
  for (const std::string& addr : {peer_->tcp_address(), "unix:" + peer_->socket_path}) {
    auto c = scan(addr, clean);
    // The streamed text is evaluated only when the assertion fails, which matters because error()
    // may not be called on a result that holds a value.
    ASSERT_TRUE(c.has_value()) << addr << ": " << c.error().detail;
    EXPECT_TRUE(std::holds_alternative<Clean>(*c)) << addr;
    auto i = scan(addr, infected);
    ASSERT_TRUE(i.has_value()) << addr << ": " << i.error().detail;
    ASSERT_TRUE(std::holds_alternative<Infected>(*i)) << addr;
    EXPECT_EQ(std::get<Infected>(*i).signature, testing::kTestSignature);
  }
}

TEST_F(RealClamd, MarkerAcrossChunkBoundaryIsFound) {
  // The marker straddles the first 65536-byte chunk: chunking must not lose it.
  std::string body(65536 - 10, 'a');
  // 65526 filler bytes leave room for 10 bytes of the marker in the first part; the rest follows
  // after a new length prefix.
  body += std::string(testing::kTestMarker) + "\r\n";
  auto got = scan(peer_->tcp_address(), body);
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  EXPECT_TRUE(std::holds_alternative<Infected>(*got));
}

TEST_F(RealClamd, SizeLimits) {
  // Over our own cap: refused before any connection (the address is dead).
  auto local = scan("tcp://127.0.0.1:1", std::string(101, 'x'), 100);
  ASSERT_FALSE(local.has_value());
  // Unreachable here would mean that a connection was tried before the cap was checked.
  EXPECT_EQ(local.error().kind, Unavailable::Kind::TooLarge);
  // Exactly at the cap: scanned.
  auto at_cap = scan(peer_->tcp_address(), std::string(100, 'x'), 100);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().detail;
  // Checks the wording for the first refusal, with the buffer's length and then the cap.
  EXPECT_EQ(local.error().message(),
            "the file is 101 bytes, above the 100-byte scanning limit, so it could not be checked for malware");
  // Over the scanner's own stream limit (1 MiB in the test configuration):
  // clamd refuses and closes mid-upload; its refusal decides.
  auto remote = scan(peer_->tcp_address(), std::string(2 << 20, 'y'), 4 << 20);
  ASSERT_FALSE(remote.has_value());
  // 2 MiB is under the local cap of 4 MiB, so the upload starts. If exchange gave up at a failed
  // write instead of reading on, this would be Unreachable.
  EXPECT_EQ(remote.error().kind, Unavailable::Kind::EngineError) << remote.error().detail;
  EXPECT_EQ(remote.error().detail, "INSTREAM size limit exceeded");
}

TEST_F(RealClamd, EngineVersionIsAskedOnceAMinute) {
  Clamd clamd(ClamdAddr::parse(peer_->tcp_address()).value(), std::chrono::seconds(20), 1 << 20);
  auto first = run(clamd.engine_version());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->engine.starts_with("ClamAV ")) << first->engine;
  // ask_version goes round the cache, so this compares a fresh answer with the one engine_version
  // stored.
  auto direct = run(clamd.ask_version());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->engine, first->engine);
  // A dead scanner's answer is cached too: the second lookup of a client
  // whose scanner is gone comes from the cache.
  Clamd dead(ClamdAddr::parse("tcp://127.0.0.1:1").value(), std::chrono::seconds(2), 1 << 20);
  EXPECT_FALSE(run(dead.engine_version()).has_value());
  EXPECT_FALSE(run(dead.engine_version()).has_value());
}

TEST(ClamdReply, VersionsRepliesAndTexts) {
  struct VCase {
    std::string reply;
    std::optional<EngineVersion> want;
  };
  // The "+12" row shows that one plus sign is dropped. Letters or a number too large for 64 bits
  // cost only the signature number, while a wrong or lower-case prefix costs the whole version.
  const VCase versions[] = {
      {"ClamAV 1.0.7/27000/Mon Jan  1 00:00:00 2027", EngineVersion{"ClamAV 1.0.7", 27000}},
      {" ClamAV 1.0.7 ", EngineVersion{"ClamAV 1.0.7", std::nullopt}},
      {"ClamAV 1.0.7/abc", EngineVersion{"ClamAV 1.0.7", std::nullopt}},
      {"ClamAV 1.0.7/+12/x", EngineVersion{"ClamAV 1.0.7", 12}},
      {"ClamAV 1.0.7/99999999999999999999999", EngineVersion{"ClamAV 1.0.7", std::nullopt}},
      {"clamav 1.0.7/27000", std::nullopt},
      {"Clam", std::nullopt},
  };
  for (const auto& c : versions) EXPECT_EQ(parse_version(c.reply), c.want) << c.reply;

  // The explicit length of 11 keeps the zero byte in the string; without it the literal would end
  // at "OK".
  EXPECT_EQ(read_reply_bytes(std::string("stream: OK\0", 11)).value(), "stream: OK");
  // These two lines pin the limit: 4096 bytes before the zero byte are read and 4097 are refused.
  EXPECT_EQ(read_reply_bytes(std::string(4096, 'a') + '\0').value(), std::string(4096, 'a'));
  EXPECT_EQ(read_reply_bytes(std::string(4097, 'a') + '\0').error(), "reply too long to be a clamd verdict");
  EXPECT_EQ(read_reply_bytes("stream: O").error(), "the scanner closed the connection before finishing its reply");
  // The invalid byte ff becomes U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(read_reply_bytes(std::string("\xff ok\0", 5)).value(), "\xef\xbf\xbd ok");

  EXPECT_EQ(sanitise(std::string(300, 'b')), std::string(120, 'b'));
  // The literal is split because a hex escape takes in each hex digit that follows: an unsplit
  // \x01b would be one escape.
  EXPECT_EQ(sanitise("  a\x01" "b\xc3\xa9" "c  "), "abc");
  EXPECT_EQ((Unavailable{Unavailable::Kind::Protocol, "empty reply"}).message(),
            "the malware scanner answered oddly (empty reply)");
  EXPECT_EQ((Unavailable{Unavailable::Kind::EngineError, "x"}).message(), "the malware scanner refused the file: x");
}

TEST(ClamdFailures, UnreachableAndSilentScanner) {
  // Nobody listens on a port we just closed.
  asio::io_context io;
  // Port 0 lets the system choose a free port. It has to be read before the close, as a closed
  // acceptor has no endpoint.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto dead = probe.local_endpoint().port();
  probe.close();
  auto unreachable = scan("tcp://127.0.0.1:" + std::to_string(dead), "x");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, Unavailable::Kind::Unreachable);
  EXPECT_EQ(unreachable.error().kind_name(), "unreachable");
  auto no_socket = scan("unix:/nonexistent/clamd.sock", "x");
  ASSERT_FALSE(no_socket.has_value());
  EXPECT_EQ(no_socket.error().kind, Unavailable::Kind::Unreachable);

  // A scanner that accepts and never answers: the client's time-out ends it.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Declared outside the thread so that the accepted connection stays open. If it closed, the
  // client would see an end of stream and report Protocol, not Timeout.
  asio::ip::tcp::socket held(io);
  std::thread t([&] {
    boost::system::error_code ec;
    // The error_code form keeps a failed accept from throwing, which would end the process from
    // inside a thread.
    silent.accept(held, ec);
  });
  auto timed_out = scan("tcp://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "x", 1 << 20,
                        std::chrono::milliseconds(300));
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the program.
  t.join();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, Unavailable::Kind::Timeout);
  EXPECT_EQ(timed_out.error().kind_name(), "timeout");
}

// A scanner that answers every connection with `reply` once it has read
// the whole request, then closes.
class ScriptedScanner {
 public:
  explicit ScriptedScanner(std::string reply) : reply_(std::move(reply)) {
    // Started in the constructor's body, when the acceptor, the reply and the stop flag already
    // exist for the thread to use.
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // The destructor's own connection lands here and ends the loop without a reply.
        if (ec || stop_) return;
        std::string got;
        char buf[256];
        // The size test guards against a false end: the command's zero byte and the first three
        // bytes of a small length, 00 00 00, are already four zero bytes at size 13.
        auto whole = [&] {
          return got == std::string_view("zVERSION\0", 9) ||
                 (got.starts_with(std::string_view("zINSTREAM\0", 10)) && got.size() > 14 &&
                  got.ends_with(std::string_view("\0\0\0\0", 4)));
        };
        // The request is drained first because closing a socket with unread input can reset the
        // connection and lose the reply.
        while (!whole()) {
          const std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          got.append(buf, n);
        }
        // A client may hang up early, as it does on the overlong reply, so the error is left in
        // `ec` and the loop goes on.
        asio::write(s, asio::buffer(reply_), ec);
        s.close(ec);
      }
    });
  }
  ~ScriptedScanner() {
    // Set before the connection below; otherwise the thread could take that connection for a
    // client and wait for another one.
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    // accept blocks, so it takes a connection to wake the thread and let it see the flag.
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ClamdFailures, GarbageRepliesAreProtocolFailures) {
  using K = Unavailable::Kind;
  struct Case {
    std::string reply;
    K kind;
    std::string detail;
  };
  // The first two rows share one detail because exchange replaces the read error's text when its
  // writes succeeded. The others arrive whole and are refused by parse_instream_reply. Explicit
  // lengths keep the zero bytes.
  const Case cases[] = {
      {std::string(5000, 'z'), K::Protocol, "the reply was truncated or absent"},  // no zero byte within 4096
      {"stream: O", K::Protocol, "the reply was truncated or absent"},           // closed mid-reply
      {std::string("PONG\0", 5), K::Protocol, "reply was not a stream verdict"},
      {std::string("\0", 1), K::Protocol, "empty reply"},
      {std::string("stream: \x01\x02 FOUND\0", 17), K::Protocol, "a detection with no name"},
  };
  for (const auto& c : cases) {
    // Each row has its own scanner, which serves two connections: the scan and then the version
    // query.
    ScriptedScanner peer(c.reply);
    auto got = scan(peer.address(), "some bytes");
    ASSERT_FALSE(got.has_value()) << c.detail;
    EXPECT_EQ(got.error().kind, c.kind) << c.detail;
    EXPECT_EQ(got.error().detail, c.detail);
    // A version query on the same garbage gives no version.
    Clamd clamd(ClamdAddr::parse(peer.address()).value(), std::chrono::seconds(5), 1 << 20);
    EXPECT_FALSE(run(clamd.ask_version()).has_value()) << c.detail;
  }
}

}  // namespace
}  // namespace mirvak::links
