// The DAV store on the embedded engine: the collection metadata text,
// collections and their counters, objects inline and chunked with their
// conditions and change log, and the changes since a sync token.
#include "store/dav/dav.hpp"
#include "store/dav/batch.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ical/time.hpp"

#include <functional>

#include "core/bytes.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::store {
namespace {

using namespace dav;
using testing::ok;

void ok(std::expected<void, StoreError> r) {
  if (!r) throw std::runtime_error("operation failed: " + r.error().to_string());
}

TEST(DavMeta, EncodesWithEscapesAndDropsControls) {
  EXPECT_EQ(encode_collection_meta("Calendar", default_components(), {}),
            R"({"displayName":"Calendar","components":["VEVENT","VTODO","VJOURNAL"],"props":{}})");
  const std::string name = "a\"b\\c\td\ne\rf\x01g";
  const std::string text = encode_collection_meta(name, {"VTODO"}, {{"{x:}k", "v,}\""}});
  EXPECT_EQ(text, R"({"displayName":"a\"b\\c\td\ne\rfg","components":["VTODO"],"props":{"{x:}k":"v,}\""}})");
  auto meta = decode_collection_meta(text);
  EXPECT_EQ(meta.display_name, "a\"b\\c\td\ne\rfg");
  EXPECT_EQ(meta.components, std::vector<std::string>{"VTODO"});
  ASSERT_EQ(meta.props.size(), 1u);
  EXPECT_EQ(meta.props[0], (std::pair<std::string, std::string>{"{x:}k", "v,}\""}));
}

TEST(DavMeta, DecodesMalformedTextToDefaults) {
  struct Case {
    std::string text;
    std::string display;
    std::vector<std::string> components;
    std::size_t props;
  } cases[] = {
      {"{}", "", default_components(), 0},
      {"  My Cal  ", "  My Cal  ", default_components(), 0},
      {"", "", default_components(), 0},
      {R"({"displayName" : "x"})", "", default_components(), 0},
      {R"({"displayName":"never closed)", "", default_components(), 0},
      {R"({"displayName":"x\)", "", default_components(), 0},
      {R"({"components":[]})", "", default_components(), 0},
      {R"({"components":[ "VTODO" , "VEVENT" ]})", "", {"VTODO", "VEVENT"}, 0},
      {R"({"props":{"":"v","a":"1",}})", "", default_components(), 1},
      {R"({"props":{"a":"1","a":"2"}})", "", default_components(), 2},
      {R"({"props":{"a":"1")", "", default_components(), 0},
  };
  for (const auto& c : cases) {
    auto meta = decode_collection_meta(c.text);
    EXPECT_EQ(meta.display_name, c.display) << c.text;
    EXPECT_EQ(meta.components, c.components) << c.text;
    EXPECT_EQ(meta.props.size(), c.props) << c.text;
  }
}

