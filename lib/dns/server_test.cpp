#include "dns/server.hpp"

#include <gtest/gtest.h>

#include "dns/feed.hpp"
#include "dns/generate.hpp"
#include "dns/refresh.hpp"
#include "dns/wire.hpp"

namespace mirvak::dns {
namespace {

using namespace std::string_literals;

const std::string kPeer("\x7f\0\0\x01", 4);

// Dereferences the result unchecked, so callers must pass a name that encode_name accepts: no
// empty label and no trailing dot.
std::string qname_wire(std::string_view name) { return *wire::encode_name(name); }

// A query: header with the given counts, one question, an optional OPT record.
std::string query(std::string_view name, std::uint16_t type, int opt_version = -1, std::uint16_t udp = 1232,
                  bool do_bit = false, std::string options = "") {
  // Eleven of the twelve header octets: ID 0x1234, RD set, one question, no answer or authority
  // records, and the high octet of the additional count. The next line adds the low octet, 1 when
  // an OPT record follows.
  std::string m = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00"s;
  m += static_cast<char>(opt_version >= 0 ? 1 : 0);
  m += qname_wire(name);
  m += static_cast<char>(type >> 8);
  m += static_cast<char>(type & 0xFF);
  // Class IN. Without an OPT record these are the last two octets of the message, which the class
  // test below overwrites.
  m += "\x00\x01"s;
  if (opt_version >= 0) {
    // The OPT record starts with the root name and type 41. Its class field then carries the UDP
    // size the client accepts, and its TTL field the extended code (0), the version and the flags,
    // of which 0x8000 is DO.
    m += "\x00\x00\x29"s;
    m += static_cast<char>(udp >> 8);
    m += static_cast<char>(udp & 0xFF);
    m += '\0';
    m += static_cast<char>(opt_version);
    m += do_bit ? "\x80\x00"s : "\x00\x00"s;
    // The record length is taken from the octets really appended, so a broken option leaves the
    // record around it well formed and tests the option parser alone.
    m += static_cast<char>(options.size() >> 8);
    m += static_cast<char>(options.size() & 0xFF);
    m += options;
  }
  return m;
}

// The low four bits of the code only; a code above 15 keeps its upper bits in the OPT record.
int rcode(const std::string& r) { return static_cast<unsigned char>(r[3]) & 0x0F; }
// Reads one of the four 16-bit section counts: i is 0 for questions, 1 for answers, 2 for
// authority, 3 for additional. For i = 3 these are octets 10 and 11.
int count(const std::string& r, int i) {
  return (static_cast<unsigned char>(r[4 + 2 * i]) << 8) | static_cast<unsigned char>(r[5 + 2 * i]);
}
bool flag(const std::string& r, int byte, int mask) { return static_cast<unsigned char>(r[byte]) & mask; }

struct ServerTest : ::testing::Test {
  ZoneCache cache;
  // The server takes the cache by value before the constructor body stores the zone, yet the tests
  // find that zone: copies of a ZoneCache share their contents. The limiter gets the largest
  // 32-bit values, so the many queries from one peer do not run dry.
  DnsServer server{cache, Rrl(4294967295u, 4294967295u, 0)};
  ServerTest() {
    MailPlane p;
    p.mail_host = Name{"mail.ex.org"};
    p.name_servers = {Name{"ns1.ex.org"}};
    p.hostmaster = "h@ex.org";
    p.dmarc_rua = "d@ex.org";
    Zone z = generate::generate_zone("ex.org", p);
    z.push(Name{"big.ex.org"}, 60, Rdata::Txt{std::string(300, 'x')});
    // 40 texts of 200 octets make over 8000 octets: too many for the UDP sizes used here, but well
    // within one TCP message.
    for (int i = 0; i < 40; ++i) z.push(Name{"many.ex.org"}, 60, Rdata::Txt{std::string(200, 'a' + i % 26)});
    // 400 texts of 250 octets make at least 100000 octets, more than the 65535 that the length
    // prefix of a TCP message can express.
    for (int i = 0; i < 400; ++i) z.push(Name{"huge.ex.org"}, 60, Rdata::Txt{std::string(250, 'a' + i % 26)});
    // A second SOA beside the generated one, with an expire value of 2^32-1 to exercise the
    // clamping. It also makes the apex SOA set two records, which the ANY test counts on.
    z.push(Name{"ex.org"}, 60, Rdata::Soa{Name{"a"}, Name{"b"}, 1, 1, 1, 4294967295u, 1});
    cache.put(z);
  }
  std::optional<std::string> ask(const std::string& m, bool udp = true) { return server.respond(m, kPeer, udp); }
};

// Covers the ordinary outcomes: data, a missing name, a zone not served, an unknown EDNS version,
// refused transfers, and two values that are rewritten on their way to the wire.
TEST_F(ServerTest, Answers) {
  auto r = ask(query("ex.org", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(rcode(*r), 0);
  EXPECT_TRUE(flag(*r, 2, 0x04));  // AA
  EXPECT_TRUE(flag(*r, 2, 0x01));  // RD copied
  EXPECT_EQ(count(*r, 3), 0);      // no OPT without EDNS
  auto soa = ask(query("ex.org", 6));
  EXPECT_EQ(count(*soa, 1), 2);
  // The missing name is asked with EDNS version 0, so the NXDOMAIN reply (3) carries one
  // additional record, the OPT.
  auto nx = ask(query("no.ex.org", 1, 0));
  EXPECT_EQ(rcode(*nx), 3);
  EXPECT_EQ(count(*nx, 3), 1);
  auto refused = ask(query("other.org", 1, 0));
  EXPECT_EQ(rcode(*refused), 5);
  EXPECT_FALSE(flag(*refused, 2, 0x04));
  // A REFUSED reply has no OPT record even though this query had one.
  EXPECT_EQ(count(*refused, 3), 0);
  auto badvers = ask(query("ex.org", 1, 1));
  ASSERT_TRUE(badvers);
  EXPECT_EQ(rcode(*badvers), 0);  // BADVERS (16): low bits 0, 1 in the OPT record's extended code
  EXPECT_EQ(count(*badvers, 3), 1);
  // An OPT record without options is 11 octets: name 1, type 2, class 2, TTL 4, length 2. The
  // extended code is the first TTL octet, at offset 5, hence sixth from the end. BADVERS is 16, so
  // that octet is 16 >> 4 = 1.
  EXPECT_EQ(static_cast<unsigned char>((*badvers)[badvers->size() - 6]), 1);
  // Zone transfers are refused, over TCP and UDP alike.
  for (std::uint16_t transfer : {252, 251})
    for (bool udp : {false, true}) {
      // Types 252 and 251 are AXFR and IXFR. The zone is one the server holds, so the refusal
      // comes from the type and not from a missing zone.
      auto refused_transfer = ask(query("ex.org", transfer), udp);
      ASSERT_TRUE(refused_transfer);
      EXPECT_EQ(rcode(*refused_transfer), 5) << transfer;
      EXPECT_FALSE(flag(*refused_transfer, 2, 0x04));
      EXPECT_EQ(count(*refused_transfer, 1), 0);
      EXPECT_EQ(count(*refused_transfer, 2), 0);
    }
  // 300-octet TXT: two character-strings.
  auto big = ask(query("big.ex.org", 16, 0));
  // 300 octets are split as 255 (0xff) and 45 (0x2d), each part led by its length. The search
  // spans the seam, so it fails if the split falls elsewhere.
  EXPECT_NE(big->find("\xff" + std::string(255, 'x') + "\x2d"), std::string::npos);
  // SOA expire above 2^31-1 goes out as 1209600.
  EXPECT_NE(soa->find("\x00\x12\x75\x00"s), std::string::npos);
}

TEST_F(ServerTest, Truncation) {
  // Without an OPT record the limit is 512 octets. The set does not fit, and the reply then holds
  // none of its records rather than a part of them.
  auto plain = ask(query("many.ex.org", 16));
  EXPECT_TRUE(flag(*plain, 2, 0x02));
  EXPECT_EQ(count(*plain, 1), 0);
  // The client announces 100 octets, less than the 512 that plain DNS allows; the reply must still
  // come, truncated, within 512.
  auto small = ask(query("many.ex.org", 16, 0, 100));
  EXPECT_LE(small->size(), 512u);
  EXPECT_TRUE(flag(*small, 2, 0x02));
  auto tcp = ask(query("many.ex.org", 16), false);
  EXPECT_FALSE(flag(*tcp, 2, 0x02));
  // The letters repeat after 26 records, so 14 of the 40 are equal to an earlier one; the count
  // shows that equal records are all kept.
  EXPECT_EQ(count(*tcp, 1), 40);
  auto nx = ask(query("no.ex.org", 1));
  EXPECT_EQ(rcode(*nx), 3);
  // Over TCP, a response that cannot fit a 2-octet length is sent truncated.
  auto huge = ask(query("huge.ex.org", 16), false);
  ASSERT_TRUE(huge);
  EXPECT_LE(huge->size(), 65535u);
  EXPECT_TRUE(flag(*huge, 2, 0x02));
  // ANY over UDP: one record set; over TCP all of them.
  auto any_udp = ask(query("ex.org", 255, 0));
  auto any_tcp = ask(query("ex.org", 255, 0), false);
  EXPECT_LT(count(*any_udp, 1), count(*any_tcp, 1));
  EXPECT_EQ(count(*any_udp, 1), 2);  // the apex SOA set (two SOA records here)
}

TEST_F(ServerTest, MalformedRequests) {
  const std::string good = query("ex.org", 1);
  EXPECT_FALSE(ask(""));
  EXPECT_FALSE(ask(good.substr(0, 11)));
  // Cuts at every length from the bare header, which promises a question, up to one octet short of
  // the whole message.
  for (std::size_t n = 12; n < good.size(); ++n) EXPECT_FALSE(ask(good.substr(0, n))) << n;
  // Counts that lie.
  std::string lying = good;
  // Octet 5 is the low half of the question count: nine are promised and one is there.
  lying[5] = 9;
  EXPECT_FALSE(ask(lying));
  lying = good;
  lying[7] = 1;  // one answer record that is not there
  EXPECT_FALSE(ask(lying));
  // A compression pointer to itself, and one forward.
  std::string loop = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01"s;
  EXPECT_FALSE(ask(loop));
  // 0xc010 points to offset 16, beyond the pointer itself. The octet there is the zero high half
  // of the class, which would read as the root name, so it is the direction and not the target
  // that must be rejected.
  std::string forward = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x10\x00\x01\x00\x01\x00"s;
  EXPECT_FALSE(ask(forward));
  // A label of 64 octets (0x40 is an extended label type), a name over 255 octets.
  std::string long_label = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x40"s + std::string(64, 'a') +
                           "\x00\x00\x01\x00\x01"s;
  EXPECT_FALSE(ask(long_label));
  std::string long_name = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
  // Each label of 63 octets is legal; only the sum, 5 * 64 + 1 = 321 octets, breaks the limit of
  // 255.
  for (int i = 0; i < 5; ++i) long_name += "\x3f"s + std::string(63, 'a');
  long_name += "\x00\x00\x01\x00\x01"s;
  EXPECT_FALSE(ask(long_name));
  // Responses are not answered.
  std::string response = good;
  // Sets QR. Answering a message marked as a response could make two servers reply to each other
  // without end.
  response[2] = static_cast<char>(response[2] | 0x80);
  EXPECT_FALSE(ask(response));
  // No question: FORMERR with the ID. Another opcode: NOTIMP with the ID and the opcode.
  std::string none = "\x12\x34\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"s;
  EXPECT_EQ(rcode(*ask(none)), 1);
  for (int opcode : {1, 2, 3, 4, 5, 6, 15}) {
    std::string other = good;
    // The opcode sits in bits 3 to 6, so even 15 << 3 = 0x78 leaves QR clear and the message still
    // counts as a request. The assignment also clears RD.
    other[2] = static_cast<char>(opcode << 3);
    auto ff = ask(other);
    ASSERT_TRUE(ff) << opcode;
    EXPECT_EQ(rcode(*ff), 4) << opcode;
    EXPECT_EQ((*ff)[0], '\x12');
    EXPECT_EQ((static_cast<unsigned char>((*ff)[2]) >> 3) & 0x0F, opcode);
  }
  // A question of another class than IN: REFUSED, never IN data.
  for (std::uint16_t klass : {3, 4, 254, 255}) {
    std::string q = query("ex.org", 15);
    // The query has no OPT record, so its last two octets are the class of the question.
    q[q.size() - 1] = static_cast<char>(klass & 0xFF);
    q[q.size() - 2] = static_cast<char>(klass >> 8);
    auto r = ask(q);
    ASSERT_TRUE(r) << klass;
    EXPECT_EQ(rcode(*r), 5) << klass;
    EXPECT_EQ(count(*r, 1), 0) << klass;
    EXPECT_FALSE(flag(*r, 2, 0x04)) << klass;
  }
  // EDNS options of every length: well-formed ones answered, broken ones FORMERR.
  for (std::size_t len = 0; len < 600; len += 7) {
    std::string opt = "\x00\x0a"s;
    opt += static_cast<char>(len >> 8);
    opt += static_cast<char>(len & 0xFF);
    opt += std::string(len, 'o');
    auto ok = ask(query("ex.org", 1, 0, 1232, false, opt));
    ASSERT_TRUE(ok);
    EXPECT_EQ(rcode(*ok), 0);
    // With data, the last octet is cut off, so an option that declares 7 octets has 6. With length
    // 0 there is nothing to cut; a stray octet is added instead, too short to start another
    // option.
    std::string bad = opt.substr(0, opt.size() - (len ? 1 : 0)) + (len ? "" : "\x01");
    auto refused = ask(query("ex.org", 1, 0, 1232, false, bad));
    ASSERT_TRUE(refused) << len;
    EXPECT_EQ(rcode(*refused), 1) << len;
  }
  // Several questions: FORMERR with the first question only, within 512
  // octets over UDP without EDNS (two 255-octet names would make 530).
  std::string name255;
  // 63 + 63 + 63 + 61 octets, four length octets and the root make exactly 255. The last dot is
  // removed afterwards because encode_name refuses a trailing one.
  for (int len : {63, 63, 63, 61}) name255 += std::string(len, 'a') + ".";
  name255.pop_back();
  const std::string one = query(name255, 1);
  const std::string question = one.substr(12);
  ASSERT_EQ(question.size(), 259u);
  // Both messages have an honest question count: the low half of the count is replaced by 2 or 3
  // and that many questions follow. So the FORMERR is due to their number, not to a cut message.
  for (const std::string& several : {one.substr(0, 5) + "\x02"s + one.substr(6) + question,
                                     query("ex.org", 1).substr(0, 5) + "\x03"s + query("ex.org", 1).substr(6) +
                                         query("ex.org", 1).substr(12) + query("other.org", 1).substr(12)}) {
    for (bool udp : {true, false}) {
      auto r = ask(several, udp);
      ASSERT_TRUE(r);
      EXPECT_EQ(rcode(*r), 1);
      EXPECT_EQ(count(*r, 0), 1);
      EXPECT_EQ(count(*r, 1), 0);
      // Compares as many octets as the reply has after its header, so the first question must come
      // back unchanged. For the long name the reply is 12 + 259 = 271 octets.
      EXPECT_EQ(r->substr(12), several.substr(12, r->size() - 12));
      EXPECT_LE(r->size(), 512u);
    }
  }
  // Two OPT records.
  std::string two = query("ex.org", 1, 0);
  two[11] = 2;
  // Repeats the last 11 octets, which are the whole OPT record when it has no options. The
  // additional count was raised to 2 first, so the message itself is consistent.
  two += two.substr(two.size() - 11);
  EXPECT_EQ(rcode(*ask(two)), 1);
}

// Uses the default limiter, unlike the fixture. The burst of 40 is answered in full, the 41st
// query gets nothing, and the 42nd, the second limited one, gets a truncated reply that sends a
// real client to TCP.
TEST(ServerRrl, SlipsThenDrops) {
  ZoneCache cache;
  MailPlane p;
  p.mail_host = Name{"m.ex.org"};
  p.name_servers = {Name{"ns.ex.org"}};
  cache.put(generate::generate_zone("ex.org", p));
  DnsServer server(cache);
  const std::string q = query("ex.org", 1);
  int answered = 0;
  for (int i = 0; i < 40; ++i) answered += server.respond(q, kPeer, true).has_value();
  EXPECT_EQ(answered, 40);
  EXPECT_FALSE(server.respond(q, kPeer, true));
  auto tc = server.respond(q, kPeer, true);
  ASSERT_TRUE(tc);
  EXPECT_TRUE(flag(*tc, 2, 0x02));
  EXPECT_TRUE(server.respond(q, kPeer, false));  // TCP is never limited
}

TEST(Names, Encoding) {
  // The literals are split because a hex escape takes in following hex digits: "\x01a" would be
  // one character. The s suffix keeps the final zero octet, the root label.
  EXPECT_EQ(*wire::encode_name("a.b"), "\x01" "a\x01" "b\0"s);
  // An escaped dot belongs to the label: first.last is one label of 10 (0x0a) octets.
  EXPECT_EQ(*wire::encode_name("first\\.last.b"), "\x0a" "first.last\x01" "b\0"s);
  // The three digits after a backslash are decimal, so \046 is octet 46, a dot inside the label.
  EXPECT_EQ(*wire::encode_name("b\\046c"), "\x03" "b.c\0"s);
  EXPECT_FALSE(wire::encode_name("a..b"));
  EXPECT_FALSE(wire::encode_name(std::string(64, 'a')));
  // A name in UTF-8 is turned into its ASCII form; xn--bcher-kva is 13 (0x0d) octets.
  EXPECT_EQ(*wire::encode_name("b\xc3\xbc" "cher.de"), "\x0d" "xn--bcher-kva\x02" "de\0"s);
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_FALSE(wire::encode_name(long_name + "x"));
  // The longest name: 253 octets of text, 255 on the wire; one more is refused, escaped or not.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_EQ(wire::encode_name(longest)->size(), 255u);
  EXPECT_FALSE(wire::encode_name(longest + "d"));
  // The escape \097 is the letter a: four characters of text but one octet on the wire. The limit
  // applies to the wire form, so the escaped name of 256 characters is accepted on the next line,
  // while one more letter is refused here.
  EXPECT_FALSE(wire::encode_name("\\097" + longest.substr(1) + "d"));
  EXPECT_EQ(*wire::encode_name("\\097" + longest.substr(1)), *wire::encode_name(longest));
  EXPECT_FALSE(wire::encode_name("a.b."));
  EXPECT_FALSE(wire::encode_name("."));
  // Letter case is kept on the wire, not folded.
  EXPECT_EQ(*wire::encode_name("Ab.C"), "\x02" "Ab\x01" "C\0"s);
  // Only literal addresses are parsed; a host name is refused rather than looked up.
  EXPECT_FALSE(SocketAddress::parse("localhost:53"));
  EXPECT_EQ(SocketAddress::parse("[::1]:53")->to_string(), "[::1]:53");
  EXPECT_EQ(SocketAddress::parse("127.0.0.1:5353")->port, 5353);
}

TEST(Feed, ParseResponse) {
  // The two zones are written differently, one as an object with field names and one as an array
  // of the values in order. Both forms must decode.
  const std::string feed = R"({"version":1,"generated_at":5,"zones":[{"origin":"a","records":[]},["b",[]]]})";
  auto ok = dnsfeed::parse_response("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + feed);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  // The header name is in capitals, and the size of the second chunk has a leading plus sign; both
  // are accepted. The lambda formats that size, the feed length less 5, in hexadecimal.
  auto chunked = dnsfeed::parse_response("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n" +
                                         std::string("5\r\n") + feed.substr(0, 5) + "\r\n+" +
                                         ([&] { char b[16]; std::snprintf(b, sizeof b, "%zx", feed.size() - 5); return std::string(b); })() +
                                         "\r\n" + feed.substr(5) + "\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked) << chunked.error();
  // Full error texts, compared exactly. Chunk extensions are not understood, so 1a;ext=1 is a bad
  // size. A body that lacks the closing zero chunk is a truncated header, while one shorter than
  // its declared size (f, or 15, against hello) is a truncated body.
  const std::pair<std::string, std::string> errors[] = {
      {"HTTP/1.1 200 OK\r\n", "no header/body separator"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "control plane answered 404"},
      {"HTTP/1.1\r\n\r\n", "control plane answered "},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "truncated chunk header"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\nx", "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nf\r\nhello\r\n", "truncated chunk body"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"version\":2,\"generated_at\":0,\"zones\":[]}",
       "feed version 2 but this build speaks 1; keeping the zones already served"},
  };
  for (const auto& [resp, want] : errors) {
    auto r = dnsfeed::parse_response(resp);
    ASSERT_FALSE(r) << resp;
    EXPECT_EQ(r.error(), want) << resp;
  }
  auto no_space = dnsfeed::parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  ASSERT_FALSE(no_space);
  EXPECT_TRUE(no_space.error().starts_with("decode feed: ")) << no_space.error();
  auto str = dnsfeed::parse_response("HTTP/1.1 200 OK\r\n\r\n\"x\"");
  EXPECT_NE(str.error().find("struct ZoneFeed"), std::string::npos) << str.error();
  auto hello = dnsfeed::parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_TRUE(hello.error().starts_with("decode feed: ")) << hello.error();
}

TEST(Feed, PartlyRefusedFeeds) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const std::string zones = R"({"origin":"a","records":[]},{"origin":"b","records":[{"bad":1}]},{"origin":"c","records":[]})";
  const std::string feed = R"({"version":1,"generated_at":5,"held":["h"],"zones":[)" + zones + "]}";
  // A zone that does not decode is left out; the others and the held names are taken.
  auto whole = dnsfeed::parse_pull(head + feed, false);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->zones.size(), 2u);
  EXPECT_EQ(whole->zones[1].origin.text, "c");
  EXPECT_EQ(whole->held, std::vector<std::string>{"h"});
  EXPECT_TRUE(whole->refused.starts_with("refused 1 zone(s) that would not decode (")) << whole->refused;
  // Cut at the cap inside the third zone: the zones read whole before it.
  const std::string cut = head + feed.substr(0, feed.find(R"({"origin":"c")") + 5);
  auto part = dnsfeed::parse_pull(cut, true, 1 << 20);
  ASSERT_TRUE(part) << part.error();
  ASSERT_EQ(part->zones.size(), 1u);
  EXPECT_EQ(part->zones[0].origin.text, "a");
  // The held names survive the cut because they stand before the zones in the document.
  EXPECT_EQ(part->held, std::vector<std::string>{"h"});
  EXPECT_TRUE(part->refused.starts_with("feed larger than 1 MiB; took the 1 zone(s) read whole within it; refused 1"))
      << part->refused;
  // The same cut in chunked coding; a cut document of another version or shape is refused whole.
  const std::string body = feed.substr(0, feed.find(R"({"origin":"c")") + 5);
  char size[16];
  // The chunk declares the full feed length though less follows. A body shorter than its chunk is
  // no error once the read is known to be cut.
  std::snprintf(size, sizeof size, "%zx", feed.size());
  auto chunked = dnsfeed::parse_pull("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                                         "\r\n" + body, true, 1 << 20);
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(chunked->zones.size(), 1u);
  EXPECT_FALSE(dnsfeed::parse_pull(head + R"({"version":2,"generated_at":5,"zones":[{"origin")", true, 1 << 20));
  EXPECT_FALSE(dnsfeed::parse_pull(head + "[1,2", true, 1 << 20));
  // Broken syntax is not excused by the cut flag: a closing brace where a zone should start
  // refuses the whole feed, even with a zone before it.
  EXPECT_FALSE(dnsfeed::parse_pull(head + R"({"version":1,"generated_at":5,"zones":[{"origin":"a"},}{)", true, 1 << 20));
  // The writer puts the held names before the zones, and only when there are some.
  FeedDocument doc{1, 7, {Zone{Name{"z"}, {}}}, {"h"}, {}};
  EXPECT_TRUE(dnsfeed::write_feed(doc).starts_with(R"({"version":1,"generated_at":7,"held":["h"],"zones":[)"));
  doc.held.clear();
  EXPECT_EQ(dnsfeed::write_feed(doc).find("held"), std::string::npos);
  EXPECT_EQ(dnsfeed::parse_feed(dnsfeed::write_feed(FeedDocument{1, 7, {}, {"h"}, {}}))->held,
            std::vector<std::string>{"h"});
}

TEST(Feed, ConditionalPulls) {
  const std::string feed = R"({"version":1,"generated_at":5,"zones":[{"origin":"a","records":[]}]})";
  const std::string tag = dnsfeed::feed_tag(feed);
  EXPECT_EQ(tag.size(), 34u);
  // The time stamp does not change the tag; the content does.
  EXPECT_EQ(dnsfeed::feed_tag(R"({"version":1,"generated_at":99,"zones":[{"origin":"a","records":[]}]})"), tag);
  EXPECT_NE(dnsfeed::feed_tag(R"({"version":1,"generated_at":5,"zones":[{"origin":"b","records":[]}]})"), tag);
  // The header is spelled Etag here and ETag below; the tag is found either way.
  auto full = dnsfeed::parse_pull("HTTP/1.1 200 OK\r\nEtag: " + tag + "\r\n\r\n" + feed, false);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->tag, tag);
  EXPECT_FALSE(full->unchanged);
  auto same = dnsfeed::parse_pull("HTTP/1.1 304 Not Modified\r\nETag: " + tag + "\r\n\r\n", false);
  ASSERT_TRUE(same) << same.error();
  // An unchanged pull has no zones, so a caller must look at this flag before it takes the empty
  // list to mean that every zone is gone.
  EXPECT_TRUE(same->unchanged);
  EXPECT_TRUE(same->zones.empty());
  // The strict reading knows no 304.
  EXPECT_EQ(dnsfeed::parse_response("HTTP/1.1 304 Not Modified\r\n\r\n").error(), "control plane answered 304");
}

TEST(Feed, IndexAndPages) {
  const std::string ok = "HTTP/1.1 200 OK\r\nETag: \"i\"\r\n\r\n";
  // An index: origins and digests in order, the held names beside them.
  auto index = dnsfeed::parse_index(
      ok + R"({"version":1,"generated_at":5,"held":["h.test"],"index":[{"origin":"a.test","digest":"d1"},)"
           R"({"origin":"b.test","digest":"d2"}]})",
      false);
  ASSERT_TRUE(index && *index) << (index ? "" : index.error());
  EXPECT_EQ((*index)->entries, (std::vector<std::pair<std::string, std::string>>{{"a.test", "d1"}, {"b.test", "d2"}}));
  EXPECT_EQ((*index)->held, std::vector<std::string>{"h.test"});
  EXPECT_TRUE(*dnsfeed::parse_index("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
                                        dnsfeed::gzip(R"({"version":1,"generated_at":5,"index":[]})"),
                                    false));
  // A control plane without the index answers the whole document: no index, no error.
  auto whole = dnsfeed::parse_index(ok + R"({"version":1,"generated_at":5,"zones":[]})", false);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);
  // Refused: another version, an entry without its digest, an index cut at the cap.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"version":2,"generated_at":5,"index":[]})", "feed version 2 but this build speaks 1"},
      {R"({"version":1,"generated_at":5,"index":[{"origin":"a.test"}]})", "index[0] is not an origin and a digest"},
      {R"({"version":1,"generated_at":5,"index":[{"origin":"a.test","digest":"d1"},{"orig)", "larger than"},
      {R"({"version":1,"generated_at":5,"index":[{"origin":"a.test","digest":)", "larger than"},
  };
  for (const auto& [body, why] : refused) {
    // The bodies that do not end in a brace are the cut ones, so the cut flag follows from the
    // text. Unlike a cut feed, a cut index is refused whole, even with a complete first entry.
    auto r = dnsfeed::parse_index(ok + body, body.ends_with("}") == false, 1 << 20);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
  }
  // A page's target names its zones, escaped where a name is not plain.
  EXPECT_EQ(dnsfeed::page_target({"a.test", "b-c_d.test", "x,y z"}), "/zones?names=a.test,b-c_d.test,x%2Cy%20z");
  // A page's digests stay beside their zones when a zone does not decode.
  auto page = dnsfeed::parse_body(
      ok + R"({"version":1,"generated_at":5,"digests":["d1","d2","d3"],"zones":[{"origin":"a","records":[]},)"
           R"({"origin":"b","records":[{"name":"b","ttl":1,"rdata":{"Nope":1}}]},{"origin":"c","records":[]}]})",
      false);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->zones.size(), 2u);
  // Zones and digests are paired by position. When b is left out its digest d2 must go too, or c
  // would be recorded under the digest of b.
  EXPECT_EQ(page->digests, (std::vector<std::string>{"d1", "d3"}));
}

