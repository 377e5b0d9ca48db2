// The RCPT steps that look beyond the local account: distribution-group
// expansion with its posting policy, routing of recipients whose domain
// another cell serves (checked against that cell's recipient digest), and
// the at-rest encryption gate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <map>

#include "cells/digest.hpp"
#include "admin/domains/record.hpp"
#include "core/text.hpp"
#include "store/keys/keyspace.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "smtp/command.hpp"
#include "smtp/server_internal.hpp"

namespace mirvak::smtp {

namespace asio = boost::asio;

namespace {

std::string addr_log(std::string_view a) { return core::logsafe::Addr(std::string(a)).to_string(); }

// A recipient built from a stored account address, as RCPT's path parser
// would build it (domain lower-cased, local part kept).
std::optional<Recipient> recipient_from(std::string_view address) {
  auto p = parse_path(address);
  // The null path parses but names no mailbox, so it gives nullopt just as an unparsable address
  // does. Callers test the result before filling in mailbox or list.
  if (!p || p->null()) return std::nullopt;
  Recipient r;
  r.local = p->local;
  r.domain = ascii_lower(p->domain);
  return r;
}

// A 451 asks the sending server to try again, while a 550 is final. Failed lookups therefore use
// this text, and the two below are kept for answers that were actually established.
constexpr std::string_view kDirectoryUnavailable = "451 4.3.0 directory unavailable, try later";
constexpr std::string_view kCannotReceive = "550 5.2.1 this address is not currently able to receive mail";
constexpr std::string_view kMembersOnly = "550 5.7.1 this address only accepts mail from its members";

GroupRcpt refused(std::string_view text) {
  GroupRcpt g;
  g.kind = GroupRcpt::Kind::Refused;
  g.reply = std::string(text);
  return g;
}

// Whether the domain of `address` is hosted with its ownership not proved
// yet, and held by a tenant other than `tenant`; or held by a tenant other
// than `owner`, the tenant of the account or group at the address (one made
// under a claim that gave way to another tenant's proof).
admin::Async<bool> unproved_for(const admin::ProvisionRegistry& directory, std::string_view address,
                                const std::string& tenant, const std::string& owner) {
  const auto at = address.rfind('@');
  // Without an '@' there is no domain to look up, so nothing can be held against the address.
  if (at == std::string_view::npos) co_return false;
  const std::string domain = ascii_lower(address.substr(at + 1));
  auto stored = co_await directory.database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(store::Keyspace::domain_index(domain), true);
      });
  // The result has two layers: an error means the store could not be read and is passed on, while
  // an empty optional means the domain has no entry and counts as no objection.
  if (!stored) co_return std::unexpected(admin::AdminError(stored.error()));
  if (!*stored) co_return false;
  const admin::StoredDomainRouting routing = admin::stored_domain_routing(**stored);
  // Tested first because it holds whoever is asking: with a group of tenant t1 in a domain now
  // held by t2, the answer is true even when `tenant` is t2. Past this line the domain's tenant is
  // either empty or `owner`, so the last test concerns only an unproved domain and an asker from
  // another tenant.
  if (!routing.tenant.empty() && routing.tenant != owner) co_return true;
  co_return !routing.ownership_verified && routing.tenant != tenant;
}

// How a group member is reached: here (Local), as a remote address (Remote:
// its domain is not proved and held by another tenant than the group's), or
// not at all (Left: an account or group left in a domain that has moved to
// another tenant, which mail for its address does not reach either).
// `seen`: the domains this walk has read (most members share a few), each
// read once.
enum class MemberRoute { Local, Remote, Left };
// `address` is a view, so the string behind it has to live until the coroutine finishes; the
// callers here co_await it at once. `tenant` is the tenant of the group being expanded and `owner`
// that of the member found at the address.
admin::Async<MemberRoute> member_route(const admin::ProvisionRegistry& directory, std::string_view address,
                                       const std::string& tenant, const std::string& owner,
                                       std::map<std::string, std::optional<admin::StoredDomainRouting>>& seen) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) co_return MemberRoute::Local;
  const std::string domain = ascii_lower(address.substr(at + 1));
  auto known = seen.find(domain);
  if (known == seen.end()) {
    auto stored = co_await directory.database().run(
        [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
          co_return co_await tr.get(store::Keyspace::domain_index(domain), true);
        });
    if (!stored) co_return std::unexpected(admin::AdminError(stored.error()));
    // An empty optional is stored too, so a domain without an entry is also looked up just once. A
    // failed read returns before this and is not remembered.
    std::optional<admin::StoredDomainRouting> routing;
    if (*stored) routing = admin::stored_domain_routing(**stored);
    known = seen.emplace(domain, std::move(routing)).first;
  }
  if (!known->second) co_return MemberRoute::Local;
  // The reference stays valid because std::map does not move its elements when others are
  // inserted.
  const admin::StoredDomainRouting& routing = *known->second;
  // Left has to be decided before Remote. For a group of t1 and a member account of t2: a domain
  // held by t3 gives Left, one held by t2 but unproved gives Remote, and one held by t2 and proved
  // gives Local.
  if (!routing.tenant.empty() && routing.tenant != owner) co_return MemberRoute::Left;
  co_return !routing.ownership_verified && routing.tenant != tenant ? MemberRoute::Remote : MemberRoute::Local;
}