TEST(DavHelpers, HexTagsAndKeySegments) {
  EXPECT_EQ(hex(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(hex(""), "");
  EXPECT_EQ(etag_of(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(tail_segment(std::string("a\0b\0name", 8)), "name");
  EXPECT_EQ(tail_segment("nozero"), std::nullopt);
  EXPECT_EQ(tail_segment(std::string("a\0\xff", 3)), std::nullopt);
  std::string key = std::string("p\0", 2) + "ev.ics" + std::string("\0\0\0\0\1", 5);
  EXPECT_EQ(chunk_key_uid(std::string("p\0", 2), key), "ev.ics");
  EXPECT_EQ(chunk_key_uid("q", key), std::nullopt);
  EXPECT_EQ(chunk_key_uid(std::string("p\0", 2), std::string("p\0abc", 5)), std::nullopt);
}

class DavStoreTest : public testing::StoreTest {
 protected:
  static constexpr const char* T = "t1";
  static constexpr const char* A = "alice@example.com";
  static constexpr DavKind C = DavKind::Calendar;

  void make(const std::string& name) { ok(run(store_.dav_create_collection(T, A, C, name, "Cal"))); }
  PutOutcome put_obj(const std::string& coll, const std::string& name, const std::string& data,
                     WriteCondition cond = WriteCondition::none()) {
    return ok(run(store_.dav_put_object(T, A, C, coll, name, data, cond)));
  }
  std::uint64_t token(const std::string& coll) { return ok(run(store_.dav_sync_token(T, A, C, coll))); }
  std::uint64_t count(const std::string& coll) { return ok(run(store_.dav_object_count(T, A, C, coll))); }
  std::string okey(const std::string& coll, const std::string& name) {
    return Keyspace::dav_object(T, A, "cal", coll, name);
  }
  std::vector<kv::KeyValue> chunks(const std::string& coll, const std::string& name) {
    return below(Keyspace::dav_object_chunk_prefix(T, A, "cal", coll, name));
  }
};

// Every write of either kind that changes what a client sees moves the
// account's "Dav" counter and sends the account's notice; refused or empty
// writes move nothing.
TEST_F(DavStoreTest, EveryChangeMovesTheDavCounter) {
  const std::string key = Keyspace::state(T, A, kDavChangedState);
  auto moved = [&] {
    auto v = get(key);
    return v ? core::le_counter(*v) : 0u;
  };
  struct Step {
    const char* what;
    std::function<void()> run_it;
    std::uint64_t counter;
    std::size_t notices;
  };
  const std::size_t n0 = bus_->count();
  const Step steps[] = {
      {"calendar made", [&] { make("c"); }, 1, 1},
      {"address book made if absent",
       [&] { EXPECT_TRUE(ok(run(store_.dav_create_collection_if_absent(T, A, DavKind::AddressBook, "b", "B", {})))); },
       2, 2},
      {"present: nothing made",
       [&] { EXPECT_FALSE(ok(run(store_.dav_create_collection_if_absent(T, A, DavKind::AddressBook, "b", "B", {})))); },
       2, 2},
      {"object written", [&] { put_obj("c", "a.ics", "A"); }, 3, 3},
      {"renamed", [&] { EXPECT_TRUE(ok(run(store_.dav_patch_collection_props(T, A, C, "c", {{"{DAV:}displayname", "W"}}, {})))); },
       4, 4},
      {"object deleted", [&] { EXPECT_TRUE(ok(run(store_.dav_delete_object(T, A, C, "c", "a.ics", WriteCondition::none())))); },
       5, 5},
      {"destroyed",
       [&] { EXPECT_EQ(ok(run(store_.dav_destroy_collection(T, A, DavKind::AddressBook, "b", false))), DestroyOutcome::Destroyed); },
       6, 6},
      {"deleted", [&] { EXPECT_TRUE(ok(run(store_.dav_delete_collection(T, A, C, "c")))); }, 7, 7},
      {"missing: nothing deleted", [&] { EXPECT_FALSE(ok(run(store_.dav_delete_collection(T, A, C, "c")))); }, 7, 7},
  };
  for (const auto& step : steps) {
    step.run_it();
    EXPECT_EQ(moved(), step.counter) << step.what;
    EXPECT_EQ(bus_->count(), n0 + step.notices) << step.what;
  }
}

TEST_F(DavStoreTest, CollectionsListPatchAndDelete) {
  EXPECT_FALSE(ok(run(store_.dav_collection_exists(T, A, C, "a"))));
  for (auto n : {"b", "a-b", "a"}) make(n);
  put_obj("a", "x.ics", "X");
  put_obj("a-b", "y.ics", std::string(70000, 'y'));
  auto list = ok(run(store_.dav_list_collections(T, A, C)));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].name, "a-b");
  EXPECT_EQ(list[2].name, "b");
  EXPECT_EQ(list[0].count, 1u);
  EXPECT_EQ(list[0].sync_token, 1u);
  EXPECT_TRUE(ok(run(store_.dav_list_collections(T, A, DavKind::AddressBook))).empty());
  // A name that sorts right after another's stored objects is listed too.
  make("a\x01z");
  put_obj("a\x01z", "o.ics", "O");
  list = ok(run(store_.dav_list_collections(T, A, C)));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].name, "a\x01z");
  EXPECT_EQ(list[1].count, 1u);
  ok(run(store_.dav_delete_collection(T, A, C, "a\x01z")));

  // Display name through its property name; set and remove of one name.
  const std::size_t notices = bus_->count();
  EXPECT_TRUE(ok(run(store_.dav_patch_collection_props(
      T, A, C, "a", {{"{DAV:}displayname", "Work"}, {"{x:}color", "#f00"}, {"{x:}gone", "1"}},
      {"{x:}gone", "{DAV:}displayname"}))));
  EXPECT_EQ(bus_->count(), notices + 1);
  list = ok(run(store_.dav_list_collections(T, A, C)));
  EXPECT_EQ(list[0].display_name, "Work");
  EXPECT_EQ(list[0].props, (PropList{{"{x:}color", "#f00"}}));
  EXPECT_FALSE(ok(run(store_.dav_patch_collection_props(T, A, C, "zz", {{"a", "b"}}, {}))));
  EXPECT_EQ(bus_->count(), notices + 1);

  // Creation over an existing record keeps objects and counters.
  make("a");
  EXPECT_EQ(count("a"), 1u);
  list = ok(run(store_.dav_list_collections(T, A, C)));
  EXPECT_TRUE(list[0].props.empty());

  EXPECT_TRUE(ok(run(store_.dav_delete_collection(T, A, C, "a"))));
  EXPECT_FALSE(ok(run(store_.dav_delete_collection(T, A, C, "a"))));
  make("a");
  EXPECT_EQ(count("a"), 0u);
  EXPECT_EQ(token("a"), 0u);
  EXPECT_EQ(ok(run(store_.dav_get_object(T, A, C, "a", "x.ics"))), std::nullopt);

  // Counters: 4 bytes read as 0, 8 bytes little-endian as their value.
  put({{Keyspace::dav_count(T, A, "cal", "b"), std::string("\1\0\0\0", 4)},
       {Keyspace::dav_synctoken(T, A, "cal", "b"), std::string("\1\0\0\0\0\0\0\0", 8)}});
  EXPECT_EQ(count("b"), 0u);
  EXPECT_EQ(token("b"), 1u);

  // A zero byte in a name never reaches a key.
  auto bad = run(store_.dav_create_collection(T, A, C, std::string("x\0y", 3), "n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Invalid);
}

TEST_F(DavStoreTest, ObjectsInlineChunkedAndLimits) {
  make("c");
  struct Case {
    std::size_t size;
    std::size_t record;
    std::size_t chunks;
  } cases[] = {{0, 16, 0}, {65536, 65552, 0}, {65537, 16, 2}, {4194304, 16, 64}};
  for (const auto& c : cases) {
    std::string data(c.size, 'q');
    for (std::size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
    put_obj("c", "o.ics", data);
    EXPECT_EQ(get(okey("c", "o.ics"))->size(), c.record) << c.size;
    EXPECT_EQ(chunks("c", "o.ics").size(), c.chunks) << c.size;
    auto obj = ok(run(store_.dav_get_object(T, A, C, "c", "o.ics")));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->data, data);
    EXPECT_EQ(obj->etag, etag_of(data));
    auto list = ok(run(store_.dav_list_objects(T, A, C, "c")));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size, c.size);
  }
  const std::uint64_t before = token("c");
  auto big = run(store_.dav_put_object(T, A, C, "c", "o.ics", std::string(4194305, 'x'),
                                       WriteCondition::none()));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), StoreError::Kind::TooLarge);
  EXPECT_EQ(big.error().max(), 4194304u);
  EXPECT_EQ(token("c"), before);

  // A chunk altered behind the store is found.
  put_obj("c", "o.ics", std::string(65537, 'z'));
  auto ch = chunks("c", "o.ics");
  put({{ch[1].key, "Y"}});
  auto bad = run(store_.dav_get_object(T, A, C, "c", "o.ics"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Corruption);
  EXPECT_EQ(ok(run(store_.dav_list_objects(T, A, C, "c")))[0].size, 65537u);
  // Replacing it with a small one leaves no chunk behind.
  put_obj("c", "o.ics", "small");
  EXPECT_TRUE(chunks("c", "o.ics").empty());

  // Chunks left behind an inline record (none of the store's writes leaves
  // any) are never read with it, and a chunked body written later sweeps
  // them before it writes its own.
  put({{Keyspace::dav_object_chunk(T, A, "cal", "c", "o.ics", 0), "stale"},
       {Keyspace::dav_object_chunk(T, A, "cal", "c", "o.ics", 7), "stale"}});
  put_obj("c", "o.ics", "smaller");
  EXPECT_EQ(ok(run(store_.dav_get_object(T, A, C, "c", "o.ics")))->data, "smaller");
  EXPECT_EQ(ok(run(store_.dav_list_objects(T, A, C, "c")))[0].size, 7u);
  const std::string large(65537, 'w');
  put_obj("c", "o.ics", large);
  EXPECT_EQ(chunks("c", "o.ics").size(), 2u);
  EXPECT_EQ(ok(run(store_.dav_get_object(T, A, C, "c", "o.ics")))->data, large);
}

