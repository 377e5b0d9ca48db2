/*
 * Pins down the parts of the JMAP WebSocket code that can run without a socket: reading the
 * settings, the ticket table, the connection counts, the subprotocol check and the JSON frames.
 * Settings come from in-memory environment sources, so no test touches the process environment.
 * Ticket tests pass their own time points and never sleep. Connection counts are driven through
 * the lifetime of Slot objects. Expected JSON is mostly compared as exact text, so member order
 * matters there.
 */
#include "jmap/push.hpp"
#include "jmap/websocket.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::jmap {
namespace {

namespace env = core::env;

struct FlagCase {
  const char* value;  // nullptr: unset
  bool fallback;
  bool want;
};

// An empty value counts as unset and gives the fallback, but any other unlisted word means off
// even when the fallback is true: "0" with fallback true gives false. Case and surrounding spaces
// are significant.
TEST(WsSettings, FlagsTakeOnlyTheExactWords) {
  const FlagCase cases[] = {
      {nullptr, false, false}, {"", false, false}, {"", true, true},     {"1", false, true},
      {"on", false, true},     {"true", false, true}, {"yes", false, false}, {"ON", false, false},
      {"True", false, false},  {" on", false, false}, {"0", true, false},   {"off", true, false},
      {"false", true, false},  {"no", true, false},
  };
  for (const auto& c : cases) {
    // A null value builds a source without X, which keeps the unset case apart from X set to "".
    env::Source src = c.value ? env::Source{{"X", c.value}} : env::Source{};
    EXPECT_EQ(env_flag(src, "X", c.fallback), c.want) << (c.value ? c.value : "(unset)") << " " << c.fallback;
  }
}

TEST(WsSettings, NumbersFallBackSilently) {
  // A leading plus is accepted, spaces are not trimmed. 4294967296 is one past the 32-bit maximum
  // and must give the fallback 8; wrapping to 0 would turn a cap into "no cap".
  const std::pair<const char*, std::uint32_t> u32[] = {{"+5", 5},  {"0", 0},  {"-1", 8},         {" 5", 8},
                                                       {"5 ", 8},  {"", 8},   {"4294967296", 8}, {"4294967295", 4294967295u},
                                                       {"0x10", 8}};
  for (auto [text, want] : u32) EXPECT_EQ(env_u32(env::Source{{"N", text}}, "N", 8), want) << text;
  EXPECT_EQ(env_u32(env::Source{}, "N", 8), 8u);
  // Seconds use the full 64-bit range: the largest value is kept, and one more gives the fallback
  // instead of wrapping to 0, which means no limit.
  EXPECT_EQ(env_secs(env::Source{{"N", "18446744073709551615"}}, "N", 60), 18446744073709551615ull);
  EXPECT_EQ(env_secs(env::Source{{"N", "18446744073709551616"}}, "N", 60), 60u);
}

TEST(WsSettings, AdvertisedUrl) {
  const env::Source none;
  EXPECT_EQ(advertised_url(none, "https://mail.example/base//"), "wss://mail.example/base/jmap/ws");
  EXPECT_EQ(advertised_url(none, "HTTPS://mail.example"), std::nullopt);
  EXPECT_EQ(advertised_url(none, "http://mail.example"), std::nullopt);
  EXPECT_EQ(advertised_url(none, ""), std::nullopt);
  EXPECT_EQ(advertised_url(env::Source{{"MIRVAK_JMAP_WS_URL", "  ws://x.example/sock \t"}}, "https://mail.example"),
            "ws://x.example/sock");
  EXPECT_EQ(advertised_url(env::Source{{"MIRVAK_JMAP_WS_URL", "   "}}, "https://m.example"), "wss://m.example/jmap/ws");
}

TEST(WsSettings, FromEnv) {
  EXPECT_FALSE(WsConfig::from_env(env::Source{}, "https://m.example"));
  EXPECT_FALSE(WsConfig::from_env(env::Source{{"MIRVAK_JMAP_WS", "yes"}}, "https://m.example"));
  auto c = WsConfig::from_env(env::Source{{"MIRVAK_JMAP_WS", "on"}, {"MIRVAK_JMAP_WS_MAX_PER_ACCOUNT", "+5"},
                                          {"MIRVAK_JMAP_WS_MAX_AGE_SECS", "0"}, {"MIRVAK_JMAP_WS_TICKETS", "no"}},
                              "http://m.example");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, std::nullopt);
  EXPECT_EQ(c->max_per_account, 5u);
  EXPECT_EQ(c->max_total, 0u);
  EXPECT_EQ(c->max_age, 0u);
  EXPECT_EQ(c->recheck_every, 60u);
  EXPECT_FALSE(c->tickets_enabled);
  WsRuntime without_url(*c);
  EXPECT_FALSE(capability(&without_url));
  EXPECT_FALSE(capability(nullptr));
  c->url = "wss://m.example/jmap/ws";
  // WsRuntime holds its own copy of the config, so the URL set above reaches only a runtime built
  // afterwards.
  WsRuntime with_url(*c);
  EXPECT_EQ(boost::json::value(*capability(&with_url)), boost::json::parse(R"({"url":"wss://m.example/jmap/ws","supportsPush":true})"));
}

const Identity kAlice{"alice@a.example", "t1", "alice@a.example"};

TEST(WsTickets, SingleUseAndThirtySeconds) {
  Tickets t;
  const auto t0 = Tickets::Clock::now();
  auto a = t.mint_at(kAlice, t0);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 32u);
  // In the 32 digits without dashes, index 12 holds the UUID version and index 16 the variant,
  // whose top two bits are 10, hence 8, 9, a or b.
  EXPECT_EQ((*a)[12], '4');
  EXPECT_NE(std::string("89ab").find((*a)[16]), std::string::npos);
  for (char ch : *a) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << *a;
  auto redeemed = t.redeem_at(*a, t0 + std::chrono::milliseconds(29900));
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(redeemed->identity, kAlice);
  // kAlice converts implicitly to a Ticket with an identity and no standing.
  EXPECT_FALSE(redeemed->standing);
  // The time goes back to t0, well inside the lifetime, so only the earlier redemption can explain
  // the refusal.
  EXPECT_FALSE(t.redeem_at(*a, t0));  // spent
  auto b = t.mint_at(kAlice, t0);
  // The lifetime's end is exclusive: 29.9 seconds passes above, exactly 30 does not. The failed
  // attempt also erases the entry, leaving the table empty.
  EXPECT_FALSE(t.redeem_at(*b, t0 + std::chrono::seconds(30)));  // expired, and removed
  EXPECT_EQ(t.outstanding(), 0u);
  EXPECT_FALSE(t.redeem_at("not-a-ticket", t0));
}

TEST(WsTickets, AtMost4096OutstandingUntilTheyExpire) {
  Tickets t;
  const auto t0 = Tickets::Clock::now();
  for (std::size_t i = 0; i < Tickets::kMaxOutstanding; ++i) ASSERT_TRUE(t.mint_at(kAlice, t0));
  // At 29 seconds all 4096 entries are still valid, so nothing can be purged and minting fails.
  EXPECT_EQ(t.mint_at(kAlice, t0 + std::chrono::seconds(29)), std::nullopt);
  auto later = t.mint_at(kAlice, t0 + std::chrono::seconds(30));  // purges the expired ones
  ASSERT_TRUE(later);
  EXPECT_EQ(t.outstanding(), 1u);
}

TEST(WsLive, CapsPerAccountAndInAll) {
  auto live = std::make_shared<Live>();
  WsConfig config;
  config.max_per_account = 2;
  config.max_total = 3;
  {
    auto a1 = Live::acquire(live, "a", config);
    auto a2 = Live::acquire(live, "a", config);
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(Live::acquire(live, "a", config));
    EXPECT_EQ(live->count("a"), 2u);
    auto b1 = Live::acquire(live, "b", config);
    ASSERT_TRUE(b1);
    // The total cap refuses another account without creating its entry.
    EXPECT_FALSE(Live::acquire(live, "c", config));
    EXPECT_EQ(live->count("c"), 0u);
    EXPECT_EQ(live->accounts(), 2u);
    EXPECT_EQ(live->total(), 3u);
    // Destroying a1 brings "a" to 1 and the total to 2, so one more fits under both caps. The
    // temporary Slot below gives its place back at the end of its statement.
    a1.reset();
    EXPECT_TRUE(Live::acquire(live, "a", config));  // taken and released at once
  }
  EXPECT_EQ(live->total(), 0u);
  // An account's entry goes away with its last slot, so the map doesn't grow with every account
  // ever seen.
  EXPECT_EQ(live->accounts(), 0u);
  config.max_per_account = 0;
  config.max_total = 0;
  std::vector<Slot> many;
  // Slots are move-only and the vector moves them as it grows. A moved-from Slot must not release
  // a place, or the count would end below 100.
  for (int i = 0; i < 100; ++i) many.push_back(*Live::acquire(live, "a", config));
  EXPECT_EQ(live->count("a"), 100u);
}

TEST(WsUpgrade, OffersJmap) {
  // Each string becomes a header line of its own, and the offer may be on any of them. Spaces and
  // tabs around a token are ignored, but a control byte is not; a line carrying one doesn't spoil
  // a good line after it.
  const std::pair<std::vector<const char*>, bool> cases[] = {
      {{}, false},
      {{"chat, JMAP"}, true},
      {{"chat", " jmap "}, true},
      {{"chat,jmapx"}, false},
      {{"\x01jmap"}, false},
      {{"\x01jmap", "jmap"}, true},
      {{"chat,\tjmap\t"}, true},
  };
  for (const auto& [values, want] : cases) {
    http::Headers h;
    for (auto v : values) h.add("Sec-WebSocket-Protocol", v);
    EXPECT_EQ(offers_jmap(h), want) << (values.empty() ? "" : values[0]);
  }
}

TEST(WsFrames, RequestErrorAndStateChange) {
  EXPECT_EQ(boost::json::serialize(request_error(std::nullopt, "urn:ietf:params:jmap:error:notJSON", "d")),
            R"({"@type":"RequestError","requestId":null,"type":"urn:ietf:params:jmap:error:notJSON","status":400,"detail":"d"})");
  // One state string serves several types: "12" is reported for Email, Mailbox, Thread and Quota,
  // "4" for EmailSubmission and "Dab" for Identity. The two empty states add no member.
  EXPECT_EQ(state_change_json("a@x.example", PushStates{"12", "4", "Dab", std::nullopt, std::nullopt}),
            R"({"@type":"StateChange","changed":{"a@x.example":{"Email":"12","Mailbox":"12","Thread":"12",)"
            R"("Quota":"12","EmailSubmission":"4","Identity":"Dab"}}})");
  const std::vector<std::string_view> some{"Mailbox", "Identity"};
  EXPECT_EQ(state_change_json("a@x.example", PushStates{"3", "1", "Dcd", std::nullopt, std::nullopt}, some),
            R"({"@type":"StateChange","changed":{"a@x.example":{"Mailbox":"3","Identity":"Dcd"}}})");
}

TEST(WsFrames, WhatATextMessageAsks) {
  using K = WsFrame::Kind;
  struct Case {
    const char* text;
    K kind;
    const char* refusal_type;  // Refused
    std::size_t push_types;    // PushEnable
  };
  // A missing dataTypes and a null one both select every push type. In an array, non-strings and
  // unknown names are skipped, so ["Mailbox",3,"Nope"] selects one; an empty array is still a
  // valid enable that selects none. Any other type, such as 7, is refused.
  const Case cases[] = {
      {"not json", K::Refused, "urn:ietf:params:jmap:error:notJSON", 0},
      {R"({"@type":"Nope","id":"a"})", K::Refused, "urn:ietf:params:jmap:error:notRequest", 0},
      {R"([1,2])", K::Refused, "urn:ietf:params:jmap:error:notRequest", 0},
      {R"({"@type":"WebSocketPushEnable","dataTypes":7})", K::Refused, "urn:ietf:params:jmap:error:notRequest", 0},
      {R"({"@type":"WebSocketPushEnable"})", K::PushEnable, "", kPushTypes.size()},
      {R"({"@type":"WebSocketPushEnable","dataTypes":null})", K::PushEnable, "", kPushTypes.size()},
      {R"({"@type":"WebSocketPushEnable","dataTypes":["Mailbox",3,"Nope"]})", K::PushEnable, "", 1},
      {R"({"@type":"WebSocketPushEnable","dataTypes":[]})", K::PushEnable, "", 0},
      {R"({"@type":"WebSocketPushDisable"})", K::PushDisable, "", 0},
      {R"({"@type":"Request","id":"r1","using":["urn:ietf:params:jmap:core"],"methodCalls":[]})", K::Request, "", 0},
  };
  for (const auto& c : cases) {
    const WsFrame f = read_ws_frame(c.text);
    EXPECT_EQ(f.kind, c.kind) << c.text;
    if (c.kind == K::Refused) { EXPECT_EQ(f.refusal.at("type").as_string(), c.refusal_type) << c.text; }
    if (c.kind == K::PushEnable) { EXPECT_EQ(f.push_types.size(), c.push_types) << c.text; }
  }
  const WsFrame named = read_ws_frame(R"({"@type":"Nope","id":"a"})");
  EXPECT_EQ(named.refusal.at("requestId").as_string(), "a");
  // A malformed Request keeps the kind Request and its id, with the failure held in `request`, so
  // the error can still be matched to "r2".
  const WsFrame bad = read_ws_frame(R"({"@type":"Request","id":"r2","methodCalls":{}})");
  ASSERT_EQ(bad.kind, K::Request);
  EXPECT_EQ(bad.id, std::optional<std::string>("r2"));
  EXPECT_FALSE(bad.request);
  const WsFrame good = read_ws_frame(R"({"@type":"Request","using":[],"methodCalls":[]})");
  EXPECT_TRUE(good.request);
}

TEST(WsFrames, EnvelopeSplicedIntoTheAnswer) {
  EXPECT_EQ(with_envelope(R"({"a":1})", "Response", std::string("x"), false),
            R"({"a":1,"@type":"Response","requestId":"x"})");
  // An empty object takes no leading comma before the spliced members. With no id, null_id decides
  // between "requestId":null and, as below, no such member.
  EXPECT_EQ(with_envelope("{}", "RequestError", std::nullopt, true), R"({"@type":"RequestError","requestId":null})");
  EXPECT_EQ(with_envelope("[1]", "Response", std::nullopt, false), R"({"@type":"Response"})");
}

}  // namespace
}  // namespace mirvak::jmap
