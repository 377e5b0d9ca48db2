// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cells/feed.hpp"
#include "cells/registry.hpp"

#include "admin/testing/registry_fixture.hpp"
#include "core/metrics.hpp"
#include "http/testing/harness.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace mirvak::cells {
namespace {

using admin::testing::ok;
using admin::testing::run_sync;
using store::Keyspace;

// The fixture's clock starts at this value, so tests can compare stored times and ages exactly.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Runs a registry as "cell-a" over the fixture's store. The helpers below write encoded records
// straight to their keys and bypass the registry's own checks, so a test can plant tombstones,
// chosen epochs, expired pauses and text that does not decode.
class CellsTest : public admin::testing::RegistryTest {
 protected:
  // The lambda reads clock_ on every call, so assigning to clock_ in a test moves the registry's
  // time at once.
  CellsTest() : cells_(db_, "cell-a") { cells_.set_clock([this] { return clock_; }); }

  void put_cell(const std::string& id, CellStatus status = CellStatus::Active) {
    CellRecord r;
    r.id = id;
    r.status = status;
    // Derived from the id so that a route can be traced to the record it came from: "cell-b" gives
    // "cell-b:25".
    r.smtp = id + ":25";
    put(Keyspace::cell_record(id), r.encode());
  }
  // The key is built from the name as passed, so give it trimmed and in lower case, the form that
  // lookups ask for. With deleted set, the record is a tombstone that still carries its epoch.
  void bind_domain(const std::string& domain, const std::string& cell, std::uint64_t epoch = 1,
                   bool deleted = false) {
    put(Keyspace::cell_domain(domain), Binding{domain, cell, epoch, 0, deleted}.encode());
  }
  void bind_tenant(const std::string& tenant, const std::string& cell, std::uint64_t epoch = 1,
                   bool deleted = false) {
    put(Keyspace::cell_binding(tenant), Binding{tenant, cell, epoch, 0, deleted}.encode());
  }
  // Accepts an end time that is already past, which pause_domain would refuse.
  void pause(const std::string& domain, std::uint64_t until) {
    put(Keyspace::domain_pause(domain), PauseRecord{domain, until, 1, "moving"}.encode());
  }
  CellRoute route(const std::string& domain) { return ok(run_sync(cells_.route_for_domain(domain))); }

  std::uint64_t clock_ = kNow;
  CellRegistry cells_;
};

CellRecord cell_record(const std::string& id, CellStatus status = CellStatus::Active) {
  CellRecord r;
  r.id = id;
  r.status = status;
  return r;
}

// The array must follow the order of the alternatives in CellRoute, because index() selects the
// entry. Reordering the variant would mislabel routes, and an added alternative needs an entry
// here or the index runs past the end.
std::string name_of(const CellRoute& r) {
  const char* names[] = {"Local", "Remote", "OwnerDown", "Unknown", "Stale", "Paused"};
  return names[r.index()];
}

TEST_F(CellsTest, LookupsNormaliseAndSkipWhatDoesNotDecode) {
  put_cell("c3");
  put_cell("c1");
  // This record does not decode, and the listing drops it instead of failing. The two others come
  // back in id order although c3 was stored first.
  put(Keyspace::cell_record("c2"), R"({"id":"c2","status":"Down"})");
  auto cells = ok(run_sync(cells_.list_cells()));
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].id, "c1");
  EXPECT_EQ(cells[1].id, "c3");
  EXPECT_TRUE(ok(run_sync(cells_.get_cell("c1"))));
  // Cell ids are matched by exact case, unlike domains, which lookups trim and lower-case first.
  EXPECT_FALSE(ok(run_sync(cells_.get_cell("C1"))));

  bind_domain("example.com", "c1", 4);
  bind_domain("gone.com", "c1", 4, true);
  put(Keyspace::cell_domain("broken.com"), "{");
  put(Keyspace::cell_domain("noepoch.com"), R"({"tenant":"noepoch.com","cell":"c1"})");
  auto b = ok(run_sync(cells_.domain_binding("  EXAMPLE.Com ")));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->epoch, 4u);
  // A tombstone, broken JSON, a binding without an epoch and an absent key all give the same empty
  // result rather than an error.
  for (const char* d : {"gone.com", "broken.com", "noepoch.com", "absent.com"})
    EXPECT_FALSE(ok(run_sync(cells_.domain_binding(d)))) << d;

  // A pause counts only while its end is later than now: a.com ends exactly at kNow and is left
  // out, b.com ends one millisecond later and is listed.
  pause("a.com", kNow);
  pause("b.com", kNow + 1);
  put(Keyspace::domain_pause("c.com"), "garbage");
  auto pauses = ok(run_sync(cells_.list_pauses(kNow)));
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].domain, "b.com");

  // Clones share the fence state but not the staleness limit.
  CellRegistry clone = cells_;
  cells_.fence_state().note_sync(3, 42);
  EXPECT_EQ(clone.fence_state().peers(), 3u);
  EXPECT_TRUE(clone.fence_state().known());
  clone.set_serving_staleness_ms(5);
  EXPECT_EQ(cells_.serving_staleness_ms(), kDefaultServingStalenessMs);
}