// The collection read page by page in name order, as the listing orders it.
TEST_F(DavStoreTest, ObjectsReadInPages) {
  make("c");
  make("d");
  const std::string chunked(65537, 'k');
  for (const char* n : {"e.ics", "a.ics", "d.ics", "c.ics", "b.ics"}) put_obj("c", n, n);
  put_obj("c", "c.ics", chunked);
  put_obj("d", "z.ics", "other collection");
  std::vector<DavObject> all;
  std::optional<std::string> after;
  for (;;) {
    auto page = ok(run(store_.dav_read_objects(T, A, C, "c", after, 2)));
    if (page.empty()) break;
    EXPECT_LE(page.size(), 2u);
    after = page.back().name;
    all.insert(all.end(), page.begin(), page.end());
  }
  ASSERT_EQ(all.size(), 5u);
  const auto listed = ok(run(store_.dav_list_objects(T, A, C, "c")));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, listed[i].name);
    EXPECT_EQ(all[i].etag, listed[i].etag);
  }
  EXPECT_EQ(all[2].data, chunked);
  EXPECT_EQ(all[4].data, "e.ics");
  // Large bodies end a page early: the one that passes the mark is the last.
  make("big");
  const std::string large(600 * 1024, 'L');
  for (const char* n : {"1.ics", "2.ics", "3.ics", "4.ics"}) put_obj("big", n, large);
  auto first = ok(run(store_.dav_read_objects(T, A, C, "big", std::nullopt, 10)));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].name, "2.ics");
  EXPECT_EQ(first[1].data, large);
  EXPECT_EQ(ok(run(store_.dav_read_objects(T, A, C, "big", std::string("2.ics"), 10))).size(), 2u);
  EXPECT_EQ(ok(run(store_.dav_read_objects(T, A, C, "c", std::string("b.ics"), 1)))[0].name, "c.ics");
  EXPECT_TRUE(ok(run(store_.dav_read_objects(T, A, C, "none", std::nullopt, 10))).empty());
  for (std::size_t limit : {std::size_t{0}, Store::kMaxObjectsPerRead + 1}) {
    auto bad = run(store_.dav_read_objects(T, A, C, "c", std::nullopt, limit));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StoreError::Kind::Invalid);
  }
}

// A batch read answers each name as a read of its own would, in the order
// asked: inline and chunked bodies, absent names, a name twice.
TEST_F(DavStoreTest, BatchReadMatchesSingleReads) {
  make("c");
  const std::string small = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  std::string large(65537 * 2, 'q');
  for (std::size_t i = 0; i < large.size(); i += 991) large[i] = static_cast<char>('a' + i % 26);
  put_obj("c", "a.ics", small);
  put_obj("c", "b.ics", large);
  put_obj("c", "e.ics", "");
  const std::vector<std::string> names{"b.ics", "missing.ics", "a.ics", "e.ics", "a.ics"};
  auto batch = ok(run(get_objects(store_, T, A, C, "c", names)));
  ASSERT_EQ(batch.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(batch[i], ok(run(store_.dav_get_object(T, A, C, "c", names[i])))) << names[i];
  EXPECT_EQ(batch[0]->data, large);
  EXPECT_FALSE(batch[1]);
  EXPECT_EQ(batch[4]->etag, etag_of(small));
  EXPECT_TRUE(ok(run(get_objects(store_, T, A, C, "nope", {"a.ics"})))[0] == std::nullopt);
  EXPECT_TRUE(ok(run(get_objects(store_, T, A, C, "c", {}))).empty());

  // A name with a zero byte is refused, as by a single read.
  EXPECT_FALSE(run(get_objects(store_, T, A, C, "c", {"a.ics", std::string("x\0y", 3)})));
  // A chunk altered behind the store is found.
  auto ch = chunks("c", "b.ics");
  put({{ch[0].key, "Y"}});
  auto bad = run(get_objects(store_, T, A, C, "c", {"a.ics", "b.ics"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Corruption);
}

// A commit whose outcome is unknown is not applied twice: the rerun finds
// its own earlier commit and reports it, whether the first commit took
// effect or not, for the conditions that a second application would fail.
TEST_F(DavStoreTest, UnknownCommitOutcomeIsNotAppliedTwice) {
  make("c");
  struct Case {
    kv::CommitFault fault;
    WriteCondition cond;
  } cases[] = {
      {kv::CommitFault::unknown_after_apply, WriteCondition::create_only()},
      {kv::CommitFault::unknown_before_apply, WriteCondition::create_only()},
      {kv::CommitFault::unknown_after_apply, WriteCondition::none()},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "u" + std::to_string(i++) + ".ics";
    const std::uint64_t before = token("c");
    db_.inject_commit_fault(c.fault);
    auto put = put_obj("c", name, "BODY " + name, c.cond);
    EXPECT_EQ(put.kind, PutOutcome::Kind::Created) << name;
    EXPECT_EQ(put.etag, etag_of("BODY " + name));
    EXPECT_EQ(token("c"), before + 1) << name;
    EXPECT_EQ(put.sync_token, before + 1) << name;

    db_.inject_commit_fault(c.fault);
    EXPECT_TRUE(ok(run(store_.dav_delete_object(T, A, C, "c", name, WriteCondition::none())))) << name;
    EXPECT_EQ(token("c"), before + 2) << name;
  }
  EXPECT_EQ(count("c"), 0u);
  EXPECT_EQ(below(Keyspace::dav_change_prefix(T, A, "cal", "c")).size(), 6u);
}

// One object per UID in a collection: a UID held by another object is
// refused without a write; a changed UID, a UID dropped and a delete each
// free the old one; another collection has an index of its own.
TEST_F(DavStoreTest, UidIndexKeepsOneObjectPerUid) {
  make("c");
  make("d");
  auto put_uid = [&](const std::string& coll, const std::string& name, const std::string& body,
                     std::optional<std::string> uid) {
    return ok(run(store_.dav_put_object(T, A, C, coll, name, body, WriteCondition::none(), uid)));
  };
  EXPECT_EQ(put_uid("c", "a", "A", "U1").kind, PutOutcome::Kind::Created);
  const std::size_t notices = bus_->count();
  auto clash = put_uid("c", "b", "B", "U1");
  EXPECT_EQ(clash.kind, PutOutcome::Kind::UidConflict);
  EXPECT_EQ(clash.conflict, "a");
  EXPECT_EQ(bus_->count(), notices);
  EXPECT_FALSE(ok(run(store_.dav_get_object(T, A, C, "c", "b"))));
  EXPECT_EQ(token("c"), 1u);
  EXPECT_EQ(put_uid("d", "b", "B", "U1").kind, PutOutcome::Kind::Created);
  EXPECT_EQ(put_uid("c", "a", "A2", "U1").kind, PutOutcome::Kind::Updated);
  // a moves to U2: U1 is free.
  EXPECT_EQ(put_uid("c", "a", "A3", "U2").kind, PutOutcome::Kind::Updated);
  EXPECT_EQ(put_uid("c", "b", "B", "U1").kind, PutOutcome::Kind::Created);
  EXPECT_EQ(put_uid("c", "x", "X", "U2").kind, PutOutcome::Kind::UidConflict);
  // The index finds each UID's object, in its own collection only.
  auto by_uid = [&](const std::string& coll, const std::string& uid) {
    return ok(run(store_.dav_object_by_uid(T, A, C, coll, uid)));
  };
  ASSERT_TRUE(by_uid("c", "U2"));
  EXPECT_EQ(by_uid("c", "U2")->name, "a");
  EXPECT_EQ(by_uid("c", "U2")->data, "A3");
  EXPECT_EQ(by_uid("c", "U1")->name, "b");
  EXPECT_EQ(by_uid("d", "U1")->name, "b");
  EXPECT_FALSE(by_uid("d", "U2"));
  EXPECT_FALSE(by_uid("c", ""));
  // a drops its UID: U2 is free.
  EXPECT_EQ(put_uid("c", "a", "A4", std::nullopt).kind, PutOutcome::Kind::Updated);
  EXPECT_FALSE(by_uid("c", "U2"));
  EXPECT_EQ(put_uid("c", "x", "X", "U2").kind, PutOutcome::Kind::Created);
  // Deleting x frees U2.
  EXPECT_TRUE(ok(run(store_.dav_delete_object(T, A, C, "c", "x", WriteCondition::none()))));
  EXPECT_EQ(put_uid("c", "y", "Y", "U2").kind, PutOutcome::Kind::Created);
  // A deleted collection takes its index along.
  EXPECT_TRUE(ok(run(store_.dav_delete_collection(T, A, C, "c"))));
  make("c");
  EXPECT_EQ(put_uid("c", "z", "Z", "U1").kind, PutOutcome::Kind::Created);
  auto one = ok(run(store_.dav_get_collection(T, A, C, "c")));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->display_name, "Cal");
  EXPECT_EQ(one->count, 1u);
  EXPECT_EQ(one->sync_token, 1u);
  EXPECT_FALSE(ok(run(store_.dav_get_collection(T, A, C, "nope"))));
}

TEST_F(DavStoreTest, IfMatchAnyNeedsAnObject) {
  make("c");
  auto missing = put_obj("c", "a.ics", "A", WriteCondition::must_exist());
  EXPECT_EQ(missing.kind, PutOutcome::Kind::PreconditionFailed);
  EXPECT_FALSE(missing.current_etag);
  EXPECT_FALSE(ok(run(store_.dav_get_object(T, A, C, "c", "a.ics"))));
  put_obj("c", "a.ics", "A");
  EXPECT_EQ(put_obj("c", "a.ics", "B", WriteCondition::must_exist()).kind, PutOutcome::Kind::Updated);
  EXPECT_TRUE(ok(run(store_.dav_delete_object(T, A, C, "c", "a.ics", WriteCondition::must_exist()))));
  EXPECT_FALSE(ok(run(store_.dav_delete_object(T, A, C, "c", "a.ics", WriteCondition::must_exist()))));
}

TEST_F(DavStoreTest, ConditionsCountersAndLog) {
  make("c");
  // No collection: refused without a tag, nothing written, no notice.
  const std::size_t notices = bus_->count();
  auto none = put_obj("missing", "a.ics", "A");
  EXPECT_EQ(none.kind, PutOutcome::Kind::PreconditionFailed);
  EXPECT_FALSE(none.current_etag);
  EXPECT_EQ(bus_->count(), notices);

  auto first = put_obj("c", "a.ics", "A1", WriteCondition::create_only());
  EXPECT_EQ(first.kind, PutOutcome::Kind::Created);
  EXPECT_EQ(first.sync_token, 1u);
  auto again = put_obj("c", "a.ics", "A2", WriteCondition::create_only());
  EXPECT_EQ(again.kind, PutOutcome::Kind::PreconditionFailed);
  EXPECT_EQ(again.current_etag, etag_of("A1"));
  std::string upper = first.etag;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(put_obj("c", "a.ics", "A2", WriteCondition::if_match(upper)).kind,
            PutOutcome::Kind::PreconditionFailed);
  auto upd = put_obj("c", "a.ics", "A2", WriteCondition::if_match(first.etag));
  EXPECT_EQ(upd.kind, PutOutcome::Kind::Updated);
  EXPECT_EQ(upd.sync_token, 2u);
  EXPECT_EQ(token("c"), 2u);
  EXPECT_EQ(count("c"), 1u);
  auto log = below(Keyspace::dav_change_prefix(T, A, "cal", "c"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].key, Keyspace::dav_change(T, A, "cal", "c", 2));
  EXPECT_EQ(log[1].value, std::string("\x01" "a.ics"));
  EXPECT_EQ(core::le_counter(*get(Keyspace::state(T, A, "CalendarEvent"))), 2u);

  EXPECT_FALSE(ok(run(store_.dav_delete_object(T, A, C, "c", "nope.ics", WriteCondition::none()))));
  EXPECT_FALSE(ok(run(store_.dav_delete_object(T, A, C, "c", "a.ics", WriteCondition::if_match(first.etag)))));
  EXPECT_EQ(token("c"), 2u);
  EXPECT_TRUE(ok(run(store_.dav_delete_object(T, A, C, "c", "a.ics", WriteCondition::create_only()))));
  EXPECT_EQ(token("c"), 3u);
  EXPECT_EQ(count("c"), 0u);
  EXPECT_EQ(below(Keyspace::dav_change_prefix(T, A, "cal", "c")).back().value, std::string("\x02" "a.ics"));

  // The write fence stops writes before anything is read.
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<testing::TenantFence>(std::vector<std::string>{T})));
  auto fenced = run(store_.dav_put_object(T, A, C, "c", "b.ics", "B", WriteCondition::none()));
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().kind(), StoreError::Kind::Policy);
}

