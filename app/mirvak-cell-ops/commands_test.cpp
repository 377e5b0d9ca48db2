// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands.hpp"
#include "frame.hpp"

#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::cellops {
namespace {

using kv::testing::run_sync;
using store::Keyspace;

// The whole number written right after `before` in `text`.
std::uint64_t seconds_in(const std::string& text, const std::string& before) {
  const auto at = text.find(before);
  // A missing marker gives the largest value, so the upper-bound checks that use this fail with a
  // readable message instead of an exception.
  if (at == std::string::npos) return UINT64_MAX;
  // stoull stops at the first character that is not a digit: "299s left" gives 299.
  return std::stoull(text.substr(at + before.size()));
}

struct Outcome {
  // No subcommand ends with -1, so a run that failed with an error cannot pass for status 0 or 1.
  int status = -1;
  std::string out;
  std::string error;  // the error's display text when the subcommand failed
};

// Runs command lines through parse and run against a real embedded store. GoogleTest builds a new
// fixture for each test, so records do not leak from one test to the next, while the commands
// inside one test build on each other.
class CellOpsCommands : public ::testing::Test {
 protected:
  CellOpsCommands() {
    kv::EmbeddedOptions o;
    // No test reopens the store, so none of them depends on writes outliving the process.
    o.sync = false;
    db_ = *kv::Database::open(dir_.sub("kv"), o);
  }

  Outcome run_words(std::vector<std::string> words) {
    // The views point into `words`, which is taken by value and lives until the function returns.
    std::vector<std::string_view> views(words.begin(), words.end());
    // The environment is this one setting and nothing from the machine, so the local cell is c1 in
    // all runs. Without it parse would refuse the command.
    const Parsed p = parse(views, core::env::Source{{"MIRVAK_CELL_ID", "c1"}});
    // A refusal by the frame lands in `error`, the same field as an error from the registry, so
    // the tests read both in one way.
    if (!p.run) return {p.status, p.out, p.err};
    cells::CellRegistry registry(db_, p.run->local_cell);
    Outcome o;
    // The coroutine holds references to `registry`, `p` and `o`; run_sync has finished it before
    // these locals go away.
    auto r = run_sync(run(registry, *p.run, "alice", o.out));
    if (r)
      o.status = *r;
    else
      o.error = r.error().to_string();
    return o;
  }

  // Reads the raw key past the registry, so a test can check what was written, or that nothing
  // was. An absent key gives no value.
  std::optional<std::string> stored(const std::string& key) {
    auto v = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await tr.get(key);
    }));
    return *v;
  }
  // Plants values the subcommands would not write themselves, such as a binding to an unregistered
  // cell or a pause that has already ended.
  void store_value(const std::string& key, const std::string& value) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(key, value);
      co_return kv::Result<void>{};
    }));
    // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper alone; the
    // calling test goes on.
    ASSERT_TRUE(r);
  }
  std::vector<cells::AuditEntry> trail() {
    cells::CellRegistry registry(db_, "c1");
    // Limit 0 reads the whole trail, oldest first, which the indexes used on it depend on.
    return *run_sync(registry.audit_trail(0));
  }

  // Declared before db_ so that it is destroyed after it: the database closes before its directory
  // goes away.
  kv::testing::TempDir dir_;
  kv::Database db_;
};

