#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/wait_all.hpp"
#include "net/runtime.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store {
namespace {

namespace asio = boost::asio;
using testing::StoreTest;
using testing::TenantFence;
using testing::ok;

// An object store that counts reads and holds what it is given.
class CountingBlobs : public BlobStore {
 public:
  asio::awaitable<std::expected<void, StoreError>> ensure_bucket() override { co_return std::expected<void, StoreError>{}; }
  asio::awaitable<std::expected<BlobId, StoreError>> put(std::string bytes) override {
    BlobId id = BlobId::for_bytes(bytes);
    objects[id] = std::move(bytes);
    co_return id;
  }
  asio::awaitable<std::expected<std::string, StoreError>> get(BlobId id) override {
    ++gets;
    auto it = objects.find(id);
    if (it == objects.end()) co_return std::unexpected(StoreError::blob("service error"));
    if (BlobId::for_bytes(it->second) != id)
      co_return std::unexpected(StoreError::corruption("blob sha256 " + id.hex()));
    co_return it->second;
  }
  asio::awaitable<std::expected<void, StoreError>> delete_object(BlobId id) override {
    objects.erase(id);
    co_return std::expected<void, StoreError>{};
  }
  std::map<BlobId, std::string> objects;
  int gets = 0;
};

class MessageReads : public StoreTest {
 protected:
  MessageReads() : blobs_(std::make_shared<CountingBlobs>()), with_blobs_(db_, blobs_) {}

  // A message record (and optionally its inline body) in mailbox M of t/a.
  void message(std::uint64_t uid, std::string_view body, bool inline_body,
               std::optional<std::uint64_t> date = std::nullopt, const std::string& mailbox = "M") {
    BlobId id = BlobId::for_bytes(body);
    std::vector<std::pair<std::string, std::string>> rows{
        {Keyspace::message("t", "a", mailbox, uid), encode_message_meta(id, body.size(), date)}};
    if (inline_body) rows.emplace_back(Keyspace::blob_data(detail_raw(id)), std::string(body));
    else blobs_->objects[id] = std::string(body);
    put(rows);
  }
  static std::span<const std::uint8_t, 32> detail_raw(const BlobId& id) {
    return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(id.raw().data()), 32);
  }

  std::shared_ptr<CountingBlobs> blobs_;
  Store with_blobs_;
};

TEST_F(MessageReads, ListUidsIsAscendingAndOnlyMessages) {
  for (std::uint64_t uid : {3ull, 1ull, 2ull, (1ull << 63) + 5, 1ull << 63})
    put({{Keyspace::message("t", "a", "M", uid), std::string(40, 'x')}});
  put({{Keyspace::uid_counter("t", "a", "M"), core::be64(9)},
       {Keyspace::message_count("t", "a", "M"), core::le64(3)},
       {Keyspace::message_flags("t", "a", "M", 7), "\\Seen"},
       {Keyspace::message("t", "a", "M2", 4), std::string(40, 'x')}});
  auto uids = run(store_.list_uids("t", "a", "M"));
  ASSERT_TRUE(uids);
  EXPECT_EQ(*uids, (std::vector<std::uint64_t>{1, 2, 3, 1ull << 63, (1ull << 63) + 5}));
  EXPECT_TRUE(run(store_.list_uids("t", "a", "Empty"))->empty());
}

TEST_F(MessageReads, ListUidsDescGivesTheNewestOfOneMailbox) {
  for (std::uint64_t uid : {3ull, 1ull, 2ull, 1ull << 63})
    put({{Keyspace::message("t", "a", "M", uid), std::string(40, 'x')}});
  put({{Keyspace::message_flags("t", "a", "M", 7), "\\Seen"},
       {Keyspace::message("t", "a", "M2", 4), std::string(40, 'x')},
       {Keyspace::message("t", "a", "L", 9), std::string(40, 'x')}});
  EXPECT_EQ(*run(store_.list_uids_desc("t", "a", "M", 2)), (std::vector<std::uint64_t>{1ull << 63, 3}));
  EXPECT_EQ(*run(store_.list_uids_desc("t", "a", "M", 100)), (std::vector<std::uint64_t>{1ull << 63, 3, 2, 1}));
  EXPECT_EQ(*run(store_.list_uids_desc("t", "a", "M", 0)), (std::vector<std::uint64_t>{1ull << 63}));
  EXPECT_TRUE(run(store_.list_uids_desc("t", "a", "Empty", 5))->empty());
}

TEST_F(MessageReads, FetchInlineAndFromObjects) {
  message(1, "inline body", true);
  message(2, "object body", false);
  message(3, "", true);
  EXPECT_EQ(ok(run(with_blobs_.fetch("t", "a", "M", 1))), std::optional<std::string>("inline body"));
  EXPECT_EQ(blobs_->gets, 0) << "an inline body needs no object-store request";
  EXPECT_EQ(ok(run(with_blobs_.fetch("t", "a", "M", 3))), std::optional<std::string>(""));
  EXPECT_EQ(ok(run(with_blobs_.fetch("t", "a", "M", 2))), std::optional<std::string>("object body"));
  EXPECT_EQ(blobs_->gets, 1);
  EXPECT_EQ(ok(run(with_blobs_.fetch("t", "a", "M", 99))), std::optional<std::string>());

  // A body in neither place is the object store's failure.
  put({{Keyspace::message("t", "a", "M", 4), encode_message_meta(BlobId::for_bytes("lost"), 4, {})}});
  EXPECT_EQ(run(with_blobs_.fetch("t", "a", "M", 4)).error().to_string(), "blob: service error");

  // An inline body that no longer matches names the id from the metadata.
  BlobId id = BlobId::for_bytes("original");
  put({{Keyspace::message("t", "a", "M", 5), encode_message_meta(id, 8, {})},
       {Keyspace::blob_data(detail_raw(id)), "tampered"}});
  EXPECT_EQ(run(with_blobs_.fetch("t", "a", "M", 5)).error().to_string(),
            "corruption detected: inline blob sha256 " + id.hex());
  // An empty inline value under another id is a mismatch too.
  BlobId other = BlobId::for_bytes("x");
  put({{Keyspace::message("t", "a", "M", 6), encode_message_meta(other, 1, {})},
       {Keyspace::blob_data(detail_raw(other)), ""}});
  EXPECT_EQ(run(with_blobs_.fetch("t", "a", "M", 6)).error().kind(), StoreError::Kind::Corruption);

  // Short metadata: "corrupt message meta", with or without the inline read.
  put({{Keyspace::message("t", "a", "M", 7), encode_message_meta(BlobId::for_bytes("inline body"), 1, {}).substr(0, 35)},
       {Keyspace::message("t", "a", "M", 8), std::string(10, 'x')}});
  EXPECT_EQ(run(with_blobs_.fetch("t", "a", "M", 7)).error().to_string(), "fdb: corrupt message meta");
  EXPECT_EQ(run(with_blobs_.fetch("t", "a", "M", 8)).error().to_string(), "fdb: corrupt message meta");
}