TEST_F(CellsTest, PauseListingIsNeverCutShort) {
  // More pauses than one page or one row limit: every one is listed, so a
  // write fence built from the list never lifts a pause.
  for (int i = 0; i < 10'050; ++i) pause("d" + std::to_string(100000 + i) + ".com", kNow + 10);
  auto pauses = ok(run_sync(cells_.list_pauses(kNow)));
  EXPECT_EQ(pauses.size(), 10'050u);
  // Numbering from 100000 gives every name six digits, so key order equals numeric order and the
  // last one is 100000 + 10049 = 110049.
  EXPECT_EQ(pauses.back().domain, "d110049.com");
}

TEST_F(CellsTest, PauseRefusalsWriteNothing) {
  struct Case {
    std::string domain;
    std::uint64_t until;
    std::string reason;
    std::string error;
  };
  // The end time must be later than now, so kNow itself is refused. The seconds in the message are
  // cut, not rounded: 300001 ms reads as 300s and 301999 ms as 301s. The NUL case passes its
  // length, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {" \t ", kNow + 1000, "r", "domain must not be empty"},
      {"a.com", kNow, "r", "the pause would already have expired; nothing was written"},
      {"a.com", kNow - 5, "r", "the pause would already have expired; nothing was written"},
      {"a.com", kNow + 300'001, "r", "a write-pause may not exceed 300s (asked for 300s)"},
      {"a.com", kNow + 301'999, "r", "a write-pause may not exceed 300s (asked for 301s)"},
      {"a.com", kNow + 1000, " \n ", "a pause must carry a reason; it will be the only explanation anyone finds in a log"},
      {std::string("a\0b.com", 7), kNow + 1000, "r", "domain must not contain NUL"},
  };
  for (const auto& c : cases) {
    auto r = run_sync(cells_.pause_domain(c.domain, c.until, c.reason, OperatorNote{"pause", "ops"}));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), admin::AdminError::invalid(c.error));
  }
  // Asking as of time 0 lists a pause with any later end, so even one that has expired by kNow
  // would show up here.
  EXPECT_TRUE(ok(run_sync(cells_.list_pauses(0))).empty());
  EXPECT_TRUE(ok(run_sync(cells_.audit_trail(0))).empty());

  // The longest window is accepted; the note lands with the record.
  auto p = ok(run_sync(cells_.pause_domain(" A.com ", kNow + 300'000, " move ", OperatorNote{"pause", "ops"})));
  // Domain and reason are stored trimmed, the domain also in lower case. A window of exactly
  // 300000 ms passes where 300001 was refused.
  EXPECT_EQ(p, (PauseRecord{"a.com", kNow + 300'000, kNow, "move"}));
  EXPECT_EQ(ok(run_sync(cells_.domain_pause("a.COM"))), p);
  auto trail = ok(run_sync(cells_.audit_trail(0)));
  ASSERT_EQ(trail.size(), 1u);
  // The entry's last field is the encoded pause itself, so the trail keeps exactly what was
  // written.
  EXPECT_EQ(trail[0], (AuditEntry{kNow, "pause", "ops", "a.com", p.encode()}));
  // At exactly the end time the pause is no longer in force.
  clock_ = kNow + 300'000;
  EXPECT_FALSE(ok(run_sync(cells_.domain_pause("a.com"))));
  ok(run_sync(cells_.resume_domain("A.com")));
  // Reads the raw key, because a lookup would find nothing for an expired pause whether or not
  // resume_domain had deleted it.
  EXPECT_FALSE(get(Keyspace::domain_pause("a.com")));
  // Without a note nothing is added to the trail.
  EXPECT_EQ(ok(run_sync(cells_.audit_trail(0))).size(), 1u);
}

TEST_F(CellsTest, BindingWritesReadWhatTheyReplace) {
  // An undecodable record counts as none: epoch 1; a tombstone's epoch counts.
  put(Keyspace::cell_domain("x.com"), "{");
  // Only the domain is normalised here; the cell id keeps its leading space.
  EXPECT_EQ(ok(run_sync(cells_.bind_domain("X.com", " c2"))), (Binding{"x.com", " c2", 1, kNow, false}));
  bind_domain("y.com", "c3", 7, true);
  // Epochs keep rising through unbinding and rebinding: the tombstone's 7 gives 8, and the next
  // unbind gives 9. Merges order bindings by epoch, so restarting at 1 would let older copies held
  // by peers win.
  EXPECT_EQ(ok(run_sync(cells_.bind_domain("y.com", "c2"))).epoch, 8u);
  EXPECT_EQ(ok(run_sync(cells_.unbind_domain("y.com"))), (Binding{"y.com", "c2", 9, kNow, true}));
  EXPECT_FALSE(ok(run_sync(cells_.domain_binding("y.com"))));
  // A cell id made only of blanks counts as empty, even though " c2" above was accepted as it
  // stood.
  EXPECT_EQ(run_sync(cells_.bind_domain("y.com", "  ")).error(),
            admin::AdminError::invalid("domain and cell must not be empty"));
  EXPECT_EQ(run_sync(cells_.unbind_domain(" ")).error(), admin::AdminError::invalid("domain must not be empty"));
  // The two refused calls did not touch the record: its epoch is still the 9 from the last unbind.
  EXPECT_EQ(Binding::decode(*get(Keyspace::cell_domain("y.com")))->epoch, 9u);

  auto rec = ok(run_sync(cells_.put_cell(cell_record("c2"))));
  // put_cell stamps the record with the registry's clock; cell_record sets no time of its own.
  EXPECT_EQ(rec.updated_ms, kNow);
  EXPECT_EQ(run_sync(cells_.put_cell(cell_record("c/2"))).error(),
            admin::AdminError::invalid("cell id must not contain NUL or '/'"));
}

TEST_F(CellsTest, RoutingTable) {
  // Nothing registered: every unbound domain and every domain bound here is local.
  EXPECT_EQ(name_of(route("free.com")), "Local");
  // No cell record exists yet. A binding that names this cell's own id is enough for a local
  // route.
  bind_domain("home.com", "cell-a");
  EXPECT_EQ(name_of(route("home.com")), "Local");
  put_cell("cell-a");
  EXPECT_EQ(name_of(route("free.com")), "Local");  // only this cell registered

  // From here on another cell is registered, so an unbound domain can no longer be assumed to live
  // here, and free.com changes from Local to Unknown.
  put_cell("cell-b");
  put_cell("cell-c", CellStatus::Draining);
  put_cell("cell-d", CellStatus::Down);
  bind_domain("b.com", "cell-b");
  bind_domain("c.com", "cell-c");
  bind_domain("d.com", "cell-d");
  bind_domain("ghost.com", "cell-z");
  bind_domain("case.com", "CELL-A");
  bind_domain("dead.com", "cell-a", 2, true);
  bind_domain("paused.com", "cell-a");
  pause("paused.com", kNow + 1);
  bind_domain("was-paused.com", "cell-a");
  pause("was-paused.com", kNow);

  struct Case {
    std::string domain;
    std::string route;
  };
  const Case cases[] = {
      {"free.com", "Unknown"},  // a second cell is registered now
      {"home.com", "Local"},
      {"  HOME.Com ", "Local"},
      {"b.com", "Remote"},
      {"c.com", "Remote"},  // draining cells are still routed to
      {"d.com", "OwnerDown"},
      {"ghost.com", "Unknown"},  // bound cell has no record
      {"case.com", "Unknown"},   // another cell (by case), with no record
      {"dead.com", "Unknown"},   // tombstone: unbound
      {"paused.com", "Paused"},
      {" Paused.COM", "Paused"},
      {"was-paused.com", "Local"},  // until == now: not in force
  };
  // The name goes through route unnormalised, so the entries with spaces and capitals test the
  // lookup of both the binding and the pause.
  for (const auto& c : cases) EXPECT_EQ(name_of(route(c.domain)), c.route) << c.domain;

  auto remote = route("b.com");
  // The route carries the owner's record, so the delivery address comes from the route itself.
  EXPECT_EQ(std::get<RouteRemote>(remote).cell.smtp, "cell-b:25");
  EXPECT_EQ(std::get<RoutePaused>(route("paused.com")).until_ms, kNow + 1);
}

TEST_F(CellsTest, StalenessGuard) {
  put_cell("cell-a");
  put_cell("cell-b");
  bind_domain("home.com", "cell-a");
  bind_domain("b.com", "cell-b");
  bind_domain("paused.com", "cell-a");
  pause("paused.com", kNow + 1000);

  // Unknown fence state: never stale.
  EXPECT_EQ(name_of(route("home.com")), "Local");

  // The counter is global and other tests may have raised it, so the checks below compare with
  // this starting value instead of zero.
  const auto before = core::metrics::CELL_ROUTE_STALE.value();
  cells_.fence_state().update(1, std::nullopt);  // peers, never synced
  auto stale = route("home.com");
  ASSERT_EQ(name_of(stale), "Stale");
  EXPECT_EQ(std::get<RouteStale>(stale).stale, (StaleMap{std::nullopt, kDefaultServingStalenessMs}));
  EXPECT_EQ(core::metrics::CELL_ROUTE_STALE.value(), before + 1);
  // A pause wins over staleness; other cells' domains are routed regardless.
  EXPECT_EQ(name_of(route("paused.com")), "Paused");
  EXPECT_EQ(name_of(route("b.com")), "Remote");
  // Only a Stale answer raises the counter; the Paused and Remote routes just taken left it alone.
  EXPECT_EQ(core::metrics::CELL_ROUTE_STALE.value(), before + 1);

  // The age is now minus the last sync, and only an age above the limit is stale. Here it equals
  // the limit, so the route stays local; one millisecond more on the clock makes it limit + 1 and
  // Stale.
  cells_.fence_state().update(1, kNow - kDefaultServingStalenessMs);
  EXPECT_EQ(name_of(route("home.com")), "Local");  // exactly at the limit
  clock_ += 1;
  stale = route("home.com");
  ASSERT_EQ(name_of(stale), "Stale");
  EXPECT_EQ(std::get<RouteStale>(stale).stale.age_ms, kDefaultServingStalenessMs + 1);

  // The times are unsigned, so without the clamp to 0 the subtraction would wrap to a huge age and
  // make the route stale.
  cells_.fence_state().update(1, kNow + 99999);  // sync time in the future: age 0
  EXPECT_EQ(name_of(route("home.com")), "Local");
  cells_.fence_state().update(0, std::nullopt);  // no peers
  EXPECT_EQ(name_of(route("home.com")), "Local");
  // Brings back the state that was Stale earlier in this test, so the Local below can only come
  // from the limit of 0.
  cells_.fence_state().update(1, std::nullopt);
  cells_.set_serving_staleness_ms(0);  // guard off
  EXPECT_EQ(name_of(route("home.com")), "Local");
}

TEST_F(CellsTest, OwnershipAudit) {
  // Never synced, two other cells.
  put_cell("cell-a");
  put_cell("cell-b");
  put_cell("cell-c");
  put(Keyspace::cell_record("cell-x"), "{}");  // undecodable: not a peer
  bind_domain("mine.com", "cell-a", 2);
  bind_domain("theirs.com", "cell-b", 7);
  bind_domain("case.com", "Cell-A", 3);
  bind_domain("dead.com", "cell-b", 9, true);
  auto report = ok(run_sync(cells_.audit_local_ownership(
      {"mine.com", "  THEIRS.com ", "", "   ", "unbound.com", "dead.com", "case.com"})));
  // Every name passed in is counted, blank ones included. Of the registered cells, cell-a is this
  // one and cell-x does not decode, which leaves two peers.
  EXPECT_EQ(report.checked, 7u);
  EXPECT_EQ(report.peers, 2u);
  EXPECT_EQ(report.map_age_ms, std::nullopt);
  EXPECT_TRUE(report.never_synced);
  // A domain is fenced only if a live binding names another cell id, compared by case. Blank
  // names, unbound.com and the tombstoned dead.com therefore drop out, and the rest keep the order
  // of the input.
  ASSERT_EQ(report.fenced.size(), 2u);
  EXPECT_EQ(report.fenced[0], (FencedDomain{"theirs.com", "cell-b", 7}));
  EXPECT_EQ(report.fenced[1], (FencedDomain{"case.com", "Cell-A", 3}));
  // The audit also records what it found in the shared fence state, with a last sync of 0 for
  // never. That is why mine.com now routes as Stale although the audit did not fence it.
  EXPECT_TRUE(cells_.fence_state().known());
  EXPECT_EQ(cells_.fence_state().last_sync_ms(), 0u);
  EXPECT_EQ(name_of(route("mine.com")), "Stale");

  // A stored sync time of 7 bytes counts as none; one in the future is age 0.
  put(Keyspace::cell_map_sync(), std::string(7, '\x01'));
  // The value is one byte short of the eight that a sync time takes. It is read as absent, without
  // an error.
  EXPECT_EQ(ok(run_sync(cells_.audit_local_ownership({}))).map_age_ms, std::nullopt);
  put(Keyspace::cell_map_sync(), encode_sync_time(kNow + 50));
  EXPECT_EQ(ok(run_sync(cells_.audit_local_ownership({}))).map_age_ms, 0u);
  put(Keyspace::cell_map_sync(), encode_sync_time(kNow - 1234));
  report = ok(run_sync(cells_.audit_local_ownership({})));
  // An empty list checks no domain, yet the pass still counts the peers, reads the sync time and
  // refreshes the fence state.
  EXPECT_EQ(report.checked, 0u);
  EXPECT_EQ(report.map_age_ms, 1234u);
  EXPECT_FALSE(report.never_synced);
  EXPECT_EQ(cells_.fence_state().last_sync_ms(), kNow - 1234);
  EXPECT_EQ(cells_.fence_state().peers(), 2u);
}

TEST_F(CellsTest, MergeRules) {
  put_cell("cell-a");
  // A peer's copy of this cell's own record, with a different status and address. It must not be
  // applied, or a peer's map could mark this cell as down.
  CellRecord own = cell_record("cell-a", CellStatus::Down);
  own.smtp = "other:25";
  CellRecord peer_b = cell_record("cell-b");
  peer_b.smtp = "b:25";
  peer_b.updated_ms = 1000;
  CellRecord stored_b = cell_record("cell-b", CellStatus::Down);
  // The stored record has the later time, 5000 against 1000, yet the incoming one replaces it:
  // cell records are not merged by age.
  stored_b.updated_ms = 5000;
  put(Keyspace::cell_record("cell-b"), stored_b.encode());

  // Records already stored before the merge. Each is matched below by an incoming one with an
  // equal, higher or lower epoch.
  bind_tenant("t-eq", "cell-b", 7);
  bind_tenant("t-tomb", "cell-a", 3, true);
  bind_domain("live.com", "cell-a", 2);
  bind_domain("tomb.com", "cell-a", 2, true);
  bind_domain("new.com", "cell-b", 9);

  cellfeed::MapSnapshot s;
  s.origin = "cell-b";
  s.cells = {own, peer_b};
  // A tenant binding replaces a stored one only with a strictly higher epoch. One that points at
  // this cell also needs some record here already, and a tombstone is enough.
  s.tenants = {
      {"t-eq", "cell-c", 7},         // equal epoch: kept
      {"t-new", "cell-c", 1},        // no stored binding, other cell: merged
      {"t-here", "cell-a", 5},       // points here, nothing stored: refused
      {"t-tomb", "cell-a", 4},       // points here, tombstone stored: merged by epoch
  };
  // Domains are stricter than tenants: an incoming binding that points at this cell is merged only
  // over a live one, so a peer cannot hand this cell a domain that it has given up.
  s.domains = {
      {"LIVE.com", "cell-a", 3},      // live binding here: merged, stored lower-cased
      {"tomb.com", "cell-a", 3},      // only a tombstone here: refused
      {"new.com", "cell-c", 8, 0, true},  // older epoch: never overwrites the newer binding
      {" Spaced.com", "cell-c", 1},
  };
  s.digests = {
      RecipientDigest::build("cell-b", {"x@b"}, 10),
      RecipientDigest::build("cell-c", {"x@c"}, 10),
      RecipientDigest::build("cell-a", {"x@a"}, 10),
  };
  auto sum = ok(run_sync(cellfeed::apply_snapshot(cells_, s)));
  // Written here are the record of cell-b, the tenants t-new and t-tomb, the domains live.com and
  // spaced.com, and the digest of cell-b, the snapshot's origin.
  EXPECT_EQ(sum, (cellfeed::ApplySummary{1, 2, 2, 4, 1}));

  EXPECT_EQ(ok(run_sync(cells_.get_cell("cell-a")))->smtp, "cell-a:25");  // own record untouched
  auto b = ok(run_sync(cells_.get_cell("cell-b")));
  EXPECT_EQ(b->status, CellStatus::Active);
  EXPECT_EQ(b->updated_ms, kNow);  // stamped with this cell's clock
  EXPECT_EQ(ok(run_sync(cells_.binding("t-eq")))->cell, "cell-b");
  EXPECT_EQ(ok(run_sync(cells_.binding("t-new")))->cell, "cell-c");
  EXPECT_FALSE(ok(run_sync(cells_.binding("t-here"))));
  EXPECT_EQ(ok(run_sync(cells_.binding("t-tomb")))->epoch, 4u);
  auto live = Binding::decode(*get(Keyspace::cell_domain("live.com")));
  // Only the key is lower-cased; the record inside keeps the sender's spelling.
  EXPECT_EQ(live->tenant, "LIVE.com");
  EXPECT_EQ(live->epoch, 3u);
  EXPECT_EQ(ok(run_sync(cells_.domain_binding("new.com")))->epoch, 9u);
  // Merging lower-cases the key but keeps its leading space. The lookup trims, asks for
  // "spaced.com" and so finds nothing.
  EXPECT_TRUE(get(Keyspace::cell_domain(" spaced.com")));
  EXPECT_FALSE(ok(run_sync(cells_.domain_binding(" Spaced.com"))));
  EXPECT_TRUE(ok(run_sync(cells_.recipient_digest("cell-b"))));
  EXPECT_FALSE(ok(run_sync(cells_.recipient_digest("cell-c"))));
  EXPECT_FALSE(ok(run_sync(cells_.recipient_digest("cell-a"))));

  // Applying the same map again writes the cell record only; a higher-epoch
  // tombstone then unbinds a live domain.
  sum = ok(run_sync(cellfeed::apply_snapshot(cells_, s)));
  // Stored epochs and the digest's build time now equal the incoming ones, and equal is not newer.
  // The cell record has no such test and is written again.
  EXPECT_EQ(sum, (cellfeed::ApplySummary{1, 0, 0, 4, 0}));
  s = {"cell-b", {}, {}, {{"live.com", "cell-b", 10, 0, true}}, {}};
  // The tombstone names cell-b, so the rule for bindings that point here does not apply, and its
  // epoch 10 beats the stored 3.
  EXPECT_EQ(ok(run_sync(cellfeed::apply_snapshot(cells_, s))).domains, 1u);
  EXPECT_FALSE(ok(run_sync(cells_.domain_binding("live.com"))));

  // An invalid cell id stops the apply after the records before it.
  s = {"cell-b", {cell_record("cell-e"), cell_record("bad/id")}, {{"t-late", "cell-c", 1}}, {}, {}};
  // Cells are applied before tenants and nothing is rolled back: cell-e stays stored, while t-late
  // is never reached.
  auto failed = run_sync(cellfeed::apply_snapshot(cells_, s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "invalid: cell id must not contain NUL or '/'");
  EXPECT_TRUE(ok(run_sync(cells_.get_cell("cell-e"))));
  EXPECT_FALSE(ok(run_sync(cells_.binding("t-late"))));

  EXPECT_EQ(ok(run_sync(cellfeed::apply_snapshot(cells_, cellfeed::MapSnapshot{"cell-b", {}, {}, {}, {}}))),
            cellfeed::ApplySummary{});
  clock_ = 258;
  ok(run_sync(cells_.mark_map_synced()));
  // The sync time is eight bytes, highest first: 258 = 1 * 256 + 2 ends in 01 02. The explicit
  // length keeps the leading zero bytes, at which a plain literal would stop.
  EXPECT_EQ(get(Keyspace::cell_map_sync()), std::string("\0\0\0\0\0\0\x01\x02", 8));
}

TEST_F(CellsTest, DigestStorage) {
  auto d = RecipientDigest::build("cell-b", {"a@b"}, 100);
  EXPECT_TRUE(ok(run_sync(cells_.put_recipient_digest(d))));
  auto same_time = RecipientDigest::build("cell-b", {"other@b"}, 100);
  // A digest is stored only if it was built strictly later than the one in place. Equal (100) and
  // older (99) both return false, which is a normal answer and not an error.
  EXPECT_FALSE(ok(run_sync(cells_.put_recipient_digest(same_time))));
  EXPECT_FALSE(ok(run_sync(cells_.put_recipient_digest(RecipientDigest::build("cell-b", {}, 99)))));
  EXPECT_EQ(ok(run_sync(cells_.recipient_digest("cell-b"))), d);
  // A bad cell id is an error, unlike the false returned for a digest that is merely not newer.
  for (const char* bad : {"  ", "a/b", ""}) {
    auto r = run_sync(cells_.put_recipient_digest(RecipientDigest::build(bad, {}, 1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid: recipient digest: bad cell id");
  }
  // The bits are not valid base64, so the lookup treats the record as absent.
  put(Keyspace::cell_digest("cell-q"), R"({"cell":"cell-q","built_ms":1,"entries":0,"bits":"@@"})");
  EXPECT_FALSE(ok(run_sync(cells_.recipient_digest("cell-q"))));
  // An undecodable stored digest is replaced.
  EXPECT_TRUE(ok(run_sync(cells_.put_recipient_digest(RecipientDigest::build("cell-q", {}, 1)))));
}

TEST_F(CellsTest, LargeDigestIsStoredInPartsAndPublishedWhole) {
  // 60000 addresses: a filter of 120000 bytes, far more than one stored value.
  std::vector<std::string> addresses;
  for (int i = 0; i < 60'000; ++i) addresses.push_back("user" + std::to_string(i) + "@big.example");
  auto big = RecipientDigest::build("cell-b", addresses, 500);
  // Guards the test itself: if the encoded form shrank below this, the digest might fit in one
  // value and the splitting would go untested. In base64, 120000 bytes take 160000 characters.
  ASSERT_GT(big.encode().size(), 100'000u);
  EXPECT_TRUE(ok(run_sync(cells_.put_recipient_digest(big))));
  auto back = ok(run_sync(cells_.recipient_digest("cell-b")));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
  EXPECT_TRUE(back->may_contain("user59999@big.example"));

  put_cell("cell-b");
  auto snap = ok(run_sync(cellfeed::snapshot(db_, "cell-a")));
  // The snapshot joins the stored parts again and counts them as one digest.
  ASSERT_EQ(snap.digests.size(), 1u);
  EXPECT_EQ(snap.digests[0], big);

  // A newer small digest replaces it and leaves no parts behind.
  auto small = RecipientDigest::build("cell-b", {"a@b"}, 501);
  EXPECT_TRUE(ok(run_sync(cells_.put_recipient_digest(small))));
  EXPECT_EQ(ok(run_sync(cells_.recipient_digest("cell-b"))), small);
  // Counts raw keys under the digest prefix, so any part left over from the big digest would raise
  // the number above 1.
  EXPECT_EQ(count_range(Keyspace::cell_digest_prefix()), 1u);
}

TEST_F(CellsTest, RebuildFromTheAddressIndex) {
  seed_tenant("t1", admin::TenantStatus::Active, {"x.org"});
  create("t1", "ann", "x.org", {"annie@x.org"});
  create("t1", "bob", "x.org");
  auto d = ok(run_sync(cells_.rebuild_recipient_digest()));
  EXPECT_EQ(d.cell, "cell-a");
  // ann, her second address annie and bob make three entries: the digest counts addresses, not
  // accounts.
  EXPECT_EQ(d.entries, 3u);
  EXPECT_EQ(d.built_ms, kNow);
  EXPECT_TRUE(d.may_contain("annie@x.org"));
  EXPECT_FALSE(d.may_contain("carol@x.org"));
  EXPECT_EQ(ok(run_sync(cells_.recipient_digest("cell-a"))), d);

  // At the scan cap nothing is published; one below it is.
  clock_ += 10;
  // With three addresses, a cap of 3 is reached. A full scan then looks the same as one cut short,
  // so the rebuild refuses.
  cells_.set_digest_scan_cap(3);
  auto r = run_sync(cells_.rebuild_recipient_digest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid: address index reached the 3 scan cap; refusing to publish a digest that would omit real "
            "addresses and refuse their mail");
  // The clock had moved on by 10 before the refused rebuild, so the old build time proves that
  // nothing was published.
  EXPECT_EQ(ok(run_sync(cells_.recipient_digest("cell-a")))->built_ms, kNow);
  cells_.set_digest_scan_cap(4);
  EXPECT_EQ(ok(run_sync(cells_.rebuild_recipient_digest())).entries, 3u);
}

TEST_F(CellsTest, SnapshotDocument) {
  auto empty = ok(run_sync(cellfeed::snapshot(db_, "cell-a")));
  EXPECT_EQ(empty.encode(), R"({"origin":"cell-a","cells":[],"tenants":[],"domains":[],"digests":[]})");

  put_cell("cell-a");
  bind_tenant("t1", "cell-a", 1, true);
  // Does not decode, so it is missing from the snapshot, whereas the tombstone of t1 is included:
  // peers need it to learn of the unbinding.
  put(Keyspace::cell_binding("t0"), "nope");
  bind_tenant("t2", "cell-b", 2);
  put(Keyspace::cell_digest("cell-z"), RecipientDigest::build("cell-z", {"q@z"}, 3).encode());
  auto s = ok(run_sync(cellfeed::snapshot(db_, "cell-a")));
  ASSERT_EQ(s.tenants.size(), 2u);
  EXPECT_TRUE(s.tenants[0].deleted);
  EXPECT_EQ(s.cells.size(), 1u);
  // The digest of cell-z is published although no record for that cell is stored.
  EXPECT_EQ(s.digests.size(), 1u);
  auto back = cellfeed::MapSnapshot::decode(s.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->encode(), s.encode());

  EXPECT_TRUE(cellfeed::MapSnapshot::decode(R"({"cells":[],"tenants":[],"domains":[],"origin":"x","other":1})"));
  // In turn: no tenants member, a cell record with only an id, the origin given twice, and bits
  // that are not base64. Each one fails the whole document.
  for (const char* bad : {
           R"({"origin":"x","cells":[],"domains":[]})",
           R"({"origin":"x","cells":[{"id":"c"}],"tenants":[],"domains":[]})",
           R"({"origin":"x","origin":"y","cells":[],"tenants":[],"domains":[]})",
           R"({"origin":"x","cells":[],"tenants":[],"domains":[],"digests":[{"cell":"c","built_ms":1,"entries":1,"bits":"!"}]})",
       })
    EXPECT_FALSE(cellfeed::MapSnapshot::decode(bad)) << bad;
}

TEST_F(CellsTest, SnapshotScanStopsAtItsCap) {
  // The family is read page by page; the published list stops at 100000.
  for (int batch = 0; batch < 11; ++batch) {
    // Each batch of 10000 keys gets its own transaction to keep commits small. The eleventh writes
    // just one key, number 100001, which is the one that goes past the cap.
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      for (int i = batch * 10'000; i < std::min(100'001, (batch + 1) * 10'000); ++i) {
        // Starting at 1000000 keeps every name at seven digits, so key order is numeric. The last
        // one kept is d1099999 and the one dropped is d1100000.
        const std::string d = "d" + std::to_string(1'000'000 + i) + ".com";
        tr.set(Keyspace::cell_domain(d), Binding{d, "cell-b", 1}.encode());
      }
      co_return kv::Result<void>{};
    }));
    ASSERT_TRUE(r) << r.error().message();
  }
  auto domains = ok(run_sync(cellfeed::scan<Binding>(db_, Keyspace::cell_domain_prefix())));
  ASSERT_EQ(domains.size(), 100'000u);
  EXPECT_EQ(domains.back().tenant, "d1099999.com");
}

// An independent reader of the digest's JSON: Python's own base64 and
// SHA-256, following the published bit layout.
TEST(RecipientDigestJson, IndependentReaderAgrees) {
  // Capitals, outer spaces and accented letters check that both readers trim and lower-case alike,
  // including É to é.
  std::vector<std::string> members = {"ann@example.org", "  Bob@Example.ORG ", "élodie@exemple.fr",
                                      "ÉMILE@exemple.fr"};
  for (int i = 0; i < 300; ++i) members.push_back("m" + std::to_string(i) + "@example.org");
  auto d = RecipientDigest::build("cell-a", members, 1234);
  kv::testing::TempDir dir;
  const std::string path = dir.sub("digest.json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path) << d.encode();

  std::vector<std::string> probes_list = {"ann@example.org", "bob@example.org", "ÉLODIE@exemple.fr",
                                          "émile@exemple.fr", "m299@example.org", "nobody@example.org",
                                          "carol@example.org", "m300@example.org"};
  // The SHA-256 of the trimmed, lower-cased address is cut into four 8-byte numbers, highest byte
  // first, each taken modulo the number of bits. Bit k lies in byte k / 8, counted from the lowest
  // bit: k = 10 is byte 1, mask 4. An address may be present only if all four bits are set.
  const std::string script = R"PY(
import base64, hashlib, json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
assert list(doc) == ["cell", "built_ms", "entries", "bits"], list(doc)
bits = base64.b64decode(doc["bits"], validate=True)
m = len(bits) * 8
print(doc["cell"], doc["built_ms"], doc["entries"], m)
for address in sys.argv[2:]:
    h = hashlib.sha256(address.strip().lower().encode("utf-8")).digest()
    probes = [int.from_bytes(h[i*8:(i+1)*8], "big") % m for i in range(4)]
    hit = all(bits[k // 8] >> (k % 8) & 1 for k in probes)
    print(address, "yes" if hit else "no")
)PY";
  // The path must come first: the script opens argv[1] and treats the rest as addresses.
  std::vector<std::string> args = {path};
  args.insert(args.end(), probes_list.begin(), probes_list.end());
  auto out = http::testing::python(script, args);
  ASSERT_EQ(out.exit_code, 0) << out.out;
  // The 304 entries are the 4 written out above plus the 300 generated ones.
  std::string expected = "cell-a 1234 304 " + std::to_string(d.bits.size() * 8) + "\n";
  // The expected answers come from may_contain, so the two readers must agree even where the
  // filter gives a false positive.
  for (const auto& p : probes_list) expected += p + (d.may_contain(p) ? " yes\n" : " no\n");
  EXPECT_EQ(out.out, expected);
  // Pins one known yes and one known no, since agreement alone would also hold if both readers
  // gave the same answer to everything.
  EXPECT_NE(expected.find("ÉLODIE@exemple.fr yes"), std::string::npos);
  EXPECT_NE(expected.find("nobody@example.org no"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::cells

#include "cells/tasks.hpp"
#include "core/log.hpp"

namespace mirvak::cells {
namespace {

TEST_F(CellsTest, FencingAuditPassSetsGaugesAndWarns) {
  namespace metrics = core::metrics;
  put_cell("cell-a");
  put_cell("cell-b");
  bind_domain("theirs.com", "cell-b", 6);
  bind_domain("mine.com", "cell-a", 1);
  put(Keyspace::cell_map_sync(), encode_sync_time(kNow - 4'999));
  core::log::Capture capture(core::log::Level::warn);
  auto report = run_sync(fencing_audit_pass(cells_, std::vector<std::string>{"mine.com", "theirs.com"}));
  ASSERT_TRUE(report);
  EXPECT_EQ(metrics::CELL_PEERS.value(), 1u);
  EXPECT_EQ(metrics::CELL_FENCED_DOMAINS.value(), 1u);
  EXPECT_EQ(metrics::CELL_MAP_NEVER_SYNCED.value(), 0u);
  // 4999 ms become 4 whole seconds, because the division drops the rest.
  EXPECT_EQ(metrics::CELL_MAP_AGE_SECONDS.value(), 4u);
  auto fenced = capture.find("FENCED: this cell holds data for a domain the map binds elsewhere");
  ASSERT_EQ(fenced.size(), 1u);
  EXPECT_EQ(*fenced[0].field("domain"), "theirs.com");
  EXPECT_EQ(*fenced[0].field("owner"), "cell-b");
  EXPECT_EQ(*fenced[0].field("epoch"), "6");

  // A pass that cannot list the domains counts an error and keeps the gauges.
  const auto errors = metrics::CELL_AUDIT_ERRORS.value();
  EXPECT_FALSE(run_sync(fencing_audit_pass(cells_, std::unexpected(admin::AdminError::fdb("down")))));
  EXPECT_EQ(metrics::CELL_AUDIT_ERRORS.value(), errors + 1);
  EXPECT_EQ(metrics::CELL_FENCED_DOMAINS.value(), 1u);
  EXPECT_TRUE(capture.contains("fencing audit: cannot list local domains"));
}

TEST_F(CellsTest, DigestPublisherPass) {
  seed_tenant("t1", admin::TenantStatus::Active, {"x.org"});
  create("t1", "ann", "x.org");
  auto d = run_sync(publish_digest_pass(cells_));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->may_contain("ann@x.org"));
  core::log::Capture capture(core::log::Level::warn);
  // A single address already reaches a cap of 1, so the rebuild refuses. The clock moves too, so a
  // digest published by mistake would differ from d in its build time.
  cells_.set_digest_scan_cap(1);
  clock_ += 1;
  EXPECT_FALSE(run_sync(publish_digest_pass(cells_)));
  EXPECT_TRUE(capture.contains(
      "could not rebuild the recipient digest; peers will use the previous one until it ages out"));
  EXPECT_EQ(ok(run_sync(cells_.recipient_digest("cell-a"))), d);
}

}  // namespace
}  // namespace mirvak::cells

#include <thread>

namespace mirvak::cells {
namespace {

// Many writers at once, each storing bindings and digests with its own
// epochs and build times: whatever the interleaving, the highest stays.
TEST_F(CellsTest, ConcurrentMergesKeepTheNewest) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread t takes every sixth number: t = 0 gives 1, 7, 13 and so on, and t = 5 with i = 14
        // gives the highest, 90. No number is used twice, so there is a single winner.
        const std::uint64_t n = std::uint64_t(i * kThreads + t + 1);  // 1 .. 90, spread over threads
        // Counts only errors. A merge that loses to a higher epoch still returns a value and is no
        // failure.
        if (!run_sync(cells_.merge_domain_binding(Binding{"race.com", "cell-" + std::to_string(n), n, 0, false})))
          ++failures;
        if (!run_sync(cells_.merge_binding(Binding{"t-race", "cell-" + std::to_string(n), n, 0, false})))
          ++failures;
        if (!run_sync(cells_.put_recipient_digest(
                RecipientDigest::build("cell-r", {"n" + std::to_string(n) + "@r"}, n))))
          ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::uint64_t top = kThreads * kEach;
  EXPECT_EQ(ok(run_sync(cells_.domain_binding("race.com")))->epoch, top);
  // The cell name carries the epoch's number, so this also shows that the winning record was
  // stored as a whole.
  EXPECT_EQ(ok(run_sync(cells_.binding("t-race")))->cell, "cell-" + std::to_string(top));
  auto d = ok(run_sync(cells_.recipient_digest("cell-r")));
  EXPECT_EQ(d->built_ms, top);
  EXPECT_TRUE(d->may_contain("n" + std::to_string(top) + "@r"));
}

}  // namespace
}  // namespace mirvak::cells
