/*
 * Checks how filter answers turn into a verdict, and then how a whole conversation behaves. The
 * first tests feed answers straight into an Accumulator, or call the parsing and reply helpers,
 * with no socket involved. The later ones run converse through consult, which drives its own
 * io_context to completion, against either a spawned Python filter (Peer) or a thread that plays
 * back hand-written frames (Scripted). Both helpers own their process or thread and their paths
 * under the temporary directory, so each must outlive the consult calls that use its address. Peer
 * logs what the filter received, and the tests compare those lines with the envelope and message
 * that were sent.
 */
#include "milter/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "milter/metrics.hpp"

using namespace mirvak::milter;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// POSIX leaves it to the program to declare this variable. Peer hands it to posix_spawn so that
// the filter inherits the test's environment.
extern char** environ;

namespace {

// Grants both actions the tests rely on: 0x01 for added headers and 0x20 for quarantine. The
// "unoffered" rows below clear one bit each to show that the matching answer then lands in
// unhonoured.
const Negotiated kAll{6, 0x21, 0};

// Applies an answer that has to finish the message. If apply wants to continue, the expectation
// fails and an Unavailable outcome is returned, so the caller's checks still run instead of
// dereferencing an empty optional.
Outcome must_end(Accumulator& acc, Response r, const Negotiated& n = kAll, bool at_end = true) {
  auto out = acc.apply(std::move(r), n, at_end);
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : Outcome{Unavailable::unreachable(), {}, {}};
}

}  // namespace

