/*
 * Checks ARC sealing and chain verification in both directions against dkimpy, which runs as a
 * Python peer process. The tests make chains by putting a new set on top of the message, then pass
 * the result to verify_arc and often to the peer. The outcome of verify_arc is also the input of
 * the next seal call, so it must come from the very message being sealed. The later tests damage
 * sealed messages by text replacement and pin down the result, the next instance number and the
 * bytes the new seal covers.
 */
#include "mailauth/arc.hpp"

#include "core/bytes.hpp"
#include "mailauth/testing/fixture.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace mirvak::mailauth {
namespace {

using namespace testing;

using net::testing::run;

// Read once, so the t= in the expected seal strings matches the value handed to seal().
const std::int64_t kNow = static_cast<std::int64_t>(::time(nullptr));

// Lines end in CR LF, and the word Hello stands only in the body, so tests can replace it to
// damage the body and leave the header fields alone.
const std::string kMessage =
    "From: Alice <alice@example.net>\r\n"
    "To: list@example.org\r\n"
    "Subject: ARC test\r\n"
    "Date: Thu, 17 Dec 2026 05:00:00 +0000\r\n"
    "Message-ID: <arc@example.net>\r\n"
    "\r\n"
    "Hello through the forwarders.\r\n";

struct World {
  std::string dir = temp_dir();
  KeyPair key = make_rsa(dir, "arc");
  std::unique_ptr<net::testing::DnsZoneServer> server;
  std::shared_ptr<net::Resolver> resolver;
  World() {
    // Both domains publish the same public key under the selector arc, so one private key can sign
    // as forward.example and as relay.example.
    server = std::make_unique<net::testing::DnsZoneServer>(
        txt_record("arc._domainkey.forward.example.", "v=DKIM1; k=rsa; p=" + key.p) +
        txt_record("arc._domainkey.relay.example.", "v=DKIM1; k=rsa; p=" + key.p));
    net::ResolverConfig config;
    config.upstreams = {server->upstream()};
    config.timeout = std::chrono::milliseconds(1500);
    resolver = *net::Resolver::create(config);
  }
  std::string peer(const std::string& args, const std::string& input) {
    return shell("/usr/bin/python3 " + peer_script() + " " + std::to_string(server->port()) + " " + args, input);
  }
  // One hop of dkimpy's sealing, with the Authentication-Results it reads the chain state from.
  std::string dkimpy_hop(const std::string& message, const std::string& arc_word) {
    // Earlier results from relay.example are cut out first, each with its CR LF, so the field
    // added below is the only one with an arc= word for this hop. Otherwise the second hop could
    // see both arc=none and arc=pass.
    std::string rest = message;
    for (std::size_t p; (p = rest.find("Authentication-Results: relay.example;")) != std::string::npos;)
      rest.erase(p, rest.find("\r\n", p) + 2 - p);
    std::string with_ar = "Authentication-Results: relay.example; spf=pass smtp.mailfrom=alice@example.net; arc=" +
                          arc_word + "\r\n" + rest;
    return peer("arc-sign relay.example arc " + key.pem_file + " relay.example", with_ar);
  }
};

TEST(Arc, OurSealsVerifyWithDkimpyAndUs) {
  World w;
  auto sealer = ArcSealer::from_pem(w.key.pem, "forward.example", "arc");
  ASSERT_TRUE(sealer);
  // A message with no ARC fields gives None, and sealing from that outcome starts the chain at i=1
  // with cv=none.
  auto none = run(verify_arc(kMessage, *w.resolver));
  EXPECT_EQ(none.result, ArcResult::None);
  auto set = sealer->seal(kMessage, none, "mx.forward.example; spf=pass smtp.mailfrom=example.net", kNow);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(set->starts_with("ARC-Seal: i=1; a=rsa-sha256; t=" + std::to_string(kNow) + "; cv=none;")) << *set;
  EXPECT_NE(set->find("\r\nARC-Message-Signature: i=1; "), std::string::npos);
  EXPECT_NE(set->find("\r\nARC-Authentication-Results: i=1; mx.forward.example; spf=pass"), std::string::npos);
  std::string sealed = *set + kMessage;
  EXPECT_EQ(w.peer("arc-verify", sealed), "pass\n") << sealed;
  auto ours = run(verify_arc(sealed, *w.resolver));
  EXPECT_EQ(ours.result, ArcResult::Pass) << ours.reason;
  ASSERT_EQ(ours.sets.size(), 1u);
  EXPECT_EQ(ours.sets[0].cv, "none");

  // A second hop of ours on top: cv=pass, still valid for both.
  auto second = sealer->seal(sealed, ours, "mx2.forward.example; arc=pass", kNow + 1);
  ASSERT_TRUE(second);
  std::string twice = *second + sealed;
  EXPECT_EQ(w.peer("arc-verify", twice), "pass\n");
  EXPECT_EQ(run(verify_arc(twice, *w.resolver)).result, ArcResult::Pass);

  // A body changed after sealing breaks the newest message signature.
  std::string tampered = twice;
  tampered.replace(tampered.find("Hello"), 5, "Jello");
  EXPECT_EQ(run(verify_arc(tampered, *w.resolver)).result, ArcResult::Fail);
  EXPECT_EQ(w.peer("arc-verify", tampered), "fail\n");
}

TEST(Arc, DkimpyChainsVerifyWithUsAndWeExtendThem) {
  World w;
  std::string one = w.dkimpy_hop(kMessage, "none");
  std::string two = w.dkimpy_hop(one, "pass");
  auto out = run(verify_arc(two, *w.resolver));
  EXPECT_EQ(out.result, ArcResult::Pass) << out.reason << "\n" << two;
  // Stops here unless both sets are present, since sets[1] is read next; index 1 holds instance 2,
  // as the sets are in instance order.
  ASSERT_EQ(out.sets.size(), 2u);
  EXPECT_EQ(out.sets[1].cv, "pass");
  auto sealer = *ArcSealer::from_pem(w.key.pem, "forward.example", "arc");
  auto three = sealer.seal(two, out, "mx.forward.example; arc=pass", kNow);
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->starts_with("ARC-Seal: i=3; a=rsa-sha256; t=" + std::to_string(kNow) + "; cv=pass;"));
  EXPECT_EQ(w.peer("arc-verify", *three + two), "pass\n");
}