// How a member that no account or group has is reached: Left when its
// domain takes mail here (held by `tenant`, or proved by another tenant)
// and neither its address without a "+detail" names anything nor is it
// the postmaster; Remote otherwise.
admin::Async<MemberRoute> unknown_member_route(const admin::ProvisionRegistry& directory, std::string_view address,
                                               const std::string& tenant,
                                               std::map<std::string, std::optional<admin::StoredDomainRouting>>& seen) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0) co_return MemberRoute::Remote;
  const std::string domain = ascii_lower(address.substr(at + 1));
  auto known = seen.find(domain);
  if (known == seen.end()) {
    auto stored = co_await directory.database().run(
        [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
          co_return co_await tr.get(store::Keyspace::domain_index(domain), true);
        });
    if (!stored) co_return std::unexpected(admin::AdminError(stored.error()));
    std::optional<admin::StoredDomainRouting> routing;
    if (*stored) routing = admin::stored_domain_routing(**stored);
    known = seen.emplace(domain, std::move(routing)).first;
  }
  // In this function a domain without an entry means Remote, whereas member_route answers Local,
  // since there an account or group was found at the address.
  if (!known->second) co_return MemberRoute::Remote;
  const admin::StoredDomainRouting& routing = *known->second;
  // Another tenant's claim counts only once it is proved. With the group in t1, a domain held by
  // t2 and unproved gives Remote, while t2 proved, or t1 proved or not, goes on to the checks
  // below.
  if (routing.tenant != tenant && !routing.ownership_verified) co_return MemberRoute::Remote;
  const std::string_view local = address.substr(0, at);
  if (ascii_lower(local) == "postmaster") co_return MemberRoute::Remote;
  // Splits at the first '+' and only when both sides have text: "bob+news" looks up "bob", "a+b+c"
  // looks up "a", and "+news" or "bob+" is not split and ends as Left.
  if (const auto plus = local.find('+'); plus != std::string_view::npos && plus != 0 && plus + 1 != local.size()) {
    auto base = co_await directory.resolve_address(std::string(local.substr(0, plus)) + "@" + domain);
    if (!base) co_return std::unexpected(base.error());
    if (*base) co_return MemberRoute::Remote;
  }
  co_return MemberRoute::Left;
}

}  // namespace