TEST_F(CellOpsCommands, CellRecords) {
  EXPECT_EQ(run_words({"list"}).out, "no cells registered (single-cell deployment; every route is local)\n");
  auto put = run_words({"put", "--cell", "c1", "--capacity", "5000"});
  ASSERT_EQ(put.status, 0) << put.error;
  // Spells out the column widths: "c1" is padded to 10 and "active" to 9, with one more space
  // after each, and an empty endpoint is a dash padded to 22.
  const std::string line =
      "c1         active    smtp=-                      imap=-                      pop3=-                      "
      "sieve=-                      dl=-                      https=- mailboxes=0 capacity=5000";
  EXPECT_EQ(put.out, line + "\n");
  auto rec = cells::CellRecord::decode(*stored(Keyspace::cell_record("c1")));
  ASSERT_TRUE(rec);
  // `put` does not set this time itself, so a value above zero shows that the registry's write
  // stamped it.
  EXPECT_GT(rec->updated_ms, 0u);

  // "C1" and "c1" are two cells, because ids are not folded. The URL is longer than the other
  // columns are wide, and it still has to be stored.
  ASSERT_EQ(run_words({"put", "--cell", "C1", "--smtp", "mx.c1.example:25", "--https",
                       "https://a-very-long-host-name.cell.example/"}).status, 0);
  // A status change keeps the endpoints and the capacity; an empty value empties one.
  ASSERT_EQ(run_words({"put", "--cell", "c1", "--smtp", "mx.c1.example:25"}).status, 0);
  auto changed = run_words({"put", "--cell", "c1", "--status", "draining", "--smtp", ""});
  EXPECT_NE(changed.out.find("draining  smtp=-"), std::string::npos) << changed.out;
  // The capacity was given by the first `put` alone; two later ones that do not name it must have
  // kept it.
  EXPECT_NE(changed.out.find("capacity=5000"), std::string::npos);

  auto listed = run_words({"list"});
  EXPECT_EQ(listed.out.find("C1 "), 0u) << listed.out;  // byte order: "C1" before "c1"
  // Equal first and last positions mean no second marker. They would also be equal with no marker
  // at all, which the next check rules out.
  EXPECT_EQ(listed.out.find("<- this cell"), listed.out.rfind("<- this cell"));
  // Just c1 was given a capacity, so this text ties the marker to c1's line and not to C1's.
  EXPECT_NE(listed.out.find("capacity=5000 <- this cell\n"), std::string::npos) << listed.out;

  EXPECT_EQ(run_words({"show", "--cell", "c9"}).out, "no such cell: c9\n");
  EXPECT_EQ(run_words({"show", "--cell", "c9"}).status, 1);
  // A record with nothing but its id does not count as a cell: status 1 comes from the "no such
  // cell" branch, while an error would have left -1.
  store_value(Keyspace::cell_record("c8"), R"({"id":"c8"})");
  EXPECT_EQ(run_words({"show", "--cell", "c8"}).status, 1);

  // Refused ids write nothing, and a leading space is kept.
  EXPECT_EQ(run_words({"put", "--cell", "a/b"}).error, "invalid: cell id must not contain NUL or '/'");
  // The frame checks --cell for control characters alone, so these two refusals come from the
  // registry. A blank id counts as empty, but the space in " c2" is part of the id.
  EXPECT_EQ(run_words({"put", "--cell", " "}).error, "invalid: cell id must not be empty");
  EXPECT_FALSE(stored(Keyspace::cell_record("a/b")));
  ASSERT_EQ(run_words({"put", "--cell", " c2"}).status, 0);
  EXPECT_TRUE(stored(Keyspace::cell_record(" c2")));
  EXPECT_FALSE(stored(Keyspace::cell_record("c2")));
}

