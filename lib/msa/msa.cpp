// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/msa.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "admin/domains/record.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/span.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "hygiene/engine.hpp"
#include "hygiene/outbound.hpp"
#include "msa/header_from.hpp"
#include "msa/sweep.hpp"
#include "smtp/delivery_steps.hpp"
#include "smtp/accept.hpp"
#include "smtp/command.hpp"
#include "smtp/sieve_route.hpp"
#include "core/unicode.hpp"
#include "settings/registry.hpp"
#include "settings/resolver.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/meter.hpp"
#include "store/records/trace_alias.hpp"

namespace mirvak::msa {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

using Answer = std::expected<std::string, std::string>;

// Correspondents recorded per submission.
constexpr std::size_t kMaxCorrespondents = 100;

std::uint64_t now_secs() {
  auto s = core::now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string domain_of(std::string_view address) {
  auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : core::ascii_lower(address.substr(at + 1));
}

std::string be64(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return s;
}

// Identifies one submission across a client's retries: who, from where, to
// whom, through which hop, and the exact bytes after Bcc removal.
std::string fingerprint(std::string_view account, std::string_view from, const std::optional<std::string>& hop,
                        const std::vector<std::string>& rcpts, std::string_view message) {
  core::Sha256 h;
  auto part = [&h](std::string_view s) {
    h.update(be64(s.size()));
    h.update(s);
  };
  part(account);
  part(from);
  part(hop ? "hop:" + *hop : std::string("mx"));
  for (const auto& r : rcpts) part(r);
  part(message);
  return h.finish();
}

}  // namespace

Coords fallback_coords(std::string_view address) { return Coords{domain_of(address), std::string(address)}; }

std::string new_submission_id() { return core::hex_encode(core::random_bytes(16)); }

std::uint64_t cap_in_effect(std::uint64_t configured, const std::optional<settings::Value>& platform,
                            const std::optional<settings::Value>& resolved) {
  std::uint64_t cap = configured;
  for (const auto* v : {&platform, &resolved}) {
    if (!*v || !(*v)->is_int() || (*v)->as_int() < 1) continue;
    const auto n = std::uint64_t((*v)->as_int());
    if (cap == 0 || n < cap) cap = n;
  }
  return cap;
}

std::string SubmitError::to_string() const {
  switch (kind_) {
    case Kind::Sign: return "sign: " + text_;
    case Kind::Store: return "store: " + text_;
    case Kind::BadRecipient: return "bad recipient (no @domain): " + text_;
    case Kind::NoSigner: return "no DKIM signer: this node can relay for other cells but cannot originate mail";
  }
  return text_;
}

// ---- Submitter ---------------------------------------------------------------

asio::awaitable<std::expected<queue::QueuedBody, SubmitError>> Submitter::queued_body(std::string message) const {
  if (!store_.blobs_handle()) co_return std::unexpected(SubmitError::store(std::string(store::kNoObjectStoreText)));
  auto bytes = std::make_shared<const std::string>(std::move(message));
  const store::BlobId id = store::BlobId::for_bytes(*bytes);
  auto claim = co_await store::store_object(store_.db(), store_.blobs(), id, bytes);
  if (!claim) co_return std::unexpected(SubmitError::store(claim.error().to_string()));
  co_return queue::QueuedBody{std::move(*claim), std::move(bytes)};
}

asio::awaitable<std::expected<Submitted, SubmitError>> Submitter::submit_via(
    std::optional<std::string> next_hop, std::string tenant, std::string sender, std::vector<std::string> rcpts,
    std::string message, std::uint64_t now, std::string id) const {
  if (!signer_) co_return std::unexpected(SubmitError::no_signer());
  auto signed_message = signer_->sign(message);
  if (!signed_message) co_return std::unexpected(SubmitError::sign(signed_message.error().message()));
  const std::uint64_t size = signed_message->size();
  // Each entry holds one reference of the body until it is settled for good.
  auto body = co_await queued_body(std::move(*signed_message));
  if (!body) co_return std::unexpected(std::move(body).error());
  const store::BlobId* blob = &body->claim.id;

  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& r : rcpts) {
    auto at = r.rfind('@');
    if (at == std::string::npos) co_return std::unexpected(SubmitError::bad_recipient(r));
    groups[core::ascii_lower(std::string_view(r).substr(at + 1))].push_back(r);
  }
  Submitted out;
  out.blob = *blob;
  std::size_t n = 0;
  for (auto& [domain, list] : groups) {
    queue::QueueEntry e;
    e.id = fmt::format("{}-{}", id, n);
    e.message_id = fmt::format("acc-{}-{}", id, n);
    e.tenant_id = tenant;
    e.sender = sender;
    e.next_hop_domain = domain;
    e.recipients = std::move(list);
    e.blob = *blob;
    e.size = size;
    e.next_hop = next_hop;
    out.message_ids.push_back(e.message_id);
    auto queued = co_await queue_.enqueue(std::move(e), now, *body);
    if (!queued) co_return std::unexpected(SubmitError::store(queued.error().to_string()));
    ++n;
  }
  co_return out;
}