// The batch read answers each message as the single read does: inline and
// object-store bodies, absent messages, and each kind of failure, which stays
// that message's own.
TEST_F(MessageReads, FetchManyGivesWhatFetchGives) {
  message(1, "inline body", true);
  message(2, "object body", false);
  message(3, "", true);
  put({{Keyspace::message("t", "a", "M", 4), encode_message_meta(BlobId::for_bytes("lost"), 4, {})}});
  BlobId id = BlobId::for_bytes("original");
  put({{Keyspace::message("t", "a", "M", 5), encode_message_meta(id, 8, {})},
       {Keyspace::blob_data(detail_raw(id)), "tampered"}});
  put({{Keyspace::message("t", "a", "M", 8), std::string(10, 'x')}});
  message(9, "second object", false);
  const std::vector<std::uint64_t> uids{9, 1, 2, 3, 4, 5, 8, 99, 2};
  for (Store* s : {&with_blobs_, &store_}) {
    auto many = run(s->fetch_many("t", "a", "M", uids));
    ASSERT_TRUE(many) << many.error().to_string();
    ASSERT_EQ(many->size(), uids.size());
    for (std::size_t i = 0; i < uids.size(); ++i) {
      auto one = run(s->fetch("t", "a", "M", uids[i]));
      const auto& got = (*many)[i];
      ASSERT_EQ(got.has_value(), one.has_value()) << "uid " << uids[i];
      if (one) EXPECT_EQ(*got, *one) << "uid " << uids[i];
      else EXPECT_EQ(got.error().to_string(), one.error().to_string()) << "uid " << uids[i];
    }
  }
  EXPECT_EQ(ok(run(with_blobs_.fetch_many("t", "a", "M", {}))).size(), 0u);
  std::vector<std::uint64_t> too_many(Store::kMaxFetchBatch + 1, 1);
  auto big = run(with_blobs_.fetch_many("t", "a", "M", too_many));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), StoreError::Kind::Invalid);
}

// With bounds the batch read leaves unread each body of at least whole_max
// octets and each that would take the bodies read past total_max (an empty
// result, marked); the others are what the plain read gives, and a missing
// message stays missing; the sizes of those left are given. The bodies left
// are those a single read gives.
TEST_F(MessageReads, FetchManyLeavesBodiesPastItsBoundsUnread) {
  message(1, std::string(40, 'a'), true);
  message(2, std::string(300, 'b'), false);  // past whole_max
  message(3, std::string(50, 'c'), false);
  message(4, std::string(30, 'd'), true);    // past the total: 40 + 50 + 30 > 100
  message(5, std::string(10, 'e'), true);    // still within it
  Store::FetchBounds bounds{200, 100, {}, {}};
  auto many = ok(run(with_blobs_.fetch_many("t", "a", "M", {1, 2, 3, 99, 4, 5}, false, false, &bounds)));
  ASSERT_EQ(many.size(), 6u);
  EXPECT_EQ(bounds.left, (std::vector<bool>{false, true, false, false, true, false}));
  EXPECT_EQ(bounds.left_size, (std::vector<std::uint64_t>{0, 300, 0, 0, 30, 0}));
  EXPECT_EQ(*many[0], std::optional<std::string>(std::string(40, 'a')));
  EXPECT_EQ(*many[1], std::optional<std::string>(std::string()));
  EXPECT_EQ(*many[2], std::optional<std::string>(std::string(50, 'c')));
  EXPECT_EQ(*many[3], std::optional<std::string>());
  EXPECT_EQ(*many[4], std::optional<std::string>(std::string()));
  EXPECT_EQ(*many[5], std::optional<std::string>(std::string(10, 'e')));
  // Read on their own, piece by piece, they are whole.
  for (std::uint64_t uid : {2u, 4u}) {
    auto opened = ok(run(with_blobs_.open_message_body("t", "a", "M", uid)));
    ASSERT_TRUE(opened);
    std::string whole;
    for (;;) {
      auto piece = ok(run((*opened)->next()));
      if (piece.empty()) break;
      whole += piece;
    }
    EXPECT_EQ(std::optional<std::string>(whole), ok(run(with_blobs_.fetch("t", "a", "M", uid))));
  }
  EXPECT_FALSE(ok(run(with_blobs_.open_message_body("t", "a", "M", 99))));
}

// A body is checked against its name at every read: by its digest the first
// time, then by the fingerprint of the bytes that passed; other bytes
// stored under the name later (of the same length or not) are found at
// once by the single, the batch and the blob read and by a scan, and the
// right bytes put back are served again.
TEST_F(MessageReads, ABodyChangedAfterItsFirstReadIsStillCaught) {
  const std::string body(5000, 'b');
  const BlobId id = BlobId::for_bytes(body);
  message(1, body, true);
  message(2, body, true);  // the same body under another UID
  auto fetch_one = [&] { return run(with_blobs_.fetch("t", "a", "M", 1)); };
  auto fetch_batch = [&] { return run(with_blobs_.fetch_many("t", "a", "M", {2, 1})); };
  auto fetch_blob = [&] { return run(with_blobs_.fetch_blobs({id})); };
  // A scan checks as the others do (and leaves the name to be remembered
  // by them).
  auto fetch_scan = [&] { return run(with_blobs_.fetch_many("t", "a", "M", {1}, /*scan=*/true)); };
  // Bodies kept in the block cache are checked the same, and a body
  // written after it holds them is the one read.
  auto fetch_cached = [&] {
    return run(with_blobs_.fetch_many("t", "a", "M", {1, 2}, /*scan=*/false, /*cache_bodies=*/true));
  };
  EXPECT_EQ(*ok(fetch_scan())[0], std::optional<std::string>(body));
  for (int round = 0; round < 2; ++round) {  // the second: the name is remembered
    EXPECT_EQ(ok(fetch_one()), std::optional<std::string>(body));
    auto many = ok(fetch_batch());
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(*many[0], std::optional<std::string>(body));
    EXPECT_EQ(*many[1], std::optional<std::string>(body));
    EXPECT_EQ(*ok(fetch_blob())[0], std::optional<std::string>(body));
    auto cached = ok(fetch_cached());
    ASSERT_EQ(cached.size(), 2u);
    EXPECT_EQ(*cached[0], std::optional<std::string>(body));
    EXPECT_EQ(*cached[1], std::optional<std::string>(body));
  }
  std::string flipped = body;
  flipped[4321] ^= 1;
  std::string swapped = body;  // two words of the same lane exchanged
  swapped.replace(0, 8, "abcdefgh");
  swapped.replace(32, 8, "ijklmnop");
  std::string swapped_back = body;
  swapped_back.replace(0, 8, "ijklmnop");
  swapped_back.replace(32, 8, "abcdefgh");
  for (const std::string& other : {flipped, body.substr(1), body + "x", std::string(), swapped, swapped_back}) {
    put({{Keyspace::blob_data(detail_raw(id)), other}});
    const std::string why = "corruption detected: inline blob sha256 " + id.hex();
    EXPECT_EQ(fetch_one().error().to_string(), why) << other.size();
    auto many = ok(fetch_batch());
    EXPECT_EQ(many[0].error().to_string(), why);
    EXPECT_EQ(many[1].error().to_string(), why);
    EXPECT_EQ(ok(fetch_blob())[0].error().to_string(), why);
    EXPECT_EQ(ok(fetch_scan())[0].error().to_string(), why);
    auto cached = ok(fetch_cached());
    EXPECT_EQ(cached[0].error().to_string(), why);
    EXPECT_EQ(cached[1].error().to_string(), why);
  }
  put({{Keyspace::blob_data(detail_raw(id)), body}});
  EXPECT_EQ(ok(fetch_one()), std::optional<std::string>(body));
  forget_verified_bytes();
  EXPECT_EQ(ok(fetch_one()), std::optional<std::string>(body));
}

