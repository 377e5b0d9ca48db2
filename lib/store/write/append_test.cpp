/*
 * Drives the append and delivery coroutines of a Store to completion, then reads the raw rows back
 * and compares them with exact encodings, so the tests pin the layout of the records as well as
 * the returned values. Two fixture helpers, one for appends and one for deliveries, run most of
 * the operations, mainly on account "a1" of tenant "t1". The "Email" state and the quota are
 * shared by all mailboxes of an account, so an expected number depends on the writes made earlier
 * in the same test. Other tests write damaged or aged rows directly, inject commit faults, or run
 * several writers at once and check that the counters, rows and change log still agree.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core/bytes.hpp"
#include "core/span.hpp"
#include "kv/retries.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/blocking.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/meter.hpp"
#include "store/store.hpp"
#include "store/keys/values.hpp"
#include "store/write/write_internal.hpp"
#include "store/testing/scratch_db.hpp"
#include "store/testing/write_fixture.hpp"

namespace mirvak::store {
namespace {

namespace asio = boost::asio;

// Fences by exact tenant name, so a test picks the fenced path through the tenant it passes to
// append(); "t1" and "t2" stay writable under it.
class AppendFence : public WriteFence {
 public:
  bool paused(std::string_view tenant) const override { return tenant == "paused"; }
  std::string debug() const override { return "FixedFence"; }
};

// Replaces every body with a fixed text, or refuses.
class TestAtRest : public AtRest {
 public:
  // Keep and Replace succeed; the two refusals differ in whether the error is permanent, which
  // prepare_stored must carry over into its StoreError.
  enum class Mode { Keep, Replace, RefuseTemporary, RefusePermanent };
  explicit TestAtRest(Mode mode) : mode_(mode) {}
  asio::awaitable<std::expected<std::optional<std::string>, AtRestError>> transform(
      std::string, std::string, std::string_view, MessageIds) override {
    switch (mode_) {
      // Success has two forms: an empty optional leaves the delivered bytes as they are, a filled
      // one supplies the bytes to store in their place.
      case Mode::Keep: co_return std::optional<std::string>();
      case Mode::Replace: co_return std::optional<std::string>("sealed");
      case Mode::RefuseTemporary:
        co_return std::unexpected(
            AtRestError::temporary("encryption keys unavailable, try again later"));
      case Mode::RefusePermanent:
        co_return std::unexpected(AtRestError::permanent_refusal("no key"));
    }
    // Reached only if mode_ holds none of the enumerators. Running off the end of a coroutine that
    // must return a value is undefined behaviour, so this path needs its own co_return.
    co_return std::optional<std::string>();
  }
  asio::awaitable<bool> opaque_for(std::string, std::string) override { co_return false; }

 private:
  Mode mode_;
};

class AppendTest : public testing::WriteFixture {
 protected:
  // Appends to account "a1" and hands back the result as a plain value. The lambda captures
  // nothing and takes what it needs as parameters, because a coroutine keeps its parameters in its
  // own frame but not the captures of the closure that started it.
  std::expected<AppendOutcome, StoreError> append(
      std::string mailbox, std::string raw, std::vector<std::string> flags = {},
      std::optional<std::string> token = std::nullopt,
      std::optional<std::string> audit_id = std::nullopt,
      std::optional<std::uint64_t> internal_date = std::nullopt, std::string tenant = "t1") {
    return testing::run_sync([](Store s, std::string tenant, std::string mailbox, std::string raw,
                       std::vector<std::string> flags, std::optional<std::string> token,
                       std::optional<std::string> audit,
                       std::optional<std::uint64_t> date)
                        -> asio::awaitable<std::expected<AppendOutcome, StoreError>> {
      // append_message takes the date before the flags, whereas the helper takes it after the
      // audit id; keep the two orders apart when adding a parameter.
      co_return co_await s.append_message(tenant, "a1", mailbox, raw, date, std::move(flags),
                                          std::move(token), std::move(audit));
    }(store_, tenant, mailbox, std::move(raw), std::move(flags), std::move(token),
                    std::move(audit_id), internal_date));
  }

  // Goes through deliver_flagged, whose answer carries the account's "Email" state, which an
  // append outcome lacks. The tenant is fixed to "t1", so tests about other tenants have to use
  // append().
  std::expected<DeliveredMessage, StoreError> deliver(std::string mailbox, std::string raw,
                                                      std::vector<std::string> flags = {},
                                                      std::optional<std::string> audit = {}) {
    return testing::run_sync([](Store s, std::string mailbox, std::string raw, std::vector<std::string> flags,
                       std::optional<std::string> audit)
                        -> asio::awaitable<std::expected<DeliveredMessage, StoreError>> {
      co_return co_await s.deliver_flagged("t1", "a1", mailbox, raw, std::move(flags),
                                           std::move(audit));
    }(store_, std::move(mailbox), std::move(raw), std::move(flags), std::move(audit)));
  }

};

// ---- Append records ------------------------------------------------------------

TEST_F(AppendTest, AppendsWriteEveryRecordAndCounter) {
  // Stored twice below, so that one blob gets two references. Its 22 bytes also make the quota
  // easy to check by hand.
  const std::string body = "Subject: hi\r\n\r\nhello\r\n";
  // The fixed date lets the metadata of UID 1 be compared byte for byte; the second append passes
  // none, so its date can only be checked approximately.
  auto first = append("INBOX", body, {"\\Seen", "$Junk"}, std::nullopt, std::nullopt, 1700000000);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = append("INBOX", body);
  ASSERT_TRUE(second) << second.error().to_string();
  auto other = append("Sent", "x");
  ASSERT_TRUE(other);

  const auto* a = first->appended();
  const auto* b = second->appended();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->uid, 1u);
  EXPECT_EQ(b->uid, 2u);
  EXPECT_EQ(a->modseq, 1u);
  EXPECT_EQ(b->modseq, 2u);
  EXPECT_EQ(other->appended()->uid, 1u);
  // The INBOX in any letter case is one mailbox.
  auto lower = append("inbox", "y");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->appended()->uid, 3u);
  // UIDs count per mailbox but modification sequences per account: the first message of "Sent" has
  // UID 1 and sequence 3, after the two INBOX appends.
  EXPECT_EQ(other->appended()->modseq, 3u);
  EXPECT_EQ(a->blob, BlobId::for_bytes(body));
  EXPECT_EQ(a->size, body.size());

  // The counter row holds the next free UID, not the last one used: after UIDs 1, 2 and 3 it reads
  // 4. It is big-endian, while the modification sequence rows are little-endian.
  EXPECT_EQ(get(Keyspace::uid_counter("t1", "a1", "INBOX")), core::be64(4));
  EXPECT_EQ(le(Keyspace::state("t1", "a1", "Email")), 4u);
  EXPECT_EQ(le(Keyspace::message_count("t1", "a1", "INBOX")), 3u);
  // Quota is charged per message, even when messages share a blob: 22 + 22 for the repeated body
  // and 1 each for "x" and "y", 46 in all.
  EXPECT_EQ(le(Keyspace::quota("t1", "a1")), 2 * body.size() + 2);
  // The blob row is a reference count. Two messages hold the same bytes, so it reads 2 although
  // the data row exists once.
  EXPECT_EQ(le(Keyspace::blob(a->blob.bytes())), 2u);
  EXPECT_EQ(get(Keyspace::blob_data(a->blob.bytes())), body);

  EXPECT_EQ(get(Keyspace::message("t1", "a1", "INBOX", 1)),
            encode_message_meta(a->blob, body.size(), 1700000000));
  // With no date given, the time of the append is stored. The five seconds of tolerance cover the
  // time the test takes to get here.
  auto meta2 = decode_message_meta(*get(Keyspace::message("t1", "a1", "INBOX", 2)));
  ASSERT_TRUE(meta2 && meta2->internal_date);
  EXPECT_NEAR(static_cast<double>(*meta2->internal_date), static_cast<double>(now_secs()), 5);
  EXPECT_EQ(get(Keyspace::message_flags("t1", "a1", "INBOX", 1)), "\\Seen $Junk");
  // A message without flags has no flags row at all, rather than one with an empty value.
  EXPECT_FALSE(get(Keyspace::message_flags("t1", "a1", "INBOX", 2)));
  EXPECT_EQ(get(Keyspace::message_modseq("t1", "a1", "INBOX", 2)), core::le64(2));
  // Change rows are keyed by the modification sequence of the append, so sequence 3 leads to UID 1
  // of "Sent".
  EXPECT_EQ(get(Keyspace::email_change("t1", "a1", 2, 0)),
            encode_email_change(kChangeCreated, "INBOX", 2));
  EXPECT_EQ(get(Keyspace::email_change("t1", "a1", 3, 0)),
            encode_email_change(kChangeCreated, "Sent", 1));
  EXPECT_EQ(bus_->count(), 4u);
  // Internal idempotency markers of settled appends are cleared by the next
  // append: only the last one is still there.
  EXPECT_EQ(range(token_prefix()).size(), 1u);
  // No audit id: neither meters nor ledger.
  EXPECT_TRUE(range(Keyspace::tenant_root("t1") + std::string(1, '\0') + "meter").empty());
}

// Settled markers are cleared only by writes of their own account, never
// inside another tenant's transaction; markers left over (a crash, a
// restart) are swept by a later write of their account once they are old.
TEST_F(AppendTest, MarkersAreClearedOnlyByTheirOwnAccount) {
  // Internal markers begin with the byte 1. Caller tokens must be printable ASCII, so the two
  // kinds cannot collide and this prefix finds the internal ones alone.
  const std::string mine = Keyspace::append_token("t1", "a1", std::string_view("\x01", 1));
  const std::string theirs = Keyspace::append_token("t2", "a1", std::string_view("\x01", 1));
  auto mine_now = [&] { return range(mine); };
  auto theirs_now = [&] { return range(theirs); };

  ASSERT_TRUE(append("INBOX", "one"));
  ASSERT_EQ(mine_now().size(), 1u);
  const std::string first = mine_now().front().key;
  // Each append of "t2" clears the marker its predecessor left, so one remains there after three,
  // while the marker of "t1" must not be touched.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append("INBOX", "other", {}, std::nullopt, std::nullopt, std::nullopt, "t2"));
  EXPECT_EQ(mine_now().size(), 1u);
  EXPECT_EQ(mine_now().front().key, first);
  EXPECT_EQ(theirs_now().size(), 1u);
  ASSERT_TRUE(append("INBOX", "two"));
  ASSERT_EQ(mine_now().size(), 1u);
  // The count alone would also be 1 if the second append had left the old marker and written none;
  // comparing the keys shows that the old one was replaced.
  EXPECT_NE(mine_now().front().key, first);

  // Left-over markers: two days old goes, an hour old stays.
  const std::uint64_t now = now_secs();
  // The marker key embeds its time, which is how a later write can judge its age. These two rows
  // bound the sweep limit from both sides: 3600 seconds must survive and 172800 must not.
  const std::string stale = Keyspace::append_token("t1", "a1", detail::internal_marker_at(now - 2 * 86400) + "00");
  const std::string recent = Keyspace::append_token("t1", "a1", detail::internal_marker_at(now - 3600) + "00");
  // Written straight to the database, so the store has not seen these markers settle and can only
  // find them by reading the account's rows.
  ASSERT_TRUE(testing::run_sync(testing::write_rows(
      db_, {{stale, encode_append_token_value("INBOX", 1)}, {recent, encode_append_token_value("INBOX", 2)}})));
  ASSERT_TRUE(append("INBOX", "three"));
  EXPECT_FALSE(get(stale));
  EXPECT_TRUE(get(recent));
  EXPECT_EQ(mine_now().size(), 2u);  // the recent leftover and the last append's own
}

TEST_F(AppendTest, TokenMakesTheAppendIdempotent) {
  auto first = append("INBOX", "one", {}, "tok-1");
  ASSERT_TRUE(first && first->appended());
  // Mailbox, body and flags all differ from the first call. The token alone decides, and the
  // answer names the place of the first message, not the one asked for now.
  auto again = append("Archive", "two", {"\\Seen"}, "tok-1");
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_TRUE(again->existing());
  EXPECT_EQ(*again->existing(), (AppendOutcome::Existing{1, "INBOX"}));
  EXPECT_EQ(le(Keyspace::state("t1", "a1", "Email")), 1u);
  // Still the 3 bytes of "one": the repeated append charges nothing, takes no UID in "Archive" and
  // publishes no event.
  EXPECT_EQ(le(Keyspace::quota("t1", "a1")), 3u);
  EXPECT_FALSE(get(Keyspace::uid_counter("t1", "a1", "Archive")));
  EXPECT_EQ(bus_->count(), 1u);
  // The record keeps the mailbox and UID, which is all that is needed to answer a repeated append
  // without reading the message.
  EXPECT_EQ(get(Keyspace::append_token("t1", "a1", "tok-1")),
            encode_append_token_value("INBOX", 1));
}

TEST_F(AppendTest, UndecodableTokenRecordIsCorruption) {
  testing::run_sync([](kv::Database db) -> asio::awaitable<void> {
    auto r = co_await db.run([](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      // The token contains a quote on purpose: it is printable and so passes the token check, and
      // the error text must then show it escaped. The value "xx" is not a valid token record.
      tr.set(Keyspace::append_token("t1", "a1", "bad\"tok"), "xx");
      co_return kv::Result<void>{};
    });
    EXPECT_TRUE(r);
  }(db_));
  // A damaged record must stop the append. Treating it as absent would store the message again,
  // and treating it as present would need a UID that cannot be read.
  auto r = append("INBOX", "x", {}, "bad\"tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "corruption detected: append token \"bad\\\"tok\" has an undecodable value");
}

TEST_F(AppendTest, RefusesBadTokensFlagsAndKeyTexts) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::string> token;
    std::string mailbox;
    std::string text;  // empty: accepted
  };
  // The limits are tested on both sides where it matters: 200 characters pass and 201 fail. An
  // empty token is an error, unlike an absent one, which merely means no idempotency. The mailbox
  // with a zero byte needs its explicit length of 6, as the literal would otherwise end after
  // "IN".
  const std::vector<Case> cases = {
      {{}, std::string(200, 'x'), "INBOX", ""},
      {{}, std::string(201, 'x'), "INBOX", "invalid argument: append token length 201 (allowed 1..=200)"},
      {{}, std::string(), "INBOX", "invalid argument: append token length 0 (allowed 1..=200)"},
      {{}, std::string("a b"), "INBOX", "invalid argument: append token must be printable ASCII without spaces"},
      {{"bad flag"}, std::nullopt, "INBOX", "invalid argument: bad flag: \"bad flag\""},
      {std::vector<std::string>(65, "f"), std::nullopt, "INBOX", "invalid argument: too many flags: 65 (max 64)"},
      {{}, std::nullopt, std::string("IN\0BOX", 6), "invalid argument: mailbox must not contain a zero byte"},
  };
  for (const Case& c : cases) {
    auto r = append(c.mailbox, "body", c.flags, c.token);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  // Only the 200-character token was accepted, so a state of 1 shows that the refused cases left
  // no trace.
  EXPECT_EQ(le(Keyspace::state("t1", "a1", "Email")), 1u);
}

TEST_F(AppendTest, AuditIdMetersTheDeliveryAndStampsTheLedger) {
  // Taken before the append, so that together with the clock read afterwards it encloses the time
  // stamped into the ledger.
  const std::uint64_t before = now_secs();
  auto r = append("INBOX", "12345", {}, std::nullopt, "acc-1");
  ASSERT_TRUE(r);
  const std::uint64_t day = meter::today();
  // The audit id is what turns metering on: the same append without one writes no meter rows. Here
  // it counts one message and the five bytes of "12345".
  EXPECT_EQ(le(Keyspace::meter("t1", "msgs_in", day)), 1u);
  EXPECT_EQ(le(Keyspace::meter("t1", "bytes_in", day)), 5u);
  auto ledger = decode_audit(*get(Keyspace::audit("acc-1")));
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->state, kAuditDelivered);
  EXPECT_GE(ledger->number, before);
  EXPECT_LE(ledger->number, now_secs());
}

TEST_F(AppendTest, FencedTenantStoresNothing) {
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<AppendFence>()));
  auto r = append("INBOX", "x", {}, std::nullopt, std::nullopt, std::nullopt, "paused");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Policy);
  // The refusal is temporary, in line with its 4xx reply code, so a sender may try again once the
  // fence is lifted.
  EXPECT_FALSE(r.error().permanent());
  EXPECT_EQ(r.error().to_string(), "451 4.3.2 mailbox temporarily unavailable, try later");
  // The UID counter is written by any append that stores a message, so its absence shows that the
  // fence stopped this one before it took effect.
  EXPECT_FALSE(get(Keyspace::uid_counter("paused", "a1", "INBOX")));
}

// ---- Stored form ---------------------------------------------------------------

TEST_F(AppendTest, BodiesUpToTheThresholdStayInlineLargerOnesGoToTheObjectStore) {
  // The two sizes lie on either side of the fixture's inline limit, which is inclusive: 90000
  // bytes stay in the database and 90001 go to the object store.
  const std::string at(90000, 'a');
  const std::string over(90001, 'b');
  auto in = append("INBOX", at);
  auto out = append("INBOX", over);
  ASSERT_TRUE(in && out);
  const BlobId in_id = in->appended()->blob;
  const BlobId out_id = out->appended()->blob;
  EXPECT_EQ(get(Keyspace::blob_data(in_id.bytes())), at);
  EXPECT_FALSE(get(Keyspace::blob_data(out_id.bytes())));
  auto object = testing::run_sync(blobs_->get(out_id));
  ASSERT_TRUE(object) << object.error().to_string();
  EXPECT_EQ(*object, over);

  // Threshold 0 keeps nothing inline, not even an empty body.
  Store plain(db_, blobs_);
  auto prepared = testing::run_sync(plain.prepare_stored("t1", "a1", ""));
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->inline_body);
  EXPECT_EQ(prepared->blob, BlobId::for_bytes(""));
  // The fixture's store has a limit above zero, so an empty body counts as inline: the pointer is
  // set and refers to an empty string. Code must test the pointer, not the length, to learn where
  // the bytes are.
  auto empty = testing::run_sync(store_.prepare_stored("t1", "a1", ""));
  ASSERT_TRUE(empty && empty->inline_body);
  EXPECT_EQ(*empty->inline_body, "");
}

TEST_F(AppendTest, AtRestTransformDecidesTheStoredBytes) {
  struct Case {
    TestAtRest::Mode mode;
    std::string stored;  // empty: refused
    std::string text;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {TestAtRest::Mode::Keep, "raw message", "", false},
      {TestAtRest::Mode::Replace, "sealed", "", false},
      {TestAtRest::Mode::RefuseTemporary, "", "encryption keys unavailable, try again later", false},
      {TestAtRest::Mode::RefusePermanent, "", "no key", true},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that a transform is never installed over the one before it.
    Store s(db_, blobs_);
    // Without an inline limit the body would go to the object store and inline_body, compared
    // below, would be null.
    s.with_inline_max(1000);
    ASSERT_TRUE(s.install_at_rest(std::make_shared<TestAtRest>(c.mode)));
    auto p = testing::run_sync(s.prepare_stored("t1", "a1", "raw message"));
    if (c.stored.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind(), StoreError::Kind::Policy);
      EXPECT_EQ(p.error().to_string(), c.text);
      EXPECT_EQ(p.error().permanent(), c.permanent);
    } else {
      ASSERT_TRUE(p);
      // Identity and size follow the stored bytes, not the delivered ones: under Replace the blob
      // is that of "sealed" with size 6, although 11 bytes came in.
      EXPECT_EQ(p->blob, BlobId::for_bytes(c.stored));
      EXPECT_EQ(p->size, c.stored.size());
      EXPECT_EQ(*p->inline_body, c.stored);
    }
  }
}

// ---- Bodies left behind --------------------------------------------------------

TEST_F(AppendTest, ObjectsOfFailedOrExistingAppendsAreQueuedForCollection) {
  // A known grace period makes the due times in the queue rows predictable.
  store_.set_blob_gc_grace_secs(3600);
  // An existing token: the second body was written to the object store but
  // nothing references it.
  ASSERT_TRUE(append("INBOX", std::string(100000, 'x'), {}, "tok"));
  // Above the inline limit, so the object is stored before the transaction runs. By the time the
  // token is found to exist, the bytes are already there and have to be queued for removal.
  const std::string unused(100000, 'y');
  auto again = append("INBOX", unused, {}, "tok");
  ASSERT_TRUE(again && again->existing());
  // A transaction that cannot commit (a key beyond the size limit).
  const std::string failed(100000, 'z');
  // FoundationDB limits a key to 10,000 bytes, and the mailbox name alone exceeds that. The body
  // is distinct so that its object can be told apart in the queue.
  auto r = append(std::string(10001, 'm'), failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Fdb);

  std::set<BlobId> queued;
  for (const auto& row : range(Keyspace::blob_gc_prefix())) {
    // A queue key ends with the 32 raw bytes of the blob id, and the eight bytes after the prefix
    // are the due time in big-endian, which makes the queue sort by time.
    auto id = BlobId::from_raw(std::string_view(row.key).substr(row.key.size() - 32));
    ASSERT_TRUE(id);
    queued.insert(*id);
    auto due = core::get_be64(std::string_view(row.key).substr(Keyspace::blob_gc_prefix().size()));
    // Due 3600 seconds after queueing; the 100 seconds of slack allow for the time that has passed
    // since.
    EXPECT_GE(*due, now_secs() + 3500);
  }
  // Exact equality matters: the first body, of 'x', is referenced by a message and must not be
  // queued.
  EXPECT_EQ(queued, (std::set<BlobId>{BlobId::for_bytes(unused), BlobId::for_bytes(failed)}));
}

// ---- Unknown commit results ----------------------------------------------------

TEST_F(AppendTest, UnknownCommitResultNeverStoresTwice) {
  for (kv::CommitFault fault :
       {kv::CommitFault::unknown_after_apply, kv::CommitFault::unknown_before_apply}) {
    // One mailbox per fault, so both rounds expect the same numbers: UID 1, count 1 and next UID
    // 2.
    const std::string mailbox = fault == kv::CommitFault::unknown_after_apply ? "A" : "B";
    db_.inject_commit_fault(fault);
    auto r = append(mailbox, "body");
    ASSERT_TRUE(r) << r.error().to_string();
    // If a rerun finds that its own first attempt was committed, it must still report Appended;
    // Existing is for a token that an earlier append has used.
    ASSERT_TRUE(r->appended());
    EXPECT_EQ(r->appended()->uid, 1u);
    EXPECT_EQ(le(Keyspace::message_count("t1", "a1", mailbox)), 1u);
    // Had the body been stored by both attempts, the count would be 2 and the next UID 3.
    EXPECT_EQ(get(Keyspace::uid_counter("t1", "a1", mailbox)), core::be64(2));
    EXPECT_EQ(get(Keyspace::message_modseq("t1", "a1", mailbox, 1)),
              core::le64(r->appended()->modseq));
  }
  EXPECT_EQ(le(Keyspace::state("t1", "a1", "Email")), 2u);
  // Two messages of four bytes, one for each fault.
  EXPECT_EQ(le(Keyspace::quota("t1", "a1")), 8u);
  EXPECT_EQ(range(Keyspace::email_change_prefix("t1", "a1")).size(), 2u);
  EXPECT_LE(range(token_prefix()).size(), 1u);

  // Delivery goes the same way, and reports the state after its one commit.
  db_.inject_commit_fault(kv::CommitFault::unknown_after_apply);
  auto d = deliver("A", "again", {}, "acc-9");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->uid, 2u);
  // The two appends above raised the state to 2 and this delivery adds one. A second application
  // would show as 4.
  EXPECT_EQ(d->email_state, 3u);
  EXPECT_EQ(le(Keyspace::message_count("t1", "a1", "A")), 2u);
  // The earlier appends carried no audit id, so the meter holds this delivery alone.
  EXPECT_EQ(le(Keyspace::meter("t1", "msgs_in", meter::today())), 1u);
  EXPECT_LE(range(token_prefix()).size(), 1u);
}

// ---- Delivery and the ledger ---------------------------------------------------

TEST_F(AppendTest, DeliveryReportsTheStateAfterItsCommit) {
  auto first = deliver("INBOX", "m1", {"\\Seen"});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->uid, 1u);
  EXPECT_EQ(first->email_state, 1u);
  EXPECT_EQ(first->size, 2u);
  EXPECT_EQ(first->blob_id, BlobId::for_bytes("m1"));
  // The same bytes again: a second message, no deduplication.
  auto second = testing::run_sync([](Store s) -> asio::awaitable<std::expected<DeliveredMessage, StoreError>> {
    // The second delivery takes the entry point without flags, to show that both advance the same
    // UID and state counters.
    co_return co_await s.deliver_accounted("t1", "a1", "INBOX", "m1", std::nullopt);
  }(store_));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->uid, 2u);
  EXPECT_EQ(second->email_state, 2u);
  EXPECT_FALSE(get(Keyspace::message_flags("t1", "a1", "INBOX", 2)));
  // Two messages but one copy of the bytes: the blob row counts both references.
  EXPECT_EQ(le(Keyspace::blob(first->blob_id.bytes())), 2u);
}

TEST_F(AppendTest, SetAuditStateKeepsTheStoredTime) {
  // Writes ledger rows past the store, since damaged values cannot be produced through
  // set_audit_state.
  auto set_raw = [&](std::string id, std::string value) {
    testing::run_sync([](kv::Database db, std::string id, std::string value) -> asio::awaitable<void> {
      // Capturing by reference is sound here: the enclosing coroutine waits for run to finish, and
      // `id` and `value` live in its frame until then.
      auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        tr.set(Keyspace::audit(id), value);
        co_return kv::Result<void>{};
      });
      EXPECT_TRUE(r);
    }(db_, std::move(id), std::move(value)));
  };
  auto set_state = [&](std::string id, std::uint8_t state) {
    return testing::run_sync(store_.set_audit_state(std::move(id), state));
  };
  set_raw("accepted", encode_audit(kAuditQueued, 777));
  set_raw("short", "12345");
  // The first byte of the record is the state. It is overwritten with 7 so that the row holds an
  // invalid state whatever encode_audit makes of that argument.
  set_raw("badstate", encode_audit(7, 5).replace(0, 1, "\x07"));
  set_raw("delivered", encode_audit(kAuditDelivered, 42));

  struct Case {
    std::string id;
    std::uint8_t state;
    AuditState expect;
  };
  // A readable record keeps its number, 777 or 42, whatever the new state; a missing or
  // undecodable one is replaced and gets 0. The last case goes from delivered back to queued, so
  // no order of states is enforced.
  const std::vector<Case> cases = {
      {"missing", kAuditBounced, {kAuditBounced, 0}},
      {"accepted", kAuditDelivered, {kAuditDelivered, 777}},
      {"short", kAuditQuarantined, {kAuditQuarantined, 0}},
      {"badstate", kAuditDelivered, {kAuditDelivered, 0}},
      {"delivered", kAuditQueued, {kAuditQueued, 42}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_state(c.id, c.state)) << c.id;
    auto stored = decode_audit(*get(Keyspace::audit(c.id)));
    ASSERT_TRUE(stored) << c.id;
    EXPECT_EQ(*stored, c.expect) << c.id;
  }
  // An unknown state is refused as an invalid argument before it can produce a record that
  // decode_audit would reject.
  auto bad = set_state("x", 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Invalid);
}

// ---- Threading -----------------------------------------------------------------

TEST_F(AppendTest, ThreadLinksAreWrittenInTheAppendTransaction) {
  store_.set_threads(ThreadMode::On);
  auto first = append("INBOX", "Message-ID: <a@example.org>\r\nSubject: a\r\n\r\nbody\r\n");
  auto reply = append("Sent",
                      "Message-ID: <b@example.org>\r\nIn-Reply-To: <a@example.org>\r\n\r\nre\r\n");
  auto lone = append("INBOX", "Message-ID: <c@example.org>\r\n\r\nother\r\n");
  ASSERT_TRUE(first && reply && lone);
  // A thread is named after its first message, as "T", mailbox, colon and UID. The reply in "Sent"
  // therefore carries the name from INBOX, and the message without a reference starts "TINBOX:2".
  EXPECT_EQ(get(Keyspace::message_thread("t1", "a1", "INBOX", 1)), "TINBOX:1");
  EXPECT_EQ(get(Keyspace::message_thread("t1", "a1", "Sent", 1)), "TINBOX:1");
  EXPECT_EQ(get(Keyspace::message_thread("t1", "a1", "INBOX", 2)), "TINBOX:2");

  // Threading off writes no thread key.
  store_.set_threads(ThreadMode::Off);
  // UID 3 has a Message-ID like the others, so the missing thread row can only come from the mode.
  ASSERT_TRUE(append("INBOX", "Message-ID: <d@example.org>\r\n\r\nx\r\n"));
  EXPECT_FALSE(get(Keyspace::message_thread("t1", "a1", "INBOX", 3)));
}

// ---- Concurrency ---------------------------------------------------------------

TEST_F(AppendTest, ConcurrentDeliveriesKeepUidsCountsQuotaAndChangeLogExact) {
  constexpr int kTasks = 8;
  constexpr int kPerTask = 25;
  const std::vector<std::string> mailboxes = {"INBOX", "Lists", "Archive"};
  // The counters are not tied to this test's store, so the check below compares against this
  // starting value rather than zero.
  const kv::RetryCounts retries_before = kv::retry_counts();
  {
    net::Runtime& rt = runtime_;
    std::atomic<int> failures{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
      // The closure is a temporary that is gone long before its coroutine ends, so it captures
      // nothing; the parameters live on in the coroutine frame. `failures` is passed by reference
      // and stays valid because all futures are waited for inside this block.
      done.push_back(asio::co_spawn(
          rt.executor(),
          [](Store s, int t, std::vector<std::string> boxes,
             std::atomic<int>& failures) -> asio::awaitable<void> {
            for (int i = 0; i < kPerTask; ++i) {
              const std::string body = "message " + std::to_string(t) + "/" + std::to_string(i);
              // Every task rotates through the three mailboxes from its own offset, so tasks meet
              // in the same mailbox. The audit ids stay distinct because `i` is far below 1000.
              auto r = co_await s.deliver_flagged("t1", "a1", boxes[(t + i) % boxes.size()], body,
                                                  {}, "acc-" + std::to_string(t * 1000 + i));
              if (!r) failures++;
            }
          }(store_, t, mailboxes, failures),
          asio::use_future));
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(failures.load(), 0);
  }
  // The appends of the account took turns, so none of them conflicted with
  // another and ran again.
  EXPECT_EQ(kv::retry_counts().conflicts, retries_before.conflicts);

  const std::uint64_t total = kTasks * kPerTask;
  std::uint64_t bytes = 0;
  // The bodies differ in length, so the expected quota is summed up: "message 0/9" has 11 bytes
  // and "message 0/10" has 12, which gives 2320 in all.
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kPerTask; ++i)
      bytes += ("message " + std::to_string(t) + "/" + std::to_string(i)).size();

  std::uint64_t messages = 0;
  std::set<std::uint64_t> modseqs;
  for (const std::string& box : mailboxes) {
    auto rows = range(Keyspace::message_uid_prefix("t1", "a1", box));
    const std::uint64_t count = le(Keyspace::message_count("t1", "a1", box));
    EXPECT_EQ(rows.size(), count) << box;
    // UIDs 1..count, each once.
    for (std::size_t k = 0; k < rows.size(); ++k) {
      // Rows come back in key order, so comparing row k with UID k + 1 rules out gaps as well as
      // repeats.
      EXPECT_EQ(rows[k].key, Keyspace::message("t1", "a1", box, k + 1));
      modseqs.insert(le(Keyspace::message_modseq("t1", "a1", box, k + 1)));
    }
    EXPECT_EQ(get(Keyspace::uid_counter("t1", "a1", box)), core::be64(count + 1));
    messages += count;
  }
  EXPECT_EQ(messages, total);
  // 200 distinct sequences with lowest 1 and highest 200 leave no room for a gap.
  EXPECT_EQ(modseqs.size(), total);
  EXPECT_EQ(*modseqs.begin(), 1u);
  EXPECT_EQ(*modseqs.rbegin(), total);
  EXPECT_EQ(le(Keyspace::state("t1", "a1", "Email")), total);
  EXPECT_EQ(le(Keyspace::quota("t1", "a1")), bytes);
  EXPECT_EQ(le(Keyspace::meter("t1", "msgs_in", meter::today())), total);

  // Every message appears in the change log exactly once.
  std::set<std::pair<std::string, std::uint64_t>> changed;
  auto log = range(Keyspace::email_change_prefix("t1", "a1"));
  EXPECT_EQ(log.size(), total);
  for (const auto& row : log) {
    auto c = decode_email_change(row.value);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, kChangeCreated);
    // insert reports false for a pair seen before, so an entry logged twice fails here even if
    // another one were missing and the total still matched.
    EXPECT_TRUE(changed.insert({c->mailbox, c->uid}).second);
  }
  // The bound is the number of tasks, not of messages: markers must not pile up over the 200
  // deliveries.
  EXPECT_LE(range(token_prefix()).size(), static_cast<std::size_t>(kTasks));
}

// Another writer's appends, reduced to what they do to the counters: take
// the next UID and raise the "Email" state, each in one transaction. Gives
// the modification sequences it took in `taken`; counts failures and
// repeated values in `failures`. A conflict is retried at once, without the
// retry loop's back-off, so that its commits keep landing among those of
// the deliveries in turn instead of waiting until they are done.
asio::awaitable<void> take_uids_elsewhere(kv::Database db, std::string uid_key, std::string state_key, int count,
                                          std::set<std::uint64_t>& taken, std::atomic<int>& failures) {
  for (int i = 0; i < count; ++i) {
    std::optional<std::uint64_t> modseq;
    for (int attempt = 0; attempt < 100000 && !modseq; ++attempt) {
      kv::Transaction tr = db.create_transaction();
      // The add comes before the read, so the value read back already includes it. That value is
      // the modification sequence taken: a state of 5 is read as 6.
      tr.atomic_add(state_key, std::int64_t{1});
      std::vector<std::string> keys{uid_key, state_key};
      auto got = co_await tr.get_many(std::move(keys));
      if (got) {
        const auto& values = *got;
        // No counter row yet means that UID 1 is next, the same convention as the store's own,
        // whose row holds the next free UID.
        const std::uint64_t uid = values[0] ? core::get_be64(*values[0]).value_or(0) : 1;
        tr.set(uid_key, core::be64(uid + 1));
        auto committed = co_await tr.commit();
        if (committed) {
          // Recorded only after the commit succeeded. A sequence from an attempt that lost a
          // conflict belongs to another writer.
          modseq = core::le_counter(values[1].value_or(""));
          break;
        }
        if (!committed.error().retryable()) break;
      } else if (!got.error().retryable()) {
        break;
      }
    }
    // Counts both ways to fail: no commit succeeded, or this task was given the same sequence
    // twice. Repeats between tasks are found by the caller, which merges the sets.
    if (!modseq || !taken.insert(*modseq).second) failures++;
  }
}

// Deliveries in turn read where the one before them committed; a writer the
// turns do not know of (another process) changing the UID counter and the
// state in between must make such an attempt conflict and read again, never
// let it reuse a UID or a modification sequence.
TEST_F(AppendTest, DeliveriesInTurnStayExactBesideAWriterElsewhere) {
  constexpr int kTasks = 6;
  constexpr int kPerTask = 30;
  constexpr int kForeignTasks = 3;
  constexpr int kForeign = 60;  // in all
  const std::string uid_key = Keyspace::uid_counter("t1", "a1", "INBOX");
  const std::string state_key = Keyspace::state("t1", "a1", "Email");
  std::vector<std::future<void>> done;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        runtime_.executor(),
        [](Store s, int t, std::atomic<int>& failures) -> asio::awaitable<void> {
          for (int i = 0; i < kPerTask; ++i) {
            auto r = co_await s.deliver_flagged("t1", "a1", "INBOX", "m " + std::to_string(t * 100 + i), {},
                                                std::nullopt);
            if (!r) failures++;
          }
        }(store_, t, failures),
        asio::use_future));
  }
  // The other writers take UIDs and raise the state, as their own appends
  // would; the modification sequences they took are kept to compare.
  std::vector<std::set<std::uint64_t>> foreign(kForeignTasks);
  for (auto& taken : foreign)
    done.push_back(asio::co_spawn(runtime_.executor(),
                                  take_uids_elsewhere(db_, uid_key, state_key, kForeign / kForeignTasks, taken,
                                                      failures),
                                  asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::uint64_t> foreign_modseqs;
  for (const auto& taken : foreign) foreign_modseqs.insert(taken.begin(), taken.end());
  // Merging would shrink the total if two foreign writers had taken the same sequence, so 60 shows
  // that all were distinct.
  EXPECT_EQ(foreign_modseqs.size(), static_cast<std::size_t>(kForeign));

  const std::uint64_t delivered = kTasks * kPerTask;
  const std::uint64_t total = delivered + kForeign;
  auto rows = range(Keyspace::message_uid_prefix("t1", "a1", "INBOX"));
  EXPECT_EQ(rows.size(), delivered);  // a reused UID would have overwritten a message
  EXPECT_EQ(le(Keyspace::message_count("t1", "a1", "INBOX")), delivered);
  // The counter moves for both kinds of writer: 180 deliveries and 60 foreign UIDs make 240, so
  // 241 is next. The foreign UIDs have no message row and remain as gaps.
  EXPECT_EQ(get(uid_key), core::be64(total + 1));
  EXPECT_EQ(le(state_key), total);
  // Maps each possible message key to its UID, so the rows can be identified without decoding
  // their keys.
  std::map<std::string, std::uint64_t> uid_of;
  for (std::uint64_t uid = 1; uid <= total; ++uid) uid_of[Keyspace::message("t1", "a1", "INBOX", uid)] = uid;
  // Starts from the foreign sequences, so a delivery that reused one of them fails its insert just
  // as a repeat among deliveries does.
  std::set<std::uint64_t> modseqs = foreign_modseqs;
  for (const auto& row : rows) {
    ASSERT_TRUE(uid_of.contains(row.key));
    const std::uint64_t uid = uid_of[row.key];
    EXPECT_TRUE(modseqs.insert(le(Keyspace::message_modseq("t1", "a1", "INBOX", uid))).second) << uid;
  }
  EXPECT_EQ(modseqs.size(), total);
  // The foreign writers touch only the two counters and log no change, hence the deliveries alone
  // are counted.
  EXPECT_EQ(range(Keyspace::email_change_prefix("t1", "a1")).size(), delivered);
}

// ---- Spans ------------------------------------------------------------------------

TEST_F(AppendTest, AppendDeliveryAndFetchAreTracedWithTheirFields) {
  struct Collect final : core::trace::SpanExporter {
    void submit(core::trace::SpanData span) noexcept override {
      // Spans may end on runtime threads, so the list is guarded here and again when the test
      // reads it.
      std::lock_guard lock(mu);
      spans.push_back(std::move(span));
    }
    std::mutex mu;
    std::vector<core::trace::SpanData> spans;
  } out;
  // The exporter is installed as a bare pointer to a local, so it has to be removed before the
  // test returns.
  core::trace::install_exporter(&out);
  const std::string body = "Subject: traced\r\n\r\nbody\r\n";
  auto appended = append("INBOX", body);
  auto fetched = testing::run_sync([](Store s, std::uint64_t uid)
                              -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
    // The uid argument falls back to 0 when the append failed, since its result is not checked
    // until the exporter is removed.
    co_return co_await s.fetch("t1", "a1", "INBOX", uid);
  }(store_, appended && appended->appended() ? appended->appended()->uid : 0));
  auto refused = append(std::string("INBOX") + char(0) + "bad", body);
  auto delivered = testing::run_sync(store_.deliver_accounted("t1", "a1", "INBOX", body, std::nullopt));
  // Must come before the assertions below: a failing ASSERT returns from the test at once and
  // would leave the tracer pointing at a destroyed object.
  core::trace::install_exporter(nullptr);
  ASSERT_TRUE(appended && appended->appended());
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_FALSE(refused);
  ASSERT_TRUE(delivered);

  std::lock_guard lock(out.mu);
  auto text = [](const core::trace::SpanData& s) {
    std::map<std::string, std::string> m;
    for (const auto& a : s.attributes)
      m[a.key] = a.kind == core::trace::SpanAttribute::Kind::integer ? std::to_string(a.integer) : a.text;
    return m;
  };
  // Spans arrive as they end: the steps of an operation before the operation.
  std::vector<std::string> names;
  for (const auto& s : out.spans) names.push_back(s.name);
  // The refused append contributes a lone "store.append" after the fetch: it was turned away
  // before planning, so it has no child spans. The checks below index this list: 0 to 2 the
  // append, 3 the fetch, 4 the refusal, 5 to 7 the delivery.
  EXPECT_EQ(names, (std::vector<std::string>{"atrest.plan", "kv.delivery_txn", "store.append",
                                             "store.fetch", "store.append", "atrest.plan",
                                             "kv.delivery_txn", "store.deliver"}));
  // Fatal on purpose, as the code below indexes up to 7.
  ASSERT_EQ(out.spans.size(), 8u);
  const std::map<std::string, std::string> fields{
      {"tenant", "t1"}, {"account", "a1"}, {"mailbox", "INBOX"}, {"size", std::to_string(body.size())}};
  const auto& append_span = out.spans[2];
  // Whole maps are compared, so an extra attribute fails as well as a missing one.
  EXPECT_EQ(text(append_span), fields);
  EXPECT_FALSE(append_span.error);
  // The planning and the transaction are children of the append, in its trace.
  for (int i : {0, 1}) {
    EXPECT_EQ(out.spans[i].parent_span_id, append_span.context.span_id) << out.spans[i].name;
    EXPECT_EQ(out.spans[i].context.trace_id, append_span.context.trace_id) << out.spans[i].name;
  }
  // Nothing encloses the append, so it is the root of its trace and its parent id is all zeros.
  EXPECT_EQ(append_span.parent_span_id, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(text(out.spans[3]).at("uid"), std::to_string(appended->appended()->uid));
  // A refused append is a failed span carrying the refusal.
  EXPECT_TRUE(out.spans[4].error);
  EXPECT_EQ(out.spans[4].error_message, refused.error().to_string());
  // A delivery is one span with the same fields, its transaction nested in it.
  const auto& deliver_span = out.spans[7];
  EXPECT_EQ(text(deliver_span), fields);
  EXPECT_EQ(out.spans[6].parent_span_id, deliver_span.context.span_id);
  EXPECT_EQ(out.spans[5].parent_span_id, deliver_span.context.span_id);
}

}  // namespace
}  // namespace mirvak::store
