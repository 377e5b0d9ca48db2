// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The RCPT steps beyond the local account, over a scratch store: group
// expansion and its posting policy, cross-cell routing against recipient
// digests, and the at-rest gate.
#include <gtest/gtest.h>

#include <chrono>

#include "cells/digest.hpp"
#include "cells/registry.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "core/metrics.hpp"
#include "smtp/server_internal.hpp"

namespace mirvak::smtp {
namespace {

using admin::testing::run_sync;
using store::Keyspace;
namespace cells = mirvak::cells;

// Runs the RCPT steps as plain function calls, with no socket and no SMTP session. The group and
// routing tests write accounts, groups, domains and cells into the store first, then run one
// coroutine to its end with run_sync and compare the kind of outcome, the exact reply text and the
// counters. RcptStepsTest holds the record writers; RoutingTest builds on it with a fixed map of
// cells and a server that acts as cell-a. The at-rest and switch tests need no store: they use
// recipients built by hand, a gate with a canned answer and switch sets held in memory.
Recipient rcpt(std::string local, std::string domain, std::string tenant = "", std::string mailbox = "") {
  Recipient r;
  r.local = std::move(local);
  r.domain = std::move(domain);
  // A tenant given without a mailbox is ignored. The at-rest test relies on the difference: with a
  // mailbox the gate is asked about tenant and account, without one about domain and local part.
  if (!mailbox.empty()) r.mailbox = std::pair{std::move(tenant), std::move(mailbox)};
  return r;
}

// System clock, since the value goes into stored records (a pause and digest build times) as
// milliseconds since the epoch; a steady clock counts from an arbitrary start.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Both writers key their record by address alone, so an address is either an account or a group,
// and the one written last stands. Both use tenant t1; tests that need a second tenant build the
// record themselves.
class RcptStepsTest : public admin::testing::RegistryTest {
 protected:
  void account(const std::string& address, admin::AccountStatus status = admin::AccountStatus::Active) {
    admin::AccountRecord a;
    a.id = "id-" + address;
    a.tenant_id = "t1";
    a.address = address;
    a.domain = address.substr(address.rfind('@') + 1);
    a.status = status;
    put(Keyspace::prov_addr(address), a.encode());
  }
  void group(const std::string& address, std::vector<std::string> members, const std::string& owner = "",
             admin::Posting posting = admin::Posting::Open) {
    admin::GroupRecord g;
    g.id = "g-" + address;
    g.tenant_id = "t1";
    g.address = address;
    g.domain = address.substr(address.rfind('@') + 1);
    g.members = std::move(members);
    g.owner = owner;
    g.posting = posting;
    put(Keyspace::prov_addr(address), g.encode());
  }
  // The address must already hold a group: the entry and its group are dereferenced unchecked.
  // This calls the bare walk, so posting policy and sender play no part.
  Expansion walk(const std::string& address) {
    auto entry = admin::testing::ok(run_sync(reg().resolve_address(address)));
    return admin::testing::ok(run_sync(expand_group(reg(), *entry->group())));
  }
  // Drops the tenant of each local member but keeps the order of the walk, which the tests compare
  // exactly.
  static std::vector<std::string> addresses(const Expansion& e) {
    std::vector<std::string> out;
    for (const auto& [tenant, a] : e.local) out.push_back(a);
    return out;
  }
};

// A domain another tenant added and has not proved routes nothing of this
// tenant's mail to that tenant: its members go out as remote addresses, and
// its groups are no groups for this tenant's senders.
TEST_F(RcptStepsTest, AnotherTenantsUnprovedDomainIsRemote) {
  // The JSON is left open so that the ownership object can be appended before the closing brace.
  // For sq.test it becomes {"domain":"sq.test","tenant":"t2","ownership":{"token":"t"}}; a proved
  // domain has no ownership object at all.
  const auto hosted = [&](const std::string& name, const std::string& tenant, bool proved) {
    std::string json = R"({"domain":")" + name + R"(","tenant":")" + tenant + R"(")";
    if (!proved) json += R"(,"ownership":{"token":"t"})";
    put(Keyspace::domain_index(name), json + "}");
  };
  hosted("x.test", "t1", true);
  hosted("sq.test", "t2", false);
  hosted("own.test", "t1", false);  // this tenant's own, unproved
  const auto member = [&](const std::string& address, const std::string& tenant) {
    admin::AccountRecord a;
    a.id = "id-" + address;
    a.tenant_id = tenant;
    a.address = address;
    a.domain = address.substr(address.rfind('@') + 1);
    put(Keyspace::prov_addr(address), a.encode());
  };
  member("m1@x.test", "t1");
  member("ceo@sq.test", "t2");
  member("me@own.test", "t1");
  group("board@x.test", {"m1@x.test", "ceo@sq.test", "me@own.test"});
  admin::GroupRecord theirs;
  theirs.id = "g-all";
  theirs.tenant_id = "t2";
  theirs.address = "all@sq.test";
  theirs.domain = "sq.test";
  theirs.members = {"ceo@sq.test"};
  put(Keyspace::prov_addr(theirs.address), theirs.encode());

  // Three arguments, as the inbound listener calls it. The submission path also passes the
  // sender's tenant, which the last two checks of this test do.
  auto board = run_sync(expand_group_rcpt(reg(), "board@x.test", "s@far.test"));
  ASSERT_EQ(board.kind, GroupRcpt::Kind::Expanded);
  std::vector<std::string> local;
  for (const auto& r : board.rcpts) local.push_back(r.address());
  // own.test is unproved too, yet its member stays local because the domain is claimed by the
  // group's own tenant. Lack of proof alone does not make a member remote; it takes another
  // tenant's claim as well.
  EXPECT_EQ(local, (std::vector<std::string>{"m1@x.test", "me@own.test"}));
  ASSERT_TRUE(board.forward);
  EXPECT_EQ(board.forward->remote, std::vector<std::string>{"ceo@sq.test"});

  // Same group and same unproved domain in both calls: the sender's tenant decides. For t1 the
  // address is no group, for t2, which added the domain, it expands.
  EXPECT_EQ(run_sync(expand_group_rcpt(reg(), "all@sq.test", "s@x.test", std::string("t1"))).kind,
            GroupRcpt::Kind::NotGroup);
  EXPECT_EQ(run_sync(expand_group_rcpt(reg(), "all@sq.test", "s@sq.test", std::string("t2"))).kind,
            GroupRcpt::Kind::Expanded);
}

// An address left in a domain that moved to another tenant (its own
// tenant's claim gave way) is left out of every group that lists it, the
// group's tenant's or the new holder's, and the other members still get the
// message.
TEST_F(RcptStepsTest, MembersLeftInAMovedDomainAreSkipped) {
  put(Keyspace::domain_index("moved.test"), R"({"domain":"moved.test","tenant":"t2"})");
  put(Keyspace::domain_index("x.test"), R"({"domain":"x.test","tenant":"t1"})");
  const auto member = [&](const std::string& address, const std::string& tenant) {
    admin::AccountRecord a;
    a.id = "id-" + address;
    a.tenant_id = tenant;
    a.address = address;
    a.domain = address.substr(address.rfind('@') + 1);
    put(Keyspace::prov_addr(address), a.encode());
  };
  // The mismatch under test: this account is of t1 while the index gives moved.test to t2. The
  // other two accounts agree with the index entry of their domain.
  member("left@moved.test", "t1");
  member("ceo@moved.test", "t2");
  member("m1@x.test", "t1");
  group("all@x.test", {"left@moved.test", "m1@x.test"});
  const Expansion ours = walk("all@x.test");
  EXPECT_EQ(addresses(ours), std::vector<std::string>{"m1@x.test"});
  EXPECT_EQ(ours.skipped, std::vector<std::string>{"left@moved.test"});
  // A skipped member must not turn up as a remote address either. That is the contrast with an
  // unproved domain of another tenant, whose members do go out as remote.
  EXPECT_TRUE(ours.remote.empty());

  admin::GroupRecord theirs;
  theirs.id = "g-team";
  theirs.tenant_id = "t2";
  theirs.address = "team@moved.test";
  theirs.domain = "moved.test";
  theirs.members = {"left@moved.test", "ceo@moved.test"};
  theirs.owner = "ceo@moved.test";
  put(Keyspace::prov_addr(theirs.address), theirs.encode());
  // Here the group and the domain are both t2's, and the t1 account is still left out: the
  // account's tenant is compared with the domain's holder, whichever tenant owns the group.
  const Expansion new_holder = walk("team@moved.test");
  EXPECT_EQ(addresses(new_holder), std::vector<std::string>{"ceo@moved.test"});
  EXPECT_EQ(new_holder.skipped, std::vector<std::string>{"left@moved.test"});
  EXPECT_TRUE(new_holder.remote.empty());
}

TEST_F(RcptStepsTest, GroupWalkDepthLoopsRepeatsAndStatuses) {
  // G names H, H names I, I names J: J is too deep and its members are never read.
  group("g@x.test", {"h@x.test", "a1@x.test"});
  // Counting g as the first level, h is the second and i the third, so j would be the fourth. It
  // is reported in skipped with truncated set, and a4 appears nowhere in the result.
  group("h@x.test", {"i@x.test", "a2@x.test"});
  group("i@x.test", {"j@x.test", "a3@x.test"});
  group("j@x.test", {"a4@x.test"});
  for (auto a : {"a1@x.test", "a2@x.test", "a3@x.test", "a4@x.test", "b@x.test"}) account(a);
  account("off@x.test", admin::AccountStatus::Suspended);
  account("gone@x.test", admin::AccountStatus::Deleted);
  account("busy@x.test", admin::AccountStatus::Maintenance);
  // Loops add nothing; one member in two letter cases is one recipient.
  group("loop1@x.test", {"loop2@x.test", "B@x.test"});
  group("loop2@x.test", {"loop1@x.test", "b@x.test", "out@far.test"});
  group("mixed@x.test", {"off@x.test", "gone@x.test", "busy@x.test", "nobody@x.test"});

  // The lists are compared in order. g lists h before a1, yet a1, a2, a3 is expected, which fits a
  // walk level by level; going down into h first would give a3, a2, a1. Loops and repeats do not
  // set truncated, as nothing is lost by them.
  struct Case {
    std::string group;
    std::vector<std::string> local, remote, skipped;
    bool truncated;
  } cases[] = {
      {"g@x.test", {"a1@x.test", "a2@x.test", "a3@x.test"}, {}, {"j@x.test"}, true},
      {"loop1@x.test", {"b@x.test"}, {"out@far.test"}, {}, false},
      {"mixed@x.test", {"busy@x.test"}, {"nobody@x.test"}, {"off@x.test", "gone@x.test"}, false},
  };
  for (const auto& c : cases) {
    auto e = walk(c.group);
    EXPECT_EQ(addresses(e), c.local) << c.group;
    EXPECT_EQ(e.remote, c.remote) << c.group;
    EXPECT_EQ(e.skipped, c.skipped) << c.group;
    EXPECT_EQ(e.truncated, c.truncated) << c.group;
  }
}

TEST_F(RcptStepsTest, GroupWalkStopsAtItsCap) {
  std::vector<std::string> members;
  // One more than the 500 recipients a walk returns, so that the two groups fall on either side of
  // the limit.
  for (int i = 0; i < 501; ++i) {
    members.push_back("m" + std::to_string(i) + "@x.test");
    account(members.back());
  }
  group("big@x.test", members);
  members.pop_back();
  group("full@x.test", members);
  auto full = walk("full@x.test");
  EXPECT_EQ(full.local.size(), 500u);
  EXPECT_FALSE(full.truncated);
  auto big = walk("big@x.test");
  // Past the limit the walk keeps the first 500 members in their listed order and reports the cut;
  // it does not fail or return nothing.
  EXPECT_EQ(addresses(big), addresses(full));
  EXPECT_TRUE(big.truncated);
}

TEST_F(RcptStepsTest, GroupRecipientsPostingPolicyAndNullSender) {
  account("owner@x.test");
  account("m1@x.test");
  account("inner@x.test");
  group("open@x.test", {"m1@x.test", "far1@else.test", "far2@else.test"}, "owner@x.test");
  // Member and owner are spelled unlike their accounts on purpose, so the members-only cases also
  // prove that the letter case is ignored on the stored side, not just in the sender.
  group("closed@x.test", {"M1@x.test", "nested@x.test"}, "Owner@X.test", admin::Posting::MembersOnly);
  group("nested@x.test", {"inner@x.test"}, "owner@x.test");
  // Two owners that cannot take mail: one without any record, and below it one that is itself a
  // group. Null-sender mail to either group is refused rather than spread to the members.
  group("orphan@x.test", {"m1@x.test"}, "nobody@x.test");
  group("ownedbygroup@x.test", {"m1@x.test"}, "nested@x.test");
  group("remote@x.test", {"a@far.test", "b@far.test"}, "owner@x.test");
  account("off@x.test", admin::AccountStatus::Suspended);
  // With its only member suspended, the group has neither a local nor a remote recipient left, and
  // is refused instead of accepting mail that would reach nobody.
  group("dead@x.test", {"off@x.test"}, "owner@x.test");

  using K = GroupRcpt::Kind;
  const std::string cannot = "550 5.2.1 this address is not currently able to receive mail";
  // rcpts are the local members expected, forward the remote ones. An empty sender stands for the
  // null sender of bounces.
  struct Case {
    std::string address, sender;
    K kind;
    std::string reply;
    std::vector<std::string> rcpts;
    std::vector<std::string> forward;
  } cases[] = {
      {"m1@x.test", "s@far.test", K::NotGroup, "", {}, {}},
      {"nothing@x.test", "s@far.test", K::NotGroup, "", {}, {}},
      {"open@x.test", "s@far.test", K::Expanded, "", {"m1@x.test"}, {"far1@else.test", "far2@else.test"}},
      // Null-sender mail goes to the owner alone, whatever the policy.
      {"closed@x.test", "", K::Expanded, "", {"owner@x.test"}, {}},
      {"orphan@x.test", "", K::Refused, cannot, {}, {}},
      {"ownedbygroup@x.test", "", K::Refused, cannot, {}, {}},
      // Members-only: the owner and direct members in any letter case; not members of nested groups.
      {"closed@x.test", "OWNER@x.test", K::Expanded, "", {"m1@x.test", "inner@x.test"}, {}},
      {"closed@x.test", "m1@X.TEST", K::Expanded, "", {"m1@x.test", "inner@x.test"}, {}},
      {"closed@x.test", "inner@x.test", K::Refused, "550 5.7.1 this address only accepts mail from its members", {}, {}},
      {"remote@x.test", "s@far.test", K::Expanded, "", {}, {"a@far.test", "b@far.test"}},
      {"dead@x.test", "s@far.test", K::Refused, cannot, {}, {}},
  };
  for (const auto& c : cases) {
    // The counters are shared by the whole process and never start from a known value here, so
    // each case compares the growth since this point.
    const auto skipped_before = core::metrics::GROUP_MEMBERS_SKIPPED.value();
    auto g = run_sync(expand_group_rcpt(reg(), c.address, c.sender));
    EXPECT_EQ(g.kind, c.kind) << c.address << " from " << c.sender;
    EXPECT_EQ(g.reply, c.reply) << c.address << " from " << c.sender;
    std::vector<std::string> got;
    for (const auto& r : g.rcpts) {
      got.push_back(r.address());
      // ASSERT, not EXPECT, because the next line dereferences the mailbox.
      ASSERT_TRUE(r.mailbox.has_value());
      EXPECT_EQ(r.mailbox->second, r.address());
      // Members carry the group's stamp; the owner of null-sender mail does not.
      EXPECT_EQ(r.list.has_value(), !c.sender.empty()) << c.address;
      if (r.list) {
        EXPECT_EQ(r.list->address, c.address);
      }
    }
    EXPECT_EQ(got, c.rcpts) << c.address << " from " << c.sender;
    // A result without a forward is read as an empty list, so one comparison covers groups with
    // and without remote members.
    EXPECT_EQ(g.forward ? g.forward->remote : std::vector<std::string>{}, c.forward) << c.address;
    if (g.forward) {
      EXPECT_EQ(g.forward->stamp.list_id, "<" + c.address.substr(0, c.address.find('@')) + ".x.test>");
    }
    EXPECT_EQ(core::metrics::GROUP_MEMBERS_SKIPPED.value() - skipped_before, c.address == "dead@x.test" ? 1u : 0u);
  }
}

// Routing refuses a remote recipient when the server has no relay sink, so the fixture needs one
// that exists. It takes any message and reports it as queued.
class NullRelay : public RelaySink {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> relay(std::string_view, std::string_view,
                                                                       const std::vector<std::string>&,
                                                                       std::string_view) override {
    co_return std::string("queued");
  }
};

// One domain per outcome, each bound to a cell with a single defect, so that a wrong reply points
// to one cause. The server under test is cell-a, the owner of here.test.
class RoutingTest : public RcptStepsTest {
 protected:
  // The records are written in the constructor, which gtest runs before SetUp(), so db_ must be
  // usable as soon as the base class is constructed.
  RoutingTest() : cells_(db_, "cell-a") {
    cell("cell-a", cells::CellStatus::Active, "cell-a:25");
    cell("cell-b", cells::CellStatus::Active, "mx.cell-b.test:25");
    // A blank SMTP address counts as none. The cell is active and its digest lists ann, so the
    // address alone causes the "cannot reach" reply.
    cell("cell-c", cells::CellStatus::Active, "  ");
    cell("cell-d", cells::CellStatus::Down, "mx.cell-d.test:25");
    cell("cell-old", cells::CellStatus::Active, "mx.old.test:25");
    // No digest is written for this cell, while cell-old gets one that is too old and cell-junk
    // one that does not parse. All three must give the same "cannot verify" reply.
    cell("cell-none", cells::CellStatus::Active, "mx.none.test:25");
    cell("cell-junk", cells::CellStatus::Active, "mx.junk.test:25");
    bind("here.test", "cell-a");
    bind("b.test", "cell-b");
    bind("c.test", "cell-c");
    bind("d.test", "cell-d");
    bind("old.test", "cell-old");
    bind("none.test", "cell-none");
    bind("junk.test", "cell-junk");
    // No record exists for cell-z: a binding to an unknown cell has to be treated like no binding.
    bind("ghost.test", "cell-z");
    bind("paused.test", "cell-a");
    // The pause lies ten minutes ahead (600000 ms), so it cannot run out during the test. The
    // domain belongs to this very cell, which shows that a pause also stops recipients that would
    // be local.
    put(Keyspace::domain_pause("paused.test"), cells::PauseRecord{"paused.test", wall_ms() + 600000, 1, "moving"}.encode());
    const auto now = wall_ms();
    put(Keyspace::cell_digest("cell-b"),
        cells::RecipientDigest::build("cell-b", {"ann@b.test", "bob@b.test"}, now).encode());
    put(Keyspace::cell_digest("cell-c"), cells::RecipientDigest::build("cell-c", {"ann@c.test"}, now).encode());
    // A minute beyond the age limit. The digest only gets older while the test runs, so the case
    // cannot flip.
    put(Keyspace::cell_digest("cell-old"),
        cells::RecipientDigest::build("cell-old", {"ann@old.test"}, now - kDigestMaxAgeMs - 60000).encode());
    put(Keyspace::cell_digest("cell-junk"), "{not json");
    admin::testing::ok(run_sync(cells_.mark_map_synced()));
    server_.cells = cells_;
    server_.relay_sink = std::make_shared<NullRelay>();
  }
  void cell(const std::string& id, cells::CellStatus status, const std::string& smtp) {
    cells::CellRecord r;
    r.id = id;
    r.status = status;
    r.smtp = smtp;
    put(Keyspace::cell_record(id), r.encode());
  }
  void bind(const std::string& domain, const std::string& cell) {
    put(Keyspace::cell_domain(domain), cells::Binding{domain, cell, 1, 0, false}.encode());
  }
  // Splits at the last @ and passes the domain on as spelled; the RCPT command lower-cases it
  // first, so give it in lower case here. The relay target is written into the recipient, not into
  // the returned step, hence `out` for callers that want to see it.
  RouteStep route(const std::string& address, bool verify = true, Recipient* out = nullptr) {
    Recipient r;
    r.local = address.substr(0, address.rfind('@'));
    r.domain = address.substr(address.rfind('@') + 1);
    auto step = run_sync(route_rcpt(server_, r, verify));
    if (out) *out = r;
    return step;
  }