TEST(Arc, BrokenChains) {
  World w;
  auto sealer = *ArcSealer::from_pem(w.key.pem, "forward.example", "arc");
  // A default ArcOutcome stands for a message without a chain, so this yields an ordinary first
  // set with i=1 and cv=none.
  auto set = *sealer.seal(kMessage, ArcOutcome{}, "mx.forward.example; none", kNow);
  std::string sealed = set + kMessage;
  // The seal is the first field of a set, so the text before the message signature is one complete
  // ARC-Seal field with its CR LF.
  std::string seal_only = set.substr(0, set.find("ARC-Message-Signature"));
  struct Case {
    std::string name, message;
    ArcResult want;
  } cases[] = {
      {"newest seal says cv=fail", [&] {
         std::string m = sealed;
         m.replace(m.find("cv=none"), 7, "cv=fail");
         return m;
       }(), ArcResult::Fail},
      {"a gap in the instances", [&] {
         std::string m = sealed;
         // Every match moves to instance 2, which leaves instance 1 empty. The loop ends because
         // the new text no longer contains the old number.
         for (std::size_t p; (p = m.find("i=1;")) != std::string::npos;) m.replace(p, 4, "i=2;");
         return m;
       }(), ArcResult::Fail},
      {"a set without its message signature", seal_only + kMessage, ArcResult::Fail},
      {"a duplicated seal", seal_only + sealed, ArcResult::Fail},
      {"an instance above the limit", "ARC-Seal: i=51; cv=pass; a=rsa-sha256; d=x; s=y; b=AA==\r\n" + kMessage,
       ArcResult::PermError},
  };
  for (const auto& c : cases) EXPECT_EQ(run(verify_arc(c.message, *w.resolver)).result, c.want) << c.name;
  EXPECT_FALSE(ArcSealer::from_pem(shell("openssl genpkey -algorithm ed25519"), "d", "s"));
}