TEST_F(CellOpsCommands, BindingsKeepGrowingTheirEpoch) {
  // An unregistered cell writes nothing.
  auto refused = run_words({"bind", "--domain", "Shop.Example", "--cell", "c2", "--yes"});
  // This refusal is bind's own answer in `out` with status 1, not an error from the registry.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "refusing: no cell \"c2\" is registered. Add it with `put` first.\n");
  EXPECT_FALSE(stored(Keyspace::cell_domain("shop.example")));

  // c2 is marked down on purpose: binding asks for a record, not for an active cell.
  ASSERT_EQ(run_words({"put", "--cell", "c2", "--status", "down"}).status, 0);
  ASSERT_EQ(run_words({"put", "--cell", "c3"}).status, 0);
  struct Step {
    std::vector<std::string> args;
    std::string line;
  };
  // The steps run in order on one store and each writes, so the epochs count from 1 to 6. Adding,
  // removing or moving a step changes the numbers after it. The unbinds do not reset the count.
  const std::vector<Step> steps = {
      {{"bind", "--domain", "Shop.Example", "--cell", "c2", "--yes"}, "Shop.Example: bound to c2 (epoch 1)\n"},
      {{"bind", "--domain", "shop.example", "--cell", "c2", "--yes"}, "shop.example: already c2 (epoch 2)\n"},
      {{"bind", "--domain", "shop.example", "--cell", "c3", "--yes"}, "shop.example: c2 -> c3 (epoch 3)\n"},
      {{"unbind", "--domain", " SHOP.example ", "--yes"}, " SHOP.example : unbound from c3 (tombstone at epoch 4)\n"},
      {{"unbind", "--domain", "shop.example", "--yes"},
       "shop.example: was not bound here; wrote a tombstone at epoch 5 anyway, so a peer's copy cannot bring it back\n"},
      {{"bind", "--domain", "shop.example", "--cell", "c2", "--yes"}, "shop.example: bound to c2 (epoch 6)\n"},
  };
  for (const auto& s : steps) {
    auto o = run_words(s.args);
    EXPECT_EQ(o.status, 0) << o.error;
    EXPECT_EQ(o.out, s.line);
  }
  auto b = cells::Binding::decode(*stored(Keyspace::cell_domain("shop.example")));
  ASSERT_TRUE(b);
  // updated_ms is copied from the record itself because it depends on the clock; the other four
  // fields are compared with fixed values.
  EXPECT_EQ(*b, (cells::Binding{"shop.example", "c2", 6, b->updated_ms, false}));

  // A name beyond ASCII is bound in the form hosted domains are stored in.
  EXPECT_EQ(run_words({"bind", "--domain", "B\u00fccher.Example", "--cell", "c3", "--yes"}).out,
            "B\u00fccher.Example: bound to c3 (epoch 1)\n");
  // The key holds the ASCII form although the command was given the name with its umlaut, and the
  // output repeated it that way.
  EXPECT_TRUE(stored(Keyspace::cell_domain("xn--bcher-kva.example")));
  // The ASCII form in capitals finds the same binding. The dash is c3's endpoint, since c3 was
  // created without --smtp.
  EXPECT_EQ(run_words({"route", "--domain", "xn--bcher-kva.EXAMPLE"}).out,
            "xn--bcher-kva.EXAMPLE: REMOTE -> c3 (-)\n");

  // A domain never bound: the tombstone has the empty cell and epoch 1.
  ASSERT_EQ(run_words({"unbind", "--domain", "new.example", "--yes"}).status, 0);
  // The domain has its own epoch count, which starts at 1 even when its first record is a
  // tombstone.
  auto t = cells::Binding::decode(*stored(Keyspace::cell_domain("new.example")));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cell, "");
  EXPECT_TRUE(t->deleted);
  EXPECT_EQ(t->epoch, 1u);

  // Only spaces: the registry's refusal, after the cell check; nothing written.
  EXPECT_EQ(run_words({"bind", "--domain", "  ", "--cell", "c2", "--yes"}).error,
            "invalid: domain and cell must not be empty");
  EXPECT_FALSE(stored(Keyspace::cell_domain("")));

  // The blank item is dropped, which leaves three names. new.example is a tombstone: it counts as
  // checked but has no owner, so it is not fenced. The peers are c2 and c3, as c1 has no record
  // here.
  auto fenced = run_words({"audit", "--domains", "SHOP.example, ,new.example,b\u00fccher.example"});
  EXPECT_EQ(fenced.status, 1);
  EXPECT_EQ(fenced.out,
            "checked=3 peers=2 map_age=- never_synced=true\nFENCED shop.example -> c2 (epoch 6)\n"
            "FENCED xn--bcher-kva.example -> c3 (epoch 1)\n");
  // --domains is present, so parse accepts it, and the audit then runs on an empty list and ends
  // with status 0.
  auto none = run_words({"audit", "--domains", " , ,"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "checked=0 peers=2 map_age=- never_synced=true\nno fenced domains: every name checked is still ours to "
            "serve\n");
}