  cells::CellRegistry cells_;
  SmtpServer::Impl server_;
};

TEST_F(RoutingTest, RemoteRecipientsAreCheckedAgainstTheOwningCellsDigest) {
  using K = RouteStep::Kind;
  const std::string unverifiable = "450 4.7.1 cannot verify recipient, try the primary";
  // With `verify` off an unbound or ghost domain is left to the local path instead of being
  // refused. cell-d has no digest either, yet its reply is about the cell being down: the status
  // is answered before the digest is consulted.
  struct Case {
    std::string address;
    bool verify;
    K kind;
    std::string reply;
  } cases[] = {
      {"x@here.test", true, K::Local, ""},
      // Another cell is known, so an unbound domain is nobody's.
      {"x@unbound.test", true, K::Answered, "550 5.7.1 relay access denied: unbound.test is not hosted here"},
      {"x@unbound.test", false, K::Local, ""},
      {"x@ghost.test", true, K::Answered, "550 5.7.1 relay access denied: ghost.test is not hosted here"},
      {"x@ghost.test", false, K::Local, ""},
      {"ann@b.test", true, K::Relayed, ""},
      {"ann@b.test", false, K::Relayed, ""},
      {"ann+lists@b.test", true, K::Relayed, ""},
      {"zed@b.test", true, K::Answered, "550 5.1.1 no such user"},
      {"ann@old.test", true, K::Answered, unverifiable},
      {"ann@none.test", true, K::Answered, unverifiable},
      {"ann@junk.test", true, K::Answered, unverifiable},
      {"ann@c.test", true, K::Answered, "451 4.3.0 cannot reach the owning cell, try later"},
      {"ann@d.test", true, K::Answered, "451 4.3.0 owning cell unavailable, try later"},
      {"ann@paused.test", true, K::Answered, "451 4.3.2 mailbox temporarily unavailable, try later"},
  };
  for (const auto& c : cases) {
    const auto refused = core::metrics::RELAY_RCPT_REFUSED.value();
    const auto unverified = core::metrics::RELAY_RCPT_UNVERIFIABLE.value();
    const auto paused = core::metrics::CELL_WRITE_PAUSED.value();
    Recipient r;
    auto step = route(c.address, c.verify, &r);
    EXPECT_EQ(step.kind, c.kind) << c.address;
    EXPECT_EQ(step.reply, c.reply) << c.address;
    EXPECT_EQ(r.relay.has_value(), c.kind == K::Relayed) << c.address;
    if (r.relay) {
      // The relayed cases are all in b.test, so one target fits them.
      EXPECT_EQ(*r.relay, (RelayTarget{"cell-b", "mx.cell-b.test:25"}));
    }
    // Only a digest miss counts as a refused relay recipient; the "not hosted here" refusals leave
    // this counter alone.
    EXPECT_EQ(core::metrics::RELAY_RCPT_REFUSED.value() - refused, c.reply == "550 5.1.1 no such user" ? 1u : 0u);
    EXPECT_EQ(core::metrics::RELAY_RCPT_UNVERIFIABLE.value() - unverified, c.reply == unverifiable ? 1u : 0u);
    EXPECT_EQ(core::metrics::CELL_WRITE_PAUSED.value() - paused, c.address == "ann@paused.test" ? 1u : 0u);
  }
}

TEST_F(RoutingTest, SubaddressSwitchAndMissingRelaySink) {
  auto sw = settings::Switches::from_fallbacks();
  sw.set(kSubaddress, false);
  server_.switches = sw;
  EXPECT_EQ(route("ann+lists@b.test").reply, "550 5.1.1 no such user");
  EXPECT_EQ(route("ann@b.test").kind, RouteStep::Kind::Relayed);
  // A missing sink gets the same temporary reply as a cell without an SMTP address, so the sender
  // keeps the message and retries.
  server_.relay_sink = nullptr;
  EXPECT_EQ(route("ann@b.test").reply, "451 4.3.0 cannot reach the owning cell, try later");
}

// Gives the same answer to each check and keeps what it was asked. An empty `asked` afterwards
// proves that the gate was not consulted at all, which the reply alone cannot show.
class FakeGate : public AtRestGate {
 public:
  explicit FakeGate(std::optional<AtRestRefusal> answer) : answer_(answer) {}
  boost::asio::awaitable<std::expected<void, AtRestRefusal>> check(std::string first, std::string second) override {
    // Noted before the answer is given, so refused checks are recorded too.
    asked.emplace_back(std::move(first), std::move(second));
    if (answer_) co_return std::unexpected(*answer_);
    co_return std::expected<void, AtRestRefusal>{};
  }
  std::vector<std::pair<std::string, std::string>> asked;