// Walks the group and the groups nested in it with an explicit stack rather than recursion. Every
// route is judged against the tenant of the starting group, also for members of nested groups. A
// failed lookup abandons the whole walk with an error instead of returning a partial list, so the
// caller can ask the sender to retry.
admin::Async<Expansion> expand_group(const admin::ProvisionRegistry& directory, const admin::GroupRecord& group) {
  Expansion out;
  std::map<std::string, std::optional<admin::StoredDomainRouting>> domains;  // as read by member_route
  std::vector<std::string> seen{ascii_lower(group.address)};
  std::vector<std::pair<admin::GroupRecord, std::size_t>> stack{{group, 0}};
  while (!stack.empty()) {
    // The entry is moved out before the pop because emplace_back below may reallocate the stack
    // while h.members is still being iterated.
    auto [h, depth] = std::move(stack.back());
    stack.pop_back();
    for (const auto& m : h.members) {
      // Counts recipients only, not skipped members. The test comes before the next member is
      // examined, so reaching the cap on the very last one does not set `truncated`. What was
      // collected so far is still returned.
      if (out.local.size() + out.remote.size() >= kGroupCap) {
        out.truncated = true;
        co_return out;
      }
      const std::string key = ascii_lower(m);
      bool repeated = false;
      for (const auto& s : seen) repeated = repeated || s == key;
      if (repeated) continue;
      seen.push_back(key);
      auto entry = co_await directory.resolve_address(m);
      if (!entry) co_return std::unexpected(entry.error());
      if (!*entry) {
        // No account or group has it. In a domain that takes its mail here
        // (held by the group's tenant, or proved by another) no mailbox
        // would take it either: it is skipped, as a leftover is, instead
        // of failing the message for every member. A "+detail" of an
        // address that exists, and the postmaster, are routed as given.
        auto how = co_await unknown_member_route(directory, m, group.tenant_id, domains);
        if (!how) co_return std::unexpected(how.error());
        if (*how == MemberRoute::Left) {
          out.skipped.push_back(m);
          continue;
        }
        out.remote.push_back(m);
      } else if (const auto* a = (*entry)->account()) {
        // Suspended and deleted accounts are dropped before any domain lookup, so one such member
        // does not hold up the message for the others.
        if (a->status == admin::AccountStatus::Suspended || a->status == admin::AccountStatus::Deleted) {
          out.skipped.push_back(m);
          continue;
        }
        {
          auto how = co_await member_route(directory, a->address, group.tenant_id, a->tenant_id, domains);
          if (!how) co_return std::unexpected(how.error());
          if (*how == MemberRoute::Left) {
            out.skipped.push_back(m);
            continue;
          }
          if (*how == MemberRoute::Remote) {
            out.remote.push_back(m);
            continue;
          }
        }
        // Keeps the tenant beside the stored address, which may differ from the member string `m`.
        // expand_group_rcpt turns the pair into the recipient's mailbox.
        out.local.emplace_back(a->tenant_id, a->address);
      } else if (const auto* g = (*entry)->group()) {
        {
          auto how = co_await member_route(directory, g->address, group.tenant_id, g->tenant_id, domains);
          if (!how) co_return std::unexpected(how.error());
          if (*how == MemberRoute::Left) {
            out.skipped.push_back(m);
            continue;
          }
          // A nested group in such a domain is not opened here; its own address goes to `remote`
          // as a single recipient.
          if (*how == MemberRoute::Remote) {
            out.remote.push_back(m);
            continue;
          }
        }
        // The starting group has depth 0, so nested groups at depths 1 to kGroupDepth are opened.
        // A deeper one is recorded as skipped and also sets `truncated`, and the walk goes on with
        // the other members.
        if (depth < kGroupDepth) {
          stack.emplace_back(*g, depth + 1);
        } else {
          out.truncated = true;
          out.skipped.push_back(m);
        }
      }
    }
  }
  co_return out;
}