TEST_F(CellOpsCommands, Routes) {
  // No cell records at all: every route is local.
  EXPECT_EQ(run_words({"route", "--domain", "Any.Example"}).out, "Any.Example: LOCAL (c1)\n");

  // From here on the store has peers, so a domain without a binding is no longer local.
  ASSERT_EQ(run_words({"put", "--cell", "c1"}).status, 0);
  ASSERT_EQ(run_words({"put", "--cell", "c2", "--smtp", "mx.c2.example:25"}).status, 0);
  ASSERT_EQ(run_words({"put", "--cell", "c3", "--status", "down"}).status, 0);
  ASSERT_EQ(run_words({"bind", "--domain", "two.example", "--cell", "c2", "--yes"}).status, 0);
  ASSERT_EQ(run_words({"bind", "--domain", "three.example", "--cell", "c3", "--yes"}).status, 0);
  ASSERT_EQ(run_words({"bind", "--domain", "here.example", "--cell", "c1", "--yes"}).status, 0);
  // Written past `bind`, which would refuse c7 because it has no record. The route must then be
  // UNKNOWN, like that of a domain nobody bound.
  store_value(Keyspace::cell_domain("gone.example"), cells::Binding{"gone.example", "c7", 1, 0, false}.encode());
  // The map was synced a moment ago.
  store_value(Keyspace::cell_map_sync(), cells::encode_sync_time(cells::now_ms()));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two.example", "two.example: REMOTE -> c2 (mx.c2.example:25)\n"},
      {"three.example",
       "three.example: REMOTE -> c3 \u2014 that cell is Down, so mail for this domain is deferred rather than served "
       "here\n"},
      {"gone.example",
       "gone.example: UNKNOWN \u2014 no binding. With peers registered this is REFUSED, not served locally. Bind it "
       "if this cell owns it.\n"},
      {"nobody.example",
       "nobody.example: UNKNOWN \u2014 no binding. With peers registered this is REFUSED, not served locally. Bind it "
       "if this cell owns it.\n"},
      {"here.example", "here.example: LOCAL (c1)\n"},
  };
  for (const auto& [domain, line] : cases) EXPECT_EQ(run_words({"route", "--domain", domain}).out, line);

  // A pause in force; one that has ended is not.
  ASSERT_EQ(run_words({"pause", "--domain", "here.example", "--reason", "move", "--secs", "120", "--yes"}).status, 0);
  auto paused = run_words({"route", "--domain", "HERE.example"}).out;
  EXPECT_TRUE(paused.starts_with("HERE.example: PAUSED \u2014 this cell owns it")) << paused;
  // The seconds left count down from the window set (however slow this machine is).
  EXPECT_LE(seconds_in(paused, "lifts by itself in "), 120u) << paused;
  // Replaces the pause set above with one that ended a millisecond ago, so the end of a window is
  // tested without waiting for it.
  store_value(Keyspace::domain_pause("here.example"),
              cells::PauseRecord{"here.example", cells::now_ms() - 1, 1, "over"}.encode());
  EXPECT_EQ(run_words({"route", "--domain", "here.example"}).out, "here.example: LOCAL (c1)\n");

  // With peers and no map sync, this cell does not claim its own domains.
  store_value(Keyspace::cell_map_sync(), "");
  EXPECT_EQ(run_words({"route", "--domain", "here.example"}).out,
            "here.example: REFUSED \u2014 the map is stale (age never synced, limit 21600000ms). This cell has lost "
            "touch with its peers and will not claim a domain it cannot confirm it still owns.\n");
}