// The fingerprint tells apart bytes that differ anywhere, in any lane or
// the tail, and bytes that differ only in length.
TEST(BytesFingerprint, DiffersWhereTheBytesDo) {
  std::string base(77, '\0');
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 7 + 3);
  const BytesFingerprint print = fingerprint_of(base);
  EXPECT_EQ(print, fingerprint_of(std::string(base)));
  for (std::size_t i = 0; i < base.size(); ++i) {
    std::string other = base;
    other[i] ^= 0x20;
    EXPECT_NE(fingerprint_of(other), print) << i;
  }
  EXPECT_NE(fingerprint_of(base.substr(0, 76)), print);
  EXPECT_NE(fingerprint_of(base + '\0'), print);
  EXPECT_NE(fingerprint_of(""), fingerprint_of(std::string(1, '\0')));
}


// The read by blob ids answers each message's blob as fetch does, the
// record aside: inline and object-store bodies, a blob in neither place,
// a tampered inline body.
TEST_F(MessageReads, FetchBlobsGivesWhatFetchGives) {
  message(1, "inline body", true);
  message(2, "object body", false);
  message(3, "", true);
  put({{Keyspace::message("t", "a", "M", 4), encode_message_meta(BlobId::for_bytes("lost"), 4, {})}});
  BlobId id = BlobId::for_bytes("original");
  put({{Keyspace::message("t", "a", "M", 5), encode_message_meta(id, 8, {})},
       {Keyspace::blob_data(detail_raw(id)), "tampered"}});
  message(9, "second object", false);
  const std::vector<std::uint64_t> uids{9, 1, 2, 3, 4, 5, 2};
  for (Store* s : {&with_blobs_, &store_}) {
    std::vector<BlobId> blobs;
    for (auto uid : uids) blobs.push_back(ok(run(s->message_record("t", "a", "M", uid)))->blob);
    auto got = run(s->fetch_blobs(blobs));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), uids.size());
    for (std::size_t i = 0; i < uids.size(); ++i) {
      auto one = run(s->fetch("t", "a", "M", uids[i]));
      const auto& blob = (*got)[i];
      ASSERT_EQ(blob.has_value(), one.has_value()) << "uid " << uids[i];
      if (one) EXPECT_EQ(*blob, *one) << "uid " << uids[i];
      else EXPECT_EQ(blob.error().to_string(), one.error().to_string()) << "uid " << uids[i];
    }
  }
  EXPECT_EQ(ok(run(with_blobs_.fetch_blobs({}))).size(), 0u);
  auto big = run(with_blobs_.fetch_blobs(std::vector<BlobId>(Store::kMaxFetchBatch + 1, id)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), StoreError::Kind::Invalid);
}

TEST_F(MessageReads, RecordsSizesAndRows) {
  BlobId id = BlobId::for_bytes("b");
  put({{Keyspace::message("t", "a", "INBOX", 5), encode_message_meta(id, 500, {})},
       {Keyspace::message("t", "a", "INBOX", 7), encode_message_meta(id, 700, 1700000000)},
       {Keyspace::message("t", "a", "INBOX", 8), std::string(39, 'x')},
       {Keyspace::message_flags("t", "a", "INBOX", 5), "  \\Seen   \\Flagged  "},
       {Keyspace::message_flags("t", "a", "INBOX", 7), ""},
       {Keyspace::message_thread("t", "a", "INBOX", 5), "T1\xFF"}});
  // The INBOX in any letter case reads the same records.
  EXPECT_EQ(ok(run(store_.message_size("t", "a", "inbox", 7))), std::optional<std::uint64_t>(700));
  EXPECT_EQ(ok(run(store_.message_size("t", "a", "INBOX", 8))), std::optional<std::uint64_t>());
  EXPECT_EQ(ok(run(store_.message_size("t", "a", "INBOX", 9))), std::optional<std::uint64_t>());
  auto rec = run(store_.message_record("t", "a", "INBOX", 7));
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->internal_date, 1700000000u);
  EXPECT_EQ((*run(store_.message_record("t", "a", "INBOX", 5)))->internal_date, std::nullopt);
  EXPECT_EQ(run(store_.message_record("t", "a", "INBOX", 8)).error().to_string(),
            "corruption detected: message meta for INBOX:8 is 39 bytes");
  EXPECT_EQ(ok(run(store_.message_record("t", "a", "INBOX", 9))), std::optional<MessageMeta>());

  auto batch = run(store_.message_records_batch("t", "a", "INBOX", {5, 9, 7, 8, 5}));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 5u);
  ASSERT_TRUE((*batch)[0]);
  EXPECT_EQ((*batch)[0]->flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ((*batch)[0]->meta.size, 500u);
  EXPECT_EQ((*batch)[0]->thread_id, std::nullopt) << "threading is off";
  EXPECT_FALSE((*batch)[1]);
  ASSERT_TRUE((*batch)[2]);
  EXPECT_TRUE((*batch)[2]->flags.empty());
  EXPECT_FALSE((*batch)[3]) << "undecodable metadata gives an absent entry";
  EXPECT_EQ((*batch)[4], (*batch)[0]);
  EXPECT_TRUE(run(store_.message_records_batch("t", "a", "INBOX", {}))->empty());

  for (ThreadMode mode : {ThreadMode::Off, ThreadMode::Index, ThreadMode::On}) {
    Store s(db_, nullptr);
    s.set_threads(mode);
    auto row = run(s.message_row("t", "a", "INBOX", 5));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->thread_id, mode == ThreadMode::On ? std::optional<std::string>("T1\xEF\xBF\xBD")
                                                        : std::nullopt);
    EXPECT_EQ((*run(s.message_row("t", "a", "INBOX", 7)))->thread_id, std::nullopt);
    EXPECT_EQ(ok(run(s.thread_of("t", "a", "INBOX", 5))),
              mode == ThreadMode::On ? std::optional<std::string>("T1\xEF\xBF\xBD") : std::nullopt);
  }
  EXPECT_EQ(ok(run(store_.message_row("t", "a", "INBOX", 9))), std::optional<MessageRow>());
}