TEST_F(DavStoreTest, ChangesSinceFoldsToTheLastChange) {
  make("c");
  auto empty = ok(run(store_.dav_changes_since(T, A, C, "c", 0)));
  EXPECT_TRUE(empty.changed.empty() && empty.removed.empty() && !empty.truncated);

  put_obj("c", "a", "1");                                                    // 1
  put_obj("c", "b", "1");                                                    // 2
  put_obj("c", "a", "2");                                                    // 3
  put_obj("c", "gone", "1");                                                 // 4
  ok(run(store_.dav_delete_object(T, A, C, "c", "gone", WriteCondition::none())));  // 5
  ok(run(store_.dav_delete_object(T, A, C, "c", "b", WriteCondition::none())));     // 6
  put_obj("c", "b", "new");                                                  // 7

  auto all = ok(run(store_.dav_changes_since(T, A, C, "c", 0)));
  ASSERT_EQ(all.changed.size(), 2u);
  EXPECT_EQ(all.changed[0].name, "a");
  EXPECT_EQ(all.changed[1].name, "b");
  EXPECT_EQ(all.changed[1].etag, etag_of("new"));
  // From the beginning: what is there, never what was removed.
  EXPECT_TRUE(all.removed.empty());
  EXPECT_EQ(all.sync_token, 7u);
  EXPECT_FALSE(all.truncated);
  EXPECT_TRUE(all.exists);
  EXPECT_FALSE(ok(run(store_.dav_changes_since(T, A, C, "never", 0))).exists);

  auto recent = ok(run(store_.dav_changes_since(T, A, C, "c", 3)));
  EXPECT_EQ(recent.changed.size(), 1u);
  EXPECT_EQ(recent.removed, std::vector<std::string>{"gone"});
  auto now = ok(run(store_.dav_changes_since(T, A, C, "c", 7)));
  EXPECT_TRUE(now.changed.empty() && now.removed.empty() && !now.truncated);

  // A log whose first entries were removed says so.
  put({});
  auto r = run([](kv::Database db, std::string b, std::string e) -> boost::asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.clear_range(b, e);
      co_return kv::Result<void>{};
    });
  }(db_, Keyspace::dav_change(T, A, "cal", "c", 1), Keyspace::dav_change(T, A, "cal", "c", 3)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(ok(run(store_.dav_changes_since(T, A, C, "c", 2))).truncated);
  EXPECT_TRUE(ok(run(store_.dav_changes_since(T, A, C, "c", 1))).truncated);
}