TEST_F(CellOpsCommands, PausesAndTheOperatorTrail) {
  EXPECT_EQ(run_words({"pauses"}).out, "no write-pause is in force on c1\n");
  auto set = run_words({"pause", "--domain", "Shop.Example", "--reason", "  moving to c2  ", "--secs", "300", "--yes"});
  ASSERT_EQ(set.status, 0) << set.error;
  auto p = cells::PauseRecord::decode(*stored(Keyspace::domain_pause("shop.example")));
  ASSERT_TRUE(p);
  // The name was typed as Shop.Example and the reason with spaces around it; the stored record has
  // the normalized name and the trimmed reason.
  EXPECT_EQ(p->domain, "shop.example");
  EXPECT_EQ(p->reason, "moving to c2");
  // An upper bound and not an exact value: `pause` reads the clock for the end of the window
  // before it calls the registry, so the span can come out a little under 300000 ms.
  EXPECT_EQ(p->until_ms - p->set_at_ms <= 300'000, true);
  // The end time is taken from the stored record, which makes an exact comparison possible
  // although it depends on the clock.
  EXPECT_EQ(set.out, "shop.example: WRITES PAUSED for 300s \u2014 moving to c2\nReads are unaffected. It lifts itself at " +
                         std::to_string(p->until_ms) + " even if nothing lifts it; `resume` lifts it now.\n");
  auto listed = run_words({"pauses"}).out;
  // The seconds left vary with the machine's speed, so the text on either side is checked exactly
  // and the number just against its limit.
  EXPECT_TRUE(listed.starts_with("shop.example: paused, ")) << listed;
  EXPECT_TRUE(listed.ends_with("s left \u2014 moving to c2\n")) << listed;
  EXPECT_LE(seconds_in(listed, "paused, "), 300u) << listed;

  // A reason of only spaces passes the frame and is refused by the registry.
  EXPECT_EQ(run_words({"pause", "--domain", "other.example", "--reason", "   ", "--yes"}).error,
            "invalid: a pause must carry a reason; it will be the only explanation anyone finds in a log");
  EXPECT_FALSE(stored(Keyspace::domain_pause("other.example")));

  // The output repeats the spaces as typed, while the pause is found under the normalized name.
  auto resumed = run_words({"resume", "--domain", "  SHOP.example "});
  EXPECT_EQ(resumed.out, "  SHOP.example : writes resumed on c1\n");
  EXPECT_FALSE(stored(Keyspace::domain_pause("shop.example")));
  EXPECT_EQ(run_words({"resume", "--domain", "never.example"}).status, 0);

  // Every change, and only changes, left an entry in the same transaction.
  ASSERT_EQ(run_words({"put", "--cell", "c2"}).status, 0);
  ASSERT_EQ(run_words({"bind", "--domain", "shop.example", "--cell", "c2", "--yes"}).status, 0);
  ASSERT_EQ(run_words({"unbind", "--domain", "shop.example", "--yes"}).status, 0);
  // c9 is not registered, so this bind is refused and must leave no entry, just like the two
  // reading commands below.
  ASSERT_EQ(run_words({"bind", "--domain", "shop.example", "--cell", "c9", "--yes"}).status, 1);
  run_words({"list"});
  run_words({"route", "--domain", "shop.example"});
  const auto entries = trail();
  std::vector<std::string> seen;
  for (const auto& e : entries) {
    EXPECT_EQ(e.operator_name, "alice");
    seen.push_back(e.command + " " + e.subject);
  }
  // Subjects are the normalized names. "resume never.example" is listed although there was no
  // pause to lift, and the pause refused for its blank reason is not.
  EXPECT_EQ(seen, (std::vector<std::string>{"pause shop.example", "resume shop.example", "resume never.example",
                                            "put c2", "bind shop.example", "unbind shop.example"}));
  // Entries 4 and 5 are the bind and the unbind. An entry keeps the record as it was written then,
  // so the bind still shows epoch 1 after the tombstone.
  EXPECT_EQ(cells::Binding::decode(entries[4].record)->epoch, 1u);
  EXPECT_TRUE(cells::Binding::decode(entries[5].record)->deleted);

  // The last two changes are the bind and the unbind, and the bind is printed first.
  auto history = run_words({"history", "--limit", "2"});
  ASSERT_EQ(history.status, 0);
  EXPECT_NE(history.out.find(" bind by alice: shop.example {\"tenant\":\"shop.example\",\"cell\":\"c2\",\"epoch\":1"),
            std::string::npos)
      << history.out;
  // One newline for each entry, so the limit of 2 was kept and no record broke its line.
  EXPECT_EQ(std::count(history.out.begin(), history.out.end(), '\n'), 2);
}

}  // namespace
}  // namespace mirvak::cellops