class Flags : public MessageReads {};

TEST_F(Flags, SetFlagsWritesSequenceAndChangeLog) {
  message(1, "one", true);
  message(2, "two", true);
  auto first = run(store_.set_flags("t", "a", "M", {"\\Seen", "kw"}, 1));
  ASSERT_TRUE(first && *first);
  auto second = run(store_.set_flags("t", "a", "M", {}, 2));
  ASSERT_TRUE(second && *second);
  EXPECT_LT(**first, **second);
  EXPECT_EQ(get(Keyspace::message_flags("t", "a", "M", 1)), "\\Seen kw");
  EXPECT_EQ(get(Keyspace::message_flags("t", "a", "M", 2)), "");
  EXPECT_EQ(run(store_.get_flags("t", "a", "M", 1)), (std::vector<std::string>{"\\Seen", "kw"}));
  EXPECT_TRUE(run(store_.get_flags("t", "a", "M", 2))->empty());
  EXPECT_TRUE(run(store_.get_flags("t", "a", "M", 3))->empty());
  EXPECT_EQ(get(Keyspace::message_modseq("t", "a", "M", 2)), core::le64(**second));
  EXPECT_EQ(run(store_.get_modseq("t", "a", "M", 2)), **second);
  EXPECT_EQ(run(store_.email_state("t", "a")), **second);

  auto changes = below(Keyspace::email_change_prefix("t", "a"));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].key, Keyspace::email_change("t", "a", **second, 0));
  EXPECT_EQ(decode_email_change(changes[1].value), (EmailChange{"M", kChangeUpdated, 2}));
  EXPECT_EQ(bus_->count(), 2u);
}

TEST_F(Flags, UpdateFlagsReadsChecksAndWritesInOneStep) {
  message(1, "one", true);
  auto base = run(store_.set_flags("t", "a", "M", {"\\Seen"}, 1));
  ASSERT_TRUE(base && *base);
  using O = Store::FlagUpdate::Outcome;
  auto add_flagged = [](const std::vector<std::string>& now) -> std::optional<std::vector<std::string>> {
    auto next = now;
    next.push_back("\\Flagged");
    return next;
  };
  // Changed since the client's value: nothing is written.
  auto conflict = run(store_.update_flags("t", "a", "M", 1, add_flagged, **base - 1));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->outcome, O::Conflict);
  EXPECT_EQ(conflict->modseq, **base);
  EXPECT_EQ(conflict->flags, (std::vector<std::string>{"\\Seen"}));
  auto written = run(store_.update_flags("t", "a", "M", 1, add_flagged, **base));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->outcome, O::Written);
  EXPECT_GT(written->modseq, **base);
  EXPECT_EQ(written->flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(run(store_.get_flags("t", "a", "M", 1)), written->flags);
  EXPECT_EQ(run(store_.get_modseq("t", "a", "M", 1)), written->modseq);
  auto kept = run(store_.update_flags(
      "t", "a", "M", 1, [](const std::vector<std::string>&) { return std::optional<std::vector<std::string>>(); }));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->outcome, O::Kept);
  EXPECT_EQ(kept->modseq, written->modseq);
  auto missing = run(store_.update_flags("t", "a", "M", 9, add_flagged));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->outcome, O::Missing);
  EXPECT_EQ(bus_->count(), 2u);
}

TEST_F(Flags, NoRecordsForAMessageThatDoesNotExist) {
  auto r = run(store_.set_flags("t", "a", "M", {"\\Seen"}, 42));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(below(Keyspace::account("t", "a")).empty());
  EXPECT_EQ(bus_->count(), 0u);
  EXPECT_FALSE(run(store_.mailbox_exists("t", "a", "M")).value());
}

// A list whose stored form would exceed the engine's value limit is refused
// before the transaction: nothing written, no sequence spent, no notice.
TEST_F(Flags, OversizedListIsRefusedAtTheCall) {
  message(1, "one", true);
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("keyword-number-" + std::to_string(i) + "-xxxxxxxxxxxxx");
  auto r = run(store_.set_flags("t", "a", "M", many, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
  EXPECT_TRUE(r.error().to_string().find("flag list too long") != std::string::npos) << r.error().to_string();
  EXPECT_FALSE(get(Keyspace::message_flags("t", "a", "M", 1)));
  EXPECT_EQ(state("t", "a"), 0u);
  EXPECT_EQ(bus_->count(), 0u);
  // A list just inside the limit is stored.
  std::vector<std::string> fits{std::string(100000, 'k')};
  auto stored = run(store_.set_flags("t", "a", "M", fits, 1));
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().to_string());
  EXPECT_EQ(get(Keyspace::message_flags("t", "a", "M", 1))->size(), 100000u);
}

TEST_F(Flags, FenceRefusesBeforeAnything) {
  message(1, "one", true);
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<TenantFence>(std::vector<std::string>{"t"})));
  auto r = run(store_.set_flags("t", "a", "M", {"\\Seen"}, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Policy);
  EXPECT_FALSE(get(Keyspace::message_flags("t", "a", "M", 1)));
  EXPECT_EQ(state("t", "a"), 0u);
}