// The strings are taken by value so that the coroutine owns them across its suspensions;
// `directory` is a reference and has to outlive the call. A default GroupRcpt is returned both
// when the address is not a group and when the group's domain rules it out. Failures come back as
// Refused with the SMTP reply to send.
asio::awaitable<GroupRcpt> expand_group_rcpt(const admin::ProvisionRegistry& directory, std::string address,
                                             std::string sender, std::optional<std::string> sender_tenant) {
  auto entry = co_await directory.resolve_address(address);
  if (!entry) {
    MIRVAK_WARN("mirvak_smtp::rcpt", "group resolve unavailable", {"error", entry.error().to_string()});
    co_return refused(kDirectoryUnavailable);
  }
  if (!*entry || !(*entry)->group()) co_return GroupRcpt{};
  const admin::GroupRecord g = *(*entry)->group();
  {
    // Without a sender tenant the group's own tenant stands in, so an unproved domain does not
    // hide the group from such a sender. A sender known to belong to another tenant does not see
    // the group until the domain is proved.
    const std::string asker = sender_tenant ? *sender_tenant : g.tenant_id;
    auto unproved = co_await unproved_for(directory, g.address, asker, g.tenant_id);
    if (!unproved) {
      MIRVAK_WARN("mirvak_smtp::rcpt", "group resolve unavailable", {"error", unproved.error().to_string()});
      co_return refused(kDirectoryUnavailable);
    }
    if (*unproved) co_return GroupRcpt{};
  }
  const ListStamp stamp{g.list_id(), g.address};

  // Handled before may_post and the expansion, so neither the posting policy nor the member list
  // plays a part for an empty sender.
  if (sender.empty()) {
    // Bounces and notifications never fan out: they go to the owner alone.
    auto owner = co_await directory.account_by_address(ascii_lower(g.owner));
    if (!owner) co_return refused(kDirectoryUnavailable);
    if (!*owner) co_return refused(kCannotReceive);
    MIRVAK_INFO("mirvak_smtp::rcpt", "null-sender mail to a group goes to its owner, not its members",
                {"group", addr_log(g.address)});
    auto r = recipient_from((*owner)->address);
    if (!r) co_return refused(kCannotReceive);
    // Names the owner's mailbox by tenant and stored address. No list stamp is set, unlike for
    // members below.
    r->mailbox = std::pair{(*owner)->tenant_id, (*owner)->address};
    GroupRcpt out;
    out.kind = GroupRcpt::Kind::Expanded;
    out.rcpts.push_back(std::move(*r));
    co_return out;
  }

  // Checked before the members are walked, so a sender who may not post costs no member lookups.
  if (!g.may_post(sender)) {
    MIRVAK_INFO("mirvak_smtp::rcpt", "rcpt refused: sender may not post to this group", {"group", addr_log(g.address)},
                {"sender", addr_log(sender)});
    co_return refused(kMembersOnly);
  }
  auto walked = co_await expand_group(directory, g);
  if (!walked) {
    MIRVAK_WARN("mirvak_smtp::rcpt", "group expansion unavailable", {"error", walked.error().to_string()});
    co_return refused(kDirectoryUnavailable);
  }
  // Adds one to the metric per affected expansion, however many members were skipped. Delivery to
  // the remaining members goes ahead.
  if (!walked->skipped.empty() || walked->truncated) {
    core::metrics::GROUP_MEMBERS_SKIPPED.inc();
    MIRVAK_WARN("mirvak_smtp::rcpt", "some members of a group will not receive this message",
                {"group", addr_log(g.address)}, {"skipped", walked->skipped.size()}, {"truncated", walked->truncated});
  }
  // Accepting here would leave the message with no recipient at all, so the sender is told
  // instead.
  if (walked->local.empty() && walked->remote.empty()) {
    MIRVAK_WARN("mirvak_smtp::rcpt", "rcpt refused: group expanded to nobody", {"group", addr_log(g.address)});
    co_return refused(kCannotReceive);
  }
  GroupRcpt out;
  out.kind = GroupRcpt::Kind::Expanded;
  for (auto& [tenant, addr] : walked->local) {
    auto r = recipient_from(addr);
    if (!r) continue;
    r->mailbox = std::pair{tenant, addr};
    r->list = stamp;
    out.rcpts.push_back(std::move(*r));
  }
  // Remote members travel together in one GroupForward, with the list stamp and the group's owner,
  // rather than as separate recipients. The list is moved, so walked->remote is not usable
  // afterwards.
  if (!walked->remote.empty()) out.forward = GroupForward{stamp, g.owner, std::move(walked->remote)};
  co_return out;
}