 private:
  std::optional<AtRestRefusal> answer_;
};

TEST(AtRestGate, AskedWithTheMailboxOrTheAddressAndNeverForPostmaster) {
  // Three shapes of recipient: one resolved to an account, one with only its address, whose local
  // part reaches the gate with its capital B, and postmaster in mixed case, which skips even a
  // gate that would refuse.
  Recipient resolved = rcpt("ann", "x.test", "t1", "ann@x.test");
  Recipient unresolved = rcpt("Bob", "x.test");
  Recipient postmaster = rcpt("PostMaster", "x.test");
  const std::string no_key =
      "550 5.2.1 mailbox is not accepting messages: at-rest encryption is required for this recipient and no usable "
      "encryption key is on file";
  struct Case {
    std::optional<AtRestRefusal> answer;
    Recipient r;
    // No value means that the recipient passes.
    std::optional<std::string> reply;
    std::vector<std::pair<std::string, std::string>> asked;
  } cases[] = {
      {std::nullopt, resolved, std::nullopt, {{"t1", "ann@x.test"}}},
      {AtRestRefusal::NoKey, resolved, no_key, {{"t1", "ann@x.test"}}},
      {AtRestRefusal::NoKey, unresolved, no_key, {{"x.test", "Bob"}}},
      {AtRestRefusal::Unavailable, unresolved, "451 4.3.0 encryption policy unavailable, try later",
       {{"x.test", "Bob"}}},
      {AtRestRefusal::NoKey, postmaster, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SmtpServer::Impl s;
    // A new gate for each case, so `asked` holds the calls of that case alone.
    auto gate = std::make_shared<FakeGate>(c.answer);
    s.at_rest_gate = gate;
    EXPECT_EQ(run_sync(at_rest_step(s, c.r)), c.reply) << c.r.local;
    EXPECT_EQ(gate->asked, c.asked) << c.r.local;
  }
  // Without a gate nothing is refused.
  EXPECT_EQ(run_sync(at_rest_step(SmtpServer::Impl{}, resolved)), std::nullopt);
}

}  // namespace
}  // namespace mirvak::smtp

namespace mirvak::smtp {
namespace {

TEST(SmtpSwitches, PlatformDomainAndAnyRecipientLookups) {
  // Without a switch set each lookup returns the fallback it was given, whatever the number,
  // domain or recipients.
  SmtpServer bare(SmtpConfig{});
  EXPECT_TRUE(bare.switch_on(6, true));
  EXPECT_FALSE(bare.switch_for(7, "a.test", false));
  EXPECT_FALSE(bare.switch_any(6, {}, false));

  auto sw = settings::Switches::from_fallbacks();  // switch 6 and switch 2 off at the platform
  settings::DomainPolicy on6, off;
  // One bit per switch number: bits 6 and 2 give 64 + 4 = 68. Bit 2 is set so that the check of
  // switch 2 below proves it is ignored for a domain, not merely absent.
  on6.bits = static_cast<std::uint16_t>((1u << 6) | (1u << 2));
  sw.apply_domains({{"b.test", on6}, {"a.test", off}}, 1);
  // Returns a new server; `bare` stays without switches.
  SmtpServer s = bare.with_switches(sw);
  Recipient a = rcpt("x", "a.test");
  Recipient b = rcpt("y", "B.test");
  // Reached through an alias in a.test, the account lives in b.test.
  Recipient alias = rcpt("z", "a.test", "t1", "z@b.test");
  // Policy follows the domain of the account's mailbox, not the one the sender wrote.
  EXPECT_EQ(alias.policy_domain(), "b.test");
  EXPECT_TRUE(s.switch_for(6, "b.test", false));
  EXPECT_TRUE(s.switch_for(6, "B.TEST", false));
  EXPECT_FALSE(s.switch_for(2, "b.test", true));  // switches 0 to 3 are platform-wide
  // One recipient whose domain has the switch on is enough. An empty list falls back to the
  // platform value, which is off; the fallback of true is not used once a switch set is present.
  struct Case {
    std::vector<Recipient> rcpts;
    bool want;
  } cases[] = {{{a, b}, true}, {{a}, false}, {{alias}, true}, {{}, false}};
  for (const auto& c : cases) EXPECT_EQ(s.switch_any(6, c.rcpts, true), c.want) << c.rcpts.size();
}

}  // namespace
}  // namespace mirvak::smtp