// Many writers change flags of one account at once, on several threads: every
// committed change has its own sequence and its own change-log entry, and the
// state counter ends at the number of changes.
TEST_F(Flags, ConcurrentWritersNeverShareASequence) {
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  for (std::uint64_t uid = 1; uid <= kWriters; ++uid) message(uid, "m" + std::to_string(uid), true);
  net::Runtime rt(2);
  std::vector<std::future<std::vector<std::uint64_t>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    auto body = [](Store s, std::uint64_t uid) -> asio::awaitable<std::vector<std::uint64_t>> {
      std::vector<std::uint64_t> seqs;
      for (int i = 0; i < kEach; ++i) {
        // Even rounds first write to a mailbox without the message: no record,
        // no sequence.
        std::vector<std::string> one(1, "kw" + std::to_string(i));
        auto r = co_await s.set_flags("t", "a", i % 2 ? "M" : "m", std::move(one), uid);
        if (r && *r) seqs.push_back(**r);
        std::vector<std::string> two{"\\Seen", "x" + std::to_string(i)};
        auto again = co_await s.set_flags("t", "a", "M", std::move(two), uid);
        if (again && *again) seqs.push_back(**again);
      }
      co_return seqs;
    };
    writers.push_back(asio::co_spawn(rt.executor(), body(store_, w + 1), asio::use_future));
  }
  std::set<std::uint64_t> all;
  std::size_t total = 0;
  for (auto& f : writers) {
    auto seqs = f.get();
    // Each writer's own changes come out in increasing order.
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    total += seqs.size();
    all.insert(seqs.begin(), seqs.end());
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kWriters * (kEach + kEach / 2)));
  EXPECT_EQ(all.size(), total) << "two changes shared a modification sequence";
  EXPECT_EQ(state("t", "a"), total);
  auto changes = below(Keyspace::email_change_prefix("t", "a"));
  EXPECT_EQ(changes.size(), total);
  for (std::uint64_t uid = 1; uid <= kWriters; ++uid)
    EXPECT_EQ(run(store_.get_flags("t", "a", "M", uid)),
              (std::vector<std::string>{"\\Seen", "x" + std::to_string(kEach - 1)}));
}

// One transaction for a set: each message's outcome is that of
// update_flags, the written ones get consecutive sequences in the order
// given (and a change each), and nothing else is touched.
TEST_F(Flags, UpdateFlagsManyDecidesPerMessageAndWritesInOrder) {
  for (std::uint64_t uid : {1, 2, 3, 5, 6}) message(uid, "m" + std::to_string(uid), true);
  auto s1 = run(store_.set_flags("t", "a", "M", {"\\Seen"}, 1));
  auto s6 = run(store_.set_flags("t", "a", "M", {"kw"}, 6));
  auto s3 = run(store_.set_flags("t", "a", "M", {"\\Flagged"}, 3));
  ASSERT_TRUE(s1 && *s1 && s6 && *s6 && s3 && *s3);
  const std::uint64_t since = **s6;  // message 3 changed after it
  const auto before = bus_->count();
  using O = Store::FlagUpdate::Outcome;
  // Adds \Flagged; a message that has it is kept as it is.
  auto add_flagged = [](const std::vector<std::string>& now) -> std::optional<std::vector<std::string>> {
    if (std::find(now.begin(), now.end(), "\\Flagged") != now.end()) return std::nullopt;
    auto next = now;
    next.push_back("\\Flagged");
    return next;
  };
  auto r = run(store_.update_flags_many("t", "a", "M", {6, 1, 3, 4, 2, 5}, add_flagged, since));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 6u);
  const auto& u = *r;
  EXPECT_EQ(u[0].outcome, O::Written);
  EXPECT_EQ(u[0].flags, (std::vector<std::string>{"kw", "\\Flagged"}));
  EXPECT_EQ(u[1].outcome, O::Written);
  EXPECT_EQ(u[1].flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(u[2].outcome, O::Conflict);
  EXPECT_EQ(u[2].modseq, **s3);
  EXPECT_EQ(u[2].flags, (std::vector<std::string>{"\\Flagged"}));
  EXPECT_EQ(u[3].outcome, O::Missing);
  EXPECT_EQ(u[4].outcome, O::Written);
  EXPECT_EQ(u[5].outcome, O::Written);
  const std::uint64_t base = **s3;
  EXPECT_EQ(u[0].modseq, base + 1);
  EXPECT_EQ(u[1].modseq, base + 2);
  EXPECT_EQ(u[4].modseq, base + 3);
  EXPECT_EQ(u[5].modseq, base + 4);
  EXPECT_EQ(state("t", "a"), base + 4);
  for (std::size_t i : {0u, 1u, 4u, 5u}) {
    const std::uint64_t uid = std::vector<std::uint64_t>{6, 1, 3, 4, 2, 5}[i];
    EXPECT_EQ(run(store_.get_flags("t", "a", "M", uid)), u[i].flags);
    EXPECT_EQ(run(store_.get_modseq("t", "a", "M", uid)), u[i].modseq);
    auto change = get(Keyspace::email_change("t", "a", u[i].modseq, 0));
    ASSERT_TRUE(change);
    EXPECT_EQ(decode_email_change(*change), (EmailChange{"M", kChangeUpdated, uid}));
  }
  EXPECT_EQ(run(store_.get_flags("t", "a", "M", 3)), (std::vector<std::string>{"\\Flagged"}));
  EXPECT_FALSE(get(Keyspace::message_flags("t", "a", "M", 4)));
  EXPECT_EQ(below(Keyspace::email_change_prefix("t", "a")).size(), 3u + 4u);
  EXPECT_EQ(bus_->count(), before + 1) << "one notice per transaction";

  // Nothing to write: no sequence taken, no notice.
  auto again = run(store_.update_flags_many("t", "a", "M", {1, 2, 9}, add_flagged));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].outcome, O::Kept);
  EXPECT_EQ((*again)[0].modseq, u[1].modseq);
  EXPECT_EQ((*again)[2].outcome, O::Missing);
  EXPECT_EQ(state("t", "a"), base + 4);
  EXPECT_EQ(bus_->count(), before + 1);

  // Over the bound, or a list the engine would refuse: nothing written.
  std::vector<std::uint64_t> many(Store::kMaxFlagBatch + 1);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i + 1;
  auto big = run(store_.update_flags_many("t", "a", "M", many, add_flagged));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), StoreError::Kind::Invalid);
  auto huge = run(store_.update_flags_many(
      "t", "a", "M", {5, 6}, [](const std::vector<std::string>& now) -> std::optional<std::vector<std::string>> {
        if (!now.empty() && now.front() == "kw") return std::vector<std::string>{std::string(kv::kMaxValueBytes + 1, 'k')};
        return std::vector<std::string>{"x"};
      }));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), StoreError::Kind::Invalid);
  EXPECT_EQ(run(store_.get_flags("t", "a", "M", 5)), u[5].flags);
  EXPECT_EQ(state("t", "a"), base + 4);

  ASSERT_TRUE(store_.install_write_fence(std::make_shared<TenantFence>(std::vector<std::string>{"t"})));
  auto fenced = run(store_.update_flags_many("t", "a", "M", {1}, add_flagged));
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().kind(), StoreError::Kind::Policy);
}