TEST(Feed, CompressedFeeds) {
  FeedDocument doc{1, 5, {}, {"h"}, {}};
  for (int i = 0; i < 200; ++i) {
    Zone z{Name{"d" + std::to_string(i) + ".test"}, {}};
    z.push(z.origin, 300, Rdata::Txt{"v=spf1 -all " + std::to_string(i)});
    doc.zones.push_back(std::move(z));
  }
  const std::string feed = dnsfeed::write_feed(doc);
  const std::string gz = dnsfeed::gzip(feed);
  ASSERT_LT(gz.size(), feed.size() / 4);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nETag: \"t\"\r\n\r\n";
  // Whole: the same zones and tag as the plain document.
  auto whole = dnsfeed::parse_pull(head + gz, false);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->zones.size(), 200u);
  EXPECT_EQ(whole->zones[199].origin.text, "d199.test");
  EXPECT_EQ(whole->held, std::vector<std::string>{"h"});
  EXPECT_EQ(whole->tag, "\"t\"");
  EXPECT_TRUE(whole->refused.empty());
  // In chunked coding too.
  char size[16];
  std::snprintf(size, sizeof size, "%zx", gz.size());
  // The chunks are joined first and the result inflated, so the chunk size counts compressed
  // octets.
  auto chunked = dnsfeed::parse_pull("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ncontent-encoding: gzip\r\n\r\n" +
                                         std::string(size) + "\r\n" + gz + "\r\n0\r\n\r\n", false);
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(chunked->zones.size(), 200u);
  // Cut at the cap on what is read: the zones inflated whole before the cut.
  auto part = dnsfeed::parse_pull(head + gz.substr(0, gz.size() / 2), true, 1 << 20);
  ASSERT_TRUE(part) << part.error();
  EXPECT_GT(part->zones.size(), 0u);
  EXPECT_LT(part->zones.size(), 200u);
  EXPECT_TRUE(part->refused.starts_with("feed larger than 1 MiB; took the ")) << part->refused;
  // Inflated past its own bound (kInflatedPerSent times the cap): cut there.
  std::string big = R"({"version":1,"generated_at":5,"zones":[)";
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::string(i ? "," : "") + R"({"origin":"x)" + std::to_string(i) + R"(","records":[]})";
  big += "]}";
  const std::string bomb = dnsfeed::gzip(big);
  // With this cap the inflated bound, kInflatedPerSent times the cap, is about half of the 3 MiB
  // document. The cut flag is false: the transfer was whole, and it is the inflated text that goes
  // over.
  auto capped = dnsfeed::parse_pull(head + bomb, false, big.size() / (2 * dnsfeed::kInflatedPerSent));
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_LT(capped->zones.size() * 20, big.size());
  EXPECT_TRUE(capped->refused.starts_with("feed larger than ")) << capped->refused;
  // A body that is not gzip, or ends early though the transfer was whole, is refused.
  EXPECT_FALSE(dnsfeed::parse_pull(head + feed, false));
  // A gzip stream ends in an 8-octet trailer, so cutting 9 removes that and the last octet of the
  // data. The same damage with the cut flag set yields the zones read so far.
  EXPECT_FALSE(dnsfeed::parse_pull(head + gz.substr(0, gz.size() - 9), false));
  EXPECT_EQ(dnsfeed::gunzip(dnsfeed::gzip(""), 10, false)->first, "");
}