TEST_F(DavStoreTest, HomeProps) {
  EXPECT_TRUE(ok(run(store_.dav_home_props(T, A, DavKind::AddressBook))).empty());
  ok(run(store_.dav_patch_home_props(T, A, DavKind::AddressBook, {{"{x:}d", "contacts"}}, {})));
  EXPECT_EQ(*get(Keyspace::dav_home(T, A, "abook")),
            R"({"displayName":"","components":[],"props":{"{x:}d":"contacts"}})");
  EXPECT_EQ(ok(run(store_.dav_home_props(T, A, DavKind::AddressBook))), (PropList{{"{x:}d", "contacts"}}));

}

// The create that looks first and the destroy that can insist on an empty
// collection, each in one transaction.
TEST_F(DavStoreTest, CreateIfAbsentAndDestroyIfEmpty) {
  EXPECT_TRUE(ok(run(store_.dav_create_collection_if_absent(T, A, C, "w", "Work", {"VEVENT"}))));
  put_obj("w", "e.ics", "E");
  // A second create leaves the record and its objects as they were.
  EXPECT_FALSE(ok(run(store_.dav_create_collection_if_absent(T, A, C, "w", "Other", {}))));
  auto listed = ok(run(store_.dav_list_collections(T, A, C)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].display_name, "Work");
  EXPECT_EQ(listed[0].components, std::vector<std::string>{"VEVENT"});

  EXPECT_EQ(ok(run(store_.dav_destroy_collection(T, A, C, "w", true))), DestroyOutcome::NotEmpty);
  EXPECT_EQ(count("w"), 1u);
  EXPECT_EQ(ok(run(store_.dav_destroy_collection(T, A, C, "w", false))), DestroyOutcome::Destroyed);
  EXPECT_TRUE(below(Keyspace::dav_collection(T, A, "cal", "w") + std::string(1, '\0')).empty());
  EXPECT_EQ(ok(run(store_.dav_destroy_collection(T, A, C, "w", true))), DestroyOutcome::Missing);
  // An emptied collection goes with only_if_empty.
  make("v");
  put_obj("v", "e.ics", "E");
  EXPECT_TRUE(ok(run(store_.dav_delete_object(T, A, C, "v", "e.ics", WriteCondition::none()))));
  EXPECT_EQ(ok(run(store_.dav_destroy_collection(T, A, C, "v", true))), DestroyOutcome::Destroyed);
}

TEST_F(DavStoreTest, EachLifeOfACollectionHasItsOwnIncarnation) {
  auto life = [&](const std::string& coll) {
    auto got = ok(run(store_.dav_get_collection(T, A, C, coll)));
    return got ? got->incarnation : std::string("absent");
  };
  make("a");
  const std::string first = life("a");
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(read_incarnation(first), first);
  put_obj("a", "x.ics", "X");
  EXPECT_EQ(ok(run(store_.dav_changes_since(T, A, C, "a", 0))).incarnation, first);
  // Made again over its record: the same life, objects and counters.
  make("a");
  EXPECT_EQ(life("a"), first);
  auto listed = ok(run(store_.dav_list_collections(T, A, C)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].incarnation, first);
  // Deleted and made again, by either creation: a new life each time.
  ok(run(store_.dav_delete_collection(T, A, C, "a")));
  make("a");
  const std::string second = life("a");
  EXPECT_NE(second, first);
  EXPECT_EQ(ok(run(store_.dav_changes_since(T, A, C, "a", 0))).incarnation, second);
  EXPECT_EQ(ok(run(store_.dav_destroy_collection(T, A, C, "a", false))), DestroyOutcome::Destroyed);
  EXPECT_TRUE(ok(run(store_.dav_create_collection_if_absent(T, A, C, "a", "A", {}))));
  EXPECT_NE(life("a"), second);
  EXPECT_EQ(life("a").size(), 16u);
  // A collection stored before incarnations were kept has none; a value
  // that is not one reads as none.
  put({{Keyspace::dav_collection(T, A, "cal", "old"), "Old"}});
  EXPECT_EQ(life("old"), "");
  put({{Keyspace::dav_incarnation(T, A, "cal", "old"), "Not/One"}});
  EXPECT_EQ(life("old"), "");
  EXPECT_EQ(ok(run(store_.dav_changes_since(T, A, C, "old", 0))).incarnation, "");
}

}  // namespace
}  // namespace mirvak::store

namespace mirvak::store {
namespace {

// The change log keeps the last kChangeLogKept entries: older tokens are
// answered as truncated, newer ones still list their changes, and a sync
// from the beginning reads the objects, not the log.
TEST_F(DavStoreTest, ChangeLogIsTrimmedToItsKeptWindow) {
  make("c");
  put_obj("c", "first", "1");  // 1
  const std::uint64_t writes = kChangeLogKept + kChangeLogSweep + 40;
  for (std::uint64_t i = 2; i <= writes; ++i) put_obj("c", "hot", std::to_string(i));
  ok(run(store_.dav_delete_object(T, A, C, "c", "first", WriteCondition::none())));
  const std::uint64_t last = writes + 1;
  EXPECT_EQ(token("c"), last);
  auto log = below(Keyspace::dav_change_prefix(T, A, "cal", "c"));
  EXPECT_EQ(log.size(), kChangeLogKept);
  EXPECT_EQ(log.front().key, Keyspace::dav_change(T, A, "cal", "c", last - kChangeLogKept + 1));

  EXPECT_TRUE(ok(run(store_.dav_changes_since(T, A, C, "c", 1))).truncated);
  EXPECT_TRUE(ok(run(store_.dav_changes_since(T, A, C, "c", last - kChangeLogKept - 1))).truncated);
  auto edge = ok(run(store_.dav_changes_since(T, A, C, "c", last - kChangeLogKept)));
  EXPECT_FALSE(edge.truncated);
  EXPECT_EQ(edge.removed, std::vector<std::string>{"first"});
  ASSERT_EQ(edge.changed.size(), 1u);
  EXPECT_EQ(edge.changed[0].name, "hot");
  auto whole = ok(run(store_.dav_changes_since(T, A, C, "c", 0)));
  EXPECT_FALSE(whole.truncated);
  ASSERT_EQ(whole.changed.size(), 1u);
  EXPECT_EQ(whole.changed[0].name, "hot");
  EXPECT_TRUE(whole.removed.empty());
  EXPECT_EQ(whole.sync_token, last);

  // A log written before the trimming (every entry still there): the next
  // write drops one entry inside it, and a token from before the kept
  // window is refused even while the older entries remain.
  make("legacy");
  for (std::uint64_t i = 1; i <= 3; ++i) put_obj("legacy", "x", std::to_string(i));
  std::vector<std::pair<std::string, std::string>> rows;
  const std::string entry = std::string(1, kChangeStored) + "x";
  for (std::uint64_t seq = 4; seq <= kChangeLogKept + 10; ++seq)
    rows.emplace_back(Keyspace::dav_change(T, A, "cal", "legacy", seq), entry);
  std::string counter;
  core::put_le64(counter, kChangeLogKept + 10);
  rows.emplace_back(Keyspace::dav_synctoken(T, A, "cal", "legacy"), counter);
  put(rows);
  put_obj("legacy", "x", "after");  // kChangeLogKept + 11: drops entry 11
  EXPECT_EQ(below(Keyspace::dav_change_prefix(T, A, "cal", "legacy")).size(), kChangeLogKept + 10);
  EXPECT_TRUE(ok(run(store_.dav_changes_since(T, A, C, "legacy", 10))).truncated);
  EXPECT_TRUE(ok(run(store_.dav_changes_since(T, A, C, "legacy", 1))).truncated);
  EXPECT_FALSE(ok(run(store_.dav_changes_since(T, A, C, "legacy", 11))).truncated);
}

}  // namespace
}  // namespace mirvak::store