// A set of ascending UIDs close together is read and written by ranges;
// the outcomes, flags, sequences and changes are those of the same set given
// out of order (read key by key), a message inside the range that was not
// asked for is left alone, and so is the neighbouring mailbox.
TEST_F(Flags, UpdateFlagsManyByRangesMatchesKeyByKey) {
  using O = Store::FlagUpdate::Outcome;
  auto add_flagged = [](const std::vector<std::string>& now) -> std::optional<std::vector<std::string>> {
    if (std::find(now.begin(), now.end(), "\\Flagged") != now.end()) return std::nullopt;
    auto next = now;
    next.push_back("\\Flagged");
    return next;
  };
  struct Case {
    std::string mailbox;
    std::vector<std::uint64_t> uids;
  };
  // Message 4 does not exist, 7 exists but is not asked for, 3 changed after
  // the UNCHANGEDSINCE value and 1 already has the flag.
  const std::vector<Case> cases{{"M", {6, 1, 3, 4, 2, 5, 8}}, {"N", {1, 2, 3, 4, 5, 6, 8}}};
  std::map<std::string, std::map<std::uint64_t, Store::FlagUpdate>> by_mailbox;
  for (const auto& c : cases) {
    for (std::uint64_t uid : {1, 2, 3, 5, 6, 7, 8}) message(uid, "m" + std::to_string(uid), true, std::nullopt, c.mailbox);
    ASSERT_TRUE(run(store_.set_flags("t", "a", c.mailbox, {"\\Flagged"}, 1)));
    ASSERT_TRUE(run(store_.set_flags("t", "a", c.mailbox, {"kw"}, 7)));
    auto since = run(store_.set_flags("t", "a", c.mailbox, {"kw"}, 6));
    ASSERT_TRUE(since && *since);
    ASSERT_TRUE(run(store_.set_flags("t", "a", c.mailbox, {"\\Seen"}, 3)));
    const std::uint64_t base = state("t", "a");
    auto r = run(store_.update_flags_many("t", "a", c.mailbox, c.uids, add_flagged, **since));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), c.uids.size());
    auto& got = by_mailbox[c.mailbox];
    for (std::size_t i = 0; i < c.uids.size(); ++i) got[c.uids[i]] = (*r)[i];
    EXPECT_EQ(got[1].outcome, O::Kept) << c.mailbox;
    EXPECT_EQ(got[3].outcome, O::Conflict) << c.mailbox;
    EXPECT_EQ(got[3].flags, (std::vector<std::string>{"\\Seen"}));
    EXPECT_EQ(got[4].outcome, O::Missing) << c.mailbox;
    std::vector<std::uint64_t> seqs;
    for (std::size_t i = 0; i < c.uids.size(); ++i) {
      const std::uint64_t uid = c.uids[i];
      const auto& u = (*r)[i];
      if (uid == 1 || uid == 3 || uid == 4) continue;
      EXPECT_EQ(u.outcome, O::Written) << c.mailbox << " " << uid;
      seqs.push_back(u.modseq);
      EXPECT_EQ(run(store_.get_flags("t", "a", c.mailbox, uid)), u.flags);
      EXPECT_EQ(run(store_.get_modseq("t", "a", c.mailbox, uid)), u.modseq);
      auto change = get(Keyspace::email_change("t", "a", u.modseq, 0));
      ASSERT_TRUE(change);
      EXPECT_EQ(decode_email_change(*change), (EmailChange{c.mailbox, kChangeUpdated, uid}));
    }
    // Consecutive sequences in the order given.
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{base + 1, base + 2, base + 3, base + 4}));
    EXPECT_EQ(state("t", "a"), base + 4);
    EXPECT_EQ(run(store_.get_flags("t", "a", c.mailbox, 7)), (std::vector<std::string>{"kw"}));
  }
  for (std::uint64_t uid : {1, 2, 3, 4, 5, 6, 8}) {
    EXPECT_EQ(by_mailbox["M"][uid].outcome, by_mailbox["N"][uid].outcome) << uid;
    EXPECT_EQ(by_mailbox["M"][uid].flags, by_mailbox["N"][uid].flags) << uid;
  }
}

// A flag write over a range conflicts with every other writer of the
// messages it wrote: concurrent range and single-message writers adding
// flags of their own never lose one another's.
TEST_F(Flags, RangeFlagWritesLoseNoConcurrentUpdate) {
  constexpr std::uint64_t kMessages = 40;
  constexpr int kRounds = 12;
  for (std::uint64_t uid = 1; uid <= kMessages; ++uid) message(uid, "m" + std::to_string(uid), true);
  net::Runtime rt(3);
  auto adder = [](std::string flag) {
    return [flag](const std::vector<std::string>& now) -> std::optional<std::vector<std::string>> {
      auto next = now;
      next.push_back(flag);
      return next;
    };
  };
  // Two range writers over overlapping halves, and one writer of single
  // messages inside both.
  auto ranged = [&](Store s, std::string name, std::uint64_t from, std::uint64_t to) -> asio::awaitable<int> {
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) {
      std::vector<std::uint64_t> uids;
      for (auto u = from; u <= to; ++u) uids.push_back(u);
      auto r = co_await s.update_flags_many("t", "a", "M", std::move(uids), adder(name + std::to_string(i)));
      if (!r) ++failed;
    }
    co_return failed;
  };
  auto single = [&](Store s) -> asio::awaitable<int> {
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await s.update_flags("t", "a", "M", 5 + 2 * static_cast<std::uint64_t>(i), adder("s"));
      if (!r) ++failed;
    }
    co_return failed;
  };
  auto a = asio::co_spawn(rt.executor(), ranged(store_, "a", 1, 30), asio::use_future);
  auto b = asio::co_spawn(rt.executor(), ranged(store_, "b", 3, kMessages), asio::use_future);
  auto c = asio::co_spawn(rt.executor(), single(store_), asio::use_future);
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  EXPECT_EQ(c.get(), 0);
  for (std::uint64_t uid = 1; uid <= kMessages; ++uid) {
    auto flags = run(store_.get_flags("t", "a", "M", uid));
    ASSERT_TRUE(flags);
    std::set<std::string> have(flags->begin(), flags->end());
    std::size_t want = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (uid <= 30) {
        EXPECT_TRUE(have.count("a" + std::to_string(i))) << uid << " lost a" << i;
        ++want;
      }
      if (uid >= 3) {
        EXPECT_TRUE(have.count("b" + std::to_string(i))) << uid << " lost b" << i;
        ++want;
      }
    }
    if (uid >= 5 && uid < 5 + 2 * kRounds && uid % 2 == 1) {
      EXPECT_TRUE(have.count("s")) << uid << " lost its single write";
      ++want;
    }
    EXPECT_EQ(flags->size(), want) << uid;
  }
}