// Sealing on top of a broken chain: the next instance number and cv=fail,
// with a seal that covers only the new set; or no set at all when the chain
// cannot be numbered or has no room.
TEST(Arc, SealingBrokenChains) {
  World w;
  auto sealer = *ArcSealer::from_pem(w.key.pem, "forward.example", "arc");
  auto set = *sealer.seal(kMessage, ArcOutcome{}, "mx.forward.example; none", kNow);
  std::string sealed = set + kMessage;
  std::string seal_only = set.substr(0, set.find("ARC-Message-Signature"));
  // The replacement text must not contain i=1; itself, or the loop would never end.
  auto renumbered = [](std::string m, const std::string& to) {
    for (std::size_t p; (p = m.find("i=1;")) != std::string::npos;) m.replace(p, 4, to);
    return m;
  };
  // For sealable cases, next is the highest instance found plus one: renumbering to i=2 gives 3,
  // while a duplicated i=1 still gives 2.
  struct Case {
    std::string name, message;
    bool sealable;
    unsigned next;  // the new instance when sealable
  } cases[] = {
      {"a gap in the instances", renumbered(sealed, "i=2;"), true, 3},
      {"a set without its message signature", seal_only + kMessage, true, 2},
      {"a duplicated seal", seal_only + sealed, true, 2},
      {"a signature that no longer verifies", [&] {
         std::string m = sealed;
         m.replace(m.find("Hello"), 5, "Jello");
         return m;
       }(), true, 2},
      {"newest seal says cv=fail", [&] {
         std::string m = sealed;
         m.replace(m.find("cv=none"), 7, "cv=fail");
         return m;
       }(), false, 0},
      {"an instance that is not a number", renumbered(sealed, "i=x;"), false, 0},
      {"the fiftieth instance", renumbered(sealed, "i=50;"), false, 0},
  };
  auto der = core::base64_decode(w.key.p);
  ASSERT_TRUE(der);
  for (const auto& c : cases) {
    auto chain = run(verify_arc(c.message, *w.resolver));
    EXPECT_NE(chain.result, ArcResult::Pass) << c.name;
    EXPECT_EQ(chain.sealable(), c.sealable) << c.name;
    auto next = sealer.seal(c.message, chain, "mx.forward.example; arc=fail", kNow);
    // An unsealable chain must also make seal() return an error: after i=50 the next instance
    // would be 51, which is over the limit.
    if (!c.sealable) {
      EXPECT_FALSE(next) << c.name;
      continue;
    }
    ASSERT_TRUE(next) << c.name << ": " << next.error().message();
    std::string i = "i=" + std::to_string(c.next) + "; ";
    EXPECT_TRUE(next->starts_with("ARC-Seal: " + i + "a=rsa-sha256; t=" + std::to_string(kNow) + "; cv=fail;"))
        << c.name << "\n" << *next;
    EXPECT_NE(next->find("ARC-Message-Signature: " + i), std::string::npos) << c.name;
    EXPECT_NE(next->find("ARC-Authentication-Results: " + i), std::string::npos) << c.name;
    // The seal signs the new ARC-Authentication-Results, ARC-Message-Signature
    // and itself (without b=), nothing of the earlier sets.
    const std::string extended = *next + c.message;
    std::size_t body_start = 0;
    auto fields = detail::header_fields(extended, &body_start);
    // The new set is on top, so fields 0, 1 and 2 are its seal, message signature and
    // authentication results, in that order.
    ASSERT_GE(fields.size(), 3u);
    // The signed order is the reverse of the order in the message: results, then message
    // signature, then the seal itself.
    std::string data = canon_header(fields[2].raw, Canon::Relaxed) + canon_header(fields[1].raw, Canon::Relaxed);
    std::string own = canon_header(detail::without_b(fields[0].raw), Canon::Relaxed);
    // The seal's own field enters with an empty b= value and without its final CR LF, the two
    // bytes cut here.
    data += own.substr(0, own.size() - 2);
    std::string b(fields[0].raw.substr(fields[0].raw.find("b=") + 2));
    std::erase_if(b, [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
    auto sig = core::base64_decode(b);
    ASSERT_TRUE(sig) << c.name;
    EXPECT_TRUE(detail::verify_signature(*der, false, data, *sig)) << c.name;
    EXPECT_NE(w.peer("arc-verify", extended), "pass\n") << c.name;
  }
}

}  // namespace
}  // namespace mirvak::mailauth
