// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "milter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
#include <functional>
#include <thread>

#include "core/log.hpp"
#include "filter_id.hpp"
#include "milter/metrics.hpp"
#include "milter/proto.hpp"

using namespace mirvak;
using namespace mirvak::daemon;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace clog = mirvak::core::log;
using Kind = smtp::FilterVerdict::Kind;

// Tests reading the filter's configuration, building filter ids and consulting a filter, mostly by
// comparing a returned value with the log lines and counters it left behind. The configuration
// tests pass a map of variables in place of the environment. The consultation tests build a Milter
// by hand with config_for and run one consultation to its end with consult, against a Python
// filter process, a bare listener, a missing socket or a scripted thread. The counters in
// milter/metrics.hpp outlive a single test, so a test takes a snapshot before the consultation and
// compares the difference.
extern char** environ;

// ---- configuration ----

TEST(MilterConfig, ReadsTheVariablesOrNamesWhatIsWrong) {
  struct Case {
    const char* name;
    core::env::Source::Map vars;
    // Either the start-up error, or (when empty) the expected setup.
    std::string error = {};
    // The fields from here down matter only when error is empty; a row that omits them expects an
    // installed filter with the default settings.
    bool installed = true;
    milter::OnError posture = milter::OnError::Defer;
    std::int64_t connect_ms = 2000, reply_ms = 10000, total_ms = 30000;
    std::uint64_t max_bytes = 26214400;
  };
  const std::string unix_addr = "unix:/run/filter.sock";
  // The rows pin exact texts and limits. 18446744073709551616 is 2^64, one more than 64 bits can
  // hold, and ends start-up. 18446744073709551615 still fits: as a size budget it is kept whole,
  // as a total wait it is cut to 10 * 366 days, which is 316224000000 ms. Zero is a valid number
  // for both, while an empty number falls back to the default and an empty posture is an error.
  const Case cases[] = {
      {"unset: no filter, whatever the others hold", {{"MIRVAK_MILTER_ON_ERROR", "maybe"}}, "", false},
      {"blank: no filter", {{"MIRVAK_MILTER", "  \t"}, {"MIRVAK_MILTER_MAX_BYTES", "x"}}, "", false},
      {"bare port", {{"MIRVAK_MILTER", "8891"}},
       "MIRVAK_MILTER is not an address this server understands: \"8891\" (try inet:host:port or /path/to.sock)"},
      {"defaults", {{"MIRVAK_MILTER", "inet:127.0.0.1:8891"}}},
      {"socket path, accept posture", {{"MIRVAK_MILTER", "/run/f.sock"}, {"MIRVAK_MILTER_ON_ERROR", "accept"}},
       "", true, milter::OnError::Accept},
      {"posture with a capital", {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_ON_ERROR", "Accept"}},
       "MIRVAK_MILTER_ON_ERROR must be defer|accept, got \"Accept\""},
      {"posture with a leading blank", {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_ON_ERROR", " accept"}},
       "MIRVAK_MILTER_ON_ERROR must be defer|accept, got \" accept\""},
      {"posture set but empty", {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_ON_ERROR", ""}},
       "MIRVAK_MILTER_ON_ERROR must be defer|accept, got \"\""},
      {"numbers: plus sign and empty",
       {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_REPLY_TIMEOUT_MS", "+1500"},
        {"MIRVAK_MILTER_CONNECT_TIMEOUT_MS", ""}, {"MIRVAK_MILTER_TOTAL_TIMEOUT_MS", "0"},
        {"MIRVAK_MILTER_MAX_BYTES", "+0"}},
       "", true, milter::OnError::Defer, 2000, 1500, 0, 0},
      {"unit suffix", {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_REPLY_TIMEOUT_MS", "1500ms"}},
       "MIRVAK_MILTER_REPLY_TIMEOUT_MS must be a whole number of milliseconds, got \"1500ms\""},
      {"blank around a number", {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_CONNECT_TIMEOUT_MS", " 5"}},
       "MIRVAK_MILTER_CONNECT_TIMEOUT_MS must be a whole number of milliseconds, got \" 5\""},
      {"negative", {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_TOTAL_TIMEOUT_MS", "-1"}},
       "MIRVAK_MILTER_TOTAL_TIMEOUT_MS must be a whole number of milliseconds, got \"-1\""},
      {"overflow", {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_MAX_BYTES", "18446744073709551616"}},
       "MIRVAK_MILTER_MAX_BYTES must be a whole number of milliseconds, got \"18446744073709551616\""},
      {"largest numbers: waits held at ten years",
       {{"MIRVAK_MILTER", unix_addr}, {"MIRVAK_MILTER_TOTAL_TIMEOUT_MS", "18446744073709551615"},
        {"MIRVAK_MILTER_MAX_BYTES", "18446744073709551615"}},
       "", true, milter::OnError::Defer, 2000, 10000, 10ll * 366 * 24 * 3600 * 1000, 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, opened before the read, keeps the announcement of an earlier row
    // from satisfying this one.
    clog::Capture capture(clog::Level::info);
    auto got = read_milter_config(core::env::Source(c.vars));
    const bool announced = capture.contains("external content filter active (milter)");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      EXPECT_FALSE(announced);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // Two layers are checked: the expected says whether start-up may go on, the optional inside it
    // whether a filter is configured.
    ASSERT_EQ(got->has_value(), c.installed);
    EXPECT_EQ(announced, c.installed);
    if (!c.installed) {
      // With no filter configured the read logs nothing at all, even if another variable holds
      // nonsense such as the posture "maybe".
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    const MilterSetup& s = **got;
    EXPECT_EQ(s.posture, c.posture);
    EXPECT_EQ(s.milter->connect_timeout.count(), c.connect_ms);
    EXPECT_EQ(s.milter->reply_timeout.count(), c.reply_ms);
    EXPECT_EQ(s.milter->total_timeout.count(), c.total_ms);
    EXPECT_EQ(s.milter->max_bytes, c.max_bytes);
  }
}

// The log keeps the address exactly as it was set, leading blank included, while the parsed
// address has lost both the blank and the "inet:" prefix. The other fields show parsed values:
// "accept" is logged as "Accept" and "+1500" as "1500".
TEST(MilterConfig, TheInfoLineShowsTheValuesAsConfigured) {
  clog::Capture capture(clog::Level::info);
  auto got = read_milter_config(core::env::Source({{"MIRVAK_MILTER", " inet:[::1]:8891"},
                                                   {"MIRVAK_MILTER_ON_ERROR", "accept"},
                                                   {"MIRVAK_MILTER_REPLY_TIMEOUT_MS", "+1500"}}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->milter->addr, (milter::FilterAddr{milter::FilterAddr::Kind::Inet, "[::1]:8891"}));
  auto lines = capture.find("external content filter active (milter)");
  ASSERT_EQ(lines.size(), 1u);
  const std::pair<const char*, const char*> want[] = {{"addr", " inet:[::1]:8891"}, {"posture", "Accept"},
                                                      {"connect_ms", "2000"},       {"reply_ms", "1500"},
                                                      {"total_ms", "30000"},        {"max_bytes", "26214400"}};
  for (auto [key, value] : want) {
    // The assertion stops the test on a missing field, since the next line dereferences the
    // pointer.
    ASSERT_NE(lines[0].field(key), nullptr) << key;
    EXPECT_EQ(*lines[0].field(key), value) << key;
  }
}

// ---- filter ids ----

TEST(MilterFilterId, FormatAndSequence) {
  // An id is "f", the seconds in hex, "-" and the sequence number in hex, both without padding. So
  // 255 gives "ff" and the id starts "fff", and 0x1a gives "1a".
  EXPECT_EQ(filter_id::format(0x676a1b2c, 0), "f676a1b2c-0");
  EXPECT_EQ(filter_id::format(255, 0x1a), "fff-1a");
  EXPECT_EQ(filter_id::format(0, 18446744073709551615ull), "f0-ffffffffffffffff");
  using SysClock = std::chrono::system_clock;
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number, and fractions
  // are cut off, so 1500 ms is second 1.
  EXPECT_EQ(filter_id::unix_seconds(SysClock::time_point{} - 5s), 0u);
  EXPECT_EQ(filter_id::unix_seconds(SysClock::time_point{} + 1500ms), 1u);

  // Two ids taken one after the other in the same second differ only after
  // the "-", by one (retried when a second boundary falls between them).
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The declarators are evaluated left to right, so a is taken before b and must hold the
    // smaller sequence number.
    const std::string a = filter_id::next(), b = filter_id::next();
    const auto dash_a = a.find('-'), dash_b = b.find('-');
    ASSERT_NE(dash_a, std::string::npos);
    ASSERT_TRUE(a.starts_with('f'));
    // Different prefixes mean that the second changed between the two calls; the pair proves
    // nothing and another is taken, up to five times.
    if (a.substr(0, dash_a) != b.substr(0, dash_b)) continue;
    EXPECT_EQ(std::stoull(b.substr(dash_b + 1), nullptr, 16), std::stoull(a.substr(dash_a + 1), nullptr, 16) + 1);
    return;
  }
  FAIL() << "no two ids in the same second";
}

// ---- consultations ----

namespace {

// The field order matters, because the tests write expected differences as bare lists: {1, 0, 0,
// 0, 3} means one accepted message and three unhonoured requests.
struct Counters {
  std::uint64_t accepted, refused, quarantined, unavailable, unhonoured;
  // The five loads are separate, so the snapshot is consistent only while no consultation is
  // running. The tests call it before consult starts and after it has returned.
  static Counters now() {
    namespace m = milter::metrics;
    return {m::FILTER_ACCEPTED.load(), m::FILTER_REFUSED.load(), m::FILTER_QUARANTINED.load(),
            m::FILTER_UNAVAILABLE.load(), m::FILTER_UNHONOURED.load()};
  }
  // Gives what was counted between two snapshots, with the later one on the left; the fields are
  // unsigned, so the reverse order would wrap around.
  Counters operator-(const Counters& o) const {
    return {accepted - o.accepted, refused - o.refused, quarantined - o.quarantined, unavailable - o.unavailable,
            unhonoured - o.unhonoured};
  }
  friend bool operator==(const Counters&, const Counters&) = default;
};

// Lets GoogleTest print a failed comparison with named counters instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "accepted=" << c.accepted << " refused=" << c.refused << " quarantined=" << c.quarantined
            << " unavailable=" << c.unavailable << " unhonoured=" << c.unhonoured;
}

// The process id keeps test programs running side by side apart, and the counter separates calls
// within one program. The counter has no lock, so call this from the test thread only. Removing
// the directory is left to the caller.
fs::path scratch_dir() {
  static int n = 0;
  auto dir = fs::temp_directory_path() / ("mirvakd-milter-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::create_directories(dir);
  return dir;
}

// The python3-milter (libmilter) test filter on a Unix socket of its own;
// MODE picks its answer. Killed at the end.
class Peer {
 public:
  // Returns only once the filter accepts connections, so a test can consult it straight away. The
  // wait is bounded: 500 tries with 20 ms between them, about 10 seconds, before it throws.
  explicit Peer(const std::string& mode) : dir_(scratch_dir()) {
    // argv below points into these strings, so the vector must not change or go away before
    // posix_spawn has returned.
    std::vector<std::string> args{"/usr/bin/python3", MIRVAK_MILTER_PEER_SCRIPT, "unix:" + socket().string(), mode,
                                  (dir_ / "log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    asio::io_context io;
    for (int i = 0; i < 500; ++i) {
      boost::system::error_code ec;
      // Each try gets a fresh socket, and the one that succeeds is closed on return. The filter
      // therefore sees one empty connection before the real consultation.
      asio::local::stream_protocol::socket s(io);
      s.connect(asio::local::stream_protocol::endpoint(socket().string()), ec);
      if (!ec) return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the milter peer did not start");
  }
  ~Peer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    // The process has been killed and reaped by now, so nothing writes into the directory any
    // more. The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  fs::path socket() const { return dir_ / "s"; }
  // Reads the file afresh on each call; a log that does not exist yet gives an empty string.
  std::string log() const {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The defaults are generous, so that only the limit a test passes in can take effect: a total of
// 300 ms, for example, runs out long before the 10 s reply timeout.
std::shared_ptr<const milter::Milter> config_for(const fs::path& socket, std::uint64_t max_bytes = 1 << 20,
                                                 std::chrono::milliseconds total = 10s) {
  auto m = std::make_shared<milter::Milter>();
  m->addr = {milter::FilterAddr::Kind::Unix, socket.string()};
  m->connect_timeout = 2s;
  m->reply_timeout = 10s;
  m->total_timeout = total;
  m->max_bytes = max_bytes;
  return m;
}

// These are 47 bytes, line ends included. The budget test derives its limits from size(), so the
// text may change without touching it.
const std::string kMessage = "From: a@example.com\r\nSubject: hi\r\n\r\nbody line\r\n";

// Runs one consultation to its end on an event loop of its own. The coroutine works on references
// to ctx and the message, and ctx points at rcpts, so they all have to stay alive until io.run()
// returns. By then the future is ready, and get() would rethrow an exception that escaped the
// filter.
smtp::FilterVerdict consult(const std::shared_ptr<const milter::Milter>& m, const std::string& message = kMessage) {
  MilterFilter filter(m);
  const std::vector<std::string> rcpts{"u@here.example", "v@here.example"};
  smtp::FilterContext ctx;
  ctx.client_address = "192.0.2.7";
  ctx.helo = "client.example";
  ctx.sender = "a@example.com";
  ctx.recipients = &rcpts;
  ctx.hostname = "mx.here.example";
  ctx.tls = std::pair{"TLSv1.3"s, "TLS_AES_128_GCM_SHA256"s};
  asio::io_context io;
  auto f = asio::co_spawn(io, filter.filter(ctx, message), asio::use_future);
  io.run();
  return f.get();
}

}  // namespace

TEST(MilterFilter, VerdictsCountersAndLogLines) {
  struct Case {
    const char* mode;
    Kind kind;
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers;
    Counters delta;
    const char* logged;  // the adapter's event, or nullptr
  };
  // The "tempfail" row shows that a deferral is counted under refused, not under unavailable.
  // Header fields are compared in order, so "X-Scanned" has to come before "X-First".
  const Case cases[] = {
      {"accept", Kind::Deliver, "", {}, {1, 0, 0, 0, 0}, nullptr},
      {"headers", Kind::Deliver, "", {{"X-Scanned", "clean"}, {"X-First", "inserted"}}, {1, 0, 0, 0, 0}, nullptr},
      {"reject", Kind::Refuse, "550 5.7.1 message refused by policy", {}, {0, 1, 0, 0, 0}, "filter refused a message"},
      {"reply", Kind::Refuse, "554 5.7.1 spam detected", {}, {0, 1, 0, 0, 0}, "filter refused a message"},
      {"tempfail", Kind::Defer, "451 4.7.1 message deferred by policy", {}, {0, 1, 0, 0, 0},
       "filter deferred a message"},
      {"quarantine", Kind::Quarantine, "looks odd", {}, {0, 0, 1, 0, 0}, nullptr},
      // The filter goes away mid-message: one class for every protocol error.
      {"die", Kind::NoVerdict, "protocol", {}, {0, 0, 0, 1, 0}, "the filter gave no verdict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer(c.mode);
    // Opened once the peer is up, so the capture holds only what the consultation logs.
    clog::Capture capture(clog::Level::info);
    const Counters before = Counters::now();
    smtp::FilterVerdict v = consult(config_for(peer.socket()));
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.add_headers, c.headers);
    EXPECT_EQ(Counters::now() - before, c.delta);
    std::vector<clog::Captured> mine;
    // Keeps only the adapter's own events; lines logged under another target do not count against
    // the expected number.
    for (auto& e : capture.events())
      if (e.target == "mirvakd") mine.push_back(e);
    if (!c.logged) {
      EXPECT_TRUE(mine.empty()) << capture.text();
      continue;
    }
    ASSERT_EQ(mine.size(), 1u) << capture.text();
    EXPECT_EQ(mine[0].message, c.logged);
    const std::string* id = mine[0].field("filter_id");
    // The line end in the search text makes the whole id match: without it, an id ending in "-1"
    // would also be found in one ending in "-1a".
    ASSERT_NE(id, nullptr);
    // The filter was told the same id as the macro "i".
    EXPECT_NE(peer.log().find(" mirvakd " + *id + "\n"), std::string::npos) << peer.log();
    // The log is finer than the verdict: the caller sees only the class "protocol", while the log
    // line names the exact kind, "truncated".
    if (c.kind == Kind::NoVerdict) {
      EXPECT_EQ(*mine[0].field("kind"), "truncated");
      EXPECT_EQ(*mine[0].field("detail"), "the filter broke the protocol: the filter closed the connection mid-frame")
          << capture.text();
      EXPECT_EQ(mine[0].level, clog::Level::warn);
    } else {
      EXPECT_EQ(*mine[0].field("reply"), c.text);
    }
  }
}

TEST(MilterFilter, OverTheBudgetNothingIsSent) {
  // A listener that would see any connection attempt.
  const fs::path dir = scratch_dir();
  asio::io_context io;
  asio::local::stream_protocol::acceptor listener(io, asio::local::stream_protocol::endpoint((dir / "s").string()));
  // Without this, the accept at the end would wait forever in the very case the test hopes for,
  // when nobody has connected.
  listener.non_blocking(true);

  clog::Capture capture(clog::Level::info);
  const Counters before = Counters::now();
  // One byte too few: the 47-byte message meets a budget of 46. The verdict, the counter and the
  // log line must all report it.
  const smtp::FilterVerdict v = consult(config_for(dir / "s", kMessage.size() - 1));
  EXPECT_EQ(v.kind, Kind::NoVerdict);
  EXPECT_EQ(v.text, "too_large");
  EXPECT_TRUE(v.add_headers.empty());
  EXPECT_EQ(Counters::now() - before, (Counters{0, 0, 0, 1, 0}));
  auto warned = capture.find("the filter gave no verdict");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("kind"), "too_large");
  EXPECT_EQ(*warned[0].field("detail"), fmt::format("message of {} bytes is over the {}-byte filter budget",
                                                     kMessage.size(), kMessage.size() - 1));
  asio::local::stream_protocol::socket none(io);
  boost::system::error_code ec;
  // A connection attempt would have been queued by the listening socket, so looking only now still
  // finds it. would_block means that the queue is empty and the filter was never contacted.
  listener.accept(none, ec);
  EXPECT_EQ(ec, asio::error::would_block);

  // A message of exactly the budget is sent.
  Peer peer("accept");
  // The limit is inclusive: 47 bytes against a budget of 47 go out, and "eom" in the peer's log
  // shows that the message arrived up to its end.
  EXPECT_EQ(consult(config_for(peer.socket(), kMessage.size())).kind, Kind::Deliver);
  EXPECT_NE(peer.log().find("eom"), std::string::npos);
  std::error_code rm;
  fs::remove_all(dir, rm);
}

TEST(MilterFilter, FilterThatCannotBeConsulted) {
  // Nothing listens: unreachable.
  const fs::path dir = scratch_dir();
  // The directory exists but the socket file does not, so the connection attempt itself fails.
  EXPECT_EQ(consult(config_for(dir / "none")).text, "unreachable");
  fs::remove_all(dir);

  // A filter that sits on the message past the total time: abandoned.
  Peer peer("hang");
  clog::Capture capture(clog::Level::info);
  const Counters before = Counters::now();
  // The total of 300 ms is what ends this consultation, as connecting may take 2 s and a reply 10
  // s.
  const smtp::FilterVerdict v = consult(config_for(peer.socket(), 1 << 20, 300ms));
  EXPECT_EQ(v.kind, Kind::NoVerdict);
  EXPECT_EQ(v.text, "timeout");
  EXPECT_EQ(Counters::now() - before, (Counters{0, 0, 0, 1, 0}));
  auto warned = capture.find("the filter gave no verdict");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("kind"), "timeout");
  EXPECT_EQ(*warned[0].field("detail"), "the filter did not answer in time");
}

TEST(MilterFilter, UnofferedActionsAreCountedAndNamed) {
  // A filter that negotiated no actions and still adds header fields and
  // asks to change a header field: h twice and m once.
  const fs::path dir = scratch_dir();
  const fs::path path = dir / "s";
  asio::io_context io;
  // The acceptor listens before the thread starts, so the client can connect even if the thread
  // has not reached accept yet.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path.string()));
  std::thread script([&] {
    asio::local::stream_protocol::socket s(io);
    acceptor.accept(s);
    // Reads one frame and returns its command letter. Four bytes hold the length, highest byte
    // first, and the length includes the command: 00 00 00 05 announces the letter and four bytes
    // of data. The cast to size_t comes before the shift, so a high first byte cannot overflow an
    // int.
    auto read = [&] {
      unsigned char len[4];
      asio::read(s, asio::buffer(len));
      std::string body(std::size_t{len[0]} << 24 | std::size_t{len[1]} << 16 | std::size_t{len[2]} << 8 | len[3],
                       '\0');
      asio::read(s, asio::buffer(body));
      return body[0];
    };
    auto write = [&](const std::string& bytes) { asio::write(s, asio::buffer(bytes)); };
    EXPECT_EQ(read(), 'O');
    // Only the end of the message is to be sent.
    write(milter::frame('O', milter::optneg_payload(6, 0, 0x001 | 0x002 | 0x004 | 0x008 | 0x010 | 0x020 | 0x040 | 0x200)));
    EXPECT_EQ(read(), 'E');
    // The s suffix keeps the NUL bytes that end each name and value; as a plain C string "X-A"
    // would stop at the first one. The four frames leave in one write, so the client has to
    // separate them itself, and 'a' comes last because it ends the answer.
    write(milter::frame('h', "X-A\0one\0"s) + milter::frame('h', "X-B\0two\0"s) + milter::frame('m', "") +
          milter::frame('a', ""));
    EXPECT_EQ(read(), 'Q');
  });
  clog::Capture capture(clog::Level::info);
  const Counters before = Counters::now();
  const smtp::FilterVerdict v = consult(config_for(path));
  // The thread uses io and acceptor by reference and must be finished before they go away;
  // destroying a thread that was not joined would end the program.
  script.join();
  EXPECT_EQ(v.kind, Kind::Deliver);
  EXPECT_TRUE(v.add_headers.empty());
  // Requests are counted, not messages: two 'h' and one 'm' make 3, while the message itself is
  // accepted once and delivered without the added fields.
  EXPECT_EQ(Counters::now() - before, (Counters{1, 0, 0, 0, 3}));
  auto warned =
      capture.find("the filter asked for actions this server does not offer; it may be configured for a different MTA");
  ASSERT_EQ(warned.size(), 1u);
  // One warning covers the whole consultation and lists the requests in the order they came,
  // repeats included.
  EXPECT_EQ(*warned[0].field("actions"), "['h', 'h', 'm']");
  EXPECT_NE(warned[0].field("filter_id"), nullptr);
  std::error_code rm;
  fs::remove_all(dir, rm);
}