// The batch read gives what the one-message reads give, whether it reads
// ranges (UIDs close together) or single keys (UIDs far apart), and never a
// neighbouring mailbox's rows.
TEST_F(MessageReads, FetchRowsMatchTheSingleReads) {
  for (std::uint64_t uid : {1, 2, 3, 5, 6, 200}) message(uid, std::string(uid, 'x'), true, 1'700'000'000 + uid);
  message(4, "other mailbox", true, std::nullopt, "M2");
  message(4, "prefix mailbox", true, std::nullopt, "M\x01");
  ASSERT_TRUE(run(store_.set_flags("t", "a", "M", {"\\Seen", "kw"}, 2)));
  ASSERT_TRUE(run(store_.set_flags("t", "a", "M", {"\\Answered"}, 200)));
  ASSERT_TRUE(run(store_.set_flags("t", "a", "M2", {"\\Deleted"}, 4)));
  const std::vector<std::vector<std::uint64_t>> sets{
      {1, 2, 3, 4, 5, 6}, {6, 2, 9}, {1, 200}, {2, 1000, 200}, {4}, {},
      // Newest first, as Email/query lists them: close together (ranges
      // walked from the back), with UIDs not there at either end and in
      // between, and far apart.
      {6, 5, 4, 3, 2, 1}, {9, 6, 3, 1}, {7, 6, 5, 0}, {200, 6, 2}};
  for (const auto& uids : sets) {
    for (bool with_modseq : {true, false}) {
      for (bool with_flags : {true, false}) {
        auto rows = run(store_.message_fetch_rows("t", "a", "M", uids, with_modseq, false, false, with_flags));
        ASSERT_TRUE(rows) << rows.error().to_string();
        ASSERT_EQ(rows->size(), uids.size());
        for (std::size_t i = 0; i < uids.size(); ++i) {
          auto meta = ok(run(store_.message_record("t", "a", "M", uids[i])));
          ASSERT_EQ((*rows)[i].has_value(), meta.has_value()) << "uid " << uids[i];
          if (!meta) continue;
          EXPECT_EQ((*rows)[i]->meta, *meta);
          EXPECT_EQ((*rows)[i]->flags, with_flags ? ok(run(store_.get_flags("t", "a", "M", uids[i])))
                                                  : std::vector<std::string>{});
          EXPECT_EQ((*rows)[i]->modseq, with_modseq ? ok(run(store_.get_modseq("t", "a", "M", uids[i]))) : 0u);
        }
      }
    }
  }
  // A record that does not decode fails the read as message_record does.
  put({{Keyspace::message("t", "a", "M", 3), "short"}});
  for (const auto& uids : {std::vector<std::uint64_t>{1, 3}, std::vector<std::uint64_t>{3, 200}}) {
    auto bad = run(store_.message_fetch_rows("t", "a", "M", uids, false));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), run(store_.message_record("t", "a", "M", 3)).error().to_string());
  }
  std::vector<std::uint64_t> many(Store::kMaxFetchBatch + 1, 1);
  auto big = run(store_.message_fetch_rows("t", "a", "M", many, false));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), StoreError::Kind::Invalid);
}

// The ranges of a fetch, read side by side, end at once (a few rows each,
// read inline), and their completions run on whichever io thread is free:
// many fetches at once on several io threads, whose reads end while their
// caller is still starting the next one or suspending, and whose caller
// then ends its frame at once. Every fetch gives every row.
TEST_F(Flags, SideBySideReadsEndingAtOnceOnOtherThreads) {
  for (std::uint64_t uid = 1; uid <= 6; ++uid) message(uid, "body " + std::to_string(uid), true);
  ASSERT_TRUE(run(store_.set_flags("t", "a", "M", {"\\Seen"}, 2)));
  ASSERT_TRUE(run(store_.thread_members_many("t", "a", {"x", "y", "z"}, 10)));
  std::atomic<int> wrong{0};
  {
    net::Runtime rt(4, 1);
    auto one = [](const Store& st, std::atomic<int>& wrong) -> asio::awaitable<void> {
      const std::vector<std::uint64_t> uids{1, 2, 3, 4, 5, 6};
      for (int round = 0; round < 150; ++round) {
        auto rows = co_await st.message_fetch_rows("t", "a", "M", uids, true, true);
        if (!rows || rows->size() != uids.size()) {
          ++wrong;
          continue;
        }
        for (std::size_t i = 0; i < uids.size(); ++i)
          if (!(*rows)[i] || (*rows)[i]->flags.size() != (i == 1 ? 1u : 0u)) ++wrong;
        std::vector<std::string> threads{"x", "y", "z"};
        auto members = co_await st.thread_members_many("t", "a", std::move(threads), 10);
        if (!members || members->size() != 3) ++wrong;
      }
    };
    auto all = [](const Store& st, std::atomic<int>& wrong,
                  decltype(one) one) -> asio::awaitable<void> {
      std::vector<asio::awaitable<void>> fetches;
      for (int k = 0; k < 16; ++k) fetches.push_back(one(st, wrong));
      co_await core::wait_all(std::move(fetches));
    };
    rt.block_on(all(store_, wrong, one));
    rt.stop();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Flags, CountFlaggedMatchesExactlyAndHonoursTheCap) {
  core::log::Capture capture(core::log::Level::warn);
  const std::string warning = "flag scan hit its cap; unread will be over-reported";
  EXPECT_EQ(run(store_.count_flagged("t", "a", "M", "\\Seen", 1)), 0u);
  EXPECT_EQ(capture.count(warning), 0u);
  EXPECT_EQ(run(store_.count_flagged("t", "a", "M", "\\Seen", 0)), 0u);
  EXPECT_EQ(capture.count(warning), 1u) << "a cap of 0 still reads the first batch, then warns";

  std::vector<std::pair<std::string, std::string>> rows;
  for (std::uint64_t uid = 1; uid <= 5000; ++uid)
    rows.emplace_back(Keyspace::message_flags("t", "a", "M", uid),
                      uid % 2 ? "\\Seen \\Seen kw" : (uid % 3 ? "\\seen" : ""));
  put(rows);
  capture.clear();
  EXPECT_EQ(run(store_.count_flagged("t", "a", "M", "\\Seen", 500000)), 2500u);
  EXPECT_EQ(run(store_.count_flagged("t", "a", "M", "\\seen", 500000)), 1667u);
  EXPECT_EQ(run(store_.count_flagged("t", "a", "INBOX", "\\Seen", 500000)), 0u);
  EXPECT_EQ(capture.count(warning), 0u);
  // The cap is checked between batches: the count is a lower bound.
  auto capped = run(store_.count_flagged("t", "a", "M", "\\Seen", 10));
  ASSERT_TRUE(capped);
  EXPECT_LT(*capped, 2500u);
  EXPECT_GE(*capped, 5u);
  auto events = capture.find(warning);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("mailbox"), "M");
}