TEST(MilterAccumulator, VerdictsAndQuarantine) {
  using namespace response;
  struct Case {
    std::string name;
    std::vector<Response> before;  // continue answers
    Response last;
    Negotiated negotiated;
    Verdict want;
    std::string unhonoured;
  };
  // A quarantine request is held back until a final answer comes. It turns Continue or Accept into
  // Quarantine, but Reject, Tempfail, a refused connection and a malformed reply override it.
  // Discard also ends in Quarantine, with its own reason in place of the "R" held before. A reply
  // code is cut to its first line, and "451-" becomes "451 "; a blank one falls back to the
  // default rejection.
  const Case cases[] = {
      {"q then c", {Quarantine{"R"}}, Continue{}, kAll, verdict::Quarantine{"R"}, ""},
      {"q then r", {Quarantine{"R"}}, Reject{}, kAll, verdict::Reject{"550 5.7.1 message refused by policy"}, ""},
      {"q then t", {Quarantine{"R"}}, Tempfail{}, kAll, verdict::Tempfail{"451 4.7.1 message deferred by policy"}, ""},
      {"q then d", {Quarantine{"R"}}, Discard{}, kAll, verdict::Quarantine{"filter asked to discard"}, ""},
      {"q unoffered then a", {Quarantine{"R"}}, Accept{}, Negotiated{6, 0x01, 0}, verdict::Accept{}, "q"},
      {"later q replaces", {Quarantine{"R1"}, Quarantine{"R2"}}, Accept{}, kAll, verdict::Quarantine{"R2"}, ""},
      {"unoffered codes kept", {Unoffered{'m'}, Unoffered{'b'}, Unoffered{'m'}}, Continue{}, kAll, verdict::Accept{}, "mbm"},
      {"e refuses", {Quarantine{"R"}}, ConnFail{'e'}, kAll, Unavailable::refused(), ""},
      {"reply 451-", {}, ReplyCode{"451-4.7.1 later"}, kAll, verdict::Tempfail{"451 4.7.1 later"}, ""},
      {"reply first line", {}, ReplyCode{"550 5.7.1 no\r\n550 second"}, kAll, verdict::Reject{"550 5.7.1 no"}, ""},
      {"reply blank", {}, ReplyCode{"   \t "}, kAll, verdict::Reject{"550 5.7.1 message refused by policy"}, ""},
      {"reply 250", {Quarantine{"R"}}, ReplyCode{"250 ok"}, kAll,
       Unavailable::protocol(ProtoError::malformed("reply code was neither 4xx nor 5xx")), ""},
      {"headers unoffered", {AddHeader{"X-A", "1"}, InsertHeader{0, "X-B", "2"}}, Continue{}, Negotiated{6, 0x20, 0},
       verdict::Accept{}, "hh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Accumulator acc;
    // With at_end false, none of these answers may end the message, whether or not it is honoured.
    for (const auto& r : c.before) EXPECT_FALSE(acc.apply(r, c.negotiated, false));
    auto out = must_end(acc, c.last, c.negotiated);
    EXPECT_EQ(out.verdict, c.want);
    EXPECT_EQ(out.unhonoured, c.unhonoured);
    // Finishing empties the accumulator: headers, codes and the held quarantine have moved into
    // the outcome or been dropped, and nothing carries over to a next use.
    EXPECT_TRUE(acc.headers().empty() && acc.unhonoured().empty() && !acc.quarantine());
  }
  // Continue is only a verdict at the end of the message; an early accept ends at once.
  Accumulator acc;
  EXPECT_FALSE(acc.apply(Continue{}, kAll, false));
  EXPECT_EQ(must_end(acc, Accept{}, kAll, false).verdict, Verdict(verdict::Accept{}));
}

TEST(MilterAccumulator, ReplyTextIsCutAtACharacter) {
  std::string two;  // 250 two-byte characters after "550 "
  for (int i = 0; i < 250; ++i) two += "\xC3\xA9";
  Accumulator acc;
  // The text is 2 + 500 bytes. Cutting at 400 leaves room for 398 bytes after "55", exactly 199
  // two-byte characters, so the limit is reached in full.
  auto out = must_end(acc, response::ReplyCode{"55" + two});
  EXPECT_EQ(std::get<verdict::Reject>(out.verdict).reply.size(), 400u);
  // With one leading byte, 399 bytes remain, which would split the 200th character. It is dropped
  // whole, giving 1 + 398 = 399 bytes and still valid UTF-8. The same accumulator is reused, since
  // finishing emptied it.
  out = must_end(acc, response::ReplyCode{"5" + two});
  EXPECT_EQ(std::get<verdict::Reject>(out.verdict).reply.size(), 399u);
}

TEST(MilterAccumulator, AddedHeaders) {
  Accumulator acc;
  // A folded value must not bring a line break into the message: CR, LF and TAB, three characters,
  // come out as two spaces.
  EXPECT_FALSE(acc.apply(response::AddHeader{"X-V", "a\r\n\tb"}, kAll, false));
  EXPECT_FALSE(acc.apply(response::AddHeader{"Bad Name", "v"}, kAll, false));
  // One value of 8200 bytes is over the 8192-byte allowance by itself. It is dropped and counted
  // as an "h", and the smaller headers after it are still accepted.
  EXPECT_FALSE(acc.apply(response::AddHeader{"X-Big", std::string(8200, 'x')}, kAll, false));
  // DEL and the two-byte control character U+0085 vanish and the outer spaces are trimmed, leaving
  // "cd". The literal is split because a hex escape would otherwise swallow the following "c" or
  // "d" as another digit.
  EXPECT_FALSE(acc.apply(response::InsertHeader{0, "X-I", " \x7F""c\xC2\x85" "d "}, kAll, false));
  // Two headers are already held, so 62 of these fit under the limit of 64, numbers 0 to 61. The
  // other 8 each add an "h" to the two from the bad name and the oversized value.
  for (int i = 0; i < 70; ++i) EXPECT_FALSE(acc.apply(response::AddHeader{"X-N", std::to_string(i)}, kAll, false));
  auto out = must_end(acc, response::Continue{});
  ASSERT_EQ(out.headers.size(), 64u);
  EXPECT_EQ(out.headers[0], (HeaderField{"X-V", "a  b"}));
  // InsertHeader asked for position 0, yet the header is listed second: the list keeps arrival
  // order, not the requested index.
  EXPECT_EQ(out.headers[1], (HeaderField{"X-I", "cd"}));
  EXPECT_EQ(out.headers[63], (HeaderField{"X-N", "61"}));
  EXPECT_EQ(out.unhonoured, "hh" + std::string(8, 'h'));

  EXPECT_EQ(clean_header(" X-A ", "  v  "), (HeaderField{"X-A", "v"}));
  // A name that is empty after trimming, or holds a colon, a space or a non-ASCII byte, yields no
  // header at all, whereas control characters in a value are cleaned away.
  EXPECT_EQ(clean_header("X:A", "v"), std::nullopt);
  EXPECT_EQ(clean_header("  ", "v"), std::nullopt);
  EXPECT_EQ(clean_header("X-\xC3\xA9", "v"), std::nullopt);
}

TEST(MilterAccumulator, UnavailableTextsAndMetrics) {
  EXPECT_EQ(Unavailable::too_large(10, 5).message(), "message of 10 bytes is over the 5-byte filter budget");
  EXPECT_EQ(Unavailable::protocol(ProtoError::bad_length(2000000)).message(),
            "the filter broke the protocol: frame length 2000000 is not acceptable");
  // For a protocol failure the word comes from the ProtoError inside, not from the general
  // Protocol kind, so different breaches can be told apart.
  EXPECT_EQ(Unavailable::protocol(ProtoError::bad_length(0)).kind_word(), "bad_length");
  EXPECT_EQ(Unavailable::timeout().kind_word(), "timeout");
  auto text = metrics::render();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Each counter takes a HELP, a TYPE and a value line, so 15 lines make five counters. The
  // counters are shared by the whole process, and the exact 0 and 3 below hold while nothing has
  // raised them earlier.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "# HELP mirvak_filter_accepted_total Messages an external filter allowed through");
  EXPECT_EQ(lines[1], "# TYPE mirvak_filter_accepted_total counter");
  EXPECT_EQ(lines[2], "mirvak_filter_accepted_total 0");
  metrics::FILTER_UNHONOURED += 3;
  // The newlines on both sides pin a complete line, so a value such as 30 or a longer metric name
  // cannot match.
  EXPECT_NE(metrics::render().find("\nmirvak_filter_unhonoured_total 3\n"), std::string::npos);
}

TEST(MilterAddr, Parse) {
  using K = FilterAddr::Kind;
  struct Case {
    std::string text;
    std::optional<FilterAddr> want;
  };
  // The scheme is removed and the rest kept as text; a host name is not looked up here. Without a
  // scheme, an absolute path means a Unix socket and host:port means TCP. A scheme with nothing
  // after it, a lone port and blank text are refused.
  const Case cases[] = {
      {"inet:127.0.0.1:8891", FilterAddr{K::Inet, "127.0.0.1:8891"}},
      {"tcp://filter.example:8891", FilterAddr{K::Inet, "filter.example:8891"}},
      {"inet6:[::1]:8891", FilterAddr{K::Inet, "[::1]:8891"}},
      {"  10.0.0.1:25  ", FilterAddr{K::Inet, "10.0.0.1:25"}},
      {"unix:/run/f.sock", FilterAddr{K::Unix, "/run/f.sock"}},
      {"unix:///run/f.sock", FilterAddr{K::Unix, "/run/f.sock"}},
      {"local:/run/f.sock", FilterAddr{K::Unix, "/run/f.sock"}},
      {"/run/f.sock", FilterAddr{K::Unix, "/run/f.sock"}},
      {"inet:", std::nullopt},
      {"unix:", std::nullopt},
      {"local:", std::nullopt},
      {"8891", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterAddr::parse(c.text), c.want) << c.text;
}

TEST(MilterAddr, SmtpReplyUnderPosture) {
  // The posture matters just for a missing verdict. A rejection keeps the filter's own text even
  // under Accept, and a quarantined message gets no refusal even under Defer.
  Outcome dead{Unavailable::protocol(ProtoError::truncated()), {}, {}};
  EXPECT_EQ(smtp_reply(dead, OnError::Defer), "451 4.7.1 content filter unavailable, try later");
  EXPECT_EQ(smtp_reply(dead, OnError::Accept), std::nullopt);
  EXPECT_EQ(smtp_reply(Outcome{verdict::Reject{"554 no"}, {}, {}}, OnError::Accept), "554 no");
  EXPECT_EQ(smtp_reply(Outcome{verdict::Quarantine{"r"}, {}, {}}, OnError::Defer), std::nullopt);
}

// ---- the conversation against real filters ----

namespace {

// A python3-milter (libmilter) filter; its log shows the address family as
// the socket family number (2 for IPv4, 10 for IPv6) on a socket of its own, killed at the end.
class Peer {
 public:
  Peer(const std::string& mode, bool tcp = false) {
    // The process id separates test programs running at once, and the counter separates peers
    // within one program.
    dir_ = fs::temp_directory_path() / ("milter-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    log_ = dir_ / "log";
    std::string sock;
    if (tcp) {
      asio::io_context io;
      // Binding port 0 makes the kernel choose an unused port. The probe is closed before the
      // spawn so that the filter can bind that number itself.
      asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = probe.local_endpoint().port();
      probe.close();
      // The same endpoint is written twice because libmilter expects port@host, while FilterAddr
      // holds host:port.
      sock = "inet:" + std::to_string(port_) + "@127.0.0.1";
      addr_ = FilterAddr{FilterAddr::Kind::Inet, "127.0.0.1:" + std::to_string(port_)};
    } else {
      sock = "unix:" + (dir_ / "s").string();
      addr_ = FilterAddr{FilterAddr::Kind::Unix, (dir_ / "s").string()};
    }
    std::vector<std::string> args{"/usr/bin/python3", MIRVAK_MILTER_PEER_SCRIPT, sock, mode, log_.string()};
    // These pointers lead into the strings in args, so args must stay alive and unchanged until
    // posix_spawn returns. The array needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number directly, so any nonzero result is a failure.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    wait_ready();
  }
  // Waiting after the kill reaps the child and guarantees it has stopped writing before its
  // directory is removed. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~Peer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const FilterAddr& addr() const { return addr_; }
  // Reads the file afresh on each call, so the result is a snapshot of what the filter has written
  // so far; a file that cannot be opened gives an empty list.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  // Tries to connect until the filter listens, pausing 20 ms between attempts: 500 tries give it
  // about 10 seconds. The successful probe is itself a connection, closed without sending
  // anything, before any test talks to the filter.
  void wait_ready() {
    asio::io_context io;
    for (int i = 0; i < 500; ++i) {
      boost::system::error_code ec;
      if (addr_.kind == FilterAddr::Kind::Unix) {
        asio::local::stream_protocol::socket s(io);
        s.connect(asio::local::stream_protocol::endpoint(addr_.where), ec);
      } else {
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      }
      if (!ec) return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the milter peer did not start");
  }

  static inline int counter_ = 0;
  fs::path dir_, log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  FilterAddr addr_;
};

// The folded Subject shows whether a header reaches the filter with its line break intact, and the
// body is 11 bytes counting its CRLF, the number expected in the "eom" log line.
const std::string kMessage = "From: a@example.com\r\nSubject: hi\r\n\tthere\r\n\r\nbody line\r\n";

// The envelope holds views, not copies. Returning it by value works because they all point at
// string literals; a caller who substitutes other text must keep that text alive through consult.
MilterEnvelope envelope() {
  MilterEnvelope env;
  env.client_addr = "192.0.2.7";
  env.helo = "client.example";
  env.mail_from = "a@example.com";
  env.rcpts = {"a@example.org", "b@example.org", "c@example.org"};
  env.queue_id = "q123";
  env.hostname = "mx.example.net";
  env.auth_id = "alice";
  env.tls_version = "TLSv1.3";
  env.tls_cipher = "TLS_AES_128_GCM_SHA256";
  return env;
}

// Runs one conversation to its end. The coroutine refers to the caller's filter, envelope and
// message, which stay alive because io.run() returns before this function does. An exception from
// the coroutine would surface in f.get().
Outcome consult(const Milter& m, const MilterEnvelope& env, const std::string& message,
                std::chrono::milliseconds total = 10s) {
  asio::io_context io;
  auto f = asio::co_spawn(io, m.converse(env, message, std::chrono::steady_clock::now() + total), asio::use_future);
  io.run();
  return f.get();
}

// Short limits keep a broken filter from stalling the tests. max_bytes stays at its default of 0,
// under which even the 70000-byte message below goes through.
Milter milter_for(const FilterAddr& addr) {
  Milter m{addr};
  m.connect_timeout = 2s;
  m.reply_timeout = 3s;
  return m;
}

bool logged(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace

TEST(MilterConversation, VerdictsFromARealFilter) {
  struct Case {
    std::string mode;
    Verdict want;
  };
  const Case cases[] = {
      {"accept", verdict::Accept{}},
      {"reject", verdict::Reject{"550 5.7.1 message refused by policy"}},
      {"tempfail", verdict::Tempfail{"451 4.7.1 message deferred by policy"}},
      {"reply", verdict::Reject{"554 5.7.1 spam detected"}},
      {"quarantine", verdict::Quarantine{"looks odd"}},
      {"discard", verdict::Quarantine{"filter asked to discard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer(c.mode);
    auto out = consult(milter_for(peer.addr()), envelope(), kMessage);
    EXPECT_EQ(out.verdict, c.want) << (std::holds_alternative<Unavailable>(out.verdict)
                                           ? std::get<Unavailable>(out.verdict).message()
                                           : "");
    EXPECT_EQ(out.unhonoured, "");
  }
}

TEST(MilterConversation, FilterSeesEnvelopeMacrosHeadersAndBodyOverTcp) {
  Peer peer("headers", true);
  auto out = consult(milter_for(peer.addr()), envelope(), kMessage);
  ASSERT_EQ(out.verdict, Verdict(verdict::Accept{}));
  EXPECT_EQ(out.headers, (std::vector<HeaderField>{{"X-Scanned", "clean"}, {"X-First", "inserted"}}));
  auto log = peer.log();
  std::string all;
  for (auto& l : log) all += l + "\n";
  SCOPED_TRACE(all);
  EXPECT_TRUE(logged(log, "connect [unknown] 2 192.0.2.7 mx.example.net mirvakd q123"));
  EXPECT_TRUE(logged(log, "helo client.example"));
  EXPECT_TRUE(logged(log, "mail <a@example.com> a@example.com alice TLSv1.3 TLS_AES_128_GCM_SHA256"));
  EXPECT_TRUE(logged(log, "rcpt <c@example.org> c@example.org"));
  // The value starts right after the colon, so the space is part of what the filter sees. In the
  // Subject line the escapes are doubled because the log spells out CR, LF and TAB as backslash
  // sequences.
  EXPECT_TRUE(logged(log, "header From ' a@example.com'"));
  EXPECT_TRUE(logged(log, "header Subject ' hi\\r\\n\\tthere'"));
  EXPECT_TRUE(logged(log, "eom 11"));
}

TEST(MilterConversation, RecipientRejectEndsTheConversation) {
  Peer peer("reject-second-rcpt");
  auto out = consult(milter_for(peer.addr()), envelope(), kMessage);
  EXPECT_EQ(out.verdict, Verdict(verdict::Reject{"550 5.7.1 message refused by policy"}));
  auto log = peer.log();
  EXPECT_TRUE(logged(log, "rcpt <b@example.org> b@example.org"));
  // The first recipient was accepted, yet the second one's rejection becomes the verdict for the
  // whole message, and the conversation stops before the third is announced.
  EXPECT_FALSE(logged(log, "rcpt <c@example.org> c@example.org"));
}

TEST(MilterConversation, LargeBodyIsChunked) {
  Peer peer("accept");
  std::string message = "Subject: big\r\n\r\n" + std::string(70000, 'x');
  auto env = envelope();
  env.client_addr = "2001:db8::5";
  auto out = consult(milter_for(peer.addr()), env, message);
  ASSERT_EQ(out.verdict, Verdict(verdict::Accept{}));
  auto log = peer.log();
  EXPECT_TRUE(logged(log, "connect [unknown] 10 2001:db8::5 mx.example.net mirvakd q123"));
  // The 70000 body bytes travel as 65534 + 4466. With its command byte, the first chunk makes a
  // frame length of 65535.
  EXPECT_TRUE(logged(log, "body 65534"));
  EXPECT_TRUE(logged(log, "body 4466"));
}

TEST(MilterConversation, FailuresGiveNoVerdictAndThePostureDecides) {
  {  // stops answering at the end of the message
    Peer peer("hang");
    auto m = milter_for(peer.addr());
    // Far below the 10-second total that consult uses by default, so here the wait for a single
    // reply is what expires.
    m.reply_timeout = 300ms;
    auto out = consult(m, envelope(), kMessage);
    EXPECT_EQ(out.verdict, Verdict(Unavailable::timeout()));
    // The total deadline bounds it too when it comes first.
    m.reply_timeout = 30s;
    // With 30 seconds allowed per reply, the 400 ms total has to end the call. Finishing in under
    // 10 seconds shows that the reply limit was not the one that fired.
    auto start = std::chrono::steady_clock::now();
    out = consult(m, envelope(), kMessage, 400ms);
    EXPECT_EQ(out.verdict, Verdict(Unavailable::timeout()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  {  // exits in the middle of the body
    Peer peer("die");
    auto out = consult(milter_for(peer.addr()), envelope(), kMessage);
    ASSERT_TRUE(std::holds_alternative<Unavailable>(out.verdict));
    // A connection lost in mid-conversation counts as a truncated protocol exchange, unlike a
    // filter that could not be reached at all.
    EXPECT_EQ(std::get<Unavailable>(out.verdict).kind_word(), "truncated");
    EXPECT_EQ(smtp_reply(out, OnError::Defer), "451 4.7.1 content filter unavailable, try later");
    EXPECT_EQ(smtp_reply(out, OnError::Accept), std::nullopt);
  }
  {  // nobody listens
    auto out = consult(milter_for(FilterAddr{FilterAddr::Kind::Unix, "/nonexistent/milter.sock"}), envelope(), kMessage);
    EXPECT_EQ(out.verdict, Verdict(Unavailable::unreachable()));
  }
}

// ---- a scripted filter for answers libmilter never sends ----

namespace {

struct Read {
  char code;
  std::string payload;
};

// Accepts one connection on a Unix socket and runs `script` on it in a thread.
class Scripted {
 public:
  // The acceptor is already listening when the constructor returns, so a client can connect before
  // the thread reaches accept, and no readiness loop is needed. Members are initialised in
  // declaration order: the acceptor needs path_ and io_ first, and the thread starts last because
  // it uses them all.
  explicit Scripted(std::function<void(asio::local::stream_protocol::socket&)> script)
      : path_(fs::temp_directory_path() / ("milter-scripted-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))),
        acceptor_(io_, asio::local::stream_protocol::endpoint(path_.string())) {
    thread_ = std::thread([this, script] {
      asio::local::stream_protocol::socket s(io_);
      acceptor_.accept(s);
      script(s);
    });
  }
  // The join waits for the script to finish, and the script starts once a client connects. Each
  // object therefore needs one connection, or destruction blocks in accept.
  ~Scripted() {
    thread_.join();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  FilterAddr addr() const { return {FilterAddr::Kind::Unix, path_.string()}; }

  static Read read(asio::local::stream_protocol::socket& s) {
    unsigned char len[4];
    asio::read(s, asio::buffer(len));
    // The length is big-endian and counts the command byte: 00 00 00 03 means one command byte and
    // two of payload. It must be at least 1, since the command is taken from body[0]. Widening
    // before the shift keeps a high first byte from overflowing an int.
    const std::size_t n = std::size_t{len[0]} << 24 | std::size_t{len[1]} << 16 | std::size_t{len[2]} << 8 | len[3];
    std::string body(n, '\0');
    asio::read(s, asio::buffer(body));
    return {body[0], body.substr(1)};
  }
  static void write(asio::local::stream_protocol::socket& s, const std::string& bytes) {
    asio::write(s, asio::buffer(bytes));
  }

 private:
  static inline int n_ = 0;
  fs::path path_;
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::thread thread_;
};

std::string frame_of(char code, const std::string& payload) { return frame(code, payload); }

// Negotiates skipping connect and HELO and everything but the envelope sender
// and the end of the message.
const std::string kOptneg = frame_of('O', optneg_payload(6, 0x21, 0x001 | 0x002 | 0x008 | 0x010 | 0x020 | 0x040 | 0x200));

}  // namespace

TEST(MilterConversation, ScriptedAnswers) {
  // kind selects the check: a nonempty word must match the failure, and want is compared just when
  // kind is empty.
  struct Case {
    std::string name;
    std::function<void(asio::local::stream_protocol::socket&)> script;
    std::string kind;  // expected kind word, or "" for a verdict
    Verdict want;
  };
  const Case cases[] = {
      {"closes at once", [](auto& s) { s.close(); }, "truncated", verdict::Accept{}},
      {"progress before optneg",
       [](auto& s) {
         // Taking in the client's offer first makes the progress frame arrive where the
         // negotiation answer is due, a place where it is not allowed.
         Scripted::read(s);
         Scripted::write(s, frame_of('p', ""));
       },
       "malformed", verdict::Accept{}},
      {"huge frame",
       [](auto& s) {
         Scripted::read(s);
         // The four bytes are 0x001E8480, or 2000000. The length alone is refused; one byte
         // follows, not the announced two million. The s suffix is needed because the literal
         // begins with a NUL.
         Scripted::write(s, "\x00\x1E\x84\x80"s + "c");
       },
       "bad_length", verdict::Accept{}},
      {"unoffered protocol bits",
       [](auto& s) {
         Scripted::read(s);
         Scripted::write(s, frame_of('O', optneg_payload(6, 0x21, 0x1000)));
       },
       "negotiation", verdict::Accept{}},
      {"progress forever",  // each progress frame renews the per-frame limit; the deadline still ends it
       [](auto& s) {
         Scripted::read(s);
         Scripted::write(s, kOptneg);
         // These two reads take the sender's macros and the MAIL command, so the progress frames
         // below arrive while the client waits for the answer to MAIL.
         Scripted::read(s);
         Scripted::read(s);
         boost::system::error_code ec;
         // Frames come every 50 ms, inside the 200 ms reply limit set for this case, and 40 of
         // them span about 2 seconds, past the 1-second deadline. Once the client hangs up, the
         // write reports an error and the loop stops; the throwing overload would let an exception
         // escape the thread and end the process.
         for (int i = 0; i < 40 && !ec; ++i) {
           asio::write(s, asio::buffer(frame_of('p', "")), ec);
           std::this_thread::sleep_for(50ms);
         }
       },
       "timeout", verdict::Accept{}},
      {"skipped steps, progress, h as an answer, then quarantine",
       [](auto& s) {
         Scripted::read(s);
         Scripted::write(s, kOptneg);
         auto d = Scripted::read(s);  // first after negotiation: the sender's macros
         EXPECT_EQ(d.code, 'D');
         EXPECT_EQ(d.payload[0], 'M');
         EXPECT_EQ(Scripted::read(s).code, 'M');
         // All three frames go out in one write, so the client must split them itself. The
         // progress frames are passed over, and the "h" both adds X-A and serves as the answer to
         // MAIL. The s suffix keeps the embedded NULs that end the name and the value.
         Scripted::write(s, frame_of('p', "") + frame_of('p', "") + frame_of('h', "X-A\0v\0"s));
         EXPECT_EQ(Scripted::read(s).code, 'E');
         // At the end of the message "m" was not offered and is only recorded, "q" is held, and
         // "c" then completes the verdict as a quarantine.
         Scripted::write(s, frame_of('m', "") + frame_of('q', "odd\0"s) + frame_of('c', ""));
         EXPECT_EQ(Scripted::read(s).code, 'Q');
       },
       "", verdict::Quarantine{"odd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out{verdict::Accept{}, {}, {}};
    // This case needs its own limits: a reply limit longer than the gap between progress frames
    // and a short total, so that the deadline is what ends it.
    if (c.name == "progress forever") {
      Scripted filter(c.script);
      auto m = milter_for(filter.addr());
      m.reply_timeout = 200ms;
      out = consult(m, envelope(), kMessage, 1s);
      EXPECT_EQ(out.verdict, Verdict(Unavailable::timeout()));
      continue;
    }
    {
      // Leaving this scope joins the script's thread, so the expectations inside the script have
      // run before the outcome is judged.
      Scripted filter(c.script);
      out = consult(milter_for(filter.addr()), envelope(), kMessage);
    }
    if (c.kind.empty()) {
      EXPECT_EQ(out.verdict, c.want);
      EXPECT_EQ(out.headers, (std::vector<HeaderField>{{"X-A", "v"}}));
      EXPECT_EQ(out.unhonoured, "m");
    } else {
      ASSERT_TRUE(std::holds_alternative<Unavailable>(out.verdict));
      EXPECT_EQ(std::get<Unavailable>(out.verdict).kind_word(), c.kind) << std::get<Unavailable>(out.verdict).message();
      // A conversation that failed must not pass on headers for a message the filter never
      // finished judging.
      EXPECT_TRUE(out.headers.empty());
    }
  }
}