namespace mirvak::store {
namespace {

std::string ical_with_uid(const std::string& uid, const std::string& summary = "x") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + summary +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(DavHelpers, FirstUid) {
  EXPECT_EQ(first_uid(ical_with_uid("abc@x")), "abc@x");
  EXPECT_EQ(first_uid("BEGIN:VCARD\nuid;X-P=\"a:b\":urn:uuid:1\nEND:VCARD\n"), "urn:uuid:1");
  EXPECT_EQ(first_uid("BEGIN:VEVENT\r\nUID:long-\r\n folded\r\n\tmore\r\nEND:VEVENT\r\n"), "long-foldedmore");
  EXPECT_EQ(first_uid("BEGIN:VEVENT\r\nX-UID:no\r\nUIDX:no\r\nEND:VEVENT\r\n"), std::nullopt);
  EXPECT_EQ(first_uid("UID:\r\n"), std::nullopt);
}

// Objects are found by UID through the lookup their writes keep, whatever
// the writer passed: the UID given, or the one the text carries; a changed
// UID, a delete and a deleted collection leave nothing behind; a collection
// made before the lookup is filled by the first lookup that meets it.
TEST_F(DavStoreTest, FindByUid) {
  make("a");
  make("b");
  auto find = [&](const std::string& uid) {
    std::vector<std::string> out;
    for (auto& h : ok(run(store_.dav_find_by_uid(T, A, C, uid)))) out.push_back(h.collection + "/" + h.object.name);
    return out;
  };
  ok(run(store_.dav_put_object(T, A, C, "a", "one", ical_with_uid("u1"), WriteCondition::none(), "u1")));
  put_obj("b", "inv", ical_with_uid("u1", "invitation"));  // no UID passed: read from the text
  put_obj("b", "other", ical_with_uid("u2"));
  EXPECT_EQ(find("u1"), (std::vector<std::string>{"a/one", "b/inv"}));
  EXPECT_EQ(find("u2"), std::vector<std::string>{"b/other"});
  EXPECT_TRUE(find("u3").empty());
  put_obj("b", "inv", ical_with_uid("u3"));
  EXPECT_EQ(find("u1"), std::vector<std::string>{"a/one"});
  EXPECT_EQ(find("u3"), std::vector<std::string>{"b/inv"});
  ok(run(store_.dav_delete_object(T, A, C, "a", "one", WriteCondition::none())));
  EXPECT_TRUE(find("u1").empty());
  put_obj("b", "inv", "no uid here");
  EXPECT_TRUE(find("u3").empty());
  ok(run(store_.dav_delete_collection(T, A, C, "b")));
  EXPECT_TRUE(find("u2").empty());
  EXPECT_TRUE(below(Keyspace::dav_collection(T, A, "cal", "b")).empty());

  // A collection stored before the lookup: its record and objects alone.
  put({{Keyspace::dav_collection(T, A, "cal", "old"), encode_collection_meta("old", default_components(), {})}});
  for (int i = 0; i < 1500; ++i) put_obj("old", "e" + std::to_string(i), ical_with_uid("old-" + std::to_string(i % 700)));
  // What the writes filed is taken away, as if they had come before it.
  const std::string coll = Keyspace::dav_collection(T, A, "cal", "old") + std::string(1, '\0');
  for (const std::string family : {"uidof", "holderuid"}) {
    const std::string b = coll + family + std::string(1, '\0');
    auto r = run([](kv::Database db, std::string b, std::string e) -> boost::asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        tr.clear_range(b, e);
        co_return kv::Result<void>{};
      });
    }(db_, b, Keyspace::prefix_end(b)));
    ASSERT_TRUE(r);
  }
  EXPECT_TRUE(below(coll + "uidof" + std::string(1, '\0')).empty());
  EXPECT_EQ(find("old-3"), (std::vector<std::string>{"old/e1403", "old/e3", "old/e703"}));
  EXPECT_EQ(below(Keyspace::dav_uid_lookup_complete(T, A, "cal", "old")).size(), 1u);
  EXPECT_EQ(below(coll + "uidof" + std::string(1, '\0')).size(), 1500u);
  EXPECT_EQ(find("old-699"), (std::vector<std::string>{"old/e1399", "old/e699"}));
}