// Returns a default RouteStep when this step has nothing to say, Answered with a reply to send, or
// Relayed after setting r.relay. `r` is changed only in the Relayed case, so a refused recipient
// is left as it came in.
asio::awaitable<RouteStep> route_rcpt(const SmtpServer::Impl& s, Recipient& r, bool verify) {
  namespace cells = mirvak::cells;
  auto answered = [](std::string text) { return RouteStep{RouteStep::Kind::Answered, std::move(text)}; };
  auto route = co_await s.cells->route_for_domain(r.domain);
  if (!route) {
    MIRVAK_WARN("mirvak_smtp::rcpt", "cell routing unavailable", {"error", route.error().to_string()});
    co_return answered("451 4.3.0 routing unavailable, try later");
  }
  if (std::holds_alternative<cells::RouteLocal>(*route)) co_return RouteStep{};
  // With `verify` false an unknown domain passes through exactly like a local one; only with it
  // true is relaying denied here.
  if (std::holds_alternative<cells::RouteUnknown>(*route)) {
    if (verify) co_return answered("550 5.7.1 relay access denied: " + r.domain + " is not hosted here");
    co_return RouteStep{};
  }
  // This and the next two cases are conditions that can pass, so they answer with 4xx codes and
  // the sending server keeps the message to retry.
  if (const auto* stale = std::get_if<cells::RouteStale>(&*route)) {
    MIRVAK_WARN("mirvak_smtp::rcpt", "refusing: cell map too stale to claim this domain", {"domain", r.domain},
                {"age_ms", stale->stale.age_ms ? std::to_string(*stale->stale.age_ms) : std::string("never synced")},
                {"limit_ms", stale->stale.limit_ms});
    co_return answered("451 4.3.0 routing temporarily unavailable");
  }
  if (const auto* paused = std::get_if<cells::RoutePaused>(&*route)) {
    MIRVAK_INFO("mirvak_smtp::rcpt", "refusing: writes paused for a tenant move", {"domain", r.domain},
                {"until_ms", paused->until_ms});
    core::metrics::CELL_WRITE_PAUSED.inc();
    co_return answered("451 4.3.2 mailbox temporarily unavailable, try later");
  }
  if (const auto* down = std::get_if<cells::RouteOwnerDown>(&*route)) {
    MIRVAK_WARN("mirvak_smtp::rcpt", "owning cell is not serving", {"domain", r.domain}, {"cell", down->cell.id});
    co_return answered("451 4.3.0 owning cell unavailable, try later");
  }
  // std::get throws if the route holds another alternative, so a new kind of route needs its own
  // branch above this line.
  const auto& cell = std::get<cells::RouteRemote>(*route).cell;

  // The owning cell's digest says whether the address may exist there.
  std::optional<cells::RecipientDigest> digest;
  auto read = co_await s.cells->database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<cells::RecipientDigest>>> {
        co_return co_await cells::read_digest(tr, cell.id);
      });
  // A failed read is not answered here: `digest` stays empty and classify() gives the verdict.
  if (!read)
    MIRVAK_WARN("mirvak_smtp::rcpt", "recipient digest unreadable", {"error", read.error().message()});
  else
    digest = std::move(*read);
  const std::string address = r.local + "@" + r.domain;
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into an enormous unsigned
  // time; it is taken as 0 instead.
  const auto now_ms = wall.count() < 0
                          ? std::uint64_t{0}
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  const bool subaddress = switch_for(s, kSubaddress, r.domain, true);
  switch (cells::classify(digest, address, subaddress, now_ms, kDigestMaxAgeMs)) {
    // The only verdict with a permanent refusal. Unverifiable gets a 450, because a 550 would
    // bounce mail for a user who may exist.
    case cells::RecipientVerdict::Absent:
      core::metrics::RELAY_RCPT_REFUSED.inc();
      co_return answered("550 5.1.1 no such user");
    case cells::RecipientVerdict::Unverifiable:
      core::metrics::RELAY_RCPT_UNVERIFIABLE.inc();
      MIRVAK_WARN("mirvak_smtp::rcpt",
                  "no fresh recipient digest for the owning cell; tempfailing rather than accepting what we cannot "
                  "verify",
                  {"domain", r.domain}, {"cell", cell.id});
      co_return answered("450 4.7.1 cannot verify recipient, try the primary");
    case cells::RecipientVerdict::Possible:
      break;
  }
  auto endpoint = cell.endpoint(cells::CellService::Smtp);
  // Checked after the digest, so an address known to be absent still gets its final 550 when the
  // owning cell has no SMTP endpoint or there is no relay sink.
  if (!endpoint || !s.relay_sink) {
    MIRVAK_WARN("mirvak_smtp::rcpt", "cannot relay to the owning cell", {"domain", r.domain}, {"cell", cell.id},
                {"has_endpoint", endpoint.has_value()}, {"has_sink", s.relay_sink != nullptr});
    co_return answered("451 4.3.0 cannot reach the owning cell, try later");
  }
  r.relay = RelayTarget{cell.id, *endpoint};
  co_return RouteStep{RouteStep::Kind::Relayed, {}};
}

// Returns nullopt when the recipient may go on and the reply text when it is refused. Without a
// gate nothing is checked, and the postmaster, in any letter case, is exempt.
asio::awaitable<std::optional<std::string>> at_rest_step(const SmtpServer::Impl& s, const Recipient& r) {
  if (!s.at_rest_gate || core::iequals(r.local, "postmaster")) co_return std::nullopt;
  // (No co_await inside ?: here: GCC 12 miscompiles it.)
  std::expected<void, AtRestRefusal> checked;
  // Recipients from a group expansion carry a mailbox and are checked by tenant and stored
  // address. The others are checked by the domain and local part they were given with.
  if (r.mailbox)
    checked = co_await s.at_rest_gate->check(r.mailbox->first, r.mailbox->second);
  else
    checked = co_await s.at_rest_gate->check(r.domain, r.local);
  if (checked) co_return std::nullopt;
  // A missing key gets a final 550, since a retry would not bring one. Any other refusal falls
  // through to the 451 below, so a policy that could not be read delays the mail and does not let
  // it in unchecked.
  if (checked.error() == AtRestRefusal::NoKey) {
    MIRVAK_WARN("mirvak_smtp::rcpt", "rcpt refused: recipient requires at-rest encryption and has no usable key",
                {"address", addr_log(r.local + "@" + r.domain)});
    co_return std::string(
        "550 5.2.1 mailbox is not accepting messages: at-rest encryption is required for this recipient and no "
        "usable encryption key is on file");
  }
  co_return std::string("451 4.3.0 encryption policy unavailable, try later");
}

}  // namespace mirvak::smtp
