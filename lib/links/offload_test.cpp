// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/offload.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "links/convert.hpp"
#include "links/serve.hpp"
#include "settings/layer_cache.hpp"
#include "settings/registry.hpp"
#include "settings/resolver.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/write_fixture.hpp"

namespace mirvak::links {
namespace {

namespace asio = boost::asio;
using store::Keyspace;
using store::testing::run_sync;

// A link store on a scratch embedded store (inline bodies up to 90000
// bytes, larger ones in a file object store), an Offloader without a
// settings resolver (the built-in policy) and without a scanner.
class LinkStore : public store::testing::WriteFixture {
 protected:
  Links links{store_};
  Offloader offloader{"https://dl.test//", std::nullopt, nullptr, store_, Links(store_), nullptr};

  std::uint64_t refs(const store::BlobId& id) { return core::le_counter(get(Keyspace::blob(id.bytes())).value_or("")); }
  // Reads the row straight from the database, past Links, so a test sees what was really written.
  // A missing or unreadable record makes value() throw, which fails the test.
  LinkRecord stored(const LinkId& id) { return parse_record(get(Keyspace::download_link(id)).value()).value(); }
};

TEST_F(LinkStore, RecordTransactions) {
  // No body is ever put under this digest of 64 letters. The record transactions work without one,
  // so the test needs no blob.
  LinkRecord r = new_record("t1", "a@x.test", std::string(64, 'a'), "f", "text/plain", 3, 86400);
  r.max_downloads = 2;
  const LinkId id = Token::generate().hash();
  ASSERT_TRUE(run_sync(links.create(r, id)));
  // The owner's row has the creation time in its key, so the lookup must take created_ms from the
  // same record that was passed to create.
  EXPECT_TRUE(get(Keyspace::account_link("t1", "a@x.test", static_cast<std::uint64_t>(r.created_ms), id)));
  EXPECT_EQ(run_sync(links.get_by_hash(id)).value(), r);
  EXPECT_EQ(run_sync(links.get_by_hash(Token::generate().hash())).error().kind(), LinkError::Kind::NotFound);

  // Two downloads count; the third finds the link exhausted.
  const std::int64_t now = r.created_ms + 1;
  // One millisecond after creation the link is far from expiry, so the download limit of 2 is the
  // only thing that can refuse the third claim.
  EXPECT_EQ(run_sync(links.claim_download(id, now)).value().downloads, 1u);
  EXPECT_EQ(run_sync(links.claim_download(id, now)).value().downloads, 2u);
  auto third = run_sync(links.claim_download(id, now)).value();
  EXPECT_EQ(third.kind, Claim::Kind::Refused);
  EXPECT_EQ(third.state, LinkState::Exhausted);
  // An unknown link is an ordinary Gone result here, not an error, whereas get_by_hash above
  // reports NotFound for the same situation.
  EXPECT_EQ(run_sync(links.claim_download(Token::generate().hash(), now)).value().kind, Claim::Kind::Gone);

  // The verdict replaces what was there and keeps the rest.
  ASSERT_TRUE(run_sync(links.record_av(id, AvVerdict::clean("", std::nullopt, 9))));
  ASSERT_TRUE(run_sync(links.record_av(id, AvVerdict::infected("Sig", "ClamAV 1", 5, 10))));
  EXPECT_EQ(stored(id).av, AvVerdict::infected("Sig", "ClamAV 1", 5, 10));
  EXPECT_EQ(stored(id).downloads, 2u);
  // A verdict for a link that does not exist still counts as success.
  ASSERT_TRUE(run_sync(links.record_av(Token::generate().hash(), AvVerdict::clean("", std::nullopt, 1))));

  // One expiry notice; revocation once, its time kept.
  EXPECT_TRUE(run_sync(links.claim_expiry_notice(id)).value());
  // The boolean tells whether this very call made the change: the first claim gets true and a
  // repeat gets false without an error. Revocation below answers in the same way.
  EXPECT_FALSE(run_sync(links.claim_expiry_notice(id)).value());
  EXPECT_TRUE(run_sync(links.revoke(id, 111)).value());
  EXPECT_FALSE(run_sync(links.revoke(id, 222)).value());
  EXPECT_EQ(stored(id).revoked_ms, 111);

  // A damaged record reads as malformed and is left as it is.
  const LinkId broken = Token::generate().hash();
  // The database and key are parameters, so they live in the outer coroutine's frame. The inner
  // lambda may hold key by reference because that frame stays suspended until run has finished.
  ASSERT_TRUE(run_sync([](kv::Database db, std::string key) -> asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      tr.set(key, "{not json");
      co_return kv::Result<void>{};
    });
  }(db_, Keyspace::download_link(broken))));
  EXPECT_EQ(run_sync(links.get_by_hash(broken)).error().kind(), LinkError::Kind::Malformed);
  // Recording a verdict on the damaged row reports success although nothing is written; the next
  // check proves that the bytes stayed the same.
  ASSERT_TRUE(run_sync(links.record_av(broken, AvVerdict::clean("", std::nullopt, 1))));
  EXPECT_EQ(get(Keyspace::download_link(broken)), "{not json");

  // Audit rows of one instant take the next free sequence number.
  AuditRow row{500, "192.0.2.1", "curl", "served", 3};
  // The three rows share the time 500, so they land on sequence numbers 0, 1 and 2. The checks
  // below find 2 present and 3 absent.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(links.audit(r, id, row)));
  EXPECT_TRUE(get(Keyspace::download_audit("t1", "a@x.test", id, 500, 2)));
  EXPECT_FALSE(get(Keyspace::download_audit("t1", "a@x.test", id, 500, 3)));
  // Pins the exact stored text, including the order of the fields, so a change to the row format
  // shows up here.
  EXPECT_EQ(get(Keyspace::download_audit("t1", "a@x.test", id, 500, 0)),
            "{\"at_ms\":500,\"peer\":\"192.0.2.1\",\"user_agent\":\"curl\",\"outcome\":\"served\",\"bytes\":3}");

  // A counted download writes its audit row with the count; a refused one
  // writes none.
  LinkRecord capped = new_record("t1", "a@x.test", std::string(64, 'a'), "f", "text/plain", 3, 86400);
  capped.max_downloads = 1;
  const LinkId one = Token::generate().hash();
  ASSERT_TRUE(run_sync(links.create(capped, one)));
  // The row's time is also passed as the time of the claim, and it becomes part of the audit key
  // that is looked up below.
  const AuditRow served{capped.created_ms + 1, "192.0.2.2", "curl", "served", 3};
  EXPECT_EQ(run_sync(links.claim_download(one, served.at_ms, served)).value().kind, Claim::Kind::Counted);
  const auto at = static_cast<std::uint64_t>(served.at_ms);
  EXPECT_EQ(get(Keyspace::download_audit("t1", "a@x.test", one, at, 0)), to_json(served));
  EXPECT_EQ(stored(one).downloads, 1u);
  EXPECT_EQ(run_sync(links.claim_download(one, served.at_ms, served)).value().kind, Claim::Kind::Refused);
  // A row for the refused claim would carry the same instant and so take sequence number 1. Its
  // absence shows that a refusal writes nothing.
  EXPECT_FALSE(get(Keyspace::download_audit("t1", "a@x.test", one, at, 1)));
}

