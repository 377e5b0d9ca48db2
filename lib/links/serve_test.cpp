/*
 * Pins down the observable rules of link downloads and link uploads: screening of host, cell, form
 * and proxy address, hardening of response headers, and parsing of names, numbers and multipart
 * bodies. Most tests feed small tables of inputs to pure functions and compare exact results. The
 * proxied download test instead runs coroutines on a local io_context, with a fake cell that
 * records how many fetches overlap. The gate test takes and drops passes in a fixed sequence, so
 * each expectation there depends on the passes still held from the lines before it.
 */
#include "links/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "links/create.hpp"

namespace mirvak::links {
namespace {

// An absent host yields headers with no Host field at all, which is a different input from a Host
// field with an empty value.
http::Headers with_host(std::optional<std::string> host) {
  http::Headers h;
  if (host) h.add("Host", *host);
  return h;
}

TEST(DownloadScreening, HostsCellsAndForms) {
  struct HostCase {
    std::optional<std::string> host;
    bool want;
  };
  // A match ignores letter case, surrounding blanks and a port, but needs the whole name: a longer
  // name that merely starts or ends with the wanted one is refused, as is one with bytes outside
  // ASCII.
  const HostCase hosts[] = {
      {"dl.test", true},        {"DL.Test:8443", true}, {" dl.test \t", true}, {"dl.test.evil", false},
      {"xdl.test", false},      {std::nullopt, false},  {"dl.t\xc3\xa9st", false}, {"[::1]:80", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(host_matches(with_host(c.host), "dl.test"), c.want) << c.host.value_or("-");

  // A route exists only when both cells are known and differ without regard to case. The result
  // keeps the spelling of the second argument, "Cell-B".
  EXPECT_EQ(route_download_cell(std::nullopt, "b"), std::nullopt);
  EXPECT_EQ(route_download_cell("a", std::nullopt), std::nullopt);
  EXPECT_EQ(route_download_cell("cell-a", "CELL-A"), std::nullopt);
  EXPECT_EQ(route_download_cell("cell-a", "Cell-B"), "Cell-B");

  // Malformed escapes stay as written: "%zz" has no hex digits and "%4" is cut short, while "+"
  // and "%20" both become a blank.
  EXPECT_EQ(percent_decode("a+b%20c%zz%4"), "a b c%zz%4");
  // A lone 0xFF byte is not valid UTF-8, so it turns into the three bytes of U+FFFD.
  EXPECT_EQ(percent_decode("%ff"), "\xef\xbf\xbd");
  // The first field of the name wins. Splitting and decoding must not be mixed up: "%2B" yields a
  // real plus while the bare "+" yields a blank, giving "p+q r".
  EXPECT_EQ(form_field("x=1&password=p%2Bq+r&password=second", "password"), "p+q r");
  // Names are compared whole and after decoding: "passwordonly" does not count, but "pass%77ord"
  // does, since %77 is "w".
  EXPECT_EQ(form_field("passwordonly&pass%77ord=dec", "password"), "dec");
  EXPECT_EQ(form_field("x=1", "password"), std::nullopt);
  EXPECT_EQ(form_field("password=" + std::string(300, 'a'), "password")->size(), 256u);
  EXPECT_EQ(form_field("password=" + std::string(300, 'a'), "password")->size(), 256u);
  // The limit counts characters, not bytes. Replacing two of the 300 letters with one two-byte
  // character leaves 299 characters; the first 256 of them take 2 + 255 = 257 bytes.
  EXPECT_EQ(form_field("password=" + std::string().append(300, 'x').replace(0, 2, "\xc3\xa9"), "password")->size(),
            257u);  // 256 characters, the first of two bytes
}

TEST(DownloadScreening, ResponseHardening) {
  struct TypeCase {
    std::string stored, sent;
  };
  // The stored type is lowercased, trimmed and stripped of its parameters before it is judged.
  // Types a browser could run as a page, such as HTML and SVG, and an empty type are sent as plain
  // bytes, and text gets a fixed charset.
  const TypeCase types[] = {
      {"IMAGE/PNG", "image/png"},          {" application/pdf ; x=y", "application/pdf"},
      {"text/plain; charset=latin1", "text/plain; charset=utf-8"},
      {"text/html", "application/octet-stream"}, {"", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
  };
  for (const auto& c : types) EXPECT_EQ(safe_content_type(c.stored), c.sent) << c.stored;
  // Quotes and backslashes would end or escape the quoted file name, so they are dropped along
  // with the non-ASCII bytes.
  EXPECT_EQ(disposition("r\xc3\xa9sum\xc3\xa9 \"x\"\\.pdf"), "attachment; filename=\"rsum x.pdf\"");
  // Without CR and LF the rest of the name stays inside the one header value instead of starting a
  // second header.
  EXPECT_EQ(disposition("a\r\nSet-Cookie: x"), "attachment; filename=\"aSet-Cookie: x\"");
  EXPECT_EQ(disposition("   "), "attachment; filename=\"attachment.bin\"");
  EXPECT_EQ(disposition(std::string(150, 'n')), "attachment; filename=\"" + std::string(100, 'n') + "\"");
  http::Response r = http::Response::text(200, "x");
  // A conflicting value is set first to show that hardening replaces it: one Cache-Control
  // remains, and it is the strict one.
  r.headers.set("Cache-Control", "public");
  hardened_with(r, kPlainPolicy);
  EXPECT_EQ(r.headers.get_all("Cache-Control").size(), 1u);
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.get("x-frame-options"), "DENY");
}

TEST(DownloadScreening, ForwardedAddressesOnlyFromTrustedProxies) {
  auto trusted = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8,2001:db8::/32");
  ASSERT_TRUE(trusted) << trusted.error();
  // An IPv4 prefix has at most 32 bits, so one bad entry makes the parse fail rather than being
  // skipped.
  EXPECT_FALSE(TrustedProxies::parse("10.0.0.0/33"));
  EXPECT_FALSE(TrustedProxies::parse("nonsense"));
  http::Headers h;
  // The left entry is whatever the client claimed; the right one was added by the nearest proxy,
  // and only that one is used.
  h.add("X-Forwarded-For", "198.51.100.1, 203.0.113.9");
  struct Case {
    std::string peer;
    const TrustedProxies* trusted;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.5", &*trusted, "192.0.2.5"},       // not a proxy: its header is not believed
      {"127.0.0.1", nullptr, "127.0.0.1"},         // no proxies configured
      {"127.0.0.1", &*trusted, "203.0.113.9"},     // the entry the proxy appended
      {"10.1.2.3", &*trusted, "203.0.113.9"},
      {"2001:db8::7", &*trusted, "203.0.113.9"},
      {"2001:db9::7", &*trusted, "2001:db9::7"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_address(c.peer, h, c.trusted), c.want) << c.peer;
  http::Headers junk;
  // When the forwarded entry is not an address, the result falls back to the peer, even though
  // that peer is a trusted proxy.
  junk.add("X-Forwarded-For", "not-an-address");
  EXPECT_EQ(client_address("127.0.0.1", junk, &*trusted), "127.0.0.1");
}

// An owning cell that takes a few turns of the runtime to answer, counting
// the fetches under way at once.
class SlowCell final : public ForeignDownloads {
 public:
  boost::asio::awaitable<std::expected<ForeignResponse, ForeignError>> fetch(
      std::string, std::string, std::optional<std::string>, std::string) const override {
    // The count goes up before the first suspension, so fetches that overlap see each other in it.
    // Plain ints suffice because one thread runs the io_context.
    most = std::max(most, ++inside);
    // Each post sends the rest of this coroutine to the back of the queue, letting the other
    // requests run in between. Without these turns a fetch would finish before the next one began,
    // and the peak would never exceed one.
    for (int i = 0; i < 5; ++i)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    --inside;
    co_return ForeignResponse{200, "application/octet-stream", std::nullopt, "bytes"};
  }
  mutable int inside = 0, most = 0;
};

// Answers fetched from another cell are held whole, within a bound of their
// own: a request past it is refused at once, and none of them takes a place
// among the local bodies held in memory.
TEST(DownloadScreening, ProxiedAnswersHaveTheirOwnBoundAndNeverWait) {
  // Three requests meet one place, then three: first one is served and two are told to retry, then
  // all three are served.
  for (std::size_t places : {1, 3}) {
    boost::asio::io_context io;
    auto cell = std::make_shared<SlowCell>();
    DownloadState state;
    state.host = "dl.test";
    state.cell = "cell-b";
    state.foreign = cell;
    state.buffers = std::make_shared<const BufferGate>(io.get_executor(), 1);
    state.proxied = std::make_shared<const BufferGate>(io.get_executor(), places);
    // The local gate is full the whole time.
    auto local = state.buffers->try_acquire();
    ASSERT_TRUE(local);
    // The token has to be well formed, or the request would end in 404 before reaching the gate,
    // as the last part of this test shows.
    const std::string token = Token::generate().text();
    int served = 0, busy = 0;
    // Spawned coroutines only start inside io.run(). They refer to the locals of this loop body,
    // which stay alive until run() returns with all of them finished.
    for (int i = 0; i < 3; ++i)
      boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto r = co_await serve_link(state, std::string("cell-a"), token, "192.0.2.1", with_host("dl.test"),
                                     std::nullopt, false);
        served += r.status == 200 && r.body == "bytes";
        busy += r.status == 503 && r.headers.get("Retry-After") == "5";
      }, boost::asio::detached);
    io.run();
    EXPECT_EQ(served, static_cast<int>(places));
    EXPECT_EQ(busy, 3 - static_cast<int>(places));
    // The peak equals the number of places, which shows both that the bound holds and that
    // admitted fetches really run side by side.
    EXPECT_EQ(cell->most, static_cast<int>(places));
  }
  // A token that cannot be one never reaches the other cell.
  boost::asio::io_context io;
  auto cell = std::make_shared<SlowCell>();
  DownloadState state;
  state.host = "dl.test";
  state.cell = "cell-b";
  state.foreign = cell;
  // Starting from 0 makes the later 404 proof that the coroutine ran to its end.
  unsigned status = 0;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    status = (co_await serve_link(state, std::string("cell-a"), "token", "192.0.2.1", with_host("dl.test"),
                                  std::nullopt, false)).status;
  }, boost::asio::detached);
  io.run();
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(cell->most, 0);
}

TEST(LinkUpload, NamesNumbersAndMultipart) {
  // Path separators are removed rather than treated as directories, so the pieces join into one
  // name and the leading dots become harmless text.
  EXPECT_EQ(safe_filename("../a/b\\c.txt"), "..abc.txt");
  // Blanks and control characters leave nothing here, so the fallback name is used.
  EXPECT_EQ(safe_filename(" \x01\x7f "), "attachment.bin");
  EXPECT_EQ(safe_filename(std::string(200, 'q')), std::string(120, 'q'));
  using V = std::variant<std::monostate, std::int64_t, std::string>;
  struct Case {
    std::string text;
    V want;
  };
  const std::string refusal = "expiresDays must be a whole number";
  // Three outcomes are told apart: blank text means no value, a whole number is returned as such,
  // and anything else gives the refusal text. The range edges are exact: 2^63 is refused while
  // -2^63 still fits.
  const Case numbers[] = {
      {" 7 ", std::int64_t{7}}, {"+3", std::int64_t{3}}, {"-3", std::int64_t{-3}}, {"", std::monostate{}},
      {"  ", std::monostate{}}, {"1.5", refusal},       {"seven", refusal},       {"-", refusal},
      {"9223372036854775808", refusal}, {"-9223372036854775808", std::int64_t{INT64_MIN}},
  };
  for (const auto& c : numbers) EXPECT_EQ(optional_number("expiresDays", c.text), c.want) << c.text;

  EXPECT_EQ(form_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(form_boundary("Multipart/Form-Data; boundary=\"a b\""), "a b");
  EXPECT_EQ(form_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(form_boundary("application/json"), std::nullopt);
  const std::string body =
      "--xx\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "line1\r\nline2\r\n--xx\r\nContent-Disposition: form-data; name=\"expiresDays\"\r\n\r\n7\r\n--xx--\r\n";
  auto parts = read_multipart(body, "xx");
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].filename, "a.txt");
  // The line break inside the text is kept, while the one just before the delimiter belongs to the
  // delimiter and is not part of the body.
  EXPECT_EQ((*parts)[0].body, "line1\r\nline2");
  EXPECT_EQ((*parts)[1].name, "expiresDays");
  EXPECT_EQ((*parts)[1].body, "7");
  // A part without a closing delimiter is refused as a whole, so a truncated upload cannot pass
  // for a complete one.
  EXPECT_FALSE(read_multipart("--xx\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end", "xx"));
  EXPECT_FALSE(read_multipart("nothing", "xx"));
  // A ";" inside a quoted value does not start a parameter.
  auto decoy = read_multipart(
      "--xx\r\nContent-Disposition: form-data; filename=\"a; name=evil\"; name=\"file\"\r\n\r\nx\r\n--xx--\r\n", "xx");
  ASSERT_TRUE(decoy) << decoy.error();
  EXPECT_EQ((*decoy)[0].name, "file");
  EXPECT_EQ((*decoy)[0].filename, "a; name=evil");
  EXPECT_EQ(form_boundary("multipart/form-data; x=\"; boundary=no\"; boundary=yes"), "yes");
}

TEST(LinkUpload, GateBoundsUploadsPerAccountAndInAll) {
  using R = UploadGate::Refusal;
  // At most two passes per account and three in all.
  UploadGate gate(2, 3);
  auto a1 = gate.enter("t\na"), a2 = gate.enter("t\na");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(gate.enter("t\na").error(), R::Account);
  auto b1 = gate.enter("t\nb");
  ASSERT_TRUE(b1);
  // The two passes of the first account and one of the second fill all three places, so a new
  // account is refused by the total.
  EXPECT_EQ(gate.enter("t\nc").error(), R::Total);
  EXPECT_EQ(gate.enter("t\na").error(), R::Account);  // the account's own bound is told first
  // A pass that goes frees its place, for its account and in all.
  a1->reset();
  auto c1 = gate.enter("t\nc");
  ASSERT_TRUE(c1);
  // With a1 gone, this account holds one pass of its two, but b1 and c1 bring the total back to
  // three, so the refusal is now the total.
  EXPECT_EQ(gate.enter("t\na").error(), R::Total);
  b1->reset();
  c1->reset();
  EXPECT_TRUE(gate.enter("t\na"));
  // A pass may outlive its gate.
  std::shared_ptr<void> kept;
  {
    UploadGate short_lived(1, 1);
    // The pass is released after the gate's destructor has run, so whatever it updates on release
    // must not live in the gate object alone.
    kept = *short_lived.enter("x");
  }
  kept.reset();
}

}  // namespace
}  // namespace mirvak::links