std::string timed_event(const std::string& uid, const std::string& props) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\n" + props +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The time index names the objects whose span meets a window without
// reading them, whatever their spans' lengths; writes and deletes keep it;
// a calendar stored before it is filled by the first lookup that meets it.
TEST_F(DavStoreTest, ObjectsInWindow) {
  make("c");
  const std::int64_t jun = 1780272000;  // 2026-06-01 00:00:00 UTC
  const std::int64_t jul = jun + 30 * 86400;
  put_obj("c", "may", timed_event("may", "DTSTART:20260515T100000Z\r\nDURATION:PT1H\r\n"));
  put_obj("c", "jun", timed_event("jun", "DTSTART:20260615T100000Z\r\nDURATION:PT1H\r\n"));
  put_obj("c", "across", timed_event("across", "DTSTART:20260531T220000Z\r\nDURATION:PT4H\r\n"));
  put_obj("c", "weekly-2024",
          timed_event("w", "DTSTART:20240101T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;UNTIL=20241231T000000Z\r\n"));
  put_obj("c", "open", timed_event("o", "DTSTART:20250101T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=MONTHLY\r\n"));
  put_obj("c", "later", timed_event("l", "DTSTART:20270101T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\n"));
  put_obj("c", "no-time", timed_event("n", "SUMMARY:x\r\n"));
  auto in = [&](std::int64_t after, std::int64_t before, const std::string& coll = "c") {
    std::vector<std::string> out;
    for (auto& t : ok(run(store_.dav_objects_in_window(T, A, C, coll, after, before)))) out.push_back(t.name);
    return out;
  };
  const std::uint64_t read_before = store_.dav_objects_read();
  EXPECT_EQ(in(jun, jul), (std::vector<std::string>{"across", "jun", "open"}));
  EXPECT_EQ(in(INT64_MIN, INT64_MAX),
            (std::vector<std::string>{"across", "jun", "later", "may", "open", "weekly-2024"}));
  EXPECT_EQ(in(1704067200, 1704067200 + 86400 * 7), std::vector<std::string>{"weekly-2024"});  // 2024-01-01
  EXPECT_EQ(store_.dav_objects_read(), read_before);
  auto spans = ok(run(store_.dav_objects_in_window(T, A, C, "c", jun, jul)));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[1].start, jun + 14 * 86400 + 36000);
  EXPECT_EQ(spans[1].end, jun + 14 * 86400 + 39600);
  EXPECT_EQ(spans[2].end, ical::kNoEnd);

  // Moved out of June, made short, removed.
  put_obj("c", "jun", timed_event("jun", "DTSTART:20260815T100000Z\r\nDURATION:PT1H\r\n"));
  put_obj("c", "open", timed_event("o", "DTSTART:20250101T100000Z\r\nDURATION:PT1H\r\n"));
  ok(run(store_.dav_delete_object(T, A, C, "c", "across", WriteCondition::none())));
  EXPECT_TRUE(in(jun, jul).empty());
  EXPECT_EQ(in(INT64_MIN, INT64_MAX), (std::vector<std::string>{"jun", "later", "may", "open", "weekly-2024"}));
  const std::string coll = Keyspace::dav_collection(T, A, "cal", "c") + std::string(1, '\0');
  std::size_t filed = 0;
  for (const std::string family : {"spanstart", "spanlen", "spanend", "objspan"})
    filed += below(coll + family + std::string(1, '\0')).size();
  EXPECT_EQ(filed, 11u);  // five objects, each in one family and by name; "no-time" by name, as open

  // A calendar stored before the index: its record and objects alone.
  put({{Keyspace::dav_collection(T, A, "cal", "old"), encode_collection_meta("old", default_components(), {})}});
  for (int i = 0; i < 300; ++i)
    put_obj("old", "e" + std::to_string(i),
            timed_event("e" + std::to_string(i), "DTSTART:2026" + std::string(i % 2 ? "06" : "07") +
                                                     "10T100000Z\r\nDURATION:PT1H\r\n"));
  for (const std::string family : {"spanstart", "spanend", "objspan"}) {
    const std::string b = Keyspace::dav_collection(T, A, "cal", "old") + std::string(1, '\0') + family + '\0';
    auto r = run([](kv::Database db, std::string b, std::string e) -> boost::asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        tr.clear_range(b, e);
        co_return kv::Result<void>{};
      });
    }(db_, b, Keyspace::prefix_end(b)));
    ASSERT_TRUE(r);
  }
  const std::uint64_t before_fill = store_.dav_objects_read();
  EXPECT_EQ(in(jun, jul, "old").size(), 150u);
  EXPECT_EQ(store_.dav_objects_read() - before_fill, 300u);
  EXPECT_EQ(in(jun, jul, "old").size(), 150u);
  EXPECT_EQ(store_.dav_objects_read() - before_fill, 300u);
  EXPECT_TRUE(in(jun, jul, "absent").empty());
}

// Spans of every length class reach the windows they meet, whichever
// family files them.
TEST_F(DavStoreTest, SpansOfEveryLengthMeetTheirWindows) {
  make("c");
  const std::int64_t jun = 1780272000;  // 2026-06-01 00:00:00 UTC
  const std::int64_t jul = jun + 30 * 86400;
  const std::vector<std::pair<std::string, std::string>> spans = {
      {"day", "DTSTART:20260610T100000Z\r\nDTEND:20260611T100000Z\r\n"},
      {"two-days-into", "DTSTART:20260530T010000Z\r\nDTEND:20260601T010000Z\r\n"},      // the day class
      {"two-days-before", "DTSTART:20260530T000000Z\r\nDTEND:20260601T000000Z\r\n"},
      {"three-days-into", "DTSTART:20260529T010000Z\r\nDTEND:20260601T010000Z\r\n"},    // the short family
      {"spring", "DTSTART:20260301T000000Z\r\nDTEND:20260610T000000Z\r\n"},          // 101 days
      {"spring-only", "DTSTART:20260301T000000Z\r\nDTEND:20260531T000000Z\r\n"},     // 91 days
      {"year", "DTSTART:20251001T000000Z\r\nDTEND:20261001T000000Z\r\n"},            // 365 days
      {"four-years", "DTSTART:20230101T000000Z\r\nDTEND:20270101T000000Z\r\n"},      // 1,461 days
      {"four-years-after", "DTSTART:20260701T000000Z\r\nDTEND:20300701T000000Z\r\n"},
      {"decade", "DTSTART:20200101T000000Z\r\nDTEND:20300101T000000Z\r\n"},          // by its end
      {"decade-before", "DTSTART:20160101T000000Z\r\nDTEND:20260601T000000Z\r\n"},
  };
  for (const auto& [name, props] : spans) put_obj("c", name, timed_event(name, props));
  std::vector<std::string> in;
  for (auto& t : ok(run(store_.dav_objects_in_window(T, A, C, "c", jun, jul)))) in.push_back(t.name);
  EXPECT_EQ(in, (std::vector<std::string>{"day", "decade", "four-years", "spring", "three-days-into", "two-days-into",
                                           "year"}));
  const std::string coll = Keyspace::dav_collection(T, A, "cal", "c") + std::string(1, '\0');
  EXPECT_EQ(below(coll + "spanstart" + std::string(1, '\0')).size(), 1u);
  EXPECT_EQ(below(coll + "spanlen" + std::string(1, '\0')).size(), 8u);
  EXPECT_EQ(below(coll + "spanlen" + std::string(1, '\0') + "0").size(), 3u);
  EXPECT_EQ(below(coll + "spanend" + std::string(1, '\0')).size(), 2u);
}

