#include "adminapi/ops/queue_routes.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "queue/queue.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"

#include <algorithm>
#include <limits>
#include <map>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {

void json_fields(core::JsonFields& f, SetQueuePause& b) {
  f.required("paused", b.paused);
  f.optional("reason", b.reason);
}

void json_fields(core::JsonFields& f, CancelQueueMessage& b) { f.optional("reason", b.reason); }

}  // namespace mirvak::adminapi

namespace mirvak::adminapi::ops {

namespace {

using store::Keyspace;
constexpr std::string_view kTarget = "mirvak_admin";
constexpr std::size_t kListCap = 200;
constexpr std::uint64_t kDefaultPage = 100;
constexpr std::uint64_t kMaxPage = 200;

std::string_view status_word(const queue::QueueItem& it) {
  if (it.in_flight) return "in_flight";
  if (it.attempts > 0) return "deferred";
  return "scheduled";
}

void write_row(core::JsonWriter& w, const queue::QueueItem& it, bool single) {
  w.begin_object().member("attempts", it.attempts).member("ipPool", it.ip_pool);
  if (single) w.member("leaseOwner", it.lease_owner).member("leaseUntil", utc_stamp(it.lease_until));
  w.member("messageId", it.message_id)
      .member("nextHopDomain", it.next_hop_domain)
      .member("nextRetryAt", utc_stamp(it.next_retry_at))
      .member("queueId", it.id)
      .member("recipients", it.recipients)
      .member("sender", it.sender)
      .member("status", status_word(it))
      .member("tenantId", it.tenant_id)
      .end_object();
}

http::Response read_failed(std::string_view what, const store::StoreError& e) {
  return http::Response::problem(500, "queue read failed", std::string(what) + e.text());
}

http::Response no_entry(std::string_view id) {
  return http::Response::problem(404, "no such queue entry", "no entry " + std::string(id) + " in the queue");
}

http::Response bad_reason(std::string_view why) { return http::Response::problem(400, "invalid reason", why); }

}  // namespace

std::expected<std::string, std::string_view> operator_reason(const std::optional<std::string>& text) {
  if (!text) return std::string();
  if (!core::is_valid_utf8(*text)) return std::unexpected("the reason must be UTF-8 text");
  const std::string_view t = core::trim_white_space(*text);
  for (std::size_t i = 0; i < t.size();) {
    const auto d = core::decode_utf8_one(t.substr(i));
    if (d.code_point <= 0x1f || (d.code_point >= 0x7f && d.code_point <= 0x9f))
      return std::unexpected("the reason is one line of text: no control characters (CR, LF, NUL, ...)");
    i += d.length;
  }
  // Cut, then trimmed again: the cut may end on white space.
  return std::string(core::trim_white_space(first_chars(t, kReasonChars)));
}


std::expected<std::reference_wrapper<const queue::OutboundQueue>, http::Response> queue_handle(
    const AdminState& state) {
  if (!state.ops.queue)
    return std::unexpected(
        http::Response::problem(501, "no queue view", "this node was not handed an outbound-queue handle"));
  return std::cref(*state.ops.queue);
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

Handler search_queue(const AdminState& s, http::Request& r) {
  std::map<std::string, std::string> query;
  for (auto& [name, value] : http::decode_form(r.query())) query[std::move(name)] = std::move(value);
  auto q = queue_handle(s);
  if (!q) co_return std::move(q).error();
  const queue::OutboundQueue& queue = q->get();
  if (query.contains("cursor"))
    co_return http::Response::problem(400, "pagination not implemented",
                                      "cursor pagination is not implemented; the listing is bounded \xE2\x80\x94 "
                                      "narrow with tenantId / nextHopDomain / status filters");
  std::uint64_t page = kDefaultPage;
  if (auto it = query.find("limit"); it != query.end()) {
    std::uint64_t parsed = 0;
    if (http::detail::parse_unsigned(it->second, std::numeric_limits<std::uint64_t>::max(), parsed))
      page = std::clamp<std::uint64_t>(parsed, 1, kMaxPage);
  }
  std::uint64_t depth = 0;
  for (const std::string& prefix : {Keyspace::queue_prefix(), Keyspace::queue_inflight_prefix()}) {
    auto n = co_await queue.depth_count(prefix);
    if (!n) co_return read_failed("could not read queue depth: ", n.error());
    depth += *n;
  }
  auto items = co_await queue.list(kListCap);
  if (!items) co_return read_failed("could not list queue entries: ", items.error());

  auto filter = [&](std::string_view name) -> const std::string* {
    auto it = query.find(std::string(name));
    return it == query.end() ? nullptr : &it->second;
  };
  const std::string* tenant = filter("tenantId");
  const std::string* hop = filter("nextHopDomain");
  const std::string* status = filter("status");
  core::JsonWriter w;
  w.begin_object().member("depth", depth).key("items").begin_array();
  std::uint64_t kept = 0;
  for (const auto& it : *items) {
    if (kept == page) break;
    if (tenant && it.tenant_id != *tenant) continue;
    if (hop && it.next_hop_domain != *hop) continue;
    if (status && status_word(it) != *status) continue;
    write_row(w, it, false);
    ++kept;
  }
  w.end_array().member("nextCursor", nullptr).member("truncated", items->size() >= kListCap || kept == page);
  w.end_object();
  co_return http::Response::json(200, w.take());
}

Handler get_queue_message(const AdminState& s, http::Request& r) {
  auto id = http::path_param<std::string>(r, "queue_id");
  if (!id) co_return std::move(id).error();
  auto q = queue_handle(s);
  if (!q) co_return std::move(q).error();
  auto items = co_await q->get().list(kListCap);
  if (!items) co_return read_failed("could not list queue entries: ", items.error());
  for (const auto& it : *items) {
    if (it.id != *id) continue;
    core::JsonWriter w;
    write_row(w, it, true);
    co_return http::Response::json(200, w.take());
  }
  if (items->size() >= kListCap)
    co_return http::Response::problem(
        404, "no such queue entry",
        "no entry " + *id + " in the first " + std::to_string(items->size()) +
            " of the queue; the scan was truncated, so this is \"not found here\", not \"does not exist\"");
  co_return no_entry(*id);
}

Handler get_queue_pause(const AdminState& s, http::Request&) {
  auto q = queue_handle(s);
  if (!q) co_return std::move(q).error();
  auto pause = co_await q->get().paused();
  if (!pause) co_return read_failed("could not read the pause flag: ", pause.error());
  core::JsonWriter w;
  if (!*pause) {
    w.begin_object().member("paused", false).end_object();
  } else {
    const queue::PauseState& p = **pause;
    w.begin_object()
        .member("by", p.by)
        .member("paused", true)
        .member("reason", p.reason)
        .member("since", utc_stamp(p.since))
        .end_object();
  }
  co_return http::Response::json(200, w.take());
}

Handler set_queue_pause(const AdminState& s, http::Request& r) {
  const std::string actor = caller_actor(r);
  auto body = co_await http::json<SetQueuePause>(r);
  if (!body) co_return std::move(body).error();
  auto q = queue_handle(s);
  if (!q) co_return std::move(q).error();
  std::optional<queue::PauseState> record;
  std::string reason;
  if (body->paused) {
    auto given = operator_reason(body->reason);
    if (!given) co_return bad_reason(given.error());
    reason = std::move(*given);
    if (reason.empty())
      co_return http::Response::problem(400, "reason is required",
                                        "pausing outbound delivery holds everyone's mail; say why, so whoever finds "
                                        "it paused can decide whether to resume");
    record = queue::PauseState{actor, reason, store::now_secs()};
  }
  auto set = co_await q->get().set_paused(record);
  if (!set) co_return http::Response::problem(500, "could not change the pause flag", set.error().text());
  if (body->paused)
    MIRVAK_WARN(kTarget, "OUTBOUND DELIVERY PAUSED fleet-wide", {"actor", actor}, {"reason", reason});
  else
    MIRVAK_WARN(kTarget, "outbound delivery resumed fleet-wide", {"actor", actor});
  core::JsonWriter w;
  w.begin_object().member("paused", body->paused).end_object();
  co_return http::Response::json(200, w.take());
}

Handler retry_queue_message(const AdminState& s, http::Request& r) {
  auto id = http::path_param<std::string>(r, "queue_id");
  if (!id) co_return std::move(id).error();
  const std::string actor = caller_actor(r);
  auto q = queue_handle(s);
  if (!q) co_return std::move(q).error();
  auto out = co_await q->get().retry_now(*id, store::now_secs());
  if (!out)
    co_return http::Response::problem(500, "retry failed", "could not reschedule " + *id + ": " + out.error().text());
  core::JsonWriter w;
  switch (out->kind) {
    case queue::RetryOutcome::Kind::NotFound: co_return no_entry(*id);
    case queue::RetryOutcome::Kind::Rescheduled:
      MIRVAK_INFO(kTarget, "queue entry brought forward from the admin API", {"queue_id", *id},
                  {"accept_id", out->message_id}, {"actor", actor}, {"was_due", out->was_due});
      w.begin_object()
          .member("note", "attempts were not reset; the bounce schedule is unchanged")
          .member("outcome", "rescheduled")
          .member("queueId", *id)
          .member("wasDueAt", utc_stamp(out->was_due))
          .end_object();
      break;
    case queue::RetryOutcome::Kind::AlreadyDue:
      w.begin_object()
          .member("note", "already claimable; a runner will take it on its next tick")
          .member("outcome", "alreadyDue")
          .member("queueId", *id)
          .end_object();
      break;
    case queue::RetryOutcome::Kind::InFlight:
      w.begin_object()
          .member("leaseOwner", out->lease_owner)
          .member("leaseUntil", utc_stamp(out->lease_until))
          .member("note", "already being delivered")
          .member("outcome", "inFlight")
          .member("queueId", *id)
          .end_object();
      break;
  }
  co_return http::Response::json(200, w.take());
}

Handler cancel_queue_message(const AdminState& s, http::Request& r) {
  auto id = http::path_param<std::string>(r, "queue_id");
  if (!id) co_return std::move(id).error();
  const std::string actor = caller_actor(r);
  // The body is optional: without a content type there is none.
  std::optional<std::string> given;
  if (r.headers.get("content-type")) {
    auto body = co_await http::json<CancelQueueMessage>(r);
    if (!body) co_return std::move(body).error();
    given = std::move(body->reason);
  }
  auto q = queue_handle(s);
  if (!q) co_return std::move(q).error();
  if (!s.ops.store)
    co_return http::Response::problem(501, "cannot cancel here",
                                      "this node has no mailbox store, so the sender's bounce could not be "
                                      "delivered; cancel from a node that carries one");
  auto checked = operator_reason(given);
  if (!checked) co_return bad_reason(checked.error());
  std::string reason = std::move(*checked);
  if (reason.empty())
    co_return http::Response::problem(400, "reason is required",
                                      "cancelling tells the sender their message failed; say why, in text they will "
                                      "read");
  const std::string diagnostic = "550 5.7.0 administratively cancelled: " + reason;
  auto out = co_await q->get().bounce(*s.ops.store, *id, actor, diagnostic, store::now_secs());
  if (!out)
    co_return http::Response::problem(500, "cancel failed", "could not cancel " + *id + ": " + out.error().text());
  switch (out->kind) {
    case queue::BounceOutcome::Kind::Bounced:
      MIRVAK_INFO(kTarget, "queue entry cancelled from the admin API", {"queue_id", *id},
                  {"accept_id", out->message_id}, {"actor", actor}, {"reason", reason});
      co_return http::Response::empty(204);
    case queue::BounceOutcome::Kind::NotFound: co_return no_entry(*id);
    case queue::BounceOutcome::Kind::InFlight:
      co_return http::Response::problem(
          409, "entry is being delivered",
          "a worker (" + out->lease_owner + ") holds a live lease until " + std::to_string(out->lease_until) +
              "; forcing a bounce under it risks the message being both delivered and reported as failed. Retry "
              "after the lease expires");
    case queue::BounceOutcome::Kind::LostRace:
      co_return http::Response::problem(409, "lost a race",
                                        "a worker or the reaper took the entry mid-cancel; nothing was changed, try "
                                        "again");
  }
  co_return no_entry(*id);
}

}  // namespace mirvak::adminapi::ops