TEST_F(LinkStore, BodiesAreStoredOnceAndCountedPerLink) {
  // The two sizes lie on either side of the 90000-byte inline limit: 100 bytes stay in the
  // database and 200000 go to the object store.
  for (std::size_t size : {std::size_t{100}, std::size_t{200000}}) {
    const std::string body(size, 'b');
    auto first = run_sync(put_blob_referenced(store_, body));
    auto second = run_sync(put_blob_referenced(store_, body));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // Equal bodies share one id, and each put adds a reference, so two puts give 2. This must be
    // checked before the third put below, which raises the count again.
    EXPECT_EQ(refs(*first), 2u) << size;
    EXPECT_EQ(run_sync(store_.read_blob(*first)).value(), body);
    // Piece digests come with a body in the object store only.
    store::BlobPieces pieces;
    ASSERT_TRUE(run_sync(put_blob_referenced(store_, body, &pieces)));
    // An inline body must leave the caller's pieces empty, since create_link relies on that
    // difference to decide whether a record carries digests.
    if (size > 90000) EXPECT_EQ(pieces, store::pieces_of(body)) << size;
    else EXPECT_TRUE(pieces.digests.empty()) << size;
  }
}

TEST_F(LinkStore, CreateLinkChecksThenStores) {
  using K = CreateError::Kind;
  struct Case {
    Upload upload;
    K kind;
    std::string text;
  };
  // Each case breaks one rule of the built-in policy. The lifetime of 30 * 86400 seconds gives the
  // upper bound of 30 days, so 31 fails, and 0 fails at the lower end. The seven-character
  // password is one short, and the last body is one byte over the hard cap of 104857600.
  const Case cases[] = {
      {{"f", "t", "", std::nullopt, std::nullopt, std::nullopt}, K::Empty, "there were no bytes to store"},
      {{"f", "t", "x", 31, std::nullopt, std::nullopt}, K::OutOfRange,
       "expiresDays must be between 1 and 30 on this domain; 31 was asked for"},
      {{"f", "t", "x", 0, std::nullopt, std::nullopt}, K::OutOfRange,
       "expiresDays must be between 1 and 30 on this domain; 0 was asked for"},
      {{"f", "t", "x", std::nullopt, 1000001, std::nullopt}, K::OutOfRange,
       "maxDownloads must be between 0 and 1000000 on this domain; 1000001 was asked for"},
      {{"f", "t", "x", std::nullopt, std::nullopt, "1234567"}, K::PasswordLength,
       "a link password must be between 8 and 256 characters"},
      {{"f", "t", std::string(104857601, 'z'), std::nullopt, std::nullopt, std::nullopt}, K::TooLarge,
       "this file is 104857601 bytes and the largest this domain allows is 104857600"},
  };
  for (const auto& c : cases) {
    // create_link takes the upload by value, so the case itself stays intact for the messages
    // below.
    auto got = run_sync(offloader.create_link("t1", "a@x.test", c.upload));
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().to_string(), c.text);
  }
  // Eight two-byte characters are eight characters.
  auto made = run_sync(offloader.create_link("t1", "a@x.test",
                                             {"r.pdf", "application/pdf", "%PDF-1", 30, 0, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->expiry_days, 30);
  // A request for 0 downloads is accepted and comes back as no limit at all, not as a limit of
  // zero.
  EXPECT_FALSE(made->max_downloads);
  EXPECT_TRUE(made->password_set);
  // This offloader has no scanner, so the upload is accepted but must not be reported as scanned.
  EXPECT_FALSE(made->scanned);
  EXPECT_TRUE(made->url.starts_with("https://dl.test/d/")) << made->url;
  // The returned id is the hex form of the key the record is stored under, which is the token's
  // hash. The token itself appears only in the address.
  const LinkRecord r = stored(*hex32(made->id));
  EXPECT_TRUE(r.password_phc->starts_with("$argon2id$"));
  EXPECT_EQ(r.blob_sha_hex, store::BlobId::for_bytes("%PDF-1").hex());
  EXPECT_EQ(r.expires_ms, made->expires_ms);
  // The LL suffix is needed: 30 * 86400000 is 2592000000 milliseconds, which does not fit in a
  // 32-bit int.
  EXPECT_EQ(r.expires_ms - r.created_ms, 30LL * 86400000);
  EXPECT_FALSE(r.pieces);  // kept in the database: checked whole when read
  // A file for the object store gets its piece digests in the record.
  const std::string large(3 * 1048576 + 9, 'L');
  auto big = run_sync(offloader.create_link("t1", "a@x.test", {"l.bin", "application/x", large, 1, 0, std::nullopt}));
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(blob_pieces(stored(*hex32(big->id))), store::pieces_of(large));
  // A cell id goes into the address.
  Offloader celled{"https://dl.test", "cell-7", nullptr, store_, Links(store_), nullptr};
  EXPECT_EQ(celled.download_url(Token::parse("abcdefghjkmnpqrs").value()), "https://dl.test/d/cell-7/abcdefghjkmnpqrs");
}

// A base64 attachment of a multipart/mixed body with the boundary "b1",
// folded to 76 columns, its delimiter first.
std::string attachment_part(const std::string& name, const std::string& bytes) {
  std::string enc = core::base64_encode(bytes);
  std::string folded;
  // substr stops at the end of the text, so the last line may be shorter. For example, 100 bytes
  // encode to 136 characters, folded into lines of 76 and 60.
  for (std::size_t i = 0; i < enc.size(); i += 76) folded += enc.substr(i, 76) + "\r\n";
  // The folded body already ends in a line break, so the next part or the closing delimiter can be
  // appended directly.
  return "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + folded;
}

TEST_F(LinkStore, SubmissionOffloadRewritesTheLastPartFirst) {
  // Two base64 attachments of 11 MiB, over the built-in threshold of 10 MiB.
  const std::string a(11 << 20, 'A'), b(11 << 20, 'B');
  const std::string msg = "From: a@x.test\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n"
                          "Content-Type: text/plain\r\n\r\nhello\r\n" +
                          attachment_part("a.bin", a) + attachment_part("b.bin", b) +
                          "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
                          "quoted-printable\r\nContent-Disposition: attachment; filename=\"q.txt\"\r\n\r\n" +
                          std::string(11 << 20, 'q') + "\r\n--b1--\r\n";
  auto got = run_sync(offloader.process("t1", "a@x.test", msg));
  ASSERT_EQ(got.kind, OffloadResult::Kind::Rewritten) << got.text.substr(0, 300);
  // Of about 33 MiB of content only the 11 MiB of quoted-printable text may remain. The spare
  // 100000 bytes cover the headers and the notices that replace the two files.
  EXPECT_LT(got.text.size(), (11u << 20) + 100000);  // the quoted-printable part stays
  // The notice counts 1048576 bytes to the MB: 11534336 bytes read as 11.0, where decimal
  // megabytes would give 11.5.
  EXPECT_NE(got.text.find("The attachment \"a.bin\" (11.0 MB) was too large"), std::string::npos);
  EXPECT_NE(got.text.find("The attachment \"b.bin\" (11.0 MB) was too large"), std::string::npos);
  EXPECT_NE(got.text.find("filename=\"q.txt\""), std::string::npos);
  EXPECT_EQ(refs(store::BlobId::for_bytes(a)), 1u);
  EXPECT_EQ(refs(store::BlobId::for_bytes(b)), 1u);
  EXPECT_EQ(run_sync(store_.read_blob(store::BlobId::for_bytes(b))).value(), b);
  // The owner's rows: two links.
  EXPECT_EQ(range(Keyspace::account("t1", "a@x.test") + std::string("\0dl\0", 4)).size(), 2u);

  // Small messages pass without any work; a signed one over the hard cap
  // is refused with the signed text.
  EXPECT_EQ(run_sync(offloader.process("t1", "a@x.test", std::string(60000, 'x'))).kind, OffloadResult::Kind::Unchanged);
  const std::string signed_msg = "Content-Type: multipart/signed; boundary=s\r\n\r\n" + std::string(104857601, 's');
  auto refused = run_sync(offloader.process("t1", "a@x.test", signed_msg));
  EXPECT_EQ(refused.kind, OffloadResult::Kind::Refused);
  EXPECT_EQ(refused.text, convert::explain(convert::Refusal::Signed, 104857600));
  // The first 30 MiB of the signed message exceed both the 10 MiB threshold and the 25 MiB
  // outbound limit, yet it passes unchanged. A signed message is not rewritten, and here only the
  // hard cap refuses it.
  EXPECT_EQ(run_sync(offloader.process("t1", "a@x.test", signed_msg.substr(0, 30 << 20))).kind,
            OffloadResult::Kind::Unchanged);
}

// The account registry as it answers when its read times out under load.
class FailingAccounts final : public settings::AccountSource {
 public:
  asio::awaitable<std::expected<std::optional<settings::AccountLayer>, std::string>> account(
      std::string) const override {
    // Returns an error rather than an empty optional, so that a failed read stays distinct from an
    // account that has no layer of its own.
    co_return std::unexpected(std::string("the account read timed out"));
  }
};

TEST_F(LinkStore, SubmissionOffloadScansUnderThePlatformPolicyWhenTheSendersLayerCannotBeRead) {
  // A 100 kB attachment: over the platform's 64 KiB threshold, far under the
  // built-in 10 MiB one that an unread policy would fall back to.
  const std::string msg = "From: a@x.test\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n"
                          "Content-Type: text/plain\r\n\r\nsee the attachment\r\n" +
                          attachment_part("big.bin", std::string(100000, 'Z')) + "--b1--\r\n";
  // A scanner address that refuses every connection: bound, never listened on.
  asio::io_context io;
  asio::ip::tcp::acceptor held(io);
  held.open(asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port. The acceptor must stay in scope for the whole test,
  // since it keeps that port from being taken by something that would answer.
  held.bind({asio::ip::make_address("127.0.0.1"), 0});
  auto scanner = std::make_shared<const Clamd>(
      ClamdAddr{ClamdAddr::Kind::Tcp, "127.0.0.1:" + std::to_string(held.local_endpoint().port())},
      std::chrono::milliseconds(2000), 41943040);
  // Counts the owner's link rows afresh on each call, so it can be used after every case.
  const auto links_of = [&] { return range(Keyspace::account("t1", "a@x.test") + std::string("\0dl\0", 4)).size(); };

  struct Case {
    bool fail_open;
    OffloadResult::Kind kind;
    std::size_t links_after;
  };
  // The order matters because both cases share one store: the refused case must leave 0 links, and
  // only then may the allowed one add its single link.
  const Case cases[] = {{false, OffloadResult::Kind::Refused, 0}, {true, OffloadResult::Kind::Rewritten, 1}};
  for (const auto& c : cases) {
    auto defaults = std::make_shared<settings::PlatformDefaults>();
    defaults->set(settings::registry::LINKS_THRESHOLD_BYTES, settings::Value::Int(65536));
    defaults->set(settings::registry::LINKS_AV_FAIL_OPEN, settings::Value::Bool(c.fail_open));
    // Each case builds its own resolver and cache, so nothing remembered from the first case can
    // answer for the second.
    auto resolver = std::make_shared<const settings::SettingsResolver>(
        settings::SettingsResolver(db_, nullptr, std::make_shared<const FailingAccounts>(), defaults)
            .with_cache(std::make_shared<settings::LayerCache>(60000, 100)));
    const Offloader off{"https://dl.test", std::nullopt, resolver, store_, Links(store_), scanner};
    const LinkPolicy policy = run_sync(off.policy_for("a@x.test"));
    // Getting 65536 and not 10485760 shows that the platform's values survive the failed account
    // read. With the built-in threshold the 100000-byte file would pass without being scanned.
    EXPECT_EQ(policy.threshold_bytes, 65536u);
    EXPECT_EQ(policy.av_fail_open, c.fail_open);

    auto got = run_sync(off.process("t1", "a@x.test", msg));
    ASSERT_EQ(got.kind, c.kind) << c.fail_open << ": " << got.text.substr(0, 300);
    // With av_fail_open false, an unreachable scanner stops the whole message and the sender is
    // told why. With it true, the file becomes a link without a verdict.
    if (c.kind == OffloadResult::Kind::Refused)
      EXPECT_EQ(got.text,
                "The attachment \"big.bin\" could not be checked for malware, so the message was NOT sent (the "
                "malware scanner could not be reached). Nothing was delivered \xe2\x80\x94 try again.");
    else
      EXPECT_NE(got.text.find("The attachment \"big.bin\" (0.1 MB) was too large"), std::string::npos);
    EXPECT_EQ(links_of(), c.links_after) << c.fail_open;
  }
}

TEST_F(LinkStore, ALinkEndsWithItsOwnersAccount) {
  auto made = run_sync(offloader.create_link("t1", "a@x.test", {"f.txt", "text/plain", "bytes", 1, 0, std::nullopt}));
  ASSERT_TRUE(made);
  // The token is the last segment of the address. It has to be taken from there, because made->id
  // holds only its hash.
  const std::string token = made->url.substr(made->url.rfind('/') + 1);
  DownloadState state;
  state.links = std::make_shared<const Links>(store_);
  state.host = "dl.test";
  state.guesses = guess_limiter();
  bool gone = false;
  // The lambda captures gone by reference, so flipping the variable later changes the answer
  // without rebuilding the state. The closure is kept in state, which outlives both requests and
  // so the coroutines that use the capture.
  state.owner_gone = [&gone](std::string tenant, std::string owner) -> asio::awaitable<bool> {
    EXPECT_EQ(tenant, "t1");
    EXPECT_EQ(owner, "a@x.test");
    co_return gone;
  };
  http::Headers headers;
  // The header matches state.host, so the two requests differ in nothing but the owner's status.
  headers.add("Host", "dl.test");
  auto served = run_sync(serve_link(state, std::nullopt, token, "192.0.2.1", headers, std::nullopt, false));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.get("Content-Length"), "5");
  // The link itself is still valid, with a day to run, no download limit and no revocation. Any
  // refusal from here on comes from the owner check alone.
  gone = true;
  auto refused = run_sync(serve_link(state, std::nullopt, token, "192.0.2.1", headers, std::nullopt, false));
  EXPECT_EQ(refused.status, 410);
  EXPECT_EQ(refused.body, "This download link is no longer available.");
  // Both requests left their audit row.
  EXPECT_EQ(range(Keyspace::account("t1", "a@x.test") + std::string("\0dlaud\0", 7)).size(), 2u);
  // Two requests were made but only the served one counts; the refusal is audited without using up
  // a download.
  EXPECT_EQ(stored(*hex32(made->id)).downloads, 1u);
}

}  // namespace
}  // namespace mirvak::links