// Each candidate carries the cover its object was filed with (the hull
// and longest gap of the occurrences a query tests), kept by every family
// of the index and by rewrites; an open object carries none.
TEST_F(DavStoreTest, QueryCandidatesCarryCovers) {
  make("c");
  const std::int64_t jun = 1780272000;  // 2026-06-01 00:00:00 UTC, a Monday
  const std::int64_t jul = jun + 30 * 86400;
  const std::int64_t h = 3600, d = 86400;
  put_obj("c", "single", timed_event("s", "DTSTART:20260610T100000Z\r\nDURATION:PT1H\r\n"));
  put_obj("c", "weekly", timed_event("w", "DTSTART:20260518T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"));
  put_obj("c", "yearly", timed_event("y", "DTSTART:20200610T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;COUNT=10\r\n"));
  put_obj("c", "daily", timed_event("d", "DTSTART:20260412T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=100\r\n"));
  put_obj("c", "open", timed_event("o", "DTSTART:20260601T100000Z\r\nRRULE:FREQ=DAILY\r\n"));
  // The span reaches further than the cover: an event in a zone not defined.
  put_obj("c", "unknown-zone",
          "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nDTSTART:20260605T100000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
          "UID:u2\r\nDTSTART;TZID=Nowhere:20260620T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  put_obj("c", "broken", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n");
  using Cv = std::optional<DavCover>;
  auto covers = [&] {
    std::map<std::string, Cv> out;
    for (auto& t : ok(run(store_.dav_query_candidates(T, A, C, "c", jun, jul)))) out[t.name] = t.cover;
    return out;
  };
  const std::map<std::string, Cv> want = {
      {"broken", std::nullopt},
      {"open", std::nullopt},
      {"single", Cv{{jun + 9 * d + 10 * h, jun + 9 * d + 11 * h, 0}}},
      {"unknown-zone", Cv{{jun + 4 * d + 10 * h, jun + 4 * d + 10 * h, 0}}},
      {"weekly", Cv{{jun - 14 * d + 10 * h, jun + 7 * d + 11 * h, 7 * d - h}}},
      {"daily", Cv{{jun - 50 * d + 10 * h, jun + 49 * d + 11 * h, d - h}}},
      {"yearly", Cv{{1591783200, 1875780000 + h, 366 * d - h}}},  // over 2024's 29 February
  };
  EXPECT_EQ(covers(), want);
  // Rewritten: the entry follows the new cover.
  put_obj("c", "weekly", timed_event("w", "DTSTART:20260518T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
                                          "EXDATE:20260525T100000Z\r\n"));
  EXPECT_EQ(covers()["weekly"], (Cv{{jun - 14 * d + 10 * h, jun + 7 * d + 11 * h, 14 * d - h}}));
}

// A calendar query's candidates: the window's objects and every object the
// index cannot place by its span, kept by writes and deletes; a calendar
// whose index was made before open objects were filed is filed again once.
TEST_F(DavStoreTest, QueryCandidatesNameOpenObjects) {
  make("c");
  const std::int64_t jun = 1780272000;  // 2026-06-01 00:00:00 UTC
  const std::int64_t jul = jun + 30 * 86400;
  put_obj("c", "jun", timed_event("jun", "DTSTART:20260615T100000Z\r\nDURATION:PT1H\r\n"));
  put_obj("c", "may", timed_event("may", "DTSTART:20260515T100000Z\r\nDURATION:PT1H\r\n"));
  put_obj("c", "no-start", timed_event("n", "SUMMARY:x\r\n"));
  put_obj("c", "bad-start", timed_event("b", "DTSTART:tomorrow\r\n"));
  // One event that places the object, one that cannot be placed.
  put_obj("c", "half", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:h\r\nDTSTART:20260515T100000Z\r\nEND:VEVENT\r\n"
                       "BEGIN:VEVENT\r\nUID:h2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  put_obj("c", "two-roots", timed_event("r1", "DTSTART:20260515T100000Z\r\n") +
                                timed_event("r2", "DTSTART:20260615T100000Z\r\n"));
  put_obj("c", "broken", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n");
  put_obj("c", "latin1", timed_event("l", "DTSTART:20260515T100000Z\r\nSUMMARY:caf\xe9\r\n"));
  put_obj("c", "todo", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  auto names = [&](bool query, const std::string& coll = "c") {
    std::vector<std::string> out;
    auto got = query ? run(store_.dav_query_candidates(T, A, C, coll, jun, jul))
                     : run(store_.dav_objects_in_window(T, A, C, coll, jun, jul));
    for (auto& t : ok(std::move(got))) out.push_back(t.name);
    return out;
  };
  const std::vector<std::string> want{"bad-start", "broken", "half", "jun", "latin1", "no-start", "two-roots"};
  EXPECT_EQ(names(true), want);
  EXPECT_EQ(names(false), std::vector<std::string>{"jun"});  // JMAP's window: spans (of the first root) alone
  for (auto& t : ok(run(store_.dav_query_candidates(T, A, C, "c", jun, jul))))
    if (t.name == "no-start") {
      EXPECT_EQ(std::pair(t.start, t.end), std::pair(INT64_MIN, INT64_MAX));
    }

  // Mended, broken, removed.
  put_obj("c", "half", timed_event("h", "DTSTART:20260515T100000Z\r\n"));
  put_obj("c", "jun", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n");
  ok(run(store_.dav_delete_object(T, A, C, "c", "no-start", WriteCondition::none())));
  EXPECT_EQ(names(true), (std::vector<std::string>{"bad-start", "broken", "jun", "latin1", "two-roots"}));
  EXPECT_TRUE(names(false).empty());
  const std::string coll = Keyspace::dav_collection(T, A, "cal", "c") + std::string(1, '\0');
  EXPECT_EQ(below(coll + "spanopen" + std::string(1, '\0')).size(), 5u);

  // An index made before open objects and length classes were filed: its
  // mark "1", no open entries, each object's record its span alone (none
  // without a span); it is cleared and filed again by the first lookup of
  // either kind.
  const std::string mark = Keyspace::dav_span_complete(T, A, "cal", "c");
  const std::string open_prefix = coll + "spanopen" + std::string(1, '\0');
  const std::string rec_prefix = coll + "objspan" + std::string(1, '\0');
  for (const auto& row : below(rec_prefix))
    if (row.value.size() >= 16) put({{row.key, row.value.substr(0, 16)}});
  auto r = run([](kv::Database db, std::string b, std::string e, std::string rb, std::string mark)
                   -> boost::asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.clear_range(b, e);
      auto rows = co_await tr.get_range(rb, Keyspace::prefix_end(rb));
      if (!rows) co_return std::unexpected(rows.error());
      for (const auto& row : rows->rows)
        if (row.value.size() < 16) tr.clear(row.key);
      tr.set(mark, "1");
      co_return kv::Result<void>{};
    });
  }(db_, open_prefix, Keyspace::prefix_end(open_prefix), rec_prefix, mark));
  ASSERT_TRUE(r);
  EXPECT_TRUE(below(open_prefix).empty());
  // A stale entry of the old form, which the refiling must not keep.
  put({{Keyspace::dav_span_end(T, A, "cal", "c", std::uint64_t{1} << 63, "gone"), std::string(8, '\0')}});
  const std::uint64_t before_fill = store_.dav_objects_read();
  EXPECT_TRUE(names(false).empty());
  const std::uint64_t filled = store_.dav_objects_read() - before_fill;
  EXPECT_EQ(names(true), (std::vector<std::string>{"bad-start", "broken", "jun", "latin1", "two-roots"}));
  EXPECT_EQ(filled, 8u);  // the calendar read once
  EXPECT_EQ(names(true), (std::vector<std::string>{"bad-start", "broken", "jun", "latin1", "two-roots"}));
  EXPECT_EQ(store_.dav_objects_read() - before_fill, filled);  // filed once
}

}  // namespace
}  // namespace mirvak::store