class Counters : public MessageReads {};

TEST_F(Counters, MessageCountTrustAndFallback) {
  for (std::uint64_t uid = 1; uid <= 3; ++uid) message(uid, "x", true);
  const auto fallbacks = [] { return core::metrics::MBOX_COUNT_FALLBACKS.value(); };

  // Not trusted: the record is not read, the scan answers, no fallback counted.
  put({{Keyspace::message_count("t", "a", "M"), core::le64(10)}});
  std::uint64_t before = fallbacks();
  EXPECT_EQ(run(store_.message_count("t", "a", "M")), 3u);
  EXPECT_EQ(fallbacks(), before);

  Store trusted(db_, nullptr);
  trusted.set_trust_counts(true);
  EXPECT_EQ(run(trusted.message_count("t", "a", "M")), 10u);
  EXPECT_EQ(fallbacks(), before);

  // Absent: the scan answers and the fallback is counted, without an event.
  core::log::Capture capture(core::log::Level::debug);
  EXPECT_EQ(run(trusted.message_count("t", "a", "N")), 0u);
  EXPECT_EQ(fallbacks(), before + 1);

  // Negative: scan, event, counter; the record is left as it is.
  put({{Keyspace::message_count("t", "a", "M"), core::le64(static_cast<std::uint64_t>(-1))}});
  EXPECT_EQ(run(trusted.message_count("t", "a", "M")), 3u);
  EXPECT_EQ(fallbacks(), before + 2);
  auto events = capture.find("negative mailbox count: drift, falling back to the uid scan");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].field("count"), "-1");
  EXPECT_EQ(*events[0].field("mailbox"), "M");
  EXPECT_EQ(get(Keyspace::message_count("t", "a", "M")), core::le64(static_cast<std::uint64_t>(-1)));

  // A short value counts as none.
  put({{Keyspace::message_count("t", "a", "M"), std::string(4, '\x01')}});
  EXPECT_EQ(run(trusted.message_count("t", "a", "M")), 0u);
}

TEST_F(Counters, UidNextModseqAndState) {
  EXPECT_EQ(run(store_.uidnext("t", "a", "M")), 1u);
  put({{Keyspace::uid_counter("t", "a", "M"), core::be64(2)}});
  EXPECT_EQ(run(store_.uidnext("t", "a", "M")), 2u);
  EXPECT_EQ(run(store_.get_modseq("t", "a", "M", 1)), 0u);
  EXPECT_EQ(run(store_.email_state("t", "a")), 0u);
  put({{Keyspace::message_modseq("t", "a", "M", 1), core::le64(77)},
       {Keyspace::state("t", "a", "Email"), core::le64(78)}});
  EXPECT_EQ(run(store_.get_modseq("t", "a", "M", 1)), 77u);
  EXPECT_EQ(run(store_.email_state("t", "a")), 78u);
}

TEST_F(Counters, VanishedSinceAnswersTheWholeHistory) {
  put({{Keyspace::expunge_log("t", "a", "M", 10), core::be64(7)},
       {Keyspace::expunge_log("t", "a", "M", 11), core::be64(3)},
       {Keyspace::expunge_log("t", "a", "M", 12), core::be64(9)},
       {Keyspace::expunge_log("t", "a", "M", 13), "short"},
       {Keyspace::expunge_log("t", "a", "Other", 14), core::be64(1)}});
  auto since = [&](std::uint64_t s) { return *run(store_.vanished_since("t", "a", "M", s)); };
  EXPECT_EQ(since(0), (std::vector<std::uint64_t>{7, 3, 9}));
  EXPECT_EQ(since(9), (std::vector<std::uint64_t>{7, 3, 9}));
  EXPECT_EQ(since(10), (std::vector<std::uint64_t>{3, 9}));
  EXPECT_TRUE(since(12).empty());
  put({{Keyspace::expunge_log("t", "a", "M", UINT64_MAX), core::be64(5)}});
  EXPECT_EQ(since(UINT64_MAX), std::vector<std::uint64_t>{5});

  // A long history comes back whole.
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::uint64_t s = 100; s < 100 + 20000; ++s)
    rows.emplace_back(Keyspace::expunge_log("t", "a", "Big", s), core::be64(s * 2));
  put(rows);
  auto all = *run(store_.vanished_since("t", "a", "Big", 0));
  ASSERT_EQ(all.size(), 20000u);
  EXPECT_EQ(all.back(), (100 + 19999) * 2);
}

TEST_F(Counters, ThreadMembersAndAliases) {
  put({{Keyspace::thread_member("t", "a", "T", 3, 1, "INBOX"), ""},
       {Keyspace::thread_member("t", "a", "T", -5, 9, "Sent"), ""},
       {Keyspace::thread_member("t", "a", "T", 0, 8, "INBOX"), ""},
       {Keyspace::thread_member("t", "a", "T", 0, 2, "Archive"), ""},
       {Keyspace::thread_member_prefix("t", "a", "T") + core::be64((1ull << 63) + 5) + core::be64(1), ""},
       {Keyspace::thread_member("t", "a", "T", 4, 4, "\xFF"), ""},
       {Keyspace::thread_member("t", "a", "TT", 0, 1, "INBOX"), ""},
       {Keyspace::thread_alias("t", "a", "Old"), "T"}});
  auto members = run(store_.thread_members("t", "a", "T", 100));
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<ThreadMember>{{"Sent", 9}, {"Archive", 2}, {"INBOX", 8}, {"INBOX", 1}}));
  EXPECT_EQ(run(store_.thread_members("t", "a", "T", 0))->size(), 1u);
  EXPECT_TRUE(run(store_.thread_members("t", "a", "Old", 10))->empty());
  EXPECT_EQ(ok(run(store_.thread_alias("t", "a", "Old"))), std::optional<std::string>("T"));
  EXPECT_EQ(ok(run(store_.thread_alias("t", "a", "T"))), std::optional<std::string>());
}

}  // namespace
}  // namespace mirvak::store