std::expected<std::string, std::string> relay_host(std::string_view next_hop) {
  std::string_view host = next_hop;
  if (auto colon = next_hop.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = next_hop.substr(colon + 1);
    if (port != "25")
      return std::unexpected(fmt::format(
          "cell relay endpoint names port {}; only 25 can be reached by the outbound path, so this endpoint is "
          "unusable",
          port));
    host = next_hop.substr(0, colon);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return std::unexpected(std::string("empty relay endpoint"));
  return std::string(host);
}

asio::awaitable<std::expected<Submitted, SubmitError>> Submitter::relay(std::string next_hop, std::string sender,
                                                                        std::vector<std::string> rcpts,
                                                                        std::string message, std::string u,
                                                                        std::uint64_t now) const {
  auto host = relay_host(next_hop);
  if (!host) co_return std::unexpected(SubmitError::bad_recipient(host.error()));
  const std::uint64_t size = message.size();
  auto body = co_await queued_body(std::move(message));
  if (!body) co_return std::unexpected(std::move(body).error());
  const store::BlobId* blob = &body->claim.id;
  queue::QueueEntry e;
  e.id = u + "-relay";
  e.message_id = "acc-" + u + "-relay";
  e.sender = std::move(sender);
  e.next_hop_domain = *host;
  e.recipients = std::move(rcpts);
  e.blob = *blob;
  e.size = size;
  Submitted out{{e.message_id}, *blob};
  auto queued = co_await queue_.enqueue(std::move(e), now, *body);
  if (!queued) co_return std::unexpected(SubmitError::store(queued.error().to_string()));
  co_return out;
}

asio::awaitable<std::expected<std::string, std::string>> CellRelaySink::relay(std::string_view next_hop,
                                                                              std::string_view sender,
                                                                              const std::vector<std::string>& rcpts,
                                                                              std::string_view message) {
  core::trace::Span span("cell.relay");
  span.field("next_hop", next_hop).field("rcpts", rcpts.size()).field("bytes", message.size());
  auto done = co_await submitter_->relay(std::string(next_hop), std::string(sender), rcpts, std::string(message),
                                         new_submission_id(), now_secs());
  if (!done) {
    span.fail(done.error().to_string());
    co_return std::unexpected(done.error().to_string());
  }
  co_return done->message_ids.front();
}

// ---- MsaSink -----------------------------------------------------------------

std::shared_ptr<MsaSink> MsaSink::create(MsaServices services) {
  return std::shared_ptr<MsaSink>(new MsaSink(std::move(services)));
}

asio::awaitable<Coords> MsaSink::sender_coords(std::string address) const {
  auto got = co_await s_.registry.mailbox_coords(address);
  if (got && *got) co_return Coords{(*got)->tenant_id, (*got)->address};
  co_return fallback_coords(address);
}

asio::awaitable<Answer> MsaSink::submit(std::string_view account, std::string_view from,
                                        const std::vector<std::string>& rcpts, std::string_view message) {
  return run(std::nullopt, std::string(account), std::string(from), rcpts, std::string(message));
}

asio::awaitable<Answer> MsaSink::submit_via(std::string_view next_hop, std::string_view account,
                                            std::string_view from, const std::vector<std::string>& rcpts,
                                            std::string_view message) {
  return run(std::string(next_hop), std::string(account), std::string(from), rcpts, std::string(message));
}

asio::awaitable<Answer> MsaSink::submit_for(const smtp::SentFor& who, std::optional<std::string_view> next_hop,
                                            std::string_view from, const std::vector<std::string>& rcpts,
                                            std::string_view message) {
  std::optional<std::string> hop;
  if (next_hop) hop.emplace(*next_hop);
  return run(std::move(hop), std::string(), std::string(from), rcpts, std::string(message), who);
}

std::optional<std::string> MsaSink::sender_domain_refusal(admin::DomainStanding standing, std::string_view domain) {
  switch (standing) {
    case admin::DomainStanding::Held: return std::nullopt;
    case admin::DomainStanding::Unproved:
      return fmt::format(
          "553 5.7.1 {}: the ownership of this domain is not proved yet, and an unproved domain sends no mail", domain);
    case admin::DomainStanding::Elsewhere:
    case admin::DomainStanding::Absent: break;
  }
  return fmt::format("553 5.7.1 {}: this domain is not held by the account's tenant, so it sends no mail", domain);
}

asio::awaitable<std::optional<std::string>> MsaSink::refuse_sent_for(const smtp::SentFor& who,
                                                                     std::string& from,
                                                                     const std::string& message) const {
  const std::string kind = who.kind == smtp::SentFor::Kind::Reply ? "reply" : "sent on";
  const core::logsafe::Addr for_field(who.address);
  auto refused = [&](std::string why, std::string reply) -> std::optional<std::string> {
    core::metrics::GENERATED_MAIL_REFUSED.inc();
    MIRVAK_WARN(kTarget, "generated mail refused", {"for", for_field}, {"kind", kind}, {"reason", why},
                {"reply", reply});
    return reply;
  };
  static const std::string kUnavailable = "451 4.3.0 directory unavailable, try later";
  auto entry = co_await s_.registry.resolve_address(core::to_lower_full(who.address));
  if (!entry) co_return kUnavailable;
  if (!*entry)
    co_return refused("no account or group has this address",
                      fmt::format("550 5.7.1 <{}>: no account here, so nothing is sent for it", who.address));
  std::string tenant, own, owner;
  std::vector<std::string> addresses;  // the account's own and its aliases
  if (const auto* a = (*entry)->account()) {
    tenant = a->tenant_id;
    own = a->address;
    addresses.push_back(a->address);
    addresses.insert(addresses.end(), a->aliases.begin(), a->aliases.end());
  } else if (const auto* g = (*entry)->group()) {
    tenant = g->tenant_id;
    own = g->address;
    owner = g->owner;
    addresses.push_back(g->address);
  }
  // The domain of the address it is sent for, and for a reply each domain
  // it names as its sender: held by the tenant, proved.
  std::map<std::string, admin::DomainStanding> standing_of;
  auto standing = [&](const std::string& domain) -> asio::awaitable<std::optional<admin::DomainStanding>> {
    if (auto known = standing_of.find(domain); known != standing_of.end()) co_return known->second;
    auto read = co_await s_.registry.domain_standing(tenant, domain);
    if (!read) co_return std::nullopt;
    standing_of.emplace(domain, *read);
    co_return *read;
  };
  std::vector<std::string> named{own};
  if (who.kind == smtp::SentFor::Kind::Reply) {
    auto header_from = header_from_address(message);
    if (!header_from)
      co_return refused("the reply's From: names no single address",
                        std::string("550 5.7.1 the From: header must name exactly one address of the account"));
    named.push_back(*header_from);
    if (!from.empty()) named.push_back(from);
    for (std::size_t i = 1; i < named.size(); ++i) {
      const bool mine = std::any_of(addresses.begin(), addresses.end(),
                                    [&](const std::string& a) { return core::iequals(a, named[i]); });
      if (!mine)
        co_return refused("the reply names a sender that is not the account's",
                          fmt::format("553 5.7.1 <{}>: not an address of the account this reply is for", named[i]));
    }
  }
  for (const auto& address : named) {
    const std::string domain = domain_of(address);
    auto st = co_await standing(domain);
    if (!st) co_return kUnavailable;
    if (auto reply = sender_domain_refusal(*st, domain))
      co_return refused(std::string("the domain is ") + std::string(admin::to_string(*st)), std::move(*reply));
  }
  // Mail sent on goes out with a return path of its own: the original
  // envelope sender's domain (another tenant's, say, whose SPF names this
  // platform) is never passed on, and its bounces come back here.
  if (who.kind == smtp::SentFor::Kind::SentOn && !from.empty()) {
    std::string back = own;  // whom the bounces reach
    bool account = owner.empty();
    if (!owner.empty()) {
      // A group's bounces go to its owner, as null-sender mail to the group
      // does: an account of the group's tenant at a domain held, proved.
      auto holder = co_await s_.registry.account_by_address(core::to_lower_full(owner));
      if (!holder) co_return kUnavailable;
      if (*holder && (*holder)->tenant_id == tenant) {
        auto st = co_await standing(domain_of((*holder)->address));
        if (!st) co_return kUnavailable;
        if (*st == admin::DomainStanding::Held) {
          back = (*holder)->address;
          account = true;
        }
      }
    }
    // A group without such an owner: its own address, whose null-sender
    // mail goes to its owner.
    from = account ? core::forward_return_address(back).value_or(back) : back;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> MsaSink::refuse_unowned(const std::string& from,
                                                                    const std::string& message) const {
  // Mail that nobody submitted and that is sent for no account speaks for
  // no hosted domain: the platform's own notices use an address no tenant
  // holds, or pass their sender as the account.
  std::vector<std::string> named;
  if (!from.empty()) named.push_back(from);
  if (auto header_from = header_from_address(message)) named.push_back(*header_from);
  for (const auto& address : named) {
    const std::string domain = domain_of(address);
    if (domain.empty()) continue;
    auto stored = co_await s_.store.db().run(
        [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
          co_return co_await tr.get(Keyspace::domain_index(domain));
        });
    if (!stored) co_return std::string("451 4.3.0 directory unavailable, try later");
    if (*stored) {
      core::metrics::GENERATED_MAIL_REFUSED.inc();
      std::string reply =
          fmt::format("553 5.7.1 {}: mail sent for no account may not name a hosted domain's address as its sender",
                      domain);
      MIRVAK_WARN(kTarget, "generated mail refused", {"for", ""}, {"kind", "no account"},
                  {"reason", "names a hosted domain's address as its sender"}, {"reply", reply});
      co_return reply;
    }
  }
  co_return std::nullopt;
}

namespace {

// A hosted recipient as its rules see it, as the inbound server builds it
// at RCPT: the account's address (when it is a valid path), the account's
// mailbox, the sub-address it was written with.
smtp::Recipient rules_person(const admin::AccountRecord& acc, std::string_view written, std::string detail) {
  smtp::Recipient r;
  auto path = smtp::parse_path(acc.address);
  if (!path || path->null()) path = smtp::parse_path(written);
  if (path && !path->null()) {
    r.local = path->local;
    r.domain = core::ascii_lower(path->domain);
  } else {
    const std::size_t at = written.rfind('@');
    r.local = std::string(written.substr(0, at));
    if (at != std::string_view::npos) r.domain = core::ascii_lower(written.substr(at + 1));
  }
  r.mailbox = std::pair{acc.tenant_id, acc.address};
  r.detail = std::move(detail);
  r.coexistence = acc.coexistence;
  return r;
}

// The screening stage: the test signature, the scanner, the observation.
asio::awaitable<std::optional<std::string>> screen(const MsaServices& s, const std::string& account,
                                                   const std::string& from, std::string_view message) {
  if (auto sig = hygiene::virus_signature(message)) {
    MIRVAK_WARN(kTarget, "submission refused: virus signature", {"account", account}, {"sig", *sig});
    co_return fmt::format("554 5.7.1 message refused: {}", *sig);
  }
  if (s.av) {
    auto outcome = co_await s.av->scan(message);
    if (outcome.infected) {
      MIRVAK_WARN(kTarget, "submission refused: av detection", {"account", account},
                  {"signature", *outcome.infected});
      co_return fmt::format("554 5.7.1 message refused: virus detected ({})", *outcome.infected);
    }
  }
  if (auto score = hygiene::heuristic_score(message, from); score >= 5)
    MIRVAK_WARN(kTarget, "outbound content would fail inbound hygiene (observing, not refusing)",
                {"account", account}, {"score", score});
  co_return std::nullopt;
}

// Where a hosted domain is served: none for this cell, else the SMTP
// endpoint of the cell that owns it; a reply that ends the submission when
// the route cannot be used now (the same answers the inbound server gives at
// RCPT).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> owning_cell_endpoint(
    const cells::CellRegistry& cells, const std::string& domain) {
  namespace c = mirvak::cells;
  using Out = std::expected<std::optional<std::string>, std::string>;
  auto route = co_await cells.route_for_domain(domain);
  if (!route) {
    MIRVAK_WARN(kTarget, "cell routing unavailable", {"error", route.error().to_string()});
    co_return Out(std::unexpect, "451 4.3.0 routing unavailable, try later");
  }
  if (std::holds_alternative<c::RouteLocal>(*route) || std::holds_alternative<c::RouteUnknown>(*route))
    co_return Out(std::nullopt);
  if (std::holds_alternative<c::RouteStale>(*route))
    co_return Out(std::unexpect, "451 4.3.0 routing temporarily unavailable");
  if (std::holds_alternative<c::RoutePaused>(*route))
    co_return Out(std::unexpect, "451 4.3.2 mailbox temporarily unavailable, try later");
  if (const auto* down = std::get_if<c::RouteOwnerDown>(&*route)) {
    MIRVAK_WARN(kTarget, "owning cell is not serving", {"domain", domain}, {"cell", down->cell.id});
    co_return Out(std::unexpect, "451 4.3.0 owning cell unavailable, try later");
  }
  const auto& cell = std::get<c::RouteRemote>(*route).cell;
  auto endpoint = cell.endpoint(c::CellService::Smtp);
  if (!endpoint) {
    MIRVAK_WARN(kTarget, "cannot relay to the owning cell", {"domain", domain}, {"cell", cell.id},
                {"has_endpoint", false});
    co_return Out(std::unexpect, "451 4.3.0 cannot reach the owning cell, try later");
  }
  co_return Out(std::move(*endpoint));
}

}  // namespace

asio::awaitable<Answer> MsaSink::run(std::optional<std::string> next_hop, std::string account, std::string from,
                                     std::vector<std::string> rcpts, std::string message,
                                     std::optional<smtp::SentFor> sent_for) {
  auto self = shared_from_this();
  core::trace::Span span("msa.submit");
  span.field("account", account).field("rcpts", rcpts.size()).field("bytes", message.size());
  if (next_hop) span.field("next_hop", *next_hop);
  const bool authenticated = !account.empty();
  const std::uint64_t now = now_secs();

  std::optional<Coords> sender;  // the account's coordinates, once taken
  auto coords_of_sender = [&]() -> asio::awaitable<Coords> {
    if (!sender) sender = co_await sender_coords(account);
    co_return *sender;
  };

  bool counted = false;  // the caps counted this submission when they checked it
  const std::size_t rcpts_n = rcpts.size();
  if (!authenticated) {
    // 0. Mail no user submitted goes out, to the queue or to a hosted
    // mailbox, only for an account or group whose domain its tenant holds.
    std::optional<std::string> refused;
    if (sent_for)
      refused = co_await refuse_sent_for(*sent_for, from, message);
    else
      refused = co_await refuse_unowned(from, message);
    if (refused) co_return std::unexpected(std::move(*refused));
  }
  if (authenticated) {
    // 1. Screening.
    if (auto refused = co_await screen(s_, account, from, message)) co_return std::unexpected(*refused);

    // 2. Outbound caps.
    if (s_.limits) {
      const Coords c = co_await coords_of_sender();
      std::uint64_t hourly = s_.limits->msgs_per_hour(), daily = s_.limits->rcpts_per_day();
      if (s_.settings) {
        static constexpr const settings::Setting* kCaps[] = {&settings::registry::OUTBOUND_MSGS_PER_HOUR,
                                                             &settings::registry::OUTBOUND_RCPTS_PER_DAY};
        const auto r = co_await s_.settings->for_account_many(kCaps, c.account);
        hourly = cap_in_effect(hourly, s_.settings->platform_layer(*kCaps[0]),
                               r.size() > 0 ? std::optional(r[0].value) : std::nullopt);
        daily = cap_in_effect(daily, s_.settings->platform_layer(*kCaps[1]),
                              r.size() > 1 ? std::optional(r[1].value) : std::nullopt);
      }
      // Checked and counted in one transaction: submissions of one sender
      // in flight together cannot all pass on the same count. A refusal is
      // counted there too.
      auto check = co_await s_.limits->check_and_count_at(c.tenant, c.account, hourly, daily, rcpts.size(), now);
      if (check) {
        if (!check->passes()) {
          std::string reply =
              check->over_msgs
                  ? fmt::format("451 4.7.1 sending rate exceeded for this account ({}/hour); try again later", hourly)
                  : fmt::format("451 4.7.1 daily recipient cap reached for this account ({}/day); try again "
                                "tomorrow",
                                daily);
          if (s_.limits->auto_lock() && hourly != 0 && check->refused >= hourly) {
            MIRVAK_ERROR(kTarget,
                         "OUTBOUND ABUSE AUTO-LOCK: refusals exceeded the full hourly allowance; locking the account "
                         "pending operator review",
                         {"account", account});
            core::metrics::OUTBOUND_CAP_REFUSED.inc();
            core::metrics::OUTBOUND_AUTO_LOCKED.inc();
            auto rec = co_await s_.registry.account_by_address(account);
            if (!rec || !*rec) {
              std::string other = rec ? std::string("no account") : rec.error().to_string();
              MIRVAK_ERROR(kTarget, "auto-lock could not resolve the account", {"account", account},
                           {"other", other});
            } else {
              auto locked = co_await s_.registry.set_account_status((*rec)->id, admin::AccountStatus::Locked);
              if (!locked)
                MIRVAK_ERROR(kTarget, "auto-lock FAILED", {"account", account}, {"error", locked.error().to_string()});
            }
          } else {
            MIRVAK_WARN(kTarget, "submission refused: outbound cap", {"account", account});
            core::metrics::OUTBOUND_CAP_REFUSED.inc();
          }
          co_return std::unexpected(reply);
        }
        counted = check->counted;
      }
    }
  }

  Answer answer = co_await deliver(std::move(next_hop), account, std::move(from), std::move(rcpts),
                                   std::move(message), now, sender, counted);
  // A submission that was counted against the caps and then failed gives its
  // count back: the client's retry is counted again.
  if (!answer && counted) co_await s_.limits->uncount_at(sender->tenant, sender->account, rcpts_n, now);
  co_return answer;
}

asio::awaitable<Answer> MsaSink::deliver(std::optional<std::string> next_hop, std::string account, std::string from,
                                         std::vector<std::string> rcpts, std::string message, std::uint64_t now,
                                         std::optional<Coords> sender, bool counted_at_check) {
  const bool authenticated = !account.empty();
  auto coords_of_sender = [&]() -> asio::awaitable<Coords> {
    if (!sender) sender = co_await sender_coords(account);
    co_return *sender;
  };

  if (authenticated) {
    // The envelope sender and the From: address must be the account's own
    // (its primary address or an alias of it): nobody sends, or gets signed,
    // as somebody else.
    // An address the account owns is sent as only while its domain is
    // held by the account's tenant with its ownership proved: an unproved
    // claim, or one that gave way to another tenant's proof, sends as
    // nobody. One read of the domain index per domain named.
    std::map<std::string, admin::DomainStanding> standing_of;
    auto owned = [&](const std::string& address) -> asio::awaitable<std::expected<bool, std::string>> {
      // Outside ASCII an address is sent as in its stored (small) form only:
      // capitals there can read as another name.
      if (core::ascii_lower(address) != core::to_lower_full(address)) co_return false;
      auto mine = co_await s_.registry.mailbox_coords(account);
      if (!mine) co_return std::unexpected(std::string("451 4.3.0 directory unavailable, try later"));
      auto theirs = co_await s_.registry.mailbox_coords(address);
      if (!theirs) co_return std::unexpected(std::string("451 4.3.0 directory unavailable, try later"));
      if (!*mine && !*theirs) co_return core::iequals(account, address);
      if (!*mine || !*theirs || **mine != **theirs) co_return false;
      const std::string domain = domain_of(address);
      auto known = standing_of.find(domain);
      if (known == standing_of.end()) {
        auto read = co_await s_.registry.domain_standing((*mine)->tenant_id, domain);
        if (!read) co_return std::unexpected(std::string("451 4.3.0 directory unavailable, try later"));
        known = standing_of.emplace(domain, *read).first;
      }
      auto refusal = sender_domain_refusal(known->second, domain);
      if (!refusal) co_return true;
      if (known->second == admin::DomainStanding::Unproved)
        MIRVAK_INFO(kTarget, "submission refused: the sender's domain is not proved", {"account", account},
                    {"domain", domain});
      else
        MIRVAK_INFO(kTarget, "submission refused: the sender's domain is not held by the account's tenant",
                    {"account", account}, {"domain", domain});
      co_return std::unexpected(std::move(*refusal));
    };
    {
      auto ok = co_await owned(from);
      if (!ok) co_return std::unexpected(ok.error());
      if (!*ok) {
        MIRVAK_INFO(kTarget, "submission refused: envelope sender is not the account's", {"account", account},
                    {"sender", from});
        co_return std::unexpected(std::string("553 5.7.1 sender address not owned by the authenticated account"));
      }
      auto header_from = header_from_address(message);
      if (!header_from) {
        MIRVAK_INFO(kTarget, "submission refused: no single From: address", {"account", account});
        co_return std::unexpected(
            std::string("550 5.7.1 the From: header must name exactly one address of the authenticated account"));
      }
      ok = co_await owned(*header_from);
      if (!ok) co_return std::unexpected(ok.error());
      if (!*ok) {
        MIRVAK_INFO(kTarget, "submission refused: From: address is not the account's", {"account", account},
                    {"header_from", *header_from});
        co_return std::unexpected(
            std::string("553 5.7.1 From: header address not owned by the authenticated account"));
      }
      // The fields that name who sent or resent the message are checked as
      // From: is: each names one address of the account (none is fine).
      for (std::string_view field : {"Sender", "Resent-From", "Resent-Sender"}) {
        const std::string name(field);
        auto named = header_field_addresses(message, field);
        if (!named) {
          MIRVAK_INFO(kTarget, "submission refused: header not read to its end", {"account", account});
          co_return std::unexpected(
              std::string("550 5.7.1 the From: header must name exactly one address of the authenticated account"));
        }
        for (const auto& address : *named) {
          if (!address) {
            MIRVAK_INFO(kTarget, "submission refused: a sender field names no single address", {"account", account},
                        {"field", name});
            co_return std::unexpected("550 5.7.1 the " + name +
                                      ": header must name exactly one address of the authenticated account");
          }
          ok = co_await owned(*address);
          if (!ok) co_return std::unexpected(ok.error());
          if (!*ok) {
            MIRVAK_INFO(kTarget, "submission refused: a sender field's address is not the account's",
                        {"account", account}, {"field", name}, {"address", *address});
            co_return std::unexpected("553 5.7.1 " + name + ": header address not owned by the authenticated account");
          }
        }
      }
    }

    // 3. Bcc removal (the sender's own stored copy is the client's and keeps them).
    message = core::mime::strip_bcc(message);
  }

  // 4. Oversized attachments become download links (every submission,
  // the ones sent on for nobody included).
  if (s_.offloader) {
    const Coords who = co_await coords_of_sender();
    OffloadOutcome off = co_await s_.offloader->process(who, message, rcpts);
    switch (off.kind) {
      case OffloadOutcome::Kind::Unchanged: break;
      case OffloadOutcome::Kind::Replaced:
        MIRVAK_INFO(kTarget, "replaced an oversized attachment with a download link",
                    {"account", core::logsafe::Addr(account)},
                    {"was", message.size()}, {"now", off.text.size()});
        message = std::move(off.text);
        break;
      case OffloadOutcome::Kind::Refused: co_return std::unexpected(std::move(off.text));
    }
  }

  // 5. The submission id.
  const std::string id = new_submission_id();

  // 6. Hosted or remote, by the global domain index. A hosted domain that
  // another cell serves is handed to that cell. A domain whose ownership is
  // not proved yet is hosted only for its own tenant's senders: anyone
  // else's mail for it goes where its DNS says, never to whoever added it.
  std::vector<std::string> hosted, remote;
  std::map<std::string, std::string> holder_of;             // a hosted domain's tenant, by domain
  std::map<std::string, std::vector<std::string>> relayed;  // by the owning cell's SMTP endpoint
  std::optional<std::string> sender_tenant;  // read once, when an unproved domain asks for it
  for (const auto& r : rcpts) {
    auto at = r.rfind('@');
    if (at == std::string::npos) co_return std::unexpected("bad recipient: " + r);
    const std::string domain = core::ascii_lower(std::string_view(r).substr(at + 1));
    auto stored = co_await s_.store.db().run(
        [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
          co_return co_await tr.get(Keyspace::domain_index(domain));
        });
    if (!stored) co_return std::unexpected(store::StoreError(stored.error()).to_string());
    if (!*stored) {
      remote.push_back(r);
      continue;
    }
    const admin::StoredDomainRouting routing = admin::stored_domain_routing(**stored);
    holder_of[domain] = routing.tenant;
    if (!routing.ownership_verified) {
      if (!sender_tenant) {
        // (No co_await inside ?: here: GCC 12 miscompiles it.)
        sender_tenant.emplace();
        if (authenticated) {
          const Coords who_sends = co_await coords_of_sender();
          *sender_tenant = who_sends.tenant;
        }
      }
      if (sender_tenant->empty() || *sender_tenant != routing.tenant) {
        remote.push_back(r);
        continue;
      }
    }
    if (s_.cells) {
      auto owner = co_await owning_cell_endpoint(*s_.cells, domain);
      if (!owner) co_return std::unexpected(owner.error());
      if (*owner) {
        relayed[**owner].push_back(r);
        continue;
      }
    }
    hosted.push_back(r);
  }

  // Every hosted recipient must name an account here; an unknown one is
  // refused before anything is written. One copy per mailbox: a recipient
  // named twice (in the same or another spelling, or as an alias) is
  // delivered once.
  std::vector<std::string> hosted_rcpts;  // the first recipient of each mailbox
  std::vector<Coords> hosted_coords;
  std::vector<smtp::Recipient> hosted_people;  // each as its rules see it
  for (const auto& r : hosted) {
    auto rec = co_await s_.registry.account_by_address(r);
    std::string detail;
    if (rec && !*rec) {
      if (auto back = core::forward_return_owner(r)) {
        // The return path of mail sent on for an account leads to it.
        rec = co_await s_.registry.account_by_address(*back);
        if (rec && *rec) detail = "fwd";
      }
    }
    if (rec && !*rec) {
      // Sub-addressing: local+detail@domain reaches local@domain.
      auto at = r.rfind('@');
      auto plus = r.find('+');
      if (plus != std::string::npos && plus < at) {
        rec = co_await s_.registry.account_by_address(r.substr(0, plus) + r.substr(at));
        detail = core::to_lower_full(std::string_view(r).substr(plus + 1, at - plus - 1));
      }
    }
    if (!rec) co_return std::unexpected(std::string("451 4.3.0 directory unavailable, try later"));
    // An account of another tenant than the domain's (one made under a
    // claim that gave way to a proof) takes no mail for that domain.
    if (*rec) {
      const auto held = holder_of.find(core::ascii_lower(std::string_view(r).substr(r.rfind('@') + 1)));
      if (held != holder_of.end() && !held->second.empty() && held->second != (*rec)->tenant_id)
        rec = std::optional<admin::AccountRecord>{};
    }
    if (!*rec) {
      MIRVAK_INFO(kTarget, "submission refused: hosted recipient has no account", {"account", account},
                  {"rcpt", r});
      co_return std::unexpected(fmt::format("550 5.1.1 <{}>: no such mailbox here", r));
    }
    Coords c{(*rec)->tenant_id, (*rec)->address};
    if (std::find(hosted_coords.begin(), hosted_coords.end(), c) != hosted_coords.end()) continue;
    hosted_people.push_back(rules_person(**rec, r, std::move(detail)));
    hosted_coords.push_back(std::move(c));
    hosted_rcpts.push_back(r);
  }

  // 7. The signer: the platform key, or the per-domain key of the aligned
  // From: domain or of the envelope domain. Only an authenticated sender,
  // whose addresses were checked above, is signed with a domain's own key.
  Signer signer = s_.signer;
  if (s_.dkim && authenticated && (!remote.empty() || !relayed.empty())) {
    std::vector<std::string> candidates;
    if (auto hf = header_from_address(message); hf && hf->find('@') != std::string::npos)
      candidates.push_back(domain_of(*hf));
    if (auto d = domain_of(from); !d.empty() && std::find(candidates.begin(), candidates.end(), d) == candidates.end())
      candidates.push_back(d);
    for (const auto& d : candidates) {
      Signer chosen = co_await s_.dkim->resolve(d);
      if (chosen) {
        signer = std::move(chosen);
        break;
      }
    }
  }
  if (!remote.empty() && !signer)
    co_return std::unexpected(std::string("no DKIM signer configured; cannot relay outbound"));

  // The retry marker: this submission's own, or the one an unfinished
  // earlier attempt of it left (then this is a retry, and nothing that
  // attempt wrote is written twice).
  const bool writes = !remote.empty() || !relayed.empty() || !hosted_coords.empty();
  const std::string print = fingerprint(account, from, next_hop, rcpts, message);
  Coords who = fallback_coords(from);
  if (authenticated) who = co_await coords_of_sender();
  const std::string marker_key = Keyspace::submission_queued(who.tenant, who.account, print);
  SubmissionMarker marker{now, id, false, {}};
  if (writes) {
    auto begun = co_await s_.store.db().run(
        [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<SubmissionMarker>> {
          auto v = co_await tr.get(marker_key);
          if (!v) co_return std::unexpected(v.error());
          if (*v)
            if (auto earlier = decode_marker(**v); earlier && marker_fresh(earlier->written, now)) co_return *earlier;
          SubmissionMarker fresh{now, id, false, {}};
          note_submission_marker(tr, marker_key, fresh);
          co_return fresh;
        });
    if (!begun) co_return std::unexpected(store::StoreError(begun.error()).to_string());
    marker = std::move(*begun);
    if (marker.attempt != id)
      MIRVAK_INFO(kTarget, "retried submission: an earlier attempt of it did not finish", {"account", account},
                  {"id", id}, {"attempt", marker.attempt});
  }

  // 8. The remote copy: signed, stored, queued per domain; the copies for
  // other cells: queued for each owning cell. Once per submission even when
  // the client retries it.
  if (!remote.empty() || !relayed.empty()) {
    if (marker.handed_off) {
      MIRVAK_INFO(kTarget, "retried submission: its remote copies are already queued", {"account", account},
                  {"id", id}, {"queued", marker.queued});
    } else {
      std::vector<std::string> queued_ids;
      if (!remote.empty()) {
        std::string tenant;
        // Mail sent on is queued under the tenant of the account its return
        // path leads back to.
        std::string queued_for = from;
        if (!authenticated)
          if (auto back = core::forward_return_owner(from)) queued_for = std::move(*back);
        auto from_coords = co_await s_.registry.mailbox_coords(std::move(queued_for));
        if (from_coords && *from_coords)
          tenant = (*from_coords)->tenant_id;
        else
          tenant = domain_of(from);
        Submitter submitter(s_.store, s_.queue, signer);
        auto done = co_await submitter.submit_via(next_hop, tenant, from, remote, message, now, id);
        if (!done) co_return std::unexpected(done.error().to_string());
        queued_ids = std::move(done->message_ids);
      }
      if (!relayed.empty()) {
        // The owning cell takes the copy in as mail from this platform:
        // signed like the remote copy when there is a key.
        std::string copy = message;
        if (signer) {
          auto signed_copy = signer->sign(message);
          if (!signed_copy) co_return std::unexpected(SubmitError::sign(signed_copy.error().message()).to_string());
          copy = std::move(*signed_copy);
        }
        const Submitter relayer(s_.store, s_.queue);
        for (const auto& [endpoint, list] : relayed) {
          auto done = co_await relayer.relay(endpoint, from, list, copy, new_submission_id(), now);
          if (!done) co_return std::unexpected(done.error().to_string());
          MIRVAK_INFO(kTarget, "submission copy queued for the owning cell", {"account", account}, {"id", id},
                      {"next_hop", endpoint}, {"rcpts", list.size()}, {"queued", done->message_ids.front()});
          for (auto& q : done->message_ids) queued_ids.push_back(std::move(q));
        }
      }
      if (writes) {
        marker.handed_off = true;
        marker.queued.clear();
        for (std::size_t i = 0; i < queued_ids.size(); ++i) marker.queued += (i ? "," : "") + queued_ids[i];
        auto noted = co_await s_.store.db().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
          tr.set(marker_key, encode_marker(marker));
          co_return kv::Result<void>{};
        });
        if (!noted)
          MIRVAK_WARN(kTarget, "queued submission not remembered; a retry would queue it again", {"id", id},
                      {"error", kv::to_string(noted.error())});
      }
    }
  }

  // 9. Hosted copies, each stored once however often the client retries an
  // unfinished submission: the append token is made from the attempt that
  // first wrote.
  std::shared_ptr<const std::string> shared_message;
  // Only what an account submits: the copies the server sends on for
  // nobody (redirects, vacation replies, group forwards) were routed by the
  // rules of the mailbox they came to, and go straight into INBOX, so that
  // two accounts' redirects cannot pass a message back and forth.
  const std::shared_ptr<const smtp::DeliveryServices> rules =
      authenticated ? rules_.lock() : std::shared_ptr<const smtp::DeliveryServices>();
  for (std::size_t i = 0; i < hosted_coords.size(); ++i) {
    const Coords& c = hosted_coords[i];
    const std::string token = "sub-" + core::hex_encode(core::sha256(print + '\0' + marker.attempt + '\0' + c.tenant +
                                                                     '\0' + c.account));
    const std::string delivery_id = "acc-sub-" + id + "-" + hosted_rcpts[i];
    // Where the copy goes: the recipient's rules, else INBOX.
    sieve::Outcome outcome = smtp::default_outcome();
    if (rules) {
      const smtp::Recipient& person = hosted_people[i];
      outcome = co_await smtp::sieve_route(*rules, person, message, from);
      if (!outcome.redirects.empty()) {
        auto sent = co_await smtp::sieve_redirect(*rules, person, outcome.redirects, message, from, delivery_id,
                                                  std::nullopt);
        if (!sent) co_return std::unexpected(sent.error().to_string());
        if (!*sent && outcome.mailboxes.empty() && !outcome.discarded) outcome.mailboxes.push_back("INBOX");
      }
      if (outcome.vacation) co_await smtp::maybe_vacation_reply(*rules, person, *outcome.vacation, message, from);
      if (outcome.discarded)
        MIRVAK_INFO(kTarget, "sieve discard", {"rcpt", core::logsafe::Addr(hosted_rcpts[i])}, {"id", id});
    }
    if (outcome.discarded) outcome.mailboxes.clear();
    for (std::size_t n = 0; n < outcome.mailboxes.size(); ++n) {
      const std::string& mailbox = outcome.mailboxes[n];
      const std::string copy_token = n == 0 ? token : token + "-m" + std::to_string(n);
      std::optional<std::uint64_t> uid;  // of a copy stored now (not one an earlier attempt stored)
      if (auto batcher = s_.batcher ? s_.batcher->get() : nullptr) {
        // Group commit with the other deliveries of the recipient's shard.
        auto stored = co_await batcher->deliver_flagged(c.tenant, c.account, mailbox, message, outcome.flags,
                                                        delivery_id, copy_token);
        if (!stored) co_return std::unexpected(stored.error().to_string());
        uid = stored->uid;
      } else {
        auto stored = co_await s_.store.append_message(c.tenant, c.account, mailbox, message, std::nullopt,
                                                       outcome.flags, copy_token, delivery_id);
        if (!stored) co_return std::unexpected(stored.error().to_string());
        if (const auto* appended = stored->appended()) uid = appended->uid;
      }
      // Counted as the inbound road counts its copies: a delivery is a
      // delivery, whichever server took the message in.
      if (uid) core::metrics::MESSAGES_DELIVERED.inc();
      if (s_.fts && uid) {
        if (!shared_message) shared_message = std::make_shared<const std::string>(message);
        s_.fts->index(c.tenant, c.account, mailbox, *uid, shared_message);
      }
    }
    if (s_.scheduling) {
      // An authenticated submitter sends only as its own addresses (checked above).
      ical::itip::SenderEvidence evidence;
      if (authenticated) evidence.submitter = from;
      co_await s_.scheduling->handle(c.tenant, c.account, from, message, evidence);
    }
  }

  // Every copy is written: the submission is finished, and an identical one
  // after it is a new submission.
  // Its Message-ID leads the operator's trace to this submission.
  std::optional<std::string> message_id_alias;
  if (auto mid = smtp::parse_summary(message).message_id) message_id_alias = store::trace::message_id_alias(*mid);
  const std::vector<std::string> traced{"sub:" + id};
  if (writes) {
    auto cleared = co_await s_.store.db().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      clear_submission_marker(tr, marker_key, marker.written);
      if (message_id_alias) {
        auto noted = co_await store::trace::note(tr, *message_id_alias, traced);
        if (!noted) co_return noted;
      }
      co_return kv::Result<void>{};
    });
    if (!cleared)
      MIRVAK_WARN(kTarget, "finished submission's retry marker not cleared; an identical submission would be taken "
                  "for a retry of it",
                  {"id", id}, {"error", kv::to_string(cleared.error())});
  }

  // 10. Bookkeeping.
  if (authenticated) {
    const Coords c = co_await coords_of_sender();
    if (s_.limits && !counted_at_check) co_await s_.limits->record(c.tenant, c.account, rcpts.size());
    const std::uint64_t day = now / 86400;
    const std::uint64_t bytes = message.size(), count = rcpts.size();
    auto metered = co_await s_.store.db().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      store::meter::add_in_txn(tr, c.tenant, store::meter::Counter::MsgsOut, day, 1);
      store::meter::add_in_txn(tr, c.tenant, store::meter::Counter::RcptsOut, day, count);
      store::meter::add_in_txn(tr, c.tenant, store::meter::Counter::BytesOut, day, bytes);
      co_return kv::Result<void>{};
    });
    if (!metered)
      MIRVAK_WARN(kTarget,
                  "usage meters not recorded for an accepted submission; this UNDER-counts outbound usage for this "
                  "tenant today",
                  {"tenant", c.tenant}, {"error", kv::to_string(metered.error())});
    for (std::size_t i = 0; i < rcpts.size() && i < kMaxCorrespondents; ++i) {
      if (rcpts[i].empty()) continue;
      auto noted = co_await s_.store.note_correspondent(c.tenant, c.account, rcpts[i]);
      if (!noted)
        MIRVAK_WARN(kTarget, "correspondent not recorded; a future message from this address may be filed",
                    {"error", noted.error().to_string()});
    }
    // The account's own outgoing mail teaches the classifier ham, when
    // automatic learning is on for it.
    if (s_.settings && s_.store.spam() != store::SpamMode::Off) {
      static constexpr const settings::Setting* kLearn[] = {&settings::registry::SPAM_AUTOLEARN};
      const auto r = co_await s_.settings->for_account_many(kLearn, c.account);
      if (!r.empty() && r[0].value.is_bool() && r[0].value.as_bool()) {
        store::spam::FeatureSet features = store::spam::features(message);
        if (!features.empty()) {
          auto learnt = co_await s_.store.spam_train(c.tenant, c.account, core::sha256(message),
                                                     std::move(features), store::spam::Training::Ham);
          if (!learnt)
            MIRVAK_WARN(kTarget, "outbound ham lesson failed; the classifier did not learn from this message",
                        {"error", learnt.error().to_string()});
        }
      }
    }
  }

  // 11. Done.
  std::string rcpts_text;
  for (std::size_t i = 0; i < rcpts.size(); ++i) {
    if (i) rcpts_text += ',';
    rcpts_text += core::logsafe::Addr(rcpts[i]).to_string();
  }
  MIRVAK_INFO(kTarget, "submission accepted", {"authenticated", account}, {"remote", remote.size()},
              {"hosted", hosted_coords.size()}, {"next_hop", next_hop ? *next_hop : std::string("<mx>")}, {"id", id},
              {"sender", core::logsafe::Addr(from).to_string()}, {"rcpts", rcpts_text}, {"size", message.size()},
              {"message_id", message_id_alias ? message_id_alias->substr(4) : std::string()});
  co_return id;
}

}  // namespace mirvak::msa