TEST(Refresh, FeedPassesAndBuilds) {
  ZoneCache cache;
  std::vector<std::string> lines;
  // The fetch function returns this variable, captured by reference, so each assignment below
  // decides what the next pass receives.
  std::expected<FeedPull, std::string> next = std::unexpected("down");
  ZoneGauges gauges;
  FeedRefresh f{[&](const std::vector<std::string>&) { return next; }, cache, "cp", 8443, [&](const std::string& l) { lines.push_back(l); },
                std::chrono::seconds(3600), [] { return std::int64_t{1000}; }, &gauges};
  EXPECT_FALSE(f.first_load());
  EXPECT_EQ(lines.back(), "dns: WARNING first feed fetch failed (down); serving nothing until it succeeds");
  Zone a{Name{"a"}, {}}, b{Name{"b"}, {}};
  // The signature expires at 2000 and the clock stands at 1000, so it is still valid but close
  // enough to its end to be warned about.
  b.push(Name{"b"}, 1, Rdata::Rrsig{"SOA", 13, 1, 1, 2000, 1, 1, Name{"b"}, ""});
  // Zone a is delivered twice; the cache then holds two origins, not three.
  next = FeedPull{{a, b, a}, {}, {}, false, {}, {}, {}, 0, 0};
  f.pass();
  EXPECT_EQ(cache.origins().size(), 2u);
  next = std::unexpected("read timed out");
  f.pass();
  ASSERT_GE(lines.size(), 3u);
  // A failed fetch leaves the cache as it is. The signature check still runs and logs after the
  // fetch error, so the hold message is the last line but one.
  EXPECT_NE(lines[lines.size() - 2].find("holding 2 zone(s)"), std::string::npos);
  EXPECT_NE(lines.back().find("WARNING 1 signed zone(s)"), std::string::npos) << lines.back();
  EXPECT_EQ(gauges.signatures_expiring, 1u);
  // A zone the control plane holds, and a feed refused in part, keep what is not delivered.
  next = FeedPull{{a}, {"b"}, {}, false, {}, {}, {}, 0, 0};
  f.pass();
  EXPECT_NE(lines.back().find("b: the control plane could not rebuild this zone"), std::string::npos);
  next = FeedPull{{}, {}, "feed larger than 1 MiB; took the 0 zone(s) read whole within it", false, {}, {}, {}, 0, 0};
  f.pass();
  // Nothing was delivered, but the refusal text marks the feed as incomplete, so the two absent
  // zones are held and not reported as gone.
  EXPECT_NE(lines.back().find("took 0 zone(s) and holding 2 other(s)"), std::string::npos) << lines.back();
  EXPECT_EQ(cache.origins().size(), 2u);
  // An unchanged feed keeps every zone, and says nothing.
  const std::size_t said = lines.size();
  next = FeedPull{{}, {}, {}, true, "\"t\"", {}, {}, 0, 0};
  f.pass();
  EXPECT_EQ(lines.size(), said);
  EXPECT_EQ(cache.origins().size(), 2u);
  // Complete, not held and not refused: only such a feed counts as evidence that b is gone. The
  // pass reports it but leaves b in the cache, since the count of 3 served zones below includes
  // it.
  next = FeedPull{{a}, {}, {}, false, {}, {}, {}, 0, 0};
  f.pass();
  EXPECT_NE(lines.back().find("b: NO LONGER IN THE FEED"), std::string::npos);

  BuiltZones built{{Zone{Name{"c"}, {}}}, {"a"}, false};
  EXPECT_EQ(built.absent("c"), ZoneAbsence::Built);
  EXPECT_EQ(built.absent("a"), ZoneAbsence::Kept);
  // Zone b is neither built nor kept, and the build is marked incomplete, so its absence proves
  // nothing and it must not be dropped.
  EXPECT_EQ(built.absent("b"), ZoneAbsence::NotListedPartial);
  std::vector<std::string> errs;
  const auto held = apply_build(cache, built, gauges, [&](const std::string& l) { errs.push_back(l); },
                                [&](const std::string& l) { errs.push_back(l); });
  EXPECT_EQ(held, 2u);  // a kept, b held from the partial read
  EXPECT_EQ(gauges.served, 3u);
  EXPECT_EQ(gauges.stale, 2u);
  // With the build complete and nothing kept, a and b are now truly absent: they are dropped with
  // a message and no longer count as stale.
  built.complete = true;
  built.kept.clear();
  apply_build(cache, built, gauges, [&](const std::string& l) { errs.push_back(l); },
              [&](const std::string& l) { errs.push_back(l); });
  EXPECT_NE(errs.back().find("NO LONGER SERVED"), std::string::npos);
  EXPECT_EQ(gauges.stale, 0u);
}

}  // namespace
}  // namespace mirvak::dns
